/*
 * Signs a user on over the web and obtains a ticket in two steps: a posted login brings a token
 * and a session secret, and a signed GET made with them brings the host, port and cookie that the
 * ticket is built from. While token and secret are kept, a new request skips the login. Replies
 * come back through OnResponse or OnError with the TRequest given at sending, whose kind selects
 * the handler. m_state admits one request at a time and returns to idle before an outcome is
 * reported. RequestTicket2 stands apart: it signs a web address locally and delivers it through
 * the message queue.
 */
#include "core/signon/open_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/signon/open_form.h"
#include "core/signon/open_replies.h"
#include "core/signon/open_settings.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/crt_table.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TOpenAuthorizer)

namespace {

// Authorizer error codes the web login reports.
constexpr int32_t kCodeError = 3;
constexpr int32_t kCodeIncorrectNickOrPassword = 4;
constexpr int32_t kCodeRateLimited = 29;
constexpr int32_t kCodeTokenServerTimeout = 31;
constexpr int32_t kCodeInvalidKey = 45;
constexpr int32_t kCodeOverLimitKey = 46;
// These details come with a login reply's status: 3011 selects code 4 in MapStatus, while 3012 and
// 3013 together with status 330 start the token key step in HandleLoginReply.
constexpr int32_t kDetailBadPassword = 3011;
constexpr int32_t kDetailSecurIdNeeded = 3012;
constexpr int32_t kDetailSecurIdRetry = 3013;
constexpr int32_t kStatusChallenge = 330;
constexpr int32_t kDeveloperKeyLength = 16;
// The ticket's TLVs of the TLS certificate name and the connection method.
constexpr uint16_t kTlvCertName = 0x8D;
constexpr uint16_t kTlvConnectionMethod = 0x8E;

void Replace(QUIB::TBstr& kept, const char16_t* value) {
  // The old text is overwritten before the assignment gives up its storage, since this is used for
  // the password, the token and the session secret.
  ZoltWipeText(kept);
  kept = value;
}

// The authorizer code of an HTTP or reply status with its detail.
int32_t MapStatus(int32_t status, int32_t detail) {
  switch (status) {
    case 330:
    case 401:
      // Only the detail separates a wrong password from the rest: 330 with 3011 gives 4, 330 with
      // 0 gives 29. OnResponse passes detail 0 for an HTTP status, so an HTTP 401 gives 29.
      return detail == kDetailBadPassword ? kCodeIncorrectNickOrPassword : kCodeRateLimited;
    case 405:
    case 440:
    case 442:
    case 443:
      return kCodeInvalidKey;
    case 408:
      return kCodeTokenServerTimeout;
    case 430:
    case 607:
      return kCodeRateLimited;
    case 441:
      return kCodeOverLimitKey;
    default:
      return kCodeError;
  }
}

// The posted single-sign-on reply.
class TReplyMessage : public KVET::TEventMessage<TOpenAuthorizer> {
 public:
  // The message outlives the RequestTicket2 call, so it holds references to the requestor and
  // context and its own string for the destination.
  TReplyMessage(TOpenAuthorizer* target, ITicketRequestor* requestor,
                const char16_t* destination, IUnknown* context)
      : TEventMessage(target), m_requestor(requestor), m_destination(destination),
        m_context(context) {}
  HRESULT Dispatch() override {
    m_target->ReplyRequestTicket2(m_requestor, m_destination, m_context);
    return S_OK;
  }

 private:
  KVET::CComPtr<ITicketRequestor> m_requestor;
  QUIB::TBstr m_destination;
  KVET::CComPtr<IUnknown> m_context;
};

}  // namespace

// One HTTP request's context: its kind, the ticket requestor and the caller's context.
class TOpenAuthorizer::TRequest : public KVET::TUnknown {
 public:
  // The references last as long as the request, so the outcome can be delivered long after
  // RequestTicket has returned.
  TRequest(ERequestKind kind, ITicketRequestor* requestor, IUnknown* context)
      : kind(kind), requestor(requestor), context(context) {}
  ERequestKind kind;
  KVET::CComPtr<ITicketRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
};

// The object comes up with both the HTTP client and the message queue or not at all; other methods
// use the two without checking them. On failure whichever one was created is released again.
HRESULT TOpenAuthorizer::FinalConstruct() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpClient, IID_IHttpClient,
                                      reinterpret_cast<void**>(&m_http))) ||
      !m_http ||
      FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                      reinterpret_cast<void**>(&m_messages))) ||
      !m_messages) {
    m_http.Release();
    m_messages.Release();
    return E_FAIL;
  }
  m_messages->SetOwner(this);
  return S_OK;
}

// The queue loses its owner and running HTTP requests are cancelled before the references go,
// because both would otherwise call back into an object that is being destroyed. The password and
// the session texts are wiped last.
void TOpenAuthorizer::FinalRelease() {
  m_pendingLogin.Release();
  if (m_messages) m_messages->SetOwner(nullptr);
  m_messages.Release();
  if (m_http) m_http->CancelRequests(nullptr);
  m_http.Release();
  ZoltWipeText(m_password);
  ForgetSession();
}

// Drops the two values RequestTicket looks at to decide whether it can skip the login. The
// password stays, so the next request can log in again.
void TOpenAuthorizer::ForgetSession() {
  ZoltWipeText(m_token);
  ZoltWipeText(m_sessionSecret);
}

// ---------------------------------------------------------------------------------------
// IAuthorizer, IStandardAuthorizer

HRESULT TOpenAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  // SetConfiguration and SetConfiguration2 must both have supplied a host. The state is set before
  // the progress callback, so a second RequestTicket from inside that callback is refused here.
  if (m_loginHost.IsEmpty() || m_reservationHost.IsEmpty() ||
      m_state != TicketProgress_Idle) {
    return E_UNEXPECTED;
  }
  m_state = TicketProgress_Started;
  if (requestor) requestor->OnTicketProgress(context, TicketProgress_Started);
  // A token key challenge left from an earlier request is dropped, so that SetTokenKey cannot
  // answer it on behalf of this one.
  m_pendingLogin.Release();
  const bool loggedIn = !m_token.IsEmpty() && !m_sessionSecret.IsEmpty();
  HRESULT hr = loggedIn ? SendReservation(requestor, context) : SendLogin(requestor, context);
  // Nothing was started: the state must not block the next request.
  if (FAILED(hr)) m_state = TicketProgress_Idle;
  // On failure the requestor may have heard of progress but gets no OnTicketError; the return
  // value is the only notice.
  return hr;
}

HRESULT TOpenAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_UNEXPECTED;
  *out = m_state;
  return S_OK;
}

HRESULT TOpenAuthorizer::GetConfiguration(char16_t** host, int32_t* port,
                                          IProxyDescriptor** proxy, uint32_t* flags) {
  if (!host || !port || !proxy || !flags) return E_POINTER;
  *host = QuibAllocString(m_loginHost.GetString() ? m_loginHost.GetString() : u"");
  if (!*host) return E_OUTOFMEMORY;
  *port = m_loginPort;
  *flags = m_flags;
  return m_http->GetSslProxy(proxy);
}

HRESULT TOpenAuthorizer::SetConfiguration(const char16_t* host, int32_t port,
                                          IProxyDescriptor* proxy, uint32_t flags) {
  if (!host || port == 0) return E_INVALIDARG;
  m_loginHost = host;
  m_loginPort = port;
  // Both proxies are set alike because the login always uses https while the reservation may use
  // either scheme.
  m_http->SetProxy(proxy);
  m_http->SetSslProxy(proxy);
  m_flags = flags;
  return S_OK;
}

HRESULT TOpenAuthorizer::GetUsername(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_user.GetString() ? m_user.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TOpenAuthorizer::SetUsername(const char16_t* name) {
  m_user = name;
  // GetUsername and the login both see the normalized name, not the text as it was given.
  m_user.Normalize();
  return S_OK;
}

HRESULT TOpenAuthorizer::SetPassword(const char16_t* password) {
  Replace(m_password, password);
  return S_OK;
}

// These four calls are not supported, and their out parameters are left untouched.
HRESULT TOpenAuthorizer::GetStoredPassword(char16_t** /*out*/) { return E_NOTIMPL; }
HRESULT TOpenAuthorizer::SetStoredPassword(const char16_t* /*text*/) { return E_NOTIMPL; }
HRESULT TOpenAuthorizer::GetLocalAddress(char16_t**, int32_t*) { return E_NOTIMPL; }
HRESULT TOpenAuthorizer::GetRemoteAddress(char16_t**, int32_t*) { return E_NOTIMPL; }

HRESULT TOpenAuthorizer::SetTokenKey(const char16_t* key) {
  // During a token key challenge the state is still Started, so the key passes this check;
  // SendSecurIdResponse then makes sure that a challenge is really waiting.
  if (m_state == TicketProgress_Idle) return E_UNEXPECTED;
  return SendSecurIdResponse(key);
}

// ---------------------------------------------------------------------------------------
// IOpenAuthorizer

HRESULT TOpenAuthorizer::SetConfiguration2(const char16_t* host, int32_t port) {
  m_reservationHost = host;
  m_reservationPort = port;
  return S_OK;
}

HRESULT TOpenAuthorizer::SetClientIdentity(int32_t /*clientId*/, int32_t /*major*/,
                                           int32_t /*minor*/, int32_t /*point*/, int32_t build,
                                           int32_t /*distribution*/, const char16_t* name,
                                           const char16_t* /*language*/,
                                           const char16_t* /*country*/) {
  m_clientName = name;
  // The version sent to the server is the build number alone: build 1234 gives "1234".
  if (!m_clientVersion.Format(u"%d", build)) return E_OUTOFMEMORY;
  QUIB::TBstr lower = m_clientName;
  lower.MakeLower();
  // The developer key is embedded in the client name, after "key=" or, when that is absent,
  // "key:". The lower-cased copy serves only the search; the 16 characters are cut from the
  // original to keep their case. In "App key=0123456789abcdef" the match is at 4, so the key
  // starts at 8. A name with neither marker gives E_UNEXPECTED.
  int at = lower.Find(u"key=");
  if (at < 0) at = lower.Find(u"key:");
  if (at < 0) return E_UNEXPECTED;
  m_developerKey = m_clientName.Mid(at + 4, kDeveloperKeyLength);
  return S_OK;
}

HRESULT TOpenAuthorizer::RequestTicket2(ITicketRequestor* requestor, const char16_t* destination,
                                        IUnknown* context) {
  if (!requestor || !destination) return E_UNEXPECTED;
  KVET::CComPtr<IUnknown> message;
  // Going through IDwemMessage fixes which base pointer is stored, and OnMessage casts back along
  // the same path. Posting means that the requestor is answered when the queue delivers the
  // message, not by this method directly.
  message = static_cast<IDwemMessage*>(new TReplyMessage(this, requestor, destination, context));
  if (!message) return E_OUTOFMEMORY;
  return m_messages->Post(message);
}

HRESULT TOpenAuthorizer::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // Only this authorizer's replies are posted through its queue.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

void TOpenAuthorizer::ReplyRequestTicket2(ITicketRequestor* requestor,
                                          const QUIB::TBstr& destination, IUnknown* context) {
  // No HTTP request is made here: the signed single-sign-on address itself is put into a ticket
  // and handed over as the reply. It relies on the token and secret of an earlier login and leaves
  // m_state alone.
  SPostData data;
  data.Add(u"a", m_token);
  data.Add(u"destUrl", destination);
  data.Add(u"devId", m_developerKey);
  data.Add(u"entryType", QUIB::TBstr(u"client2Web"));
  data.Add(u"ts", static_cast<int32_t>(GetHostTime()));
  const QUIB::TBstr base(kOpenSsoBaseUrl);
  if (!data.Sign(base, m_sessionSecret, m_password, false)) return;
  QUIB::TBstr address = data.BuildGetUrl(base);
  KVET::CComPtr<ITicket> ticket;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                      reinterpret_cast<void**>(&ticket))) ||
      !ticket || FAILED(ticket->Init(address.GetString(), 0, 0, nullptr))) {
    return;
  }
  requestor->OnTicketReply(context, ticket);
}

// ---------------------------------------------------------------------------------------
// Requests

QUIB::TBstr TOpenAuthorizer::LoginUrl() const {
  QUIB::TBstr url(u"https://");
  if (!url.TryAppend(m_loginHost)) return QUIB::TBstr();
  if (m_loginPort != kOpenDefaultLoginPort && !url.AppendFormat(u":%d", m_loginPort))
    return QUIB::TBstr();
  if (!url.TryAppend(kOpenLoginPath)) return QUIB::TBstr();
  return url;
}

uint32_t TOpenAuthorizer::GetHostTime() const {
  // The server's time at login is carried forward by the seconds elapsed locally, so a wrong local
  // clock does not spoil a time the server gave. With m_hostTime 1000, a stamp of 5000 and a
  // counter at 12500, 7500 ms have passed and the result is 1007.
  return m_hostTime + (QuibGetMilliseconds() - m_hostTimeStamp) / 1000u;
}

void TOpenAuthorizer::AddIdentity(SPostData& data) {
  data.Add(u"clientName", m_clientName);
  data.Add(u"clientVersion", m_clientVersion);
}

// Shared by the login and the token key answer. The request object travels as the HTTP context and
// comes back in OnResponse or OnError.
HRESULT TOpenAuthorizer::Post(SPostData& data, TRequest* request) {
  KVET::CComPtr<IBuffer> body;
  HRESULT hr = data.GetPayload(&body);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                      reinterpret_cast<void**>(&header))) ||
      !header || FAILED(header->SetMethod(u"POST")) ||
      FAILED(header->SetUrl(LoginUrl().GetString())) ||
      FAILED(header->SetContentType(u"application/x-www-form-urlencoded"))) {
    // The payload may hold the password or a token key, so it is wiped on this exit too.
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  hr = m_http->SendRequest(this, header, body, request, HttpRequestFlags_NoCache);
  ZoltWipeBuffer(body);  // the request keeps a copy of its own
  return hr;
}

HRESULT TOpenAuthorizer::SendLogin(ITicketRequestor* requestor, IUnknown* context) {
  // A login needs a requestor, whereas a request that goes straight to the reservation with a kept
  // session may come without one.
  if (!requestor) return E_UNEXPECTED;
  KVET::CComPtr<IUnknown> request(new TRequest(kLogin, requestor, context));
  SPostData data;
  AddIdentity(data);
  data.Add(u"f", QUIB::TBstr(u"xml"));
  data.Add(u"k", m_developerKey);
  data.Add(u"pwd", m_password);
  data.Add(u"s", m_user);
  data.Add(u"tokenType", QUIB::TBstr(u"shortterm"));
  return Post(data, static_cast<TRequest*>(request.Get()));
}

HRESULT TOpenAuthorizer::SendSecurIdResponse(const QUIB::TBstr& code) {
  // Needs the login request and the context string that HandleLoginReply stored when the server
  // issued its challenge.
  if (!m_pendingLogin || m_challengeContext.IsEmpty()) return E_UNEXPECTED;
  SPostData data;
  AddIdentity(data);
  data.Add(u"context", m_challengeContext);
  data.Add(u"f", QUIB::TBstr(u"xml"));
  data.Add(u"k", m_developerKey);
  data.Add(u"securid", code);
  data.Add(u"tokenType", QUIB::TBstr(u"shortterm"));
  // The answer reuses the TRequest of the challenged login. Its kind is still kLogin, so the reply
  // goes through HandleLoginReply again and can lead to the reservation or to another challenge.
  return Post(data, static_cast<TRequest*>(m_pendingLogin.Get()));
}

HRESULT TOpenAuthorizer::SendReservation(ITicketRequestor* requestor, IUnknown* context) {
  SPostData data;
  data.Add(u"a", m_token);
  AddIdentity(data);
  if (m_flags & 0x400) data.Add(u"useTLS", QUIB::TBstr(u"true"));
  data.Add(u"f", QUIB::TBstr(u"xml"));
  data.Add(u"k", m_developerKey);
  data.Add(u"ts", static_cast<int32_t>(GetHostTime()));
  // The reply names the server and its TLS name: with SSL asked it comes over https, so
  // that nobody on the way can choose them. The default http port then means https's.
  const bool secure = (m_flags & 0x400) != 0;
  QUIB::TBstr base(secure ? u"https://" : u"http://");
  if (!base.TryAppend(m_reservationHost)) return E_OUTOFMEMORY;
  if (m_reservationPort != kOpenDefaultReservationPort) {
    if (!base.AppendFormat(u":%d", m_reservationPort)) return E_OUTOFMEMORY;
  }
  if (!base.TryAppend(kOpenReservationPath)) return E_OUTOFMEMORY;
  // Signing and BuildGetUrl are given the same base, so scheme, host, port and path must be
  // complete by now, and no parameter may be added afterwards.
  if (!data.Sign(base, m_sessionSecret, m_password, false)) return E_FAIL;
  KVET::CComPtr<IUnknown> request(new TRequest(kReservation, requestor, context));
  // From here on the state is Exchanging even if the send fails below. The callers put it back to
  // idle: RequestTicket by itself, HandleLoginReply through ReportError.
  m_state = TicketProgress_Exchanging;
  if (requestor) requestor->OnTicketProgress(context, TicketProgress_Exchanging);
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                      reinterpret_cast<void**>(&header))) ||
      !header || FAILED(header->SetMethod(u"GET")) ||
      FAILED(header->SetUrl(data.BuildGetUrl(base).GetString()))) {
    return E_FAIL;
  }
  return m_http->SendRequest(this, header, nullptr, request, HttpRequestFlags_NoCache);
}

// ---------------------------------------------------------------------------------------
// Replies

HRESULT TOpenAuthorizer::OnResponse(IHttpClient* /*client*/, IHttpHeader* header,
                                    IUnknown* payload, IUnknown* context) {
  // The requestor may release this authorizer from inside its callback; this reference keeps the
  // object alive until the method returns. The request is held below for the same reason, as a new
  // RequestTicket may drop m_pendingLogin.
  KVET::CComPtr<IOpenAuthorizer> self(this);
  if (!context) return S_OK;
  // Only this authorizer's requests carry it as requestor, each with a TRequest context.
  KVET::CComPtr<IUnknown> keep(context);
  auto* request = static_cast<TRequest*>(context);
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> body(payload);
  int32_t status = 0;
  if (!header || !body || FAILED(header->GetStatusCode(&status))) {
    ReportError(request, kCodeError);
    return S_OK;
  }
  if (status != 200) {
    // A 4xx answer to the reservation means the kept session is no longer accepted: 401 forgets
    // it, 500 keeps it. This comes before the report, so that a request started from inside the
    // callback already logs in afresh.
    if (request->kind == kReservation && status >= 400 && status <= 499) ForgetSession();
    ReportStatusCodeError(request, status, 0);
    return S_OK;
  }
  body->SetPosition(0);
  if (request->kind == kLogin) {
    HandleLoginReply(request, body);
  } else {
    HandleReservationReply(request, body);
  }
  return S_OK;
}

HRESULT TOpenAuthorizer::OnError(IHttpClient* /*client*/, IError* error, IUnknown* context) {
  KVET::CComPtr<IOpenAuthorizer> self(this);
  if (!context) return S_OK;
  KVET::CComPtr<IUnknown> keep(context);
  // The HTTP client's own error object is passed on unchanged instead of being mapped to an
  // authorizer code.
  ReportError(static_cast<TRequest*>(context), error);
  return S_OK;
}

void TOpenAuthorizer::HandleLoginReply(TRequest* request, IBuffer* body) {
  TLoginResponse reply;
  // The HTTP status was 200 to get here; the status examined below is the one inside the reply,
  // which can still be a refusal or a challenge.
  if (!ReadOpenReply(body, reply)) {
    ReportError(request, kCodeError);
    return;
  }
  if (reply.statusCode == 200) {
    // The local stamp and the server time form a pair for GetHostTime, with the local clock
    // standing in when the reply has no time. They and the new secret and token must be in place
    // before SendReservation, which puts the time in its query and signs it.
    m_hostTimeStamp = QuibGetMilliseconds();
    m_hostTime = reply.data.hostTime != 0 ? static_cast<uint32_t>(reply.data.hostTime)
                                          : static_cast<uint32_t>(quib_time(nullptr));
    Replace(m_sessionSecret, reply.data.sessionSecret.GetString());
    Replace(m_token, reply.data.token.a.GetString());
    // A reservation that cannot go out must still end the request.
    if (FAILED(SendReservation(request->requestor, request->context))) {
      ReportError(request, kCodeError);
    }
    return;
  }
  if (reply.statusCode == kStatusChallenge && (reply.statusDetailCode == kDetailSecurIdNeeded ||
                                               reply.statusDetailCode == kDetailSecurIdRetry)) {
    // The request is parked before the requestor is asked, so SetTokenKey may be called from
    // inside the callback. The state does not return to idle, which keeps RequestTicket refused
    // while the user looks for the key.
    m_pendingLogin = static_cast<IUnknown*>(request);
    m_challengeContext = reply.data.challenge.context;
    if (request->requestor) {
      // The last argument tells a first question from a repeated one: false for detail 3012, true
      // for 3013.
      request->requestor->OnTokenKeyRequired(request->context, nullptr,
                                             reply.statusDetailCode == kDetailSecurIdRetry);
    }
    return;
  }
  ReportStatusCodeError(request, reply.statusCode, reply.statusDetailCode);
}

void TOpenAuthorizer::HandleReservationReply(TRequest* request, IBuffer* body) {
  TReservationResponse reply;
  if (!ReadOpenReply(body, reply)) {
    ReportError(request, kCodeError);
    return;
  }
  if (reply.statusCode != 200) {
    ReportStatusCodeError(request, reply.statusCode, reply.statusDetailCode);
    return;
  }
  KVET::CComPtr<ITicket> ticket;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                      reinterpret_cast<void**>(&ticket))) ||
      !ticket || FAILED(CreateBuffer(&buffer))) {
    ReportError(request, kCodeError);
    return;
  }
  // Base64 turns four characters into at most three bytes, so the text length is always enough: 8
  // characters give up to 6 bytes in a block of 9. The extra one keeps the size above zero for an
  // empty cookie.
  const int capacity = reply.data.cookie.GetLength() + 1;
  auto* cookie = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(capacity)));
  const int cookieBytes =
      cookie ? QuibBase64ToBin(reply.data.cookie.GetString() ? reply.data.cookie.GetString()
                                                             : u"",
                               cookie, capacity)
             : 0;
  // Host and port go into one text, such as "bos:443" for host "bos" and port 443, which is why
  // Load below gets 0 as its default port.
  QUIB::TBstr server;
  const bool formatted =
      server.Format(u"%s:%d", reply.data.host.GetString() ? reply.data.host.GetString() : u"",
                    reply.data.port);
  KemoPutStringTlv(buffer, TICKET_TLV_HOST, server.GetString());
  KemoPutTlv(buffer, TICKET_TLV_COOKIE, cookieBytes, cookie);
  // The certificate name and the connection method go together; a reply without a name produces a
  // ticket record with neither.
  if (!reply.data.tlsCertName.IsEmpty()) {
    KemoPutStringTlv(buffer, kTlvCertName, reply.data.tlsCertName.GetString());
    KemoPutU32Tlv(buffer, kTlvConnectionMethod, 1);
  }
  if (cookie) {
    // The whole block is wiped, not just the decoded bytes, once the cookie has been written to
    // the record.
    ZoltWipe(cookie, static_cast<size_t>(capacity));
    QuibMemFree(cookie);
  }
  // The formatting result is examined only now, so that this exit too comes after the cookie block
  // has been wiped and freed.
  if (!formatted) {
    ReportError(request, kCodeError);
    return;
  }
  // The record was just written to this buffer, so it is rewound for Load to read it from the
  // start.
  buffer->SetPosition(0);
  ticket->Load(buffer, 0, nullptr);
  ReportTicket(request, ticket);
}

void TOpenAuthorizer::ReportStatusCodeError(TRequest* request, int32_t status, int32_t detail) {
  // The callers have dealt with 200 already; this guard keeps a success from being reported as
  // code 3, the default of MapStatus.
  if (status == 200) return;
  ReportError(request, MapStatus(status, detail));
}

void TOpenAuthorizer::ReportError(TRequest* request, int32_t code) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Authorizer, code, &error);
  ReportError(request, error);
}

void TOpenAuthorizer::ReportError(TRequest* request, IError* error) {
  // The state is idle before the callback runs, so the requestor may start a new request from
  // inside it.
  m_state = TicketProgress_Idle;
  if (request->requestor) request->requestor->OnTicketError(request->context, error);
}

void TOpenAuthorizer::ReportTicket(TRequest* request, ITicket* ticket) {
  // Token and secret are kept after a success, so the next RequestTicket goes directly to the
  // reservation.
  m_state = TicketProgress_Idle;
  if (request->requestor) request->requestor->OnTicketReply(request->context, ticket);
}

}  // namespace ZOLT
