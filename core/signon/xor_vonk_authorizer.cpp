/*
 * Signs a user on in a single exchange: the name, the obscured password and the client information
 * go into one TLV buffer, which is handed over as the first frame of a new connection.
 * RequestTicket runs the order that matters, namely find the session, Begin, BuildSignOn, Open.
 * From then on the stream callbacks and the timer only feed m_request, which holds the progress
 * and the outcome. Name, password and configuration are read while RequestTicket runs, so they
 * have to be set before it.
 */
#include "core/signon/xor_vonk_authorizer.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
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

}  // namespace

void TXorVonkAuthorizer::FinalRelease() {
  m_request.Close();
  ZoltWipeText(m_password);
}

HRESULT TXorVonkAuthorizer::Init(const char16_t* name, const char16_t* password) {
  SetUsername(name);
  SetPassword(password);
  return S_OK;
}

// Returns 0 for a null or empty password and -1 when memory runs out, so callers must test for a
// negative count before using it. The cut is made in bytes, not characters: a 40-byte password
// keeps bytes 0 to 31, and a multi-byte character may be split there. The table repeats, so byte
// 17 is combined with entry 1.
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
  // The whole allocation is wiped, including bytes beyond the cut, because freed memory would
  // otherwise keep the cleartext.
  ZoltWipe(utf8, static_cast<size_t>(needed) + 1);
  QuibMemFree(utf8);
  return length;
}

// ---------------------------------------------------------------------------------------
// IAuthorizer

HRESULT TXorVonkAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  CComPtr<ISessionInternal> session;
  // BuildSignOn needs the session for its client information, so a requestor that leads to none is
  // turned away before anything has begun.
  if (FAILED(TLoginRequest::FindSession(requestor, nullptr, &session))) return E_NOINTERFACE;
  // The table only obscures the password: without SSL it would travel readable.
  const bool ssl = (m_config.flags & (kFlagSecure | kFlagSecureKind)) != 0;
  if (!ssl && !g_xorVonkPlainLogin.load()) return E_FAIL;
  HRESULT hr = m_request.Begin(requestor, context, session);
  if (FAILED(hr)) return hr;
  CComPtr<IBuffer> signOn;
  // The request has already begun here, so a failed build has to close it again.
  if (FAILED(BuildSignOn(session, &signOn))) {
    m_request.Close();
    return E_FAIL;
  }
  hr = m_request.Open(m_config, GirtConnectFlags_WaitForPeer | (ssl ? GirtConnectFlags_Ssl : 0),
                      signOn);
  if (FAILED(hr)) return E_FAIL;
  // Kept apart from m_config because SetConfiguration may change the port while the login runs;
  // OnDisconnect passes this one to Finish.
  m_portInUse = m_config.port;
  return S_OK;
}

HRESULT TXorVonkAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_request.Progress();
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
  return m_config.SetUsername(name) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TXorVonkAuthorizer::SetPassword(const char16_t* password) {
  // The old text is wiped before the assignment, which may give up its memory. Null counts as
  // empty, and BuildSignOn then leaves the password TLV out.
  ZoltWipeText(m_password);
  if (!m_password.TryAssign(password ? password : u"")) return E_OUTOFMEMORY;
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
  IGirtStream* stream = m_request.Stream();
  if (!stream) return E_UNEXPECTED;
  return stream->GetLocalAddress(host, port);
}

HRESULT TXorVonkAuthorizer::GetRemoteAddress(char16_t** host, int32_t* port) {
  IGirtStream* stream = m_request.Stream();
  if (!stream) return E_UNEXPECTED;
  return stream->GetRemoteAddress(host, port);
}

// ---------------------------------------------------------------------------------------
// The login connection

HRESULT TXorVonkAuthorizer::BuildSignOn(ISessionInternal* session, IBuffer** out) {
  *out = nullptr;
  CComPtr<IBuffer> tlvs;
  if (CreateBuffer(&tlvs) != S_OK) return E_FAIL;
  HRESULT hr = S_OK;
  // The empty marker goes in front of the name whenever an at sign occurs, even at position 0:
  // "ann@home" gives 3 and gets it, "ann" gives a negative position and does not.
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
    // The buffer may already hold the obscured password when a later step fails, so it is wiped
    // before it is released.
    ZoltWipeBuffer(tlvs);
    return E_FAIL;
  }
  *out = tlvs.Detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// IGirtStreamOwner

HRESULT TXorVonkAuthorizer::OnConnect(IGirtStream* stream, IBuffer* /*signOn*/) {
  // Callbacks of a stream that is not the request's own must not change its progress.
  if (!m_request.IsStream(stream)) return S_FALSE;
  CComPtr<IGirtStreamOwner> hold(this);  // the requestor may release us on the progress
  m_request.SetProgress(TicketProgress_Exchanging);
  return S_OK;
}

// Data frames are ignored, as the answer is taken from the payload of the closing frame.
HRESULT TXorVonkAuthorizer::ProcessData(IGirtStream* /*stream*/, IBuffer* /*payload*/) {
  return S_OK;
}

// The sign-off payload is the reply, even when an error comes with it.
HRESULT TXorVonkAuthorizer::OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) {
  if (!m_request.IsStream(stream)) return S_OK;
  if (reason) {
    m_request.Finish(reason, m_portInUse);
  } else {
    m_request.StreamEnded(error);
  }
  return S_OK;
}

HRESULT TXorVonkAuthorizer::OnTimer(ITimer* timer) { return m_request.OnTimer(timer); }

}  // namespace ZOLT
