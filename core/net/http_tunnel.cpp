/*
 * Carries many socket streams over HTTP requests to a tunnel server. Startup sends GET /hello; the
 * reply passes from OnResponse through m_replies to ProcessData and ParseHello, which stores the
 * session id, reports the tunnel up and opens the first /monitor request. From then on outgoing
 * frames leave as numbered POST /data requests, while frames in 200 answers are passed to the
 * socket that m_streams has for their id. m_state gates sending, and m_session tells current
 * answers from those of an earlier Startup. Callbacks may drop the last outside reference, so
 * methods that lead to them hold the tunnel first.
 */
#include "core/net/http_tunnel.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "runtime/memory.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpTunnel)

namespace {

// Answered only by the tunnel's own request contexts, so that a context handed back by
// the HTTP client is recognised without a blind cast.
constexpr GUID kContextId = {0x5D0C7A31, 0x6E2B, 0x4F0A, {0x9B, 0x4E, 0x21, 0x8C, 0x3F, 0x60, 0xA7, 0x15}};

template <class T>
HRESULT Make(const CLSID& clsid, const GUID& iid, T** out) {
  return DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(out));
}

}  // namespace

// The context of one request: its kind, the session it belongs to and, for a data
// request, the frame it carries (kept for the one retry of the first data request).
class THttpTunnel::TContext : public IUnknown, public QUIB::TQuibAllocated {
 public:
  // m_refs starts at 0, so the creator must take a reference at once, as Send does with its
  // CComPtr; the last Release deletes the context.
  TContext(int kind, uint32_t session, IBuffer* body)
      : m_kind(kind), m_session(session), m_body(body) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kContextId)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  // The context behind unknown with a reference, or null when it is not one.
  static KVET::CComPtr<TContext> From(IUnknown* unknown) {
    KVET::CComPtr<TContext> context;
    IUnknown* found = nullptr;
    // QueryInterface has already added the reference, so Attach takes it over without another
    // AddRef; the static_cast undoes the upcast made there.
    if (unknown && SUCCEEDED(unknown->QueryInterface(kContextId, reinterpret_cast<void**>(&found))))
      context.Attach(static_cast<TContext*>(found));
    return context;
  }
  int Kind() const { return m_kind; }
  uint32_t Session() const { return m_session; }
  IBuffer* Body() const { return m_body; }

 private:
  virtual ~TContext() = default;
  uint32_t m_refs = 0;
  int m_kind;
  uint32_t m_session;
  KVET::CComPtr<IBuffer> m_body;
};

HRESULT THttpTunnel::FinalConstruct() {
  if (FAILED(Make(CLSID_HttpClient, IID_IHttpClient, &m_client))) return E_FAIL;
  // Two connections let a data request go out while the monitor request stays open waiting for the
  // server.
  m_client->SetMaxConnections(2);
  return S_OK;
}

void THttpTunnel::FinalRelease() {
  if (!m_client) return;
  // Send names this tunnel as the receiver of answers, so pending requests are cancelled before
  // the object goes away.
  m_client->CancelRequests(this);
  m_client.Release();
}

// ---- IProxyDescriptor / IHttpTunnel ----

HRESULT THttpTunnel::Init(const char16_t* host, int32_t port, const char16_t* user,
                          const char16_t* password, const char16_t* userAgent,
                          int32_t requestTimeout) {
  if (!host || !*host || port == 0) return E_INVALIDARG;
  m_counter = 0;
  Store(host, port, 0);
  m_user = user;
  m_password = password;
  m_userAgent = userAgent;
  if (requestTimeout > 0 && m_client) m_client->SetRequestTimeoutPeriod(requestTimeout);
  return S_OK;
}

HRESULT THttpTunnel::CreateSocket(ISocket** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The next 16-bit id after the last one handed out that no socket uses.
  uint32_t id = m_counter;
  ITunneledSocket* used = nullptr;
  // Ids run from 1 to kMaxStreamId and wrap back to 1, so 0 is never given out; after kMaxStreamId
  // tries every id has been found in use. Starting behind m_counter delays the reuse of an id
  // whose late frames may still arrive.
  for (uint32_t tries = 0;; ++tries) {
    if (tries == kMaxStreamId) return E_FAIL;
    id = id >= kMaxStreamId ? 1 : id + 1;
    if (!m_streams.Lookup(id, used)) break;
  }
  KVET::CComPtr<ITunneledSocket> socket;
  if (FAILED(Make(CLSID_TunneledSocket, IID_ITunneledSocket, &socket))) return E_FAIL;
  if (socket->Init(this, id) != S_OK) return E_FAIL;
  if (!m_streams.SetAt(id, socket.Get())) return E_OUTOFMEMORY;
  m_counter = id;
  *out = socket.Detach();
  return S_OK;
}

HRESULT THttpTunnel::CreateInitiator(IProxyInitiator** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT THttpTunnel::SetUserAgent(const char16_t* agent) {
  m_userAgent = agent;
  return S_OK;
}

HRESULT THttpTunnel::GetUserAgent(char16_t** agent) {
  if (!agent) return E_POINTER;
  return CopyText(m_userAgent, agent);
}

// ---- IHttpTunnelInternal ----

HRESULT THttpTunnel::Startup(const char16_t* localInterface) {
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  m_state = HttpTunnelState_Starting;
  // Contexts carry this number, so answers to requests of the previous run no longer match and are
  // ignored by OnResponse and OnError.
  ++m_session;
  Notify(ENotice::kStartup, SocketStatus_OK);
  KVET::CComPtr<IHttpHeader> header;
  HRESULT hr = m_client ? S_OK : E_FAIL;
  if (SUCCEEDED(hr)) hr = m_client->SetProxy(m_next);
  if (SUCCEEDED(hr)) hr = m_client->SetNetworkInterface(localInterface);
  if (SUCCEEDED(hr)) hr = CreateHeader(u"GET", u"/hello", &header);
  if (SUCCEEDED(hr)) {
    m_seq = 0;
    hr = Send(header, kHello, nullptr, 0);
  }
  if (FAILED(hr)) {
    ReportTunnelDown(SocketStatus_Error);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT THttpTunnel::Shutdown() { return S_OK; }

HRESULT THttpTunnel::GetState(HttpTunnelState* state) {
  if (!state) return E_POINTER;
  *state = m_state;
  return S_OK;
}

HRESULT THttpTunnel::GetActualNetworkInterface(char16_t** address) {
  if (!address) return E_POINTER;
  *address = nullptr;
  if (!m_client) return E_UNEXPECTED;
  return m_client->GetNetworkInterface(address);
}

HRESULT THttpTunnel::ConnectStream(uint32_t id, const char16_t* host, int32_t port) {
  if (m_state != HttpTunnelState_Up) return E_UNEXPECTED;
  // SendFrame writes a destination only for a non-null host, so a null one becomes an empty string
  // to keep the host and port fields in the frame.
  return SendFrame(3, id, host ? host : u"", port, 0, nullptr);
}

HRESULT THttpTunnel::DisconnectStream(uint32_t id) {
  if (m_state != HttpTunnelState_Up) return E_UNEXPECTED;
  return SendFrame(6, id, nullptr, 0, 0, nullptr);
}

HRESULT THttpTunnel::SendData(uint32_t id, int32_t size, const uint8_t* data) {
  if (m_state != HttpTunnelState_Up) return E_UNEXPECTED;
  if (size > 0 && !data) return E_POINTER;
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  // Each piece becomes a frame and a POST of its own: kMaxPiece + 1 bytes make one full piece and
  // one of a single byte. A failure stops the loop with earlier pieces already sent, and a size of
  // 0 sends nothing.
  for (int32_t done = 0; done < size; done += kMaxPiece) {
    const int32_t piece = size - done < kMaxPiece ? size - done : kMaxPiece;
    HRESULT hr = SendFrame(5, id, nullptr, 0, piece, data + done);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT THttpTunnel::DetachStream(uint32_t id) {
  // The map is empty by now, so no socket is told; the call sets the state to Down and clears the
  // session id, and an open monitor request is not renewed once it is answered.
  if (m_streams.RemoveKey(id) && m_streams.GetCount() == 0) ReportTunnelDown(SocketStatus_OK);
  return S_OK;
}

// ---- Requests ----

HRESULT THttpTunnel::CreateHeader(const char16_t* method, const char16_t* path,
                                  IHttpHeader** out) {
  // Host and port are read at each call, so requests made after ParseHello go to the address it
  // stored. The out pointer is set only when every field was accepted.
  KVET::CComPtr<IHttpHeader> header;
  HRESULT hr = Make(CLSID_HttpHeader, IID_IHttpHeader, &header);
  if (SUCCEEDED(hr)) hr = header->SetMethod(method);
  if (SUCCEEDED(hr)) hr = header->SetUrlHost(m_host.GetString());
  if (SUCCEEDED(hr)) hr = header->SetUrlPort(m_port);
  if (SUCCEEDED(hr)) hr = header->SetUrlPath(path);
  if (SUCCEEDED(hr)) hr = header->SetField(u"Cache-Control", u"no-store no-cache", false);
  if (SUCCEEDED(hr)) hr = header->SetField(u"Pragma", u"no-cache", false);
  if (SUCCEEDED(hr) && !m_userAgent.IsEmpty())
    hr = header->SetField(u"User-Agent", m_userAgent.GetString(), false);
  if (SUCCEEDED(hr))
    hr = header->SetField(u"connection", m_keepAlive ? u"keep-alive" : u"close", false);
  if (FAILED(hr)) return E_FAIL;
  *out = header.Detach();
  return S_OK;
}

HRESULT THttpTunnel::Send(IHttpHeader* header, int kind, IBuffer* body, uint32_t flags) {
  KVET::CComPtr<TContext> context(new TContext(kind, m_session, body));
  if (!context) return E_OUTOFMEMORY;
  return m_client->SendRequest(this, header, body, context.Get(), flags);
}

HRESULT THttpTunnel::IssueMonitorRequest() {
  if (m_state != HttpTunnelState_Up) return E_UNEXPECTED;
  KVET::CComPtr<IHttpHeader> header;
  HRESULT hr = CreateHeader(u"GET", u"/monitor", &header);
  if (SUCCEEDED(hr)) hr = header->AddUrlQueryParam(u"sid", m_sessionId.GetString());
  // The server may hold this request open until it has frames to deliver, so the timeout is
  // switched off.
  if (SUCCEEDED(hr)) hr = Send(header, kMonitor, nullptr, HttpRequestFlags_NoTimeout);
  if (FAILED(hr)) {
    ReportTunnelDown(SocketStatus_TunnelClosed);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT THttpTunnel::IssueDataRequest(IBuffer* body) {
  if (m_state != HttpTunnelState_Up) return E_UNEXPECTED;
  KVET::CComPtr<IHttpHeader> header;
  HRESULT hr = CreateHeader(u"POST", u"/data", &header);
  if (SUCCEEDED(hr)) hr = header->AddUrlQueryParam(u"sid", m_sessionId.GetString());
  if (SUCCEEDED(hr)) hr = header->AddUrlIntegerQueryParam(u"seq", m_seq + 1);
  if (SUCCEEDED(hr)) {
    // Counted before Send, so the first data request of a session goes out with seq=1 and m_seq
    // stays 1 while it is the only one; OnError relies on that to recognise it.
    ++m_seq;
    hr = Send(header, kData, body, 0);
  }
  if (FAILED(hr)) {
    ReportTunnelDown(SocketStatus_TunnelClosed);
    return E_FAIL;
  }
  return S_OK;
}

// One frame: U16 length, the KEMO header, the stream id, then by type the destination
// (host as a String and port) or the data.
HRESULT THttpTunnel::SendFrame(uint16_t type, uint32_t id, const char16_t* host, int32_t port,
                               int32_t size, const uint8_t* data) {
  KVET::CComPtr<IBuffer> frame;
  if (FAILED(CreateBuffer(&frame))) return E_FAIL;
  TKemoHeader header(kGroup, type);
  // Holds the place of the length, which is known only at the end. It counts what follows the
  // field itself, so a frame of 110 bytes in total gets 108; its 16 bits limit a frame to 65537
  // bytes.
  HRESULT hr = frame->PutU16(0);
  if (SUCCEEDED(hr)) hr = header.Dump(frame);
  if (SUCCEEDED(hr)) hr = frame->PutU16(static_cast<uint16_t>(id));
  if (SUCCEEDED(hr) && host) {
    hr = frame->PutString(host);
    // A host the buffer refuses is reported to the caller as such; the tunnel stays up, since
    // nothing has been sent.
    if (hr == E_INVALIDARG) return hr;
    if (SUCCEEDED(hr)) hr = frame->PutU16(static_cast<uint16_t>(port));
  }
  if (SUCCEEDED(hr) && size > 0) hr = frame->PutBlock(size, data);
  int32_t total = 0;
  if (SUCCEEDED(hr)) hr = frame->GetTotalBytes(&total);
  if (SUCCEEDED(hr)) hr = frame->PutU16AtPosition(0, static_cast<uint16_t>(total - 2));
  if (SUCCEEDED(hr)) hr = frame->SetPosition(0);
  if (FAILED(hr)) return E_FAIL;
  return IssueDataRequest(frame);
}

// ---- Answers ----

HRESULT THttpTunnel::OnResponse(IHttpClient* /*client*/, IHttpHeader* header, IUnknown* payload,
                                IUnknown* contextUnknown) {
  KVET::CComPtr<TContext> context = TContext::From(contextUnknown);
  if (!context) return E_POINTER;
  if (context->Session() != m_session) return S_OK;
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  int32_t status = 0;
  if (!header || FAILED(header->GetStatusCode(&status))) {
    ReportTunnelDown(SocketStatus_TunnelClosed);
    return S_OK;
  }
  const bool monitor = context->Kind() == kMonitor;
  if (status == 200) {
    // A response without a body object counts as an empty body, so a long poll that
    // ends with nothing goes on.
    KVET::CComQIPtr<IBuffer, &IID_IBuffer> body(payload);
    if (body && !m_replies.AddTail(body.Get())) {
      ReportTunnelDown(SocketStatus_TunnelClosed);
      return S_OK;
    }
    // The next poll goes out before this body is parsed, so the server can answer again while the
    // sockets work through it. The poll after a hello is started by ParseHello instead.
    if (monitor && m_state == HttpTunnelState_Up) IssueMonitorRequest();
    return ProcessData();
  }
  // These statuses are taken as a poll that ended without data, for instance a gateway that gave
  // up waiting with 504, so the tunnel stays up and polls again. The same status on a hello or
  // data request takes the tunnel down.
  if (monitor && (status == 500 || status == 502 || status == 504)) {
    IssueMonitorRequest();
  } else if (status == 407) {
    ReportTunnelDown(SocketStatus_ProxyAuthError);
  } else {
    ReportTunnelDown(SocketStatus_TunnelClosed);
  }
  return S_OK;
}

HRESULT THttpTunnel::OnError(IHttpClient* /*client*/, IError* error, IUnknown* contextUnknown) {
  KVET::CComPtr<TContext> context = TContext::From(contextUnknown);
  if (!context) return E_POINTER;
  if (context->Session() != m_session) return S_OK;
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  if (error) {
    error->GetCategory(&category);
    error->GetCode(&code);
  }
  const bool socket = category == ErrorCategory_Socket;
  const bool closed =
      socket && (code == SocketStatus_HostClosed || code == SocketStatus_ProxyConnectError);
  switch (context->Kind()) {
    case kHello:
      // During the hello the host being reached is the tunnel server, so socket codes are
      // translated; without an error object the category stays None and the sockets hear
      // SocketStatus_Error.
      ReportTunnelDown(socket ? HostToTunnel(code)
                       : category == ErrorCategory_Http && code == 2 ? SocketStatus_TunnelTimeout
                                                                     : SocketStatus_Error);
      break;
    case kMonitor:
      if (closed) {
        IssueMonitorRequest();
      } else {
        ReportTunnelDown(SocketStatus_TunnelClosed);
      }
      break;
    case kData:
      // The first data request of a session may meet a kept-alive connection the server
      // has closed: it is sent once more, on connections that close after each request.
      if (m_seq == 1 && m_keepAlive && closed && m_state != HttpTunnelState_Down) {
        // Turning keep-alive off also bars a second retry, as the test above needs it on. m_seq
        // goes back to 0 so that the repeated frame again carries seq=1.
        m_keepAlive = false;
        m_state = HttpTunnelState_Up;
        m_seq = 0;
        IssueDataRequest(context->Body());
      } else {
        ReportTunnelDown(SocketStatus_TunnelClosed);
      }
      break;
    default:
      break;
  }
  return S_OK;
}

// A Host code would point at a stream's destination, so it becomes its Tunnel counterpart:
// HostRefused turns into TunnelRefused. Codes without one, such as ProxyConnectError, pass
// unchanged.
SocketStatus THttpTunnel::HostToTunnel(int32_t code) {
  switch (code) {
    case SocketStatus_HostUnreachable: return SocketStatus_TunnelUnreachable;
    case SocketStatus_HostNotFound: return SocketStatus_TunnelNotFound;
    case SocketStatus_HostRefused: return SocketStatus_TunnelRefused;
    case SocketStatus_HostTimeout: return SocketStatus_TunnelTimeout;
    case SocketStatus_HostClosed: return SocketStatus_TunnelClosed;
    default: return static_cast<SocketStatus>(code);
  }
}

// ---- Parsing the bodies ----

// Parses the queued bodies in order. A nested call (from a stream's callback) returns
// at once; the outer pass picks up what was queued meanwhile. A body that cannot be
// parsed ends the session: the queue is dropped and the streams hear TunnelClosed.
HRESULT THttpTunnel::ProcessData() {
  if (m_processing) return S_OK;
  m_processing = true;
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  while (!m_replies.IsEmpty()) {
    KVET::CComPtr<IBuffer> body(m_replies.GetHead());
    while (body->AtEndOfBuffer() == 1) {
      HRESULT hr = ParseFrame(body);
      if (FAILED(hr)) {
        m_replies.RemoveAll();
        // Cleared before the sockets are told, so that a callback which starts the tunnel again
        // does not find parsing blocked.
        m_processing = false;
        ReportTunnelDown(SocketStatus_TunnelClosed);
        return hr;
      }
    }
    if (!m_replies.IsEmpty() && m_replies.GetHead() == body.Get()) m_replies.RemoveHeadNoReturn();
  }
  m_processing = false;
  return S_OK;
}

// One frame at the body's cursor; the cursor ends behind it. A length that cannot hold
// the KEMO header, or a frame longer than what is left, is malformed.
HRESULT THttpTunnel::ParseFrame(IBuffer* body) {
  uint16_t length = 0;
  TKemoHeader header;
  int32_t start = 0, remaining = 0;
  if (FAILED(body->GetU16(&length)) || FAILED(body->GetPosition(&start)) ||
      FAILED(header.Load(body)))
    return E_FAIL;
  const int32_t headerSize = header.GetSize();
  if (length < headerSize || FAILED(body->GetRemainingBytes(&remaining)) ||
      remaining < length - headerSize)
    return E_FAIL;
  // start lies just behind the length field, and length includes the KEMO header: a frame at
  // position 0 with length 20 gives start 2 and end 22.
  const int32_t end = start + length;
  HRESULT hr = S_OK;
  if (header.group == kGroup) {
    switch (header.type) {
      case 2: ParseHello(body, end); break;
      case 4:
      case 7: hr = ParseStatus(body, end, header.type); break;
      case 5: hr = ParseData(body, end); break;
      default: break;
    }
  }
  if (FAILED(hr)) return hr;
  // Skips what a parser left unread, and whole frames of another group or type, so that the next
  // pass begins at a frame boundary.
  return body->SetPosition(end);
}

// The hello reply: the session id, then where the session's requests go. A reply that
// cannot be read is ignored.
void THttpTunnel::ParseHello(IBuffer* body, int32_t end) {
  uint8_t id[16];
  QUIB::TBstr host;
  uint16_t port = 0;
  int32_t position = 0;
  // A cursor beyond end means that bytes of the next frame were read, so such a reply counts as
  // unreadable. The members are assigned only after the whole reply was read.
  if (FAILED(body->GetBlock(sizeof id, id)) || FAILED(body->GetString(host.GetBstrPtr())) ||
      FAILED(body->GetU16(&port)) || FAILED(body->GetPosition(&position)) || position > end)
    return;
  QUIB::TBstr sid;
  // Two digits per byte, so 16 bytes give 32 characters; 0x0A becomes 0a.
  for (uint8_t byte : id) {
    if (!sid.AppendFormat(u"%02x", byte)) return;
  }
  m_sessionId = sid;
  m_host = host;
  m_port = port;
  // Session id and address must be in place before this call, because a socket may send from
  // OnTunnelUp; the state must be Up before the monitor request, which is refused otherwise.
  ReportTunnelUp();
  IssueMonitorRequest();
}

HRESULT THttpTunnel::ParseStatus(IBuffer* body, int32_t end, uint16_t type) {
  uint16_t id = 0;
  uint8_t status = 0;
  int32_t position = 0;
  if (FAILED(body->GetU16(&id)) || FAILED(body->GetU08(&status)) ||
      FAILED(body->GetPosition(&position)) || position > end)
    return E_FAIL;
  ITunneledSocket* socket = FindStream(id);
  // A frame may arrive for a stream that has been detached; it is skipped rather than treated as
  // malformed, which would end the whole session.
  if (!socket) return S_OK;
  KVET::CComPtr<ITunneledSocket> keep(socket);
  // Type 4 answers a connect, where any status but 0 is reported as HostNotFound; type 7 ends a
  // stream, and 0 there means HostClosed.
  if (type == 4 && status == 0) {
    keep->OnStreamConnected();
  } else if (type == 4) {
    keep->OnStreamDisconnected(SocketStatus_HostNotFound);
  } else {
    keep->OnStreamDisconnected(status == 0 ? SocketStatus_HostClosed : SocketStatus_Error);
  }
  return S_OK;
}

HRESULT THttpTunnel::ParseData(IBuffer* body, int32_t end) {
  uint16_t id = 0;
  int32_t position = 0;
  if (FAILED(body->GetU16(&id)) || FAILED(body->GetPosition(&position)) || position > end)
    return E_FAIL;
  // Everything behind the stream id is data: with end at 22 and the cursor at 14, that is 8 bytes.
  const int32_t size = end - position;
  ITunneledSocket* socket = FindStream(id);
  if (!socket || size == 0) return S_OK;
  uint8_t* data = nullptr;
  if (FAILED(body->GetPointer(size, &data))) return E_FAIL;
  KVET::CComPtr<ITunneledSocket> keep(socket);
  keep->OnDataAvailable(size, data);
  return S_OK;
}

// The caller gets no reference of its own; both parsers take one before calling the socket, since
// the callback may detach it.
ITunneledSocket* THttpTunnel::FindStream(uint32_t id) {
  ITunneledSocket* socket = nullptr;
  return m_streams.Lookup(id, socket) ? socket : nullptr;
}

// ---- Up and down ----

void THttpTunnel::ReportTunnelUp() {
  if (m_state == HttpTunnelState_Up) return;
  m_state = HttpTunnelState_Up;
  Notify(ENotice::kUp, SocketStatus_OK);
}

void THttpTunnel::ReportTunnelDown(SocketStatus status) {
  // Only the first cause is reported. The state changes before the sockets are told, so a failure
  // met inside their callbacks returns here and does not notify twice.
  if (m_state == HttpTunnelState_Down) return;
  m_state = HttpTunnelState_Down;
  m_sessionId.Empty();
  Notify(ENotice::kDown, status);
}

// Tells every socket, each held while it is told; a socket that has detached meanwhile
// is skipped.
void THttpTunnel::Notify(ENotice notice, SocketStatus status) {
  KVET::CComPtr<IHttpTunnelInternal> hold(this);
  // The sockets are copied first because a callback may add or remove streams, which would upset a
  // walk over m_streams itself.
  QUIB::TTypedComPtrList<ITunneledSocket*> sockets;
  for (QUIB::POSITION pos = m_streams.GetStartPosition(); pos;) {
    if (!sockets.AddTail(m_streams.GetNextValue(pos))) break;
  }
  for (QUIB::POSITION pos = sockets.GetHeadPosition(); pos;) {
    ITunneledSocket* socket = sockets.GetNext(pos);
    if (!m_streams.FindValue(socket)) continue;
    if (notice == ENotice::kStartup) {
      socket->OnTunnelStartup();
    } else if (notice == ENotice::kUp) {
      socket->OnTunnelUp();
    } else {
      socket->OnTunnelDown(status);
    }
  }
}

}  // namespace ZOLT
