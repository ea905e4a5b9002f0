/*
 * Runs an HTTP exchange as a state machine driven by callbacks: Send asks the cache for a socket
 * and returns, OnSocketReply builds the spool and receiver and writes the request, and the
 * receiver's events bring the reply. OnHeaderReceived chooses a state from the status code, and
 * OnPayloadReceived acts on it by delivering, redirecting or answering the proxy. The last two
 * change m_header in place and normally go back through OpenConnection, which leads to
 * OnSocketReply again. Success and failure both set kFinished before the owner is called, so
 * events that arrive later do not reach it.
 */
#include "core/http/http_request.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpRequest)

namespace {

// Takes ownership of a string returned by a getter, so callers must not free it afterwards.
QUIB::TBstr Text(char16_t* raw) {
  QUIB::TBstr text;
  text.Attach(raw);
  return text;
}

// Other 3xx codes, such as 304, are delivered to the owner as ordinary replies.
bool IsRedirectStatus(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

// A copy of the body's bytes in one buffer of its own, cursor at 0; null for no body.
HRESULT CopyBody(IBuffer* body, KVET::CComPtr<IBuffer>& out) {
  out.Release();
  int32_t size = 0;
  int32_t position = 0;
  uint8_t* bytes = nullptr;
  if (!body || FAILED(body->GetTotalBytes(&size)) || size <= 0) return S_OK;
  // The caller's cursor is moved to the start to reach the whole body, then put back, so a
  // successful copy leaves the caller's buffer as it was.
  if (FAILED(body->GetPosition(&position)) || FAILED(body->SetPosition(0)) ||
      FAILED(body->GetPointer(size, &bytes))) {
    return E_FAIL;
  }
  body->SetPosition(position);
  HRESULT hr = CreateBuffer(size, bytes, &out);
  if (SUCCEEDED(hr)) out->SetPosition(0);
  return hr;
}

}  // namespace

void THttpRequest::FinalRelease() {
  // Pending socket requests are cancelled first, because a reply must not reach an object that is
  // going away. ReturnSocket still needs m_cache, so that pointer stays set.
  if (m_cache) m_cache->CancelRequests(this);
  ReturnSocket(true);
  WipeRequest();
  if (m_timer) {
    m_timer->SetOwner(nullptr);
    m_timer->Stop();
  }
  m_timer.Release();
  m_context.Release();
}

// ---------------------------------------------------------------------------------------
// IHttpRequest

HRESULT THttpRequest::Send(IHttpRequestOwner* owner, ISocketCache* cache, IHttpHeader* header,
                           IBuffer* body, IUnknown* context, int32_t timeout) {
  // The argument checks come before any member changes, so a call rejected here leaves the
  // previous exchange untouched.
  if (!cache || !header) return E_FAIL;
  char16_t* rawScheme = nullptr;
  if (FAILED(header->GetUrlScheme(&rawScheme))) return E_FAIL;
  QUIB::TBstr scheme = Text(rawScheme);
  if (scheme.Compare(u"http") != 0 && scheme.Compare(u"https") != 0) return E_FAIL;

  WipeRequest();
  if (FAILED(CopyBody(body, m_body))) return E_FAIL;
  // Held without a reference: the owner must stay alive until the exchange has ended or Cancel was
  // called.
  m_owner = owner;
  m_context = context;
  m_cache = cache;
  m_header = header;
  // Results of an earlier exchange are dropped, including a payload stream. An owner that wants
  // the stream must therefore ask for it after Send, and at the latest while it handles
  // OnHeaderReceived.
  m_replyHeader.Release();
  m_replyStream.Release();
  m_replyStreamInput.Release();
  m_replyBuffer.Release();
  m_proxy.Release();
  cache->GetProxy(&m_proxy);
  // Starts as the request's own wish; a reply can only turn it off, never on again.
  m_keepAlive = header->KeepAliveRequested() == S_OK;
  if (FAILED(OpenConnection())) return E_FAIL;
  // Set after the socket was requested, so the cache has to answer later: a reply from inside
  // RequestSocket would have its kRequestWritten overwritten here.
  m_state = kWaitingForSocket;
  return timeout > 0 ? StartTimer(timeout) : S_OK;
}

// Only the state changes. The owner hears nothing more, while a socket in use stays held until a
// later event or FinalRelease gives it back.
HRESULT THttpRequest::Cancel() {
  m_state = kFinished;
  return S_OK;
}

// Succeeds with null while no head has arrived; otherwise the caller receives a reference of its
// own.
HRESULT THttpRequest::GetReplyHeader(IHttpHeader** out) {
  if (!out) return E_POINTER;
  *out = m_replyHeader;
  if (*out) (*out)->AddRef();
  return S_OK;
}

// The first call creates a FIFO whose write end is kept in m_replyStreamInput. When that is set,
// OnHeaderReceived sends the body there instead of into a buffer, so GetReplyPayloadBuffer has
// nothing to return.
HRESULT THttpRequest::GetReplyPayloadStream(IInputStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_replyStream) {
    KVET::CComPtr<IInputStream> input;
    if (FAILED(DwemCreateSimpleInstance(CLSID_FifoQueue, IID_IInputStream,
                                        reinterpret_cast<void**>(&input))) ||
        !input ||
        FAILED(input->QueryInterface(IID_IOutputStream,
                                     reinterpret_cast<void**>(&m_replyStreamInput)))) {
      return E_FAIL;
    }
    m_replyStream = input;
  }
  *out = m_replyStream;
  (*out)->AddRef();
  return S_OK;
}

HRESULT THttpRequest::GetReplyPayloadBuffer(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_replyBuffer) return E_FAIL;
  // The caller gets the same buffer object that was filled, so its cursor is rewound for reading.
  m_replyBuffer->SetPosition(0);
  *out = m_replyBuffer;
  (*out)->AddRef();
  return S_OK;
}

// The limit is passed to a receiver when its socket arrives, so a change made later affects only
// the next connection of this request.
HRESULT THttpRequest::SetMaxBodyBytes(int32_t bytes) {
  if (bytes < 1) return E_INVALIDARG;
  m_maxBody = bytes;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Opening and writing

HRESULT THttpRequest::OpenConnection() {
  char16_t* rawHost = nullptr;
  char16_t* rawScheme = nullptr;
  int32_t port = 0;
  if (FAILED(m_header->GetUrlHost(&rawHost)) || FAILED(m_header->GetUrlPort(&port))) {
    // GetUrlHost may have succeeded before GetUrlPort failed, and no TBstr owns the string yet, so
    // it is freed by hand.
    QuibFreeString(rawHost);
    return E_FAIL;
  }
  QUIB::TBstr host = Text(rawHost);
  if (FAILED(m_header->GetUrlScheme(&rawScheme))) return E_FAIL;
  QUIB::TBstr scheme = Text(rawScheme);
  if (host.IsEmpty()) return E_FAIL;
  // Worked out again for each connection, since a redirect can change the scheme;
  // ProxyReadsTheRequest depends on it.
  m_https = scheme.Compare(u"https") == 0;
  return SUCCEEDED(m_cache->RequestSocket(this, host.GetString(), port, m_https, nullptr))
             ? S_OK
             : E_FAIL;
}

HRESULT THttpRequest::StartTimer(int32_t timeout) {
  if (!m_timer && FAILED(DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer,
                                                   reinterpret_cast<void**>(&m_timer)))) {
    return E_FAIL;
  }
  if (!m_timer) return E_FAIL;
  m_timer->SetOwner(this);
  m_timer->Stop();
  // A timeout of 30 starts the timer with 30000; the product must fit in int32_t, which allows at
  // most 2147483. The timer has to keep ticking, because OnTimer lets a tick pass when bytes have
  // arrived.
  return SUCCEEDED(m_timer->Start(timeout * 1000, true)) ? S_OK : E_FAIL;
}

// Builds the whole message anew each time, because redirects and proxy answers alter m_header. It
// runs once per new socket, and again on the same socket for the last NTLM message.
HRESULT THttpRequest::WriteRequest() {
  int32_t size = 0;
  if (m_body) m_body->GetTotalBytes(&size);
  if (size > 0) m_header->SetContentLength(size);

  char16_t* rawHost = nullptr;
  int32_t port = 0;
  m_header->GetUrlHost(&rawHost);
  m_header->GetUrlPort(&port);
  QUIB::TBstr host = Text(rawHost);
  QUIB::TBstr hostField;
  // Port 80 gives the bare host name; port 8080 gives "host:8080", and https on 443 likewise gives
  // "host:443".
  if (port == 80) {
    hostField = host;
  } else {
    if (!hostField.Format(u"%s:%d", host.GetString(), port)) return E_OUTOFMEMORY;
  }
  m_header->SetField(u"Host", hostField.GetString(), false);

  KVET::CComQIPtr<IBufferable, &IID_IBufferable> bufferable(m_header.Get());
  KVET::CComPtr<IBuffer> out;
  if (!bufferable || FAILED(CreateBuffer(&out)) ||
      FAILED(bufferable->Dump(out, m_proxy ? HttpHeaderKind_ProxyRequest
                                           : HttpHeaderKind_Request))) {
    return E_FAIL;  // nothing is sent; the timer ends the exchange
  }
  // The body follows the head in the same buffer, so a single Send to the spool carries both. Its
  // cursor goes back to 0 ready for another write.
  if (size > 0) {
    uint8_t* bytes = nullptr;
    m_body->SetPosition(0);
    if (FAILED(m_body->GetPointer(size, &bytes)) || FAILED(out->PutBlock(size, bytes))) {
      return E_FAIL;
    }
    m_body->SetPosition(0);
  }
  out->SetPosition(0);
  ZoltWipeBuffer(m_written);  // an earlier write of this request
  m_written = out;
  return m_spool->Send(out);
}

// ---------------------------------------------------------------------------------------
// Socket events

HRESULT THttpRequest::OnSocketReply(IUnknown* /*context*/, ISocket* socket) {
  // Callbacks may drop the last outside reference, so the event handlers hold one of their own
  // until they return.
  KVET::CComPtr<IHttpRequest> self(this);
  if (!socket) return E_POINTER;
  if (m_state == kFinished) {
    // A reply posted before the request was cancelled: the socket goes straight back.
    if (m_cache) m_cache->ReleaseSocket(socket, false);
    return S_OK;
  }
  m_socket = socket;
  socket->SetOwner(static_cast<ISocketOwner*>(this));
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
  if (!output || !input ||
      FAILED(DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                      reinterpret_cast<void**>(&m_spool))) ||
      FAILED(m_spool->Init(output)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_HttpReceiver, IID_IHttpReceiver,
                                      reinterpret_cast<void**>(&m_receiver))) ||
      FAILED(m_receiver->Init(input)) || FAILED(m_receiver->SetMaxBodyBytes(m_maxBody))) {
    ReturnSocket(true);
    return E_FAIL;
  }
  // The receiver gets its owner before anything is written, so no reply event can come without a
  // listener.
  m_receiver->SetOwner(this);
  WriteRequest();
  // An exchange that finished during the write must not be brought back to life.
  if (m_state != kFinished) m_state = kRequestWritten;
  return S_OK;
}

HRESULT THttpRequest::OnSocketError(IUnknown* /*context*/, SocketStatus status) {
  KVET::CComPtr<IHttpRequest> self(this);
  Fail(ErrorCategory_Socket, status);
  return S_OK;
}

HRESULT THttpRequest::OnConnectionEstablished(ISocket* /*socket*/) { return S_OK; }

HRESULT THttpRequest::OnConnectionClosed(ISocket* socket, SocketStatus status) {
  KVET::CComPtr<IHttpRequest> self(this);
  // Events from a socket that was already given back are ignored.
  if (socket != m_socket) return S_OK;
  ReturnSocket(true);
  // An orderly close is still a failure if the exchange is running, so OK is replaced by a status
  // that says the host closed.
  Fail(ErrorCategory_Socket, status == SocketStatus_OK ? SocketStatus_HostClosed : status);
  return S_OK;
}

HRESULT THttpRequest::OnTimer(ITimer* /*timer*/) {
  KVET::CComPtr<IHttpRequest> self(this);
  // While there is no receiver, as when waiting for a socket, the first tick already ends the
  // exchange.
  if (m_receiver && m_receiver->WasActivity() == S_OK) return S_OK;
  Fail(ErrorCategory_Http, kHttpErrorRequestTimeout);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Receiver events

bool THttpRequest::IsHeadRequest() {
  char16_t* raw = nullptr;
  m_header->GetMethod(&raw);
  return Text(raw).Compare(u"HEAD") == 0;
}

HRESULT THttpRequest::OnHeaderReceived(IHttpReceiver* /*receiver*/, IHttpHeader* header,
                                       IOutputStream** body) {
  KVET::CComPtr<IHttpRequest> self(this);
  // The redirect and 407 paths leave this null, so the receiver gets no place to store those
  // bodies.
  if (body) *body = nullptr;
  if (!header || m_state == kFinished) return S_OK;
  m_replyHeader = header;
  if (m_keepAlive && header->KeepAliveRequested() != S_OK) m_keepAlive = false;
  int32_t status = 0;
  header->GetStatusCode(&status);
  const bool head = IsHeadRequest();
  // The redirect is followed only when its payload is complete, so the socket can be reused. A
  // redirect that answers HEAD is delivered as it is.
  if (IsRedirectStatus(status) && !head) {
    m_state = kReadingRedirect;
    return S_OK;
  }
  if (status == 407) {
    m_state = kReadingProxyDemand;
    return S_OK;
  }
  m_state = kDelivering;
  if (m_owner) m_owner->OnHeaderReceived(this, m_context);
  if (m_state != kDelivering) return S_OK;  // the owner cancelled
  if (m_replyStreamInput) {
    if (body) {
      *body = m_replyStreamInput;
      (*body)->AddRef();
    }
  } else if (SUCCEEDED(CreateBuffer(&m_replyBuffer)) && body) {
    KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(m_replyBuffer.Get());
    *body = output.Detach();
  }
  // A reply to HEAD has no body whatever its header fields say, so the exchange is completed here.
  if (head) OnPayloadReceived(nullptr);
  return S_OK;
}

HRESULT THttpRequest::OnPayloadReceived(IHttpReceiver* /*receiver*/) {
  KVET::CComPtr<IHttpRequest> self(this);
  switch (m_state) {
    case kDelivering:
      // The socket, the copies, the state and the timer are settled before the owner is called,
      // because its handler may release this request.
      ReturnSocket(!m_keepAlive);
      WipeRequest();
      m_state = kFinished;
      if (m_timer) m_timer->Stop();
      if (m_owner) m_owner->OnPayloadReceived(this, m_context);
      break;
    // The body is not wiped on this path or the next, since the request will be written again.
    case kReadingRedirect:
      FollowRedirect();
      break;
    case kReadingProxyDemand:
      AnswerProxyDemand();
      break;
    default:
      break;
  }
  return S_OK;
}

// A malformed response cannot go on; without this the exchange would wait for the timer,
// or forever when it has none.
HRESULT THttpRequest::OnError(IHttpReceiver* /*receiver*/, HttpError error) {
  KVET::CComPtr<IHttpRequest> self(this);
  ReturnSocket(true);
  if (error == HttpError_TooLarge) {
    Fail(ErrorCategory_Http, kHttpErrorBodyTooLarge);
  } else {
    Fail(ErrorCategory_Socket, SocketStatus_Error);
  }
  return S_OK;
}

void THttpRequest::FollowRedirect() {
  ReturnSocket(!m_keepAlive);
  char16_t* rawLocation = nullptr;
  m_replyHeader->GetField(u"location", &rawLocation, 0);
  QUIB::TBstr location = Text(rawLocation);
  // The request is sent again with its body (which may carry credentials): never beyond
  // the bound, nowhere unnamed and never from https down to plain http.
  const bool wasHttps = m_https;
  // The count is raised before the comparison: the tenth redirect gives 10 > 10 and is followed,
  // the eleventh gives 11 > 10 and fails.
  if (location.IsEmpty() || ++m_redirects > kHttpMaxRedirects ||
      FAILED(m_header->SetUrl(location.GetString()))) {
    Fail(ErrorCategory_Http, kHttpErrorBadRedirect);
    return;
  }
  char16_t* rawScheme = nullptr;
  m_header->GetUrlScheme(&rawScheme);
  QUIB::TBstr scheme = Text(rawScheme);
  // The scheme was read back from m_header, so the URL that will really be used is checked. From
  // http to https passes, from https to http fails, and any third scheme fails.
  if ((wasHttps && scheme.Compare(u"https") != 0) ||
      (scheme.Compare(u"http") != 0 && scheme.Compare(u"https") != 0) ||
      FAILED(OpenConnection())) {
    Fail(ErrorCategory_Http, kHttpErrorBadRedirect);
    return;
  }
  m_state = kWaitingForSocket;
}

// Only a forward HTTP proxy (a hop without handshake) reads the request itself. Every
// other kind of hop tunnels, and so does TLS: a 407 that comes through them is the far
// end's, which must not get the proxy's credentials.
bool THttpRequest::ProxyReadsTheRequest() const {
  if (!m_proxy || m_https) return false;
  KVET::CComQIPtr<IGenericProxy, &IID_IGenericProxy> forward(m_proxy.Get());
  return forward != nullptr;
}

// Picks the strongest scheme offered: with both Basic and NTLM fields present, NTLM wins in either
// order.
void THttpRequest::AnswerProxyDemand() {
  if (!ProxyReadsTheRequest()) {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return;
  }
  int32_t count = 0;
  if (m_replyHeader->ContainsField(u"proxy-authenticate", &count) != S_OK) {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return;
  }
  int best = 0;
  QUIB::TBstr parameter;
  for (int32_t i = 0; i < count; ++i) {
    char16_t* raw = nullptr;
    if (FAILED(m_replyHeader->GetField(u"proxy-authenticate", &raw, i))) continue;
    QUIB::TBstr value = Text(raw);
    // The added space guarantees a separator after a bare scheme. "NTLM" becomes "NTLM ", giving
    // scheme "NTLM" and an empty parameter; "NTLM abc=" gives "NTLM" and "abc=".
    if (!value.TryAppend(u' ')) continue;
    value.TrimLeft();
    int space = value.Find(u' ');
    QUIB::TBstr scheme = value.Left(space);
    QUIB::TBstr rest = value.Mid(space + 1);
    rest.TrimLeft();
    int end = rest.Find(u' ');
    QUIB::TBstr param = end < 0 ? rest : rest.Left(end);
    int priority = scheme.CompareNoCase(u"Basic") == 0 ? 1
                   : scheme.CompareNoCase(u"NTLM") == 0 ? 2
                                                         : 0;
    // The strict comparison keeps the first of several fields with the same scheme, and unknown
    // schemes, ranked 0, are never chosen.
    if (priority > best) {
      best = priority;
      parameter = param;
    }
  }
  if (best == 1) {
    DoBasicAuthorization(parameter);
  } else if (best == 2) {
    DoNtlmAuthorization(parameter);
  } else {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
  }
}

// ---------------------------------------------------------------------------------------
// Endings

void THttpRequest::ReturnSocket(bool close) {
  // Owners are cleared before the release, so a spool or receiver that lives a little longer
  // cannot call back.
  if (m_receiver) m_receiver->SetOwner(nullptr);
  m_receiver.Release();
  if (m_spool) m_spool->SetOwner(nullptr);
  m_spool.Release();
  if (!m_socket) return;
  KVET::CComPtr<ISocket> socket;
  // The member is emptied before the cache is called, so a close event raised during ReleaseSocket
  // no longer matches in OnConnectionClosed.
  socket.Attach(m_socket.Detach());
  if (m_cache) m_cache->ReleaseSocket(socket, close);
}

// The body and the written request may hold credentials (a login form, a proxy's
// authorization): their bytes are wiped once the request is over.
void THttpRequest::WipeRequest() {
  ZoltWipeBuffer(m_written);
  m_written.Release();
  ZoltWipeBuffer(m_body);
  m_body.Release();
}

void THttpRequest::Fail(ErrorCategory category, int32_t code) {
  // The first ending wins, so the owner is not told of a failure after a cancel or a completed
  // reply. A socket still held is not returned here.
  if (m_state == kFinished) return;
  WipeRequest();
  m_state = kFinished;
  if (m_timer) m_timer->Stop();
  KVET::CComPtr<IError> error;
  KemoMakeError(category, code, &error);
  if (m_owner) m_owner->OnError(this, error, m_context);
}

}  // namespace ZOLT
