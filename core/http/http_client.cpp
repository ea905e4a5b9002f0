/*
 * Runs HTTP requests side by side over a shared socket cache and reports each outcome to its
 * requestor. The GET and POST calls build a header in SendSimple and meet direct callers in
 * SendRequest, which enters the request in m_requests and starts it. The request object calls back
 * through OnHeaderReceived, OnPayloadReceived and OnError, and Find leads from it to the
 * requestor. An entry leaves the table at its payload, its error, a failed start or a cancel;
 * later events for it answer E_FAIL.
 */
#include "core/http/http_client.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpClient)

HRESULT THttpClient::FinalConstruct() {
  return SUCCEEDED(DwemCreateSimpleInstance(CLSID_SocketCache, IID_ISocketCache,
                                            reinterpret_cast<void**>(&m_cache))) &&
                 m_cache
             ? S_OK
             : E_FAIL;
}

void THttpClient::FinalRelease() {
  // Null cancels the requests of every requestor. This comes before the cache is released, because
  // each request was started on that cache.
  CancelRequests(nullptr);
  m_cache.Release();
}

// ---------------------------------------------------------------------------------------
// Settings: the cache's pass straight through.

HRESULT THttpClient::SetProxy(IProxyDescriptor* proxy) { return m_cache->SetProxy(proxy); }
HRESULT THttpClient::GetProxy(IProxyDescriptor** out) { return m_cache->GetProxy(out); }
HRESULT THttpClient::SetSslProxy(IProxyDescriptor* proxy) { return m_cache->SetSslProxy(proxy); }
HRESULT THttpClient::GetSslProxy(IProxyDescriptor** out) { return m_cache->GetSslProxy(out); }
HRESULT THttpClient::SetSslControl(ISslControl* control) {
  return m_cache->SetSslControl(control);
}
HRESULT THttpClient::GetSslControl(ISslControl** out) { return m_cache->GetSslControl(out); }
HRESULT THttpClient::SetNetworkInterface(const char16_t* address) {
  return m_cache->SetNetworkInterface(address);
}
HRESULT THttpClient::GetNetworkInterface(char16_t** out) {
  return m_cache->GetNetworkInterface(out);
}

HRESULT THttpClient::SetUserAgent(const char16_t* agent) {
  // SendSimple alone applies this value; a caller of SendRequest sets the agent in its own header.
  m_userAgent = agent;
  return S_OK;
}

HRESULT THttpClient::GetUserAgent(char16_t** out) {
  // An agent that was never set is returned as an empty string, not as null.
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_userAgent.GetString() ? m_userAgent.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT THttpClient::SetRequestTimeoutPeriod(int32_t seconds) {
  // Read when a request is sent, so requests already running keep their old time-out. A value of 0
  // has the same effect as the NoTimeout flag.
  m_timeout = seconds;
  return S_OK;
}

HRESULT THttpClient::GetRequestTimeoutPeriod(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_timeout;
  return S_OK;
}

HRESULT THttpClient::SetMaxBodyBytes(int32_t bytes) {
  // A refused limit leaves the previous one in force.
  if (bytes < 1) return E_INVALIDARG;
  m_maxBody = bytes;
  return S_OK;
}

HRESULT THttpClient::GetMaxBodyBytes(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxBody;
  return S_OK;
}

HRESULT THttpClient::SetMaxConnections(int32_t count) {
  return m_cache ? m_cache->SetMaxSockets(count) : E_FAIL;
}

HRESULT THttpClient::GetMaxConnections(int32_t* out) {
  return m_cache ? m_cache->GetMaxSockets(out) : E_FAIL;
}

// ---------------------------------------------------------------------------------------
// Requests

HRESULT THttpClient::SendRequest(IHttpRequestor* requestor, IHttpHeader* header, IBuffer* body,
                                 IUnknown* context, uint32_t flags) {
  if (!header) return E_POINTER;
  auto* info = new SRequestInfo;
  if (!info) return E_OUTOFMEMORY;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpRequest, IID_IHttpRequest,
                                      reinterpret_cast<void**>(&info->request))) ||
      !info->request) {
    delete info;
    return E_FAIL;
  }
  info->requestor = requestor;
  info->stream = (flags & HttpRequestFlags_Stream) != 0;
  // The entry goes in before Send, so that an event raised during Send can find it. From here on
  // the table owns info; until here each failure path must delete it.
  if (m_requests.Add(info) < 0) {
    delete info;
    return E_OUTOFMEMORY;
  }
  // These fields are written into the caller's own header object, replacing its values, and remain
  // there after the call.
  if (flags & HttpRequestFlags_NoCache) {
    header->SetField(u"cache-control", u"no-cache", false);
    header->SetField(u"pragma", u"no-cache", false);
  }
  // Keeps the request alive through Send: a callback may remove the entry, which deletes info, so
  // info must not be used after this line.
  KVET::CComPtr<IHttpRequest> request(info->request);
  const int32_t timeout = (flags & HttpRequestFlags_NoTimeout) ? 0 : m_timeout;
  request->SetMaxBodyBytes(m_maxBody);
  HRESULT hr = request->Send(this, m_cache, header, body, context, timeout);
  if (FAILED(hr)) {
    // A request that did not start never answers: drop it and its socket request.
    request->Cancel();
    // The entry is looked up again, since callbacks may have moved or removed it in the meantime.
    int index = Find(request);
    if (index >= 0) m_requests.RemoveAt(index);
  }
  return hr;
}

HRESULT THttpClient::CancelRequests(IHttpRequestor* requestor) {
  // Counting down keeps the entries still to be visited in place: removing index 2 of three leaves
  // 0 and 1 where they were.
  for (int i = m_requests.GetCount() - 1; i >= 0; --i) {
    // The count is checked on each pass in case a Cancel led to the removal of further entries.
    if (i >= m_requests.GetCount()) continue;
    SRequestInfo* info = m_requests[i];
    if (requestor && info->requestor != requestor) continue;
    KVET::CComPtr<IHttpRequest> request(info->request);
    request->Cancel();
    m_requests.RemoveAt(i);
  }
  return S_OK;
}

HRESULT THttpClient::SendSimple(IHttpRequestor* requestor, const char16_t* method,
                                const char16_t* url, IBuffer* body, IUnknown* context,
                                uint32_t flags) {
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                      reinterpret_cast<void**>(&header))) ||
      !header) {
    return E_FAIL;
  }
  header->SetMethod(method);
  header->SetUrl(url);  // a URL that does not parse fails at Send
  // Without an agent the field is left out altogether, rather than sent empty.
  if (!m_userAgent.IsEmpty()) header->SetUserAgent(m_userAgent.GetString());
  return SendRequest(requestor, header, body, context, flags);
}

HRESULT THttpClient::SendGetRequest(IHttpRequestor* requestor, const char16_t* url,
                                    IUnknown* context, uint32_t flags) {
  return SendSimple(requestor, u"GET", url, nullptr, context, flags);
}

HRESULT THttpClient::SendPostRequest(IHttpRequestor* requestor, const char16_t* url,
                                     IBuffer* body, IUnknown* context, uint32_t flags) {
  return SendSimple(requestor, u"POST", url, body, context, flags);
}

// ---------------------------------------------------------------------------------------
// Request events

int THttpClient::Find(IHttpRequest* request) const {
  // Matches by pointer, not by content; -1 means that the request has already ended or been
  // cancelled.
  for (int i = 0; i < m_requests.GetCount(); ++i) {
    if (m_requests[i]->request == request) return i;
  }
  return -1;
}

HRESULT THttpClient::OnHeaderReceived(IHttpRequest* request, IUnknown* context) {
  int index = Find(request);
  if (index < 0) return E_FAIL;
  // A plain request waits for OnPayloadReceived. A stream request is answered here at the head,
  // and its entry stays in the table so that it can still be cancelled or fail.
  if (!m_requests[index]->stream) return S_OK;
  // The requestor may drop its last reference to the client inside the callback; this one keeps
  // the object valid until the method returns.
  KVET::CComPtr<IHttpClient> self(this);
  IHttpRequestor* requestor = m_requests[index]->requestor;
  KVET::CComPtr<IHttpHeader> header;
  KVET::CComPtr<IInputStream> stream;
  request->GetReplyHeader(&header);
  request->GetReplyPayloadStream(&stream);
  if (requestor) requestor->OnResponse(this, header, stream, context);
  return S_OK;
}

HRESULT THttpClient::OnPayloadReceived(IHttpRequest* request, IUnknown* context) {
  int index = Find(request);
  if (index < 0) return E_FAIL;
  KVET::CComPtr<IHttpClient> self(this);
  // RemoveAt drops the table's reference, yet the reply is still read from the request afterwards.
  KVET::CComPtr<IHttpRequest> keep(request);
  IHttpRequestor* requestor = m_requests[index]->requestor;
  const bool stream = m_requests[index]->stream;
  // The requestor and the flag are copied first, because this deletes the entry. Removing it
  // before the callback lets the requestor send or cancel from within OnResponse without meeting
  // the finished request.
  m_requests.RemoveAt(index);
  // A stream requestor had its OnResponse at the head and gets no second one.
  if (stream || !requestor) return S_OK;
  KVET::CComPtr<IHttpHeader> header;
  KVET::CComPtr<IBuffer> body;
  request->GetReplyHeader(&header);
  request->GetReplyPayloadBuffer(&body);
  requestor->OnResponse(this, header, body, context);
  return S_OK;
}

HRESULT THttpClient::OnError(IHttpRequest* request, IError* error, IUnknown* context) {
  int index = Find(request);
  if (index < 0) return E_FAIL;
  KVET::CComPtr<IHttpClient> self(this);
  KVET::CComPtr<IHttpRequest> keep(request);
  IHttpRequestor* requestor = m_requests[index]->requestor;
  // Same order as in OnPayloadReceived: copy, remove, then call. A stream request can reach this
  // point after its OnResponse, so a requestor must expect an error following a response.
  m_requests.RemoveAt(index);
  if (requestor) requestor->OnError(this, error, context);
  return S_OK;
}

}  // namespace ZOLT
