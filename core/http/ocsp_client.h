// ZOLT::TOcspClient (CLSID_OcspClient): asks OCSP responders for the revocation status
// of certificates. A call groups its certificates by the responder their
// authority-information access names, POSTs one DER request per responder through the
// user's HTTP client, checks each answer with the security services and answers the
// requestor once per certificate; certificates naming no responder are answered through
// the client's own message queue, one dispatch later. Releasing the client cancels its
// HTTP requests and drops what is queued: nothing more is answered.
//
// Threads: the thread that made it (and its HTTP client); no locks.
#ifndef CORE_HTTP_OCSP_CLIENT_H
#define CORE_HTTP_OCSP_CLIENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/security_ocsp_client.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TOcspRequestContext;

class TOcspClient : public IOcspClient,
                    public IHttpRequestor,
                    public IMessageQueueOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TOcspClient, &CLSID_OcspClient> {
 public:
  KVET_BEGIN_COM_MAP(TOcspClient)
  KVET_COM_INTERFACE_ENTRY(IOcspClient)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestor)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  TOcspClient() = default;
  TOcspClient(const TOcspClient&) = delete;
  TOcspClient& operator=(const TOcspClient&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT Init(IHttpClient* client) override;
  HRESULT SendRequests(IOcspRequestor* requestor, int32_t count, IX509Certificate** certificates,
                       IUnknown* cookie) override;

  HRESULT OnResponse(IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                     IUnknown* context) override;
  HRESULT OnError(IHttpClient* client, IError* error, IUnknown* context) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

 private:
  HRESULT SendSubRequest(TOcspRequestContext* request);
  // Answers every certificate of the request with error (none: good).
  void ReportAll(TOcspRequestContext* request, IError* error);
  void ReportAll(TOcspRequestContext* request, int32_t code);

  KVET::CComPtr<IOcspServices> m_ocsp;
  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<IHttpClient> m_http;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_OCSP_CLIENT_H
