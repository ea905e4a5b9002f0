// libFuzzer target: the response bodies of the HTTP tunnel server. A tunnel with one
// stream runs over a fake HTTP client (registered over CLSID_HttpClient); the first
// byte picks whether the rest is the answer to the hello (bit 0 set) or, after a valid
// hello, the answer to the first long poll. Whatever the stream received is read out.
// Any read outside a buffer, leak or crash is a finding, and so is a reference to the
// client or the stream's owner kept past the end.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_tunnel.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"

namespace {

// Counts its references; the answers go to the requestor of the kept requests.
class TFuzzClient : public ZoltTest::TStackUnknown<IHttpClient, &IID_IHttpClient> {
 public:
  HRESULT SetProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetProxy(IProxyDescriptor** out) override { return Null(out); }
  HRESULT SetSslProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetSslProxy(IProxyDescriptor** out) override { return Null(out); }
  HRESULT SetSslControl(ISslControl*) override { return S_OK; }
  HRESULT GetSslControl(ISslControl** out) override { return Null(out); }
  HRESULT SetNetworkInterface(const char16_t*) override { return S_OK; }
  HRESULT GetNetworkInterface(char16_t** out) override { return Null(out); }
  HRESULT SetUserAgent(const char16_t*) override { return S_OK; }
  HRESULT GetUserAgent(char16_t** out) override { return Null(out); }
  HRESULT SetRequestTimeoutPeriod(int32_t) override { return S_OK; }
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override { return Zero(out); }
  HRESULT SetMaxConnections(int32_t) override { return S_OK; }
  HRESULT GetMaxConnections(int32_t* out) override { return Zero(out); }
  HRESULT SetMaxBodyBytes(int32_t) override { return S_OK; }
  HRESULT GetMaxBodyBytes(int32_t* out) override { return Zero(out); }
  HRESULT SendRequest(IHttpRequestor* r, IHttpHeader*, IBuffer*, IUnknown* context,
                      uint32_t) override {
    requestor = r;
    context->AddRef();
    contexts.push_back(context);
    return S_OK;
  }
  HRESULT CancelRequests(IHttpRequestor*) override {
    Drop();
    return S_OK;
  }
  HRESULT SendGetRequest(IHttpRequestor*, const char16_t*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT SendPostRequest(IHttpRequestor*, const char16_t*, IBuffer*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }

  // Answers request i with 200 and the bytes.
  void Respond(size_t i, const uint8_t* data, size_t size) {
    if (i >= contexts.size() || !contexts[i]) return;
    KVET::CComPtr<IHttpHeader> header;
    KVET::CComPtr<IBuffer> body;
    if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                        reinterpret_cast<void**>(&header))) ||
        FAILED(CreateBuffer(static_cast<int32_t>(size), data, &body)))
      abort();
    header->SetStatusCode(200);
    body->SetPosition(0);
    KVET::CComPtr<IUnknown> context;
    context.Attach(contexts[i]);
    contexts[i] = nullptr;
    requestor->OnResponse(this, header, body, context);
  }
  void Drop() {
    for (IUnknown*& c : contexts) {
      if (c) c->Release();
      c = nullptr;
    }
  }
  IHttpRequestor* requestor = nullptr;
  std::vector<IUnknown*> contexts;

 private:
  template <class T>
  static HRESULT Null(T** out) {
    *out = nullptr;
    return S_OK;
  }
  static HRESULT Zero(int32_t* out) {
    *out = 0;
    return S_OK;
  }
};

// The class object of CLSID_HttpClient, handing out its one client.
struct TFuzzFactory {
  TFuzzClient client;
  ZoltTest::TObjectFactory factory{static_cast<IHttpClient*>(&client)};
};

class TFuzzOwner : public ZoltTest::TStackUnknown<ISocketOwner, &IID_ISocketOwner> {
 public:
  HRESULT OnConnectionEstablished(ISocket*) override { return S_OK; }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus) override { return S_OK; }
};

TFuzzFactory* g_factory = nullptr;

// A valid hello: session id 0..15, host "h", port 1.
const uint8_t kHello[] = {0,    31,   0x04, 0x43, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4,
                          5,    6,    7,    8,    9, 10, 11, 12, 13, 14, 15, 0, 1, 'h', 0, 1};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (DwemInitialize(nullptr) != S_OK) return 1;
  g_factory = new TFuzzFactory;
  return DwemRegisterClassObject(CLSID_HttpClient, &g_factory->factory) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TFuzzClient& client = g_factory->client;
  TFuzzOwner owner;
  {
    KVET::CComPtr<IHttpTunnel> tunnel;
    KVET::CComPtr<ISocket> socket;
    if (FAILED(DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IHttpTunnel,
                                        reinterpret_cast<void**>(&tunnel))) ||
        FAILED(tunnel->Init(u"t", 1, nullptr, nullptr, nullptr, 0)) ||
        FAILED(tunnel->CreateSocket(&socket)))
      abort();
    socket->SetOwner(&owner);
    if (socket->Connect(u"d", 1, nullptr, 0) != S_OK) abort();
    if (data[0] & 1) {
      client.Respond(0, data + 1, size - 1);
    } else {
      client.Respond(0, kHello, sizeof kHello);
      // Requests 1 and 2: the connect frame and the first long poll.
      client.Respond(2, data + 1, size - 1);
    }
    KVET::CComPtr<IInputStream> input;
    if (FAILED(socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input)))) abort();
    uint8_t block[4096];
    int32_t got = 0;
    while (SUCCEEDED(input->Read(sizeof block, block, &got)) && got > 0) {
    }
    socket->SetOwner(nullptr);
    socket.Release();
    tunnel.Release();
  }
  client.Drop();
  client.contexts.clear();
  QuibDispatchMessages(-1);
  if (client.refs != 0 || owner.refs != 0) abort();
  return 0;
}
