// ZOLT::THttpClient (CLSID_HttpClient): the HTTP and HTTPS client of the core. Each
// request is an HTTP request object kept in a table until it answers; all requests share
// one socket cache, so connections to one host are kept alive and reused. Settings pass
// to the cache; the user agent, the time-out, the body limit and the request flags shape
// each request.
//
// Threads: the thread that created it; the requests and the cache run there too.
#ifndef CORE_HTTP_HTTP_CLIENT_H
#define CORE_HTTP_HTTP_CLIENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "core/http/http_receiver.h"
#include "interfaces/http.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

constexpr int32_t kDefaultHttpRequestTimeoutSeconds = 30;

class THttpClient : public IHttpClient,
                    public IHttpRequestOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<THttpClient, &CLSID_HttpClient> {
 public:
  KVET_BEGIN_COM_MAP(THttpClient)
  KVET_COM_INTERFACE_ENTRY(IHttpClient)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestOwner)
  KVET_END_COM_MAP()

  // One running request: its requestor (raw) and whether it answers at the head.
  struct SRequestInfo : public QUIB::TQuibAllocated {
    KVET::CComPtr<IHttpRequest> request;
    IHttpRequestor* requestor = nullptr;
    bool stream = false;
  };

  THttpClient() = default;
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;
  // Makes the socket cache; E_FAIL when it cannot be made.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT SetProxy(IProxyDescriptor* proxy) override;
  HRESULT GetProxy(IProxyDescriptor** out) override;
  HRESULT SetSslProxy(IProxyDescriptor* proxy) override;
  HRESULT GetSslProxy(IProxyDescriptor** out) override;
  HRESULT SetSslControl(ISslControl* control) override;
  HRESULT GetSslControl(ISslControl** out) override;
  HRESULT SetNetworkInterface(const char16_t* address) override;
  HRESULT GetNetworkInterface(char16_t** out) override;
  HRESULT SetUserAgent(const char16_t* agent) override;
  HRESULT GetUserAgent(char16_t** out) override;
  HRESULT SetRequestTimeoutPeriod(int32_t seconds) override;
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override;
  HRESULT SetMaxConnections(int32_t count) override;
  HRESULT GetMaxConnections(int32_t* out) override;
  HRESULT SendRequest(IHttpRequestor* requestor, IHttpHeader* header, IBuffer* body,
                      IUnknown* context, uint32_t flags) override;
  HRESULT CancelRequests(IHttpRequestor* requestor) override;
  HRESULT SendGetRequest(IHttpRequestor* requestor, const char16_t* url, IUnknown* context,
                         uint32_t flags) override;
  HRESULT SendPostRequest(IHttpRequestor* requestor, const char16_t* url, IBuffer* body,
                          IUnknown* context, uint32_t flags) override;
  HRESULT SetMaxBodyBytes(int32_t bytes) override;
  HRESULT GetMaxBodyBytes(int32_t* out) override;

  HRESULT OnHeaderReceived(IHttpRequest* request, IUnknown* context) override;
  HRESULT OnPayloadReceived(IHttpRequest* request, IUnknown* context) override;
  HRESULT OnError(IHttpRequest* request, IError* error, IUnknown* context) override;

 private:
  int Find(IHttpRequest* request) const;
  HRESULT SendSimple(IHttpRequestor* requestor, const char16_t* method, const char16_t* url,
                     IBuffer* body, IUnknown* context, uint32_t flags);

  KVET::CComPtr<ISocketCache> m_cache;
  QUIB::TBstr m_userAgent;
  int32_t m_timeout = kDefaultHttpRequestTimeoutSeconds;
  int32_t m_maxBody = kHttpDefaultMaxBodyBytes;
  QUIB::TOwnedPtrArray<SRequestInfo> m_requests;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_HTTP_CLIENT_H
