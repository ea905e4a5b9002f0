// libFuzzer target: the replies of SOCKS4, SOCKS5 and HTTPS CONNECT proxies. The first
// byte picks the handshake (low two bits), whether it has credentials (bit 2) and the
// size of the pieces the rest arrives in (upper bits); the rest is what the proxy
// sends, fed as the proxied socket feeds it: appended to the reply buffer, which
// starts afresh at each request, with ProcessResponse repeated while the cursor moves.
// Any read outside a buffer, leak or crash is a finding; so is a finished handshake
// whose cursor is not inside its buffer.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "runtime/message_queue.h"

namespace {

class TFuzzOwner : public IProxyInitiatorOwner {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IProxyInitiatorOwner))
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IProxyInitiatorOwner*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT SendRequest(IBuffer* request) override {
    int32_t total = 0;
    if (FAILED(request->GetTotalBytes(&total)) || total > 1024) return E_FAIL;
    reply.Release();
    return S_OK;
  }
  HRESULT HandoffAndConnect() override { return S_OK; }
  HRESULT HandoffAndDisconnect(SocketStatus) override { return S_OK; }

  KVET::CComPtr<IBuffer> reply;
  int refs = 0;
};

KVET::CComPtr<IProxyInitiator> Make(int kind, bool credentials) {
  const char16_t* user = credentials ? u"user" : u"";
  const char16_t* password = credentials ? u"secret" : u"";
  KVET::CComPtr<IProxyInitiator> out;
  if (kind == 0) {
    KVET::CComPtr<ISocks4Initiator> i;
    DwemCreateSimpleInstance(CLSID_Socks4Initiator, IID_ISocks4Initiator,
                             reinterpret_cast<void**>(&i));
    if (i) i->Init(user);
    out = i.Get();
  } else if (kind == 1) {
    KVET::CComPtr<ISocks5Initiator> i;
    DwemCreateSimpleInstance(CLSID_Socks5Initiator, IID_ISocks5Initiator,
                             reinterpret_cast<void**>(&i));
    if (i) i->Init(user, password);
    out = i.Get();
  } else {
    KVET::CComPtr<IHttpsInitiator> i;
    DwemCreateSimpleInstance(CLSID_HttpsInitiator, IID_IHttpsInitiator,
                             reinterpret_cast<void**>(&i));
    if (i) i->Init(user, password, u"fuzz");
    out = i.Get();
  }
  if (!out) abort();
  return out;
}

// One piece: appended behind the reply's end, then run while the cursor moves.
HRESULT Feed(TFuzzOwner& owner, IProxyInitiator* initiator, const uint8_t* data, size_t n) {
  if (!owner.reply && FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                                      reinterpret_cast<void**>(&owner.reply))))
    abort();
  int32_t position = 0, total = 0;
  owner.reply->GetPosition(&position);
  owner.reply->GetTotalBytes(&total);
  owner.reply->SetPosition(total);
  owner.reply->PutBlock(static_cast<int32_t>(n), data);
  owner.reply->SetPosition(position);
  for (;;) {
    KVET::CComPtr<IBuffer> current(owner.reply);
    int32_t before = 0, after = 0, remaining = 0;
    current->GetPosition(&before);
    SocketStatus status = SocketStatus_OK;
    HRESULT hr = initiator->ProcessResponse(current, &status);
    if (hr == S_OK) {
      current->GetPosition(&after);
      current->GetTotalBytes(&total);
      if (after < 0 || after > total) abort();
    }
    if (hr != S_FALSE || owner.reply != current) return hr;
    current->GetPosition(&after);
    current->GetRemainingBytes(&remaining);
    if (remaining == 0 || after == before) return hr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] & 3;
  if (kind == 3) return 0;
  const size_t piece = (data[0] >> 3) + 1;
  TFuzzOwner owner;
  {
    KVET::CComPtr<IProxyInitiator> initiator = Make(kind, (data[0] & 4) != 0);
    initiator->SetOwner(&owner);
    if (initiator->EstablishConnection(u"dest.example", 5190) != S_OK) abort();
    HRESULT hr = S_FALSE;
    for (size_t at = 1; at < size && hr == S_FALSE; at += piece) {
      const size_t n = size - at < piece ? size - at : piece;
      hr = Feed(owner, initiator, data + at, n);
    }
    initiator->SetOwner(nullptr);
    owner.reply.Release();
  }
  QuibDispatchMessages(-1);
  if (owner.refs != 0) abort();  // a reference kept past the end
  return 0;
}
