// libFuzzer target: the Vyx registrar's side of an account creation. The registrar's
// stream is a scripted one (registered over the stream's class id) that accepts what is
// sent; once it is "connected", each input frame reaches the registrar as the
// registration host's data. A challenge is answered at once. Input: frames back to
// back, each a U16 big-endian length and that many payload bytes (a KEMO header and its
// body). Any read outside a buffer, leak or crash is a finding, and so is a requestor
// told anything after its outcome.
#include "core/component/core_module.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"
#include "interfaces/session_girt.h"
#include "runtime/message_queue.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

// A stream that is connected as soon as asked and takes everything sent.
class TStream : public IGirtStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IGirtStream, static_cast<IGirtStream*>(this)})
 public:
  HRESULT SetOwner(IGirtStreamOwner* given) override {
    owner = given;
    return S_OK;
  }
  HRESULT SetSslControl(ISslControl*) override { return S_OK; }
  HRESULT Attach(IInputStream*, IOutputStream*, uint32_t, IBuffer*) override { return E_NOTIMPL; }
  HRESULT Connect(const char16_t*, int32_t, IProxyDescriptor*, const char16_t*, uint32_t,
                  IBuffer*) override {
    connected = true;
    return S_OK;
  }
  HRESULT Disconnect(IBuffer*) override {
    connected = false;
    return S_OK;
  }
  HRESULT IsConnected() override { return connected ? S_OK : S_FALSE; }
  HRESULT SetKeepaliveInterval(int32_t) override { return S_OK; }
  HRESULT GetMaxSendSize(int32_t* out) override {
    *out = 8192;
    return S_OK;
  }
  HRESULT SendData(IBuffer*) override { return connected ? S_OK : E_FAIL; }
  HRESULT GetLocalAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetRemoteAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetLastReceivedSeqNum(uint16_t*) override { return E_NOTIMPL; }
  HRESULT GetFirstBufferedSeqNum(uint16_t*) override { return E_NOTIMPL; }
  HRESULT Retransmit(IGirtStream*, uint16_t) override { return E_NOTIMPL; }
  HRESULT GetDataBufferCapacity(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetDataBufferCapacity(uint32_t) override { return E_NOTIMPL; }
  HRESULT SetSslRemoteId(const char16_t*, const char16_t*) override { return S_OK; }

  IGirtStreamOwner* owner = nullptr;
  bool connected = false;
};

class TFactory : public IClassFactory {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IClassFactory, static_cast<IClassFactory*>(this)})
 public:
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    return stream.QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }
  TStream stream;
};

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

TFactory* g_factory = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ZoltFuzz::StartRuntime() != 0) return 1;
  g_factory = new TFactory;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  if (DwemRegisterClassObject(CLSID_GirtStream, g_factory) != S_OK) abort();
  {
    TRequestor requestor;
    TStream& stream = g_factory->stream;
    KVET::CComPtr<IVyxRegistrar> registrar;
    DwemCreateSimpleInstance(CLSID_VyxRegistrar, IID_IVyxRegistrar,
                             reinterpret_cast<void**>(&registrar));
    KVET::CComPtr<IBuffer> account;
    const uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03};
    if (!registrar || FAILED(CreateBuffer(sizeof bytes, bytes, &account))) abort();
    requestor.registrar = registrar;
    registrar->Init(u"127.0.0.1", 5190, nullptr);
    if (FAILED(registrar->CreateAccount(&requestor, account, size % 2 == 0, nullptr)) ||
        !stream.owner)
      abort();
    IGirtStream* face = &stream;
    stream.owner->OnConnect(face, nullptr);
    for (size_t at = 0; at + 2 <= size && stream.owner;) {
      const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
      at += 2;
      if (length > size - at) break;
      KVET::CComPtr<IBuffer> payload;
      if (FAILED(CreateBuffer(static_cast<int32_t>(length), data + at, &payload))) abort();
      payload->SetPosition(0);
      stream.owner->ProcessData(face, payload);
      at += length;
    }
    if (stream.owner) stream.owner->OnDisconnect(face, nullptr, nullptr);
    stream.owner = nullptr;
    stream.connected = false;
    requestor.registrar = nullptr;
  }
  DwemUnregisterClassObject(CLSID_GirtStream);
  QuibDispatchMessages(-1);
  return 0;
}
