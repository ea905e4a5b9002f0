// libFuzzer target: the Vyx registrar's side of an account creation. The registrar's
// stream is the session tests' recording stream (registered over the stream's class
// id); once it is connected, each input frame reaches the registrar as the
// registration host's data. A challenge is answered at once. Input: frames back to
// back, each a U16 big-endian length and that many payload bytes (a KEMO header and its
// body). Any read outside a buffer, leak or crash is a finding, and so is a requestor
// told anything after its outcome.
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"
#include "runtime/message_queue.h"
#include "tests/core/session/session_harness.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

// Answers a challenge at once; nothing may come after the outcome.
class TRequestor : public IVyxCreateAccountRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxCreateAccountRequestor,
                          static_cast<IVyxCreateAccountRequestor*>(this)})
 public:
  HRESULT OnChallenge(const char16_t*, IUnknown*, IBuffer*) override {
    if (ended) abort();
    registrar->SendChallengeResponse(u"answer");
    return S_OK;
  }
  HRESULT OnAccountCreated(IVyxRegistrar*, IUnknown*, IBuffer*) override { return End(); }
  HRESULT OnAccountError(IVyxRegistrar*, IUnknown*, IError*) override { return End(); }

  IVyxRegistrar* registrar = nullptr;
  bool ended = false;

 private:
  HRESULT End() {
    if (ended) abort();
    ended = true;
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    SessionTest::TFakeStreamFactory streams;
    if (DwemRegisterClassObject(CLSID_GirtStream, &streams) != S_OK) abort();
    TRequestor requestor;
    KVET::CComPtr<IVyxRegistrar> registrar;
    DwemCreateSimpleInstance(CLSID_VyxRegistrar, IID_IVyxRegistrar,
                             reinterpret_cast<void**>(&registrar));
    KVET::CComPtr<IBuffer> account;
    const uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03};
    if (!registrar || FAILED(CreateBuffer(sizeof bytes, bytes, &account))) abort();
    requestor.registrar = registrar;
    registrar->Init(u"127.0.0.1", 5190, nullptr);
    if (FAILED(registrar->CreateAccount(&requestor, account, size % 2 == 0, nullptr)) ||
        !streams.last || !streams.last->owner)
      abort();
    SessionTest::TFakeStream& stream = *streams.last;
    stream.owner->OnConnect(&stream, nullptr);
    for (size_t at = 0; at + 2 <= size && stream.owner;) {
      const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
      at += 2;
      if (length > size - at) break;
      KVET::CComPtr<IBuffer> payload;
      if (FAILED(CreateBuffer(static_cast<int32_t>(length), data + at, &payload))) abort();
      payload->SetPosition(0);
      stream.owner->ProcessData(&stream, payload);
      at += length;
    }
    if (stream.owner) stream.owner->OnDisconnect(&stream, nullptr, nullptr);
    requestor.registrar = nullptr;
    registrar.Release();
    DwemUnregisterClassObject(CLSID_GirtStream);
  }
  QuibDispatchMessages(-1);
  return 0;
}
