// The driver the managers' fuzz targets share: a core manager made by class id over the
// scripted family service of tests/support (which records every command the manager
// asks it to send), and each input delivered as the server's reply to every command
// sent so far (with its request's context) and once unsolicited. The input's first
// byte picks the reply's subtype among the target's; the rest is the payload.
#ifndef TESTS_FUZZ_MANAGER_FUZZ_DRIVER_H
#define TESTS_FUZZ_MANAGER_FUZZ_DRIVER_H

#include <stdlib.h>

#include <initializer_list>
#include <map>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "tests/support/fake_object.h"
#include "tests/support/fake_stowbin_service.h"

namespace ZoltFuzz {

// The manager of the class, its Init given the session and the service (abort on failure).
template <class I>
KVET::CComPtr<I> MakeManager(const GUID& clsid, const GUID& iid, ISession* session,
                             ZoltTest::TFakeStowbinService& service) {
  KVET::CComPtr<I> manager;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&manager));
  if (!manager || FAILED(manager->Init(session, &service)) || !service.owner) abort();
  return manager;
}

// A reply read from the input: the subtype its first byte picks and the payload after it.
struct SReply {
  uint16_t subtype = 0;
  std::vector<uint8_t> payload;
};
inline SReply ReadReply(const uint8_t* data, size_t size, std::initializer_list<uint16_t> subtypes) {
  SReply reply;
  if (size == 0) return reply;
  reply.subtype = subtypes.begin()[data[0] % subtypes.size()];
  reply.payload.assign(data + 1, data + size);
  return reply;
}

// Delivers the reply to every command sent so far, with its context, and once without
// one; the commands are then forgotten.
inline void AnswerAll(ZoltTest::TFakeStowbinService& service, const SReply& reply) {
  const std::vector<ZoltTest::SSentKemo> sent = std::move(service.sent);
  service.sent.clear();
  for (const ZoltTest::SSentKemo& request : sent)
    if (request.context) service.Deliver(reply.subtype, reply.payload, request.context);
  service.Deliver(reply.subtype, reply.payload, nullptr);
}

// Splits the input into commands back to back, each a U8 selector, a U16 big-endian
// length and that many payload bytes, and hands each to take(selector, payload, length)
// until the input ends (a length past the end ends it).
template <class F>
void ForEachCommand(const uint8_t* data, size_t size, F&& take) {
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    if (length > size - at) break;
    take(selector, data + at, length);
    at += length;
  }
}

// The input's commands (ForEachCommand), each selector's low 4 bits picking the type from
// types and its bit 7 attaching the context of the last command sent, delivered in turn
// (request id = type).
inline void DeliverCommands(ZoltTest::TFakeStowbinService& service, const uint8_t* data,
                            size_t size, const uint16_t* types, size_t typeCount) {
  ForEachCommand(data, size, [&](uint8_t selector, const uint8_t* bytes, size_t length) {
    IUnknown* context = (selector & 0x80) && !service.sent.empty()
                            ? service.sent.back().context.Get()
                            : nullptr;
    KVET::CComPtr<IBuffer> payload;
    if (FAILED(CreateBuffer(static_cast<int32_t>(length), bytes, &payload)) || !payload)
      abort();
    payload->SetPosition(0);
    const uint16_t type = types[(selector & 0x0F) % typeCount];
    service.owner->OnKemoArrival(&service, type, payload, type, context, false);
  });
}

// Counts the outcomes each request's context is told; a second one is a finding.
class TOutcomes {
 public:
  HRESULT Told(IUnknown* context) {
    if (++m_told[context] > 1) abort();
    return S_OK;
  }

 private:
  std::map<IUnknown*, int> m_told;
};

// A context object per request, so each outcome names its request.
class TContext : public IUnknown {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUnknown, static_cast<IUnknown*>(this)})
};

// The component runtime for the targets (HOME for its external pipe).
inline int StartRuntime() {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

}  // namespace ZoltFuzz

#endif  // TESTS_FUZZ_MANAGER_FUZZ_DRIVER_H
