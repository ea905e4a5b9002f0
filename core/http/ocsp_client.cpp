/*
 * Splits one call for certificate status into requests that share a single countdown. SendRequests
 * builds one TOcspRequestContext per responder location and ties them all to one TOcspContext,
 * which carries the requestor, the cookie and the answers outstanding. Each request context
 * travels as the context of an HTTP request or as a queued message, and OnResponse, OnError or
 * OnMessage recovers it through From. Every answer lowers the shared count, so the requestor can
 * tell which one is the last. Init must supply the HTTP client before SendRequests is called.
 */
#include "core/http/ocsp_client.h"

#include "core/component/com_object.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TOcspClient)

// {F09547D2-97F0-4318-9CB9-9F881CD399F2}: a request context answers it, so that a reply's
// context is recognised by asking for it.
constexpr GUID IID_TOcspRequestContext = {0xF09547D2, 0x97F0, 0x4318,
                                          {0x9C, 0xB9, 0x9F, 0x88, 0x1C, 0xD3, 0x99, 0xF2}};

// One SendRequests call: its requestor (dropped when the call failed), its cookie and
// the answers still to come.
class TOcspContext : public KVET::TUnknown {
 public:
  KVET::CComPtr<IOcspRequestor> requestor;
  KVET::CComPtr<IUnknown> cookie;
  // Counts certificates over all requests of the call, not requests, and falls even after the
  // requestor has been dropped.
  int32_t remaining = 0;
};

// The certificates of one call that one responder is asked about.
class TOcspRequestContext : public KVET::TUnknown {
 public:
  // Under its own IID this hands out the class pointer itself rather than an interface, which lets
  // From cast the void pointer straight back.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && IsEqualGUID(iid, IID_TOcspRequestContext)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return KVET::TUnknown::QueryInterface(iid, out);
  }
  // Gives null for a missing context or one of another class. The reference taken by
  // QueryInterface is returned at once, so the result is borrowed: the caller must still hold the
  // context, and the callbacks here put the result in a CComPtr before using it.
  static TOcspRequestContext* From(IUnknown* context) {
    void* self = nullptr;
    if (!context || FAILED(context->QueryInterface(IID_TOcspRequestContext, &self))) return nullptr;
    static_cast<TOcspRequestContext*>(self)->Release();
    return static_cast<TOcspRequestContext*>(self);
  }

  KVET::CComPtr<TOcspContext> call;
  QUIB::TBstr location;
  QUIB::TTypedComPtrArray<IX509Certificate*> certificates;
};

namespace {

// The responder location of a certificate; empty when it names none.
QUIB::TBstr LocationOf(IX509Certificate* certificate) {
  QUIB::TBstr location;
  char16_t* raw = nullptr;
  // The TBstr takes ownership of the returned string. A failed lookup leaves it empty, which
  // SendRequests treats as naming no responder.
  if (SUCCEEDED(certificate->GetOcspAiaUrl(&raw))) location.Attach(raw);
  return location;
}

}  // namespace

HRESULT TOcspClient::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_SecurityServices, IID_IOcspServices,
                                        reinterpret_cast<void**>(&m_ocsp));
  if (FAILED(hr)) return hr;
  hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                reinterpret_cast<void**>(&m_queue));
  if (FAILED(hr)) return hr;
  return m_queue->SetOwner(this);
}

void TOcspClient::FinalRelease() {
  // Requests are cancelled while the client pointer is still held; it is null when Init was never
  // called.
  if (m_http) m_http->CancelRequests(this);
  if (m_queue) m_queue->SetOwner(nullptr);
  m_queue.Release();
  m_http.Release();
  m_ocsp.Release();
}

HRESULT TOcspClient::Init(IHttpClient* client) {
  m_http = client;
  return S_OK;
}

HRESULT TOcspClient::SendRequests(IOcspRequestor* requestor, int32_t count,
                                  IX509Certificate** certificates, IUnknown* cookie) {
  if (!m_http) return E_UNEXPECTED;
  if (!requestor || count < 0 || (count > 0 && !certificates)) return E_INVALIDARG;
  // Every entry is checked before anything is sent, so a null in the middle cannot leave a call
  // half started.
  for (int32_t i = 0; i < count; ++i) {
    if (!certificates[i]) return E_INVALIDARG;
  }
  // An empty call succeeds without a callback, as there is no certificate to answer for.
  if (count == 0) return S_OK;
  KVET::CComPtr<TOcspContext> call(new TOcspContext);
  if (!call) return E_OUTOFMEMORY;
  call->requestor = requestor;
  call->cookie = cookie;
  call->remaining = count;

  // Requests by location, in the order their first certificate came.
  QUIB::TTypedComPtrArray<TOcspRequestContext*> requests;
  // If A and C name one responder and B names none, this makes two requests, {A, C} and {B}. The
  // count starts at 3, and the three answers carry more as true, true and false, whichever request
  // is answered first.
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr location = LocationOf(certificates[i]);
    TOcspRequestContext* request = nullptr;
    for (int r = 0; r < requests.GetCount() && !request; ++r) {
      if (requests[r]->location.Compare(location.GetString()) == 0) request = requests[r];
    }
    if (!request) {
      KVET::CComPtr<TOcspRequestContext> made(new TOcspRequestContext);
      if (!made) return E_OUTOFMEMORY;
      made->call = call;
      made->location = location;
      if (requests.Add(made.Get()) < 0) return E_OUTOFMEMORY;
      request = made;
    }
    if (request->certificates.Add(certificates[i]) < 0) return E_OUTOFMEMORY;
  }

  HRESULT hr = S_OK;
  // Stops at the first failure, so later requests are not started. Those already under way keep
  // their contexts and still count down when they finish.
  for (int r = 0; r < requests.GetCount() && SUCCEEDED(hr); ++r) {
    TOcspRequestContext* request = requests[r];
    hr = request->location.IsEmpty() ? m_queue->Post(static_cast<IUnknown*>(request))
                                     : SendSubRequest(request);
  }
  if (FAILED(hr)) {
    // What was started answers nobody.
    call->requestor.Release();
  }
  return hr;
}

HRESULT TOcspClient::SendSubRequest(TOcspRequestContext* request) {
  KVET::CComPtr<IBuffer> body;
  if (FAILED(m_ocsp->CreateOcspRequest(request->certificates.GetCount(),
                                       request->certificates.GetData(), &body))) {
    return E_FAIL;
  }
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                      reinterpret_cast<void**>(&header))) ||
      FAILED(header->SetMethod(u"POST")) ||
      FAILED(header->SetUrl(request->location.GetString())) ||
      FAILED(header->SetContentType(u"application/ocsp-request"))) {
    return E_FAIL;
  }
  // The context passed here is what OnResponse or OnError gets back, and it is their only link to
  // the certificates asked about.
  return m_http->SendRequest(this, header, body, static_cast<IUnknown*>(request), 0);
}

// ---------------------------------------------------------------------------------------
// Answers

HRESULT TOcspClient::OnResponse(IHttpClient* /*client*/, IHttpHeader* header, IUnknown* payload,
                                IUnknown* context) {
  KVET::CComPtr<TOcspRequestContext> request(TOcspRequestContext::From(context));
  if (!request) return S_OK;
  int32_t status = 0;
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> buffer(payload);
  const int32_t count = request->certificates.GetCount();
  OcspStatus* statuses = nullptr;
  // The status array stays null unless the reply is a 200 with a buffer as payload, so the null
  // test below covers a bad status, a wrong payload and a failed allocation together.
  if (header && SUCCEEDED(header->GetStatusCode(&status)) && status == 200 && buffer) {
    statuses = static_cast<OcspStatus*>(QuibMemAlloc(sizeof(OcspStatus) * count));
  }
  KVET::CComPtr<IError> error;
  // The error object is made before the loop, so a failure here comes before any certificate is
  // answered and ReportAll can still answer the whole request.
  if (!statuses ||
      FAILED(m_ocsp->ProcessOcspResponse(buffer, count, request->certificates.GetData(), statuses)) ||
      FAILED(KemoMakeError(ErrorCategory_Ocsp, OcspClientError_Error, &error))) {
    QuibMemFree(statuses);
    ReportAll(request, OcspClientError_Error);
    return S_OK;
  }
  // Keeps the client alive through the loop, since a callback may drop the last outside reference.
  KVET::CComPtr<IOcspClient> self(this);
  for (int32_t i = 0; i < count; ++i) {
    TOcspContext* call = request->call;
    if (statuses[i] != OcspStatus_Ok) error->SetCode(statuses[i]);
    // Lowered before the callback and outside the requestor test: with 2 left, this answer gets
    // more as true and the next one gets false.
    const bool more = --call->remaining > 0;
    if (call->requestor) {
      call->requestor->OnOcspResponse(this, request->certificates[i],
                                      statuses[i] == OcspStatus_Ok ? nullptr : error.Get(), more,
                                      call->cookie);
    }
  }
  QuibMemFree(statuses);
  return S_OK;
}

HRESULT TOcspClient::OnError(IHttpClient* /*client*/, IError* error, IUnknown* context) {
  KVET::CComPtr<TOcspRequestContext> request(TOcspRequestContext::From(context));
  if (request) ReportAll(request, error);
  return S_OK;
}

// Only requests with an empty location are posted to this queue, so the error code is fixed.
HRESULT TOcspClient::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  KVET::CComPtr<TOcspRequestContext> request(TOcspRequestContext::From(item));
  if (request) ReportAll(request, OcspClientError_CertificateNoAia);
  return S_OK;
}

void TOcspClient::ReportAll(TOcspRequestContext* request, int32_t code) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Ocsp, code, &error);
  ReportAll(request, error);
}

void TOcspClient::ReportAll(TOcspRequestContext* request, IError* error) {
  KVET::CComPtr<IOcspClient> self(this);  // a requestor may release the client
  TOcspContext* call = request->call;
  for (int32_t i = 0; i < request->certificates.GetCount(); ++i) {
    const bool more = --call->remaining > 0;
    if (call->requestor) {
      call->requestor->OnOcspResponse(this, request->certificates[i], error, more, call->cookie);
    }
  }
}

}  // namespace ZOLT
