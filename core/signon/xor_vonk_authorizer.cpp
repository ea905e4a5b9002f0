#include "core/signon/xor_vonk_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/saved_position.h"
#include "core/net/wipe.h"
#include "core/signon/xor_vonk_settings.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TXorVonkAuthorizer)

namespace {

// Session flags that ask for an SSL login connection.
constexpr uint32_t kFlagSecureKind = 0x40;
constexpr uint32_t kFlagSecure = 0x400;

constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvObscuredPassword = 0x0002;
constexpr uint16_t kTlvAtSignName = 0x0056;

constexpr int32_t kCodeError = 3;
constexpr int32_t kCodeAdvisoryUpgrade = 28;

}  // namespace

void TXorVonkAuthorizer::FinalRelease() {
  CComPtr<IGirtStream> stream = DetachStream();
  if (stream) stream->Disconnect(nullptr);
  ZoltWipeText(m_password);
}

HRESULT TXorVonkAuthorizer::Init(const char16_t* name, const char16_t* password) {
  SetUsername(name);
  SetPassword(password);
  return S_OK;
}

int32_t TXorVonkAuthorizer::Obscure(const char16_t* password, uint8_t out[kMaxPasswordBytes]) {
  if (!password || !*password) return 0;
  const int32_t needed = QuibStringUtf8ByteLen(password, -1);
  char* utf8 = static_cast<char*>(QuibMemAlloc(static_cast<size_t>(needed) + 1));
  if (!utf8) return -1;
  int32_t length = QuibStringToUtf8(password, -1, utf8, needed + 1);
  if (length > kMaxPasswordBytes) length = kMaxPasswordBytes;
  for (int32_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>(utf8[i]) ^ kXorVonkTable[i % sizeof kXorVonkTable];
  }
  ZoltWipe(utf8, static_cast<size_t>(needed) + 1);
  QuibMemFree(utf8);
  return length;
}

// ---------------------------------------------------------------------------------------
// IAuthorizer

HRESULT TXorVonkAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  // One request at a time: a second one would leave the first without an outcome.
  if (m_stream || m_requestor) return E_UNEXPECTED;
  CComPtr<ISessionInternal> session;
  if (requestor->QueryInterface(IID_ISessionInternal, reinterpret_cast<void**>(&session)) != S_OK)
    return E_NOINTERFACE;
  // The table only obscures the password: without SSL it would travel readable.
  const bool ssl = (m_config.flags & (kFlagSecure | kFlagSecureKind)) != 0;
  if (!ssl && !g_xorVonkPlainLogin.load()) return E_FAIL;
  m_requestor = requestor;
  m_context = context;
  if (FAILED(OpenConnection(session))) {
    m_requestor.Release();
    m_context.Release();
    return E_FAIL;
  }
  m_session = session;
  SetProgress(TicketProgress_Started);
  return S_OK;
}

HRESULT TXorVonkAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_progress;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// IStandardAuthorizer

HRESULT TXorVonkAuthorizer::GetConfiguration(char16_t** host, int32_t* port,
                                             IProxyDescriptor** proxy, uint32_t* flags) {
  return m_config.Get(host, port, proxy, flags);
}

HRESULT TXorVonkAuthorizer::SetConfiguration(const char16_t* host, int32_t port,
                                             IProxyDescriptor* proxy, uint32_t flags) {
  return m_config.Set(host, port, proxy, flags);
}

HRESULT TXorVonkAuthorizer::GetUsername(char16_t** out) { return m_config.GetUsername(out); }

HRESULT TXorVonkAuthorizer::SetUsername(const char16_t* name) {
  m_config.SetUsername(name);
  return S_OK;
}

HRESULT TXorVonkAuthorizer::SetPassword(const char16_t* password) {
  ZoltWipeText(m_password);
  m_password.Assign(password ? password : u"");
  return S_OK;
}

// The password is kept as given: handing it out would give away the cleartext.
HRESULT TXorVonkAuthorizer::GetStoredPassword(char16_t** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT TXorVonkAuthorizer::SetStoredPassword(const char16_t* text) { return SetPassword(text); }

HRESULT TXorVonkAuthorizer::SetTokenKey(const char16_t* /*key*/) { return E_NOTIMPL; }

HRESULT TXorVonkAuthorizer::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetLocalAddress(host, port);
}

HRESULT TXorVonkAuthorizer::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetRemoteAddress(host, port);
}

// ---------------------------------------------------------------------------------------
// The login connection

HRESULT TXorVonkAuthorizer::OpenConnection(ISessionInternal* session) {
  QUIB::TBstr networkInterface;
  HRESULT hr = session->GetNetworkInterface(networkInterface.GetBstrPtr());
  if (FAILED(hr)) return hr;
  CComPtr<IBuffer> signOn;
  hr = BuildSignOn(session, &signOn);
  if (FAILED(hr)) return hr;
  CComPtr<IGirtStream> stream;
  hr = DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) {
    ZoltWipeBuffer(signOn);
    return hr;
  }
  const bool ssl = (m_config.flags & (kFlagSecure | kFlagSecureKind)) != 0;
  stream->SetOwner(this);
  if (ssl) stream->SetSslRemoteId(m_config.host.GetString(), nullptr);
  hr = stream->Connect(m_config.host.GetString(), m_config.port, m_config.Proxy(),
                       networkInterface.GetString(),
                       GirtConnectFlags_WaitForPeer | (ssl ? GirtConnectFlags_Ssl : 0), signOn);
  if (FAILED(hr)) {
    stream->SetOwner(nullptr);
    ZoltWipeBuffer(signOn);  // on success the stream sends it and wipes its copy
    return hr;
  }
  m_portInUse = m_config.port;
  m_stream = stream;
  return S_OK;
}

HRESULT TXorVonkAuthorizer::BuildSignOn(ISessionInternal* session, IBuffer** out) {
  *out = nullptr;
  CComPtr<IBuffer> tlvs;
  if (CreateBuffer(&tlvs) != S_OK) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_config.screenName.Find(u'@') >= 0) hr = KemoPutEmptyTlv(tlvs, kTlvAtSignName);
  if (hr == S_OK && !m_config.screenName.IsEmpty())
    hr = KemoPutStringTlv(tlvs, kTlvScreenName, m_config.screenName.GetString());
  if (hr == S_OK && !m_password.IsEmpty()) {
    uint8_t obscured[kMaxPasswordBytes] = {};
    const int32_t length = Obscure(m_password.GetString(), obscured);
    hr = length < 0 ? E_OUTOFMEMORY : KemoPutTlv(tlvs, kTlvObscuredPassword, length, obscured);
    ZoltWipe(obscured, sizeof obscured);
  }
  if (hr == S_OK) hr = session->DumpClientInfo(tlvs, 0);
  if (FAILED(hr)) {
    ZoltWipeBuffer(tlvs);
    return E_FAIL;
  }
  *out = tlvs.Detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// IGirtStreamOwner

HRESULT TXorVonkAuthorizer::OnConnect(IGirtStream* stream, IBuffer* /*signOn*/) {
  if (stream != m_stream) return S_FALSE;
  CComPtr<IGirtStreamOwner> hold(this);  // the requestor may release us on the progress
  SetProgress(TicketProgress_Exchanging);
  return S_OK;
}

HRESULT TXorVonkAuthorizer::ProcessData(IGirtStream* /*stream*/, IBuffer* /*payload*/) {
  return S_OK;
}

HRESULT TXorVonkAuthorizer::OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) {
  if (stream != m_stream) return S_OK;
  CComPtr<IGirtStreamOwner> hold(this);
  if (reason) {
    HandleSignOff(reason);
  } else if (error) {
    DetachStream();
    ReportError(error);
  } else {
    DetachStream();
    if (m_progress != TicketProgress_Idle) ReportAuthorizerError();
  }
  return S_OK;
}

void TXorVonkAuthorizer::HandleSignOff(IBuffer* payload) {
  OfferUpgradeNotices(m_session, payload);
  // The stream is taken out before the requestor hears the outcome, so that a new
  // request started from the callback keeps its own connection.
  CComPtr<IGirtStream> stream = DetachStream();
  CComPtr<ITicket> ticket;
  CComPtr<IError> error;
  const HRESULT hr =
      DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)) == S_OK
          ? ticket->Load(payload, m_portInUse, &error)
          : E_FAIL;
  if (hr == S_OK) {
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    if (error && error->GetCategory(&category) == S_OK && category == ErrorCategory_Authorizer &&
        error->GetCode(&code) == S_OK && code == kCodeAdvisoryUpgrade && m_session)
      m_session->AssertUpgradeRecommended();
    ReportTicket(ticket);
  } else if (hr == S_FALSE && error) {
    ReportError(error);
  } else {
    ReportAuthorizerError();
  }
  if (stream) stream->Disconnect(nullptr);
}

// ---------------------------------------------------------------------------------------
// Reporting

void TXorVonkAuthorizer::SetProgress(TicketProgress progress) {
  if (progress == m_progress) return;
  m_progress = progress;
  if (m_requestor) {
    CComPtr<ITicketRequestor> requestor = m_requestor;
    requestor->OnTicketProgress(m_context, progress);
  }
}

void TXorVonkAuthorizer::EndRequest(CComPtr<ITicketRequestor>& requestor,
                                    CComPtr<IUnknown>& context) {
  m_progress = TicketProgress_Idle;
  requestor.Attach(m_requestor.Detach());
  context.Attach(m_context.Detach());
  m_session.Release();
}

void TXorVonkAuthorizer::ReportTicket(ITicket* ticket) {
  CComPtr<ITicketRequestor> requestor;
  CComPtr<IUnknown> context;
  EndRequest(requestor, context);
  if (requestor) requestor->OnTicketReply(context, ticket);
}

void TXorVonkAuthorizer::ReportError(IError* error) {
  CComPtr<ITicketRequestor> requestor;
  CComPtr<IUnknown> context;
  EndRequest(requestor, context);
  if (requestor) requestor->OnTicketError(context, error);
}

void TXorVonkAuthorizer::ReportAuthorizerError() {
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Authorizer, kCodeError, &error);
  ReportError(error);
}

CComPtr<IGirtStream> TXorVonkAuthorizer::DetachStream() {
  CComPtr<IGirtStream> stream;
  stream.Attach(m_stream.Detach());
  if (stream) stream->SetOwner(nullptr);
  return stream;
}

}  // namespace ZOLT
