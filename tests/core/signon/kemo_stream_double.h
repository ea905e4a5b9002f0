// A scripted command stream for the tests of its owners: records every command sent
// (with its context), can fail the next sends, and hands the owner the host's answers.
// The test's thread only; reference counted like the other sign-on doubles.
#ifndef TESTS_CORE_SIGNON_KEMO_STREAM_DOUBLE_H
#define TESTS_CORE_SIGNON_KEMO_STREAM_DOUBLE_H

#include <string>
#include <vector>

#include "interfaces/signon_kemo_stream.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/signon/signon_doubles.h"

namespace SignonTest {

struct TSent {
  uint16_t group;
  uint16_t type;
  std::string body;
  KVET::CComPtr<IUnknown> context;
};

// Records each command; can fail the next sends.
class TScriptedStream : public TDouble<IKemoStream, &IID_IKemoStream> {
 public:
  HRESULT SetOwner(IKemoStreamOwner* owner) override {
    this->owner = owner;
    return S_OK;
  }
  HRESULT SendKemo(const KemoHeaderInfo& info, IBuffer* data, IUnknown* context) override {
    if (failSends > 0) {
      --failSends;
      return E_FAIL;
    }
    sent.push_back({info.group, info.type, data ? NetTest::HexOf(data) : "", context});
    return S_OK;
  }

  // The host's answer to the last command sent (its context), or to none.
  HRESULT Answer(uint16_t type, const char* hex, bool withContext = true) {
    const KemoHeaderInfo info = {group, type, 0, secure, nullptr};
    NetTest::BufferPtr data = hex ? NetTest::BufferOf(hex) : NetTest::BufferPtr();
    IUnknown* context = withContext && !sent.empty() ? sent.back().context.Get() : nullptr;
    return owner->OnKemoReceived(this, info, data, 0, context);
  }

  uint16_t group = 0x23;  // of the answers
  bool secure = true;     // of the answers
  IKemoStreamOwner* owner = nullptr;
  int failSends = 0;
  std::vector<TSent> sent;
};

}  // namespace SignonTest

#endif  // TESTS_CORE_SIGNON_KEMO_STREAM_DOUBLE_H
