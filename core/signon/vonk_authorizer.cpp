/*
 * Takes a configuration and a password and runs the login exchange that ends in a ticket or an
 * error. The configuration comes first, because its flags decide whether SetPassword keeps text or
 * two hashes. RequestTicket begins m_request and opens the connection, and three paths lead on
 * from there. Single sign-on and open login put the credentials into the sign-on data and read the
 * answer from the disconnect reason; local authentication sends a login request on connecting;
 * otherwise a challenge request goes out and HandleChallenge answers the key. m_request holds
 * session, stream and progress, and takes the outcome through Finish, Fail or StreamEnded.
 */
#include "core/signon/vonk_authorizer.h"

#include <string.h>

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/net/saved_position.h"
#include "core/net/wipe.h"
#include "core/signon/vonk_settings.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/inet.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TVonkAuthorizer)

namespace {

// Session flag bits read here.
constexpr uint32_t kFlagBase = 0x4;           // empty TLV 0x004B in the challenge request
constexpr uint32_t kFlagMultiInstance = 0x8;  // multi-connection level 1
constexpr uint32_t kFlagWireless = 0x20;      // multi-connection level + 0x80
constexpr uint32_t kFlagSecureKind = 0x40;    // SSL login connection
constexpr uint32_t kFlagAtSignName = 0x80;    // empty TLV 0x0056 for a name holding '@'
constexpr uint32_t kFlagNoChallenge = 0x100;  // no challenge and no response
constexpr uint32_t kFlagLocalAuth = 0x200;    // cleartext login request at once
constexpr uint32_t kFlagSecure = 0x400;       // SSL login connection
constexpr uint32_t kFlagStoredList = 0x800;   // multi-connection level 2
constexpr uint32_t kFlagSingleSignOn = 0x1000;
constexpr uint32_t kFlagOpenLogin = 0x2000;

// Commands of the login group.
constexpr uint16_t kLoginRequest = 0x0002;
constexpr uint16_t kLoginReply = 0x0003;
constexpr uint16_t kChallengeRequest = 0x0006;
constexpr uint16_t kChallenge = 0x0007;
constexpr uint16_t kTokenKeyRequest = 0x000A;
constexpr uint16_t kTokenKeyAnswer = 0x000B;

// Query TLVs.
constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvCleartext = 0x0002;
constexpr uint16_t kTlvOverrideIp = 0x0022;
constexpr uint16_t kTlvResponse = 0x0025;
constexpr uint16_t kTlvSecondHash = 0x0026;
constexpr uint16_t kTlvMultiConnLevel = 0x004A;
constexpr uint16_t kTlvBaseFlag = 0x004B;
constexpr uint16_t kTlvMachineInfo = 0x004C;
constexpr uint16_t kTlvSsoSecond = 0x004D;
constexpr uint16_t kTlvSsoFirst = 0x004E;
constexpr uint16_t kTlvSsoMarker = 0x004F;
constexpr uint16_t kTlvAtSignName = 0x0056;
constexpr uint16_t kTlvOpenMarker = 0x008F;
constexpr uint16_t kTlvOpenSecond = 0x0090;
constexpr uint16_t kTlvOpenFirst = 0x0091;
constexpr uint16_t kTlvOpenRest = 0x0092;
constexpr int32_t kTlvLanguage = 0x000F;

// The first password form is cut to this many bytes.
constexpr int32_t kLongFormBytes = 32;
// KemoEncodePassword's largest result, with its terminator.
constexpr int32_t kEncodeRoom = 256;

void Wipe(void* bytes, size_t n) { ZoltWipe(bytes, n); }

void WipeText(QUIB::TBstr& text) { ZoltWipeText(text); }

// The multi-instance bit wins over the stored-list bit when both are set. Flags 0x28 give 1 + 0x80
// = 0x81, and 0x820 give 0x82. A result of 0 makes BuildQuery leave the TLV out.
uint8_t ComputeMultiConnLevel(uint32_t flags) {
  uint8_t level = (flags & kFlagMultiInstance) ? 1 : (flags & kFlagStoredList) ? 2 : 0;
  if (flags & kFlagWireless) level = static_cast<uint8_t>(level + 0x80);
  return level;
}

// MD5 over the password form and the machine information.
void HashForm(const char* form, int32_t length, IBuffer* machineInfo, uint8_t* out) {
  // Machine information that is null, empty or unreadable leaves a digest of the form alone, and
  // no error is reported for it.
  QUIB::TMd5Digest md5;
  if (length > 0) md5.Update(reinterpret_cast<const unsigned char*>(form), length);
  int32_t size = 0;
  uint8_t* bytes = nullptr;
  if (machineInfo && machineInfo->GetTotalBytes(&size) == S_OK && size > 0) {
    // Reading from position 0 makes the digest cover the whole buffer, wherever its position stood
    // before.
    TSavedPosition keep(machineInfo);
    if (machineInfo->SetPosition(0) == S_OK && machineInfo->GetPointer(size, &bytes) == S_OK)
      md5.Update(bytes, size);
  }
  md5.Finish(out, TVonkAuthorizer::kHashSize);
}

// The two-part split of the single-sign-on credentials at the first "||".
void SplitSingleSignOn(const QUIB::TBstr& text, QUIB::TBstr& first, QUIB::TBstr& second) {
  // "ab||cd" has its separator at 2, so first is "ab" and second starts at 4 with "cd". Without a
  // separator both parts keep the value they came with, which is empty in PutCredentials.
  const int32_t separator = text.Find(u"||");
  if (separator < 0) return;
  first = text.Left(separator);
  second = text.Mid(separator + 2);
}

// The open-login parts: the first ends at the first '|', the second follows the first
// "||" and ends at the next '|', the remainder follows the second "||".
void SplitOpenLogin(const QUIB::TBstr& text, QUIB::TBstr& first, QUIB::TBstr& second,
                    QUIB::TBstr& rest) {
  // For "a||b||c" bar and separator are both 1, so first is "a". start is 3 and end is 4, which
  // makes second "b", and separator2 is 4, so rest starts at 6 with "c". Text without any '|' goes
  // into first whole.
  const int32_t bar = text.Find(u'|');
  first = bar < 0 ? text : text.Left(bar);
  const int32_t separator = text.Find(u"||");
  if (separator < 0) return;
  const int32_t start = separator + 2;
  const int32_t end = text.Find(u'|', start);
  second = end < 0 ? text.Mid(start) : text.Mid(start, end - start);
  const int32_t separator2 = text.Find(u"||", start);
  if (separator2 >= 0) rest = text.Mid(separator2 + 2);
}

// An empty part may have a null string pointer, so u"" stands in for it and the TLV is still
// written, with empty text.
HRESULT PutUtf8Tlv(IBuffer* buffer, uint16_t tag, const QUIB::TBstr& text) {
  return KemoPutEncodedStringTlv(buffer, tag, u"utf-8", text.GetString() ? text.GetString() : u"");
}

HRESULT PutText(IBuffer* buffer, uint16_t tag, const QUIB::TBstr& text) {
  return KemoPutStringTlv(buffer, tag, text.GetString() ? text.GetString() : u"");
}

bool IsChineseLanguage(const char16_t* language) {
  if (!language) return false;
  QUIB::TBstr text(language);
  return text.CompareNoCase(u"zh-tw") == 0 || text.CompareNoCase(u"zh-cn") == 0;
}

}  // namespace

void TVonkAuthorizer::FinalRelease() {
  m_request.Close();
  WipeSecrets();
}

// Decides the form in which the password is kept and whether SSL is forced. SetPassword reads it
// at the time of the call, so the flags have to be set by then.
bool TVonkAuthorizer::CleartextVariant() const {
  return (m_config.flags & (kFlagLocalAuth | kFlagSingleSignOn | kFlagOpenLogin)) != 0;
}

// In these variants the credentials travel with the opening of the connection. OpenConnection,
// OnConnect and OnDisconnect must agree on this test: the first sends them, the second then sends
// nothing more, and the third looks for the answer.
bool TVonkAuthorizer::SignOnFrameVariant() const {
  return (m_config.flags & (kFlagSingleSignOn | kFlagOpenLogin)) != 0;
}

void TVonkAuthorizer::WipeCleartext() { WipeText(m_cleartext); }

void TVonkAuthorizer::WipeSecrets() {
  WipeCleartext();
  Wipe(m_hashes, sizeof m_hashes);
  Wipe(m_response, sizeof m_response);
}

// ---------------------------------------------------------------------------------------
// IAuthorizer

HRESULT TVonkAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  CComPtr<ISessionInternal> session;
  // The session is looked up before Begin, so a requestor without one leaves m_request untouched.
  HRESULT hr = TLoginRequest::FindSession(requestor, context, &session);
  if (FAILED(hr)) return hr;
  hr = m_request.Begin(requestor, context, session);
  if (FAILED(hr)) return hr;
  // Token-key requests are counted per sign-on, so the count starts again here.
  m_tokenKeyRequests = 0;
  return OpenConnection();
}

HRESULT TVonkAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_request.Progress();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// IStandardAuthorizer

HRESULT TVonkAuthorizer::GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                                          uint32_t* flags) {
  return m_config.Get(host, port, proxy, flags);
}

HRESULT TVonkAuthorizer::SetConfiguration(const char16_t* host, int32_t port,
                                          IProxyDescriptor* proxy, uint32_t flags) {
  return m_config.Set(host, port, proxy, flags);
}

HRESULT TVonkAuthorizer::GetUsername(char16_t** out) { return m_config.GetUsername(out); }

HRESULT TVonkAuthorizer::SetUsername(const char16_t* name) {
  return m_config.SetUsername(name) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TVonkAuthorizer::SetPassword(const char16_t* password) {
  // Port 0 is taken as the sign that no configuration was set. Without its flags the choice
  // between text and hashes below could not be made.
  if (m_config.port == 0) return E_UNEXPECTED;
  if (!password) return E_INVALIDARG;
  // The old text goes first in both cases. In the hash case this also matters later, since
  // OnConnect prefers a login request with cleartext whenever local authentication is on and
  // m_cleartext is not empty.
  WipeCleartext();
  if (CleartextVariant()) {
    if (!m_cleartext.TryAssign(password)) return E_OUTOFMEMORY;
    // A password that was not empty but left an empty copy counts as a failed allocation; an empty
    // password is accepted.
    return *password && m_cleartext.IsEmpty() ? E_OUTOFMEMORY : S_OK;
  }
  QUIB::TBstr text(password);
  // A copy that cannot be made must not be hashed as another (empty) password.
  if (*password && text.IsEmpty()) return E_OUTOFMEMORY;
  char form[kEncodeRoom] = {};
  int32_t length = KemoEncodePassword(text, form, sizeof form, false);
  // The cut applies to the first form alone: a form of 40 bytes is hashed over its first 32, while
  // the second form below is hashed at its full length.
  if (length > kLongFormBytes) length = kLongFormBytes;
  // The machine information is mixed in now, not at sign-on. SetMachineInfo must therefore come
  // before SetPassword, or the hashes will not match the information that PutCredentials sends
  // beside the response.
  if (length >= 0) HashForm(form, length, m_machineInfo, m_hashes);
  // A failed first encoding carries over as -1, so the single test of shortLength at the end
  // covers both encodings.
  const int32_t shortLength = length >= 0 ? KemoEncodePassword(text, form, sizeof form, true) : -1;
  if (shortLength >= 0) HashForm(form, shortLength, m_machineInfo, m_hashes + kHashSize);
  Wipe(form, sizeof form);
  WipeText(text);
  return shortLength >= 0 ? S_OK : E_OUTOFMEMORY;
}

HRESULT TVonkAuthorizer::GetStoredPassword(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  char16_t text[kStoredPasswordLength + 1] = {};
  // The two hashes are 32 bytes, which base64 turns into 11 groups of 4 characters, 44 in all. The
  // extra element of text holds the terminator.
  if (QuibBinToBase64(m_hashes, sizeof m_hashes, text, kStoredPasswordLength + 1) !=
      kStoredPasswordLength)
    return E_FAIL;
  *out = QuibAllocString(text);
  // The text is a password equivalent, so the stack copy is cleared once the caller's copy has
  // been made.
  Wipe(text, sizeof text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TVonkAuthorizer::SetStoredPassword(const char16_t* text) {
  if (!text || QUIB::TBstr(text).GetLength() != kStoredPasswordLength) return E_INVALIDARG;
  // An earlier cleartext password (perhaps of another name) must not be sent for this one.
  WipeCleartext();
  // 44 characters without padding decode to 33 bytes. The 3 spare bytes let such a text be seen as
  // too long and refused by the count below, and m_hashes is not touched until the count is right.
  uint8_t hashes[sizeof m_hashes + 3] = {};
  // 44 characters outside the alphabet would decode to fewer bytes: refused whole.
  const int decoded = QuibBase64ToBin(text, hashes, sizeof hashes);
  if (decoded != static_cast<int>(sizeof m_hashes)) {
    Wipe(hashes, sizeof hashes);
    return E_INVALIDARG;
  }
  memcpy(m_hashes, hashes, sizeof m_hashes);
  Wipe(hashes, sizeof hashes);
  return S_OK;
}

HRESULT TVonkAuthorizer::SetTokenKey(const char16_t* key) {
  // A key can be given only while the connection is open, as it is the answer to a question the
  // server asked on that connection.
  if (!m_request.Stream()) return E_UNEXPECTED;
  if (!key) return E_INVALIDARG;
  CComPtr<IBuffer> body;
  if (CreateBuffer(&body) != S_OK) return E_FAIL;
  HRESULT hr = body->PutString(key);
  if (FAILED(hr)) return hr;
  hr = SendKemo(kTokenKeyAnswer, body);
  if (SUCCEEDED(hr)) m_request.RestartLimit();  // the server's turn
  return hr;
}

HRESULT TVonkAuthorizer::GetLocalAddress(char16_t** host, int32_t* port) {
  IGirtStream* stream = m_request.Stream();
  if (!stream) return E_UNEXPECTED;
  return stream->GetLocalAddress(host, port);
}

HRESULT TVonkAuthorizer::GetRemoteAddress(char16_t** host, int32_t* port) {
  IGirtStream* stream = m_request.Stream();
  if (!stream) return E_UNEXPECTED;
  return stream->GetRemoteAddress(host, port);
}

// ---------------------------------------------------------------------------------------
// IVonkAuthorizer

HRESULT TVonkAuthorizer::SetMachineInfo(IBuffer* info) {
  // The buffer is shared with the caller, not copied. It is read again for the challenge answer,
  // so its content must still be what SetPassword hashed.
  m_machineInfo = info;
  return S_OK;
}

HRESULT TVonkAuthorizer::GetMachineInfo(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = m_machineInfo;
  // The caller receives a reference of its own and has to release it.
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT TVonkAuthorizer::GetServiceTicketHook(IServiceTicketHook** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT TVonkAuthorizer::SetServiceTicketHook(IServiceTicketHook* /*hook*/) { return E_NOTIMPL; }

HRESULT TVonkAuthorizer::SetWembrookRegistrationHook(IWembrookRegistrationHook* /*hook*/) {
  // S_FALSE passes a SUCCEEDED test, unlike the E_NOTIMPL of the neighbouring hook methods, so a
  // caller that sets this hook goes on, although the hook is not kept.
  return S_FALSE;
}

HRESULT TVonkAuthorizer::SetWembrookRegistrationInfo(IBuffer* /*info*/) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------------
// The login connection

HRESULT TVonkAuthorizer::OpenConnection() {
  // Every variant that sends the password itself runs over SSL.
  const bool ssl = (m_config.flags & (kFlagSecure | kFlagSecureKind)) != 0 || CleartextVariant();
  CComPtr<IBuffer> signOnData;
  // The credentials must be ready before the connection opens, because they are part of its
  // sign-on data. If they cannot be built, the request begun by RequestTicket is closed again and
  // the caller gets the failure.
  if (SignOnFrameVariant()) {
    const HRESULT hr = BuildQuery(false, &signOnData);
    if (FAILED(hr)) {
      m_request.Close();
      return hr;
    }
  }
  const HRESULT hr = m_request.Open(
      m_config, GirtConnectFlags_WaitForPeer | (ssl ? GirtConnectFlags_Ssl : 0), signOnData);
  // The port is remembered for Finish, so a SetConfiguration made while the request runs does not
  // change the port reported with the answer.
  if (SUCCEEDED(hr)) m_portInUse = m_config.port;
  return hr;
}

HRESULT TVonkAuthorizer::BuildQuery(bool challengeAnswer, IBuffer** out) {
  *out = nullptr;
  ISessionInternal* session = m_request.Session();
  if (!session) return E_UNEXPECTED;
  CComPtr<IBuffer> query;
  if (CreateBuffer(&query) != S_OK) return E_FAIL;
  if (!m_config.screenName.IsEmpty() &&
      PutText(query, kTlvScreenName, m_config.screenName) != S_OK)
    return E_FAIL;
  QUIB::TBstr overrideIp;
  uint32_t address = 0;
  int32_t ignoredPort = 0;
  // The override address is optional. If it is missing, empty or does not parse, the TLV is left
  // out and the login goes on; only a failed write of a parsed address ends the build.
  if (session->GetOverrideIpAddress(overrideIp.GetBstrPtr()) == S_OK && !overrideIp.IsEmpty() &&
      QuibInetAtoN(overrideIp.GetString(), &address, &ignoredPort) &&
      KemoPutU32Tlv(query, kTlvOverrideIp, address) != S_OK)
    return E_FAIL;
  HRESULT hr = PutCredentials(query, challengeAnswer);
  if (SUCCEEDED(hr)) hr = PutClientInfo(session, query);
  const uint8_t level = ComputeMultiConnLevel(m_config.flags);
  if (SUCCEEDED(hr) && level != 0 && KemoPutU08Tlv(query, kTlvMultiConnLevel, level) != S_OK)
    hr = E_FAIL;
  if (FAILED(hr)) {
    // By now the query may hold the password or the response, so it is wiped before it is dropped.
    // On success the caller takes it over through Detach, and SendLoginRequest wipes it after
    // sending.
    ZoltWipeBuffer(query);
    return hr;
  }
  *out = query.Detach();
  return S_OK;
}

HRESULT TVonkAuthorizer::PutCredentials(IBuffer* query, bool challengeAnswer) {
  HRESULT hr = S_OK;
  // The order of the tests is the precedence of the variants when several flags are set. A
  // challenge answer skips the cleartext branch even under local authentication. That happens
  // after SetStoredPassword, which leaves hashes but no text, so OnConnect asks for a challenge
  // instead.
  if ((m_config.flags & kFlagLocalAuth) && !challengeAnswer) {
    hr = PutText(query, kTlvCleartext, m_cleartext);
  } else if (m_config.flags & kFlagSingleSignOn) {
    // The parts are new copies of the credentials, so they are wiped here as well, whether or not
    // the TLVs could be written.
    QUIB::TBstr first, second;
    SplitSingleSignOn(m_cleartext, first, second);
    hr = KemoPutEmptyTlv(query, kTlvSsoMarker);
    if (hr == S_OK) hr = PutText(query, kTlvSsoFirst, first);
    if (hr == S_OK) hr = PutText(query, kTlvSsoSecond, second);
    WipeText(first);
    WipeText(second);
  } else if (m_config.flags & kFlagOpenLogin) {
    QUIB::TBstr first, second, rest;
    SplitOpenLogin(m_cleartext, first, second, rest);
    hr = KemoPutEmptyTlv(query, kTlvOpenMarker);
    // The second part goes out before the first here, unlike in the single-sign-on branch.
    if (hr == S_OK) hr = PutUtf8Tlv(query, kTlvOpenSecond, second);
    if (hr == S_OK) hr = PutUtf8Tlv(query, kTlvOpenFirst, first);
    if (hr == S_OK) hr = PutUtf8Tlv(query, kTlvOpenRest, rest);
    WipeText(first);
    WipeText(second);
    WipeText(rest);
  } else if (!(m_config.flags & kFlagNoChallenge)) {
    // m_response is filled by HandleChallenge just before it calls SendLoginRequest and is wiped
    // right after, so this branch has a value to send during that call alone.
    hr = KemoPutTlv(query, kTlvResponse, kHashSize, m_response);
    if (hr == S_OK && challengeAnswer) hr = KemoPutBufferTlv(query, kTlvMachineInfo, m_machineInfo);
  }
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT TVonkAuthorizer::PutClientInfo(ISessionInternal* session, IBuffer* query) {
  QUIB::TBstr language;
  // The result is not checked: a locale that cannot be read leaves language empty, and the client
  // information then goes out unchanged.
  session->GetLocale(language.GetBstrPtr(), nullptr, nullptr);
  if (!IsChineseLanguage(language.GetString())) return session->DumpClientInfo(query, 0);
  CComPtr<IBuffer> info;
  if (CreateBuffer(&info) != S_OK) return E_FAIL;
  HRESULT hr = session->DumpClientInfo(info, 0);
  if (FAILED(hr)) return hr;
  CComPtr<ITlvBlock> block;
  CComPtr<IBufferable> dump;
  // The information was just written to a scratch buffer, so it is read back from position 0 as a
  // TLV block. The language tag is set to "chi" for both zh-tw and zh-cn, and the changed block is
  // then written to the query.
  if (info->SetPosition(0) != S_OK || info->GetTlvBlock(&block) != S_OK ||
      block->SetValueAsString(kTlvLanguage, u"chi") != S_OK ||
      block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&dump)) != S_OK ||
      dump->Dump(query, 0) != S_OK)
    return E_FAIL;
  return S_OK;
}

HRESULT TVonkAuthorizer::SendKemo(uint16_t type, IBuffer* body) {
  // No stream means that the request has ended, perhaps from inside a report to the requestor.
  // OnConnect relies on getting an error here in that case.
  IGirtStream* stream = m_request.Stream();
  if (!stream) return E_UNEXPECTED;
  CComPtr<IBuffer> payload;
  if (CreateBuffer(&payload) != S_OK) return E_FAIL;
  const TKemoHeader header(kGroup, type);
  HRESULT hr = E_FAIL;
  if (header.Dump(payload) == S_OK && (!body || payload->AppendBuffer(body) == S_OK))
    hr = stream->SendData(payload);  // the stream sends a copy
  // The payload repeats the body, which can hold a password or response, so it is wiped even when
  // sending failed.
  ZoltWipeBuffer(payload);
  return hr;
}

HRESULT TVonkAuthorizer::SendLoginRequest(bool challengeAnswer) {
  CComPtr<IBuffer> query;
  HRESULT hr = BuildQuery(challengeAnswer, &query);
  if (FAILED(hr)) return hr;
  hr = SendKemo(kLoginRequest, query);
  ZoltWipeBuffer(query);
  return hr;
}

HRESULT TVonkAuthorizer::SendChallengeRequest() {
  CComPtr<IBuffer> body;
  if (CreateBuffer(&body) != S_OK) return E_FAIL;
  HRESULT hr = S_OK;
  // The marker needs both the flag and an '@' in the name: "ann@example" gets it with flag 0x80
  // set, "ann" does not. It is written ahead of the name.
  if ((m_config.flags & kFlagAtSignName) && m_config.screenName.Find(u'@') >= 0)
    hr = KemoPutEmptyTlv(body, kTlvAtSignName);
  if (hr == S_OK) hr = PutText(body, kTlvScreenName, m_config.screenName);
  if (hr == S_OK && (m_config.flags & kFlagBase)) hr = KemoPutEmptyTlv(body, kTlvBaseFlag);
  if (hr != S_OK) return E_FAIL;
  return SendKemo(kChallengeRequest, body);
}

// ---------------------------------------------------------------------------------------
// IGirtStreamOwner

HRESULT TVonkAuthorizer::OnConnect(IGirtStream* stream, IBuffer* /*signOn*/) {
  if (!m_request.IsStream(stream)) return S_FALSE;
  CComPtr<IGirtStreamOwner> hold(this);  // the requestor may release us on the progress
  m_request.SetProgress(TicketProgress_Exchanging);
  if (SignOnFrameVariant()) return S_OK;
  // hr starts as a failure, so a configuration with neither cleartext to send nor a challenge
  // allowed ends the request instead of leaving it waiting.
  HRESULT hr = E_FAIL;
  if ((m_config.flags & kFlagLocalAuth) && !m_cleartext.IsEmpty()) {
    hr = SendLoginRequest(false);
  } else if (!(m_config.flags & kFlagNoChallenge)) {
    hr = SendChallengeRequest();
  }
  // If the requestor ended the request during the progress report, the stream is gone and there is
  // nothing left to fail.
  if (FAILED(hr) && m_request.Stream()) m_request.Fail();
  return hr;
}

HRESULT TVonkAuthorizer::OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) {
  if (!m_request.IsStream(stream)) return S_OK;
  // In the sign-on frame variants the server's answer arrives as the reason of an orderly
  // disconnect. With an error, without a reason or in another variant, the end of the stream is
  // the end of the request.
  if (!error && SignOnFrameVariant() && reason) {
    m_request.Finish(reason, m_portInUse);
  } else {
    m_request.StreamEnded(error);
  }
  return S_OK;
}

HRESULT TVonkAuthorizer::ProcessData(IGirtStream* stream, IBuffer* payload) {
  // S_FALSE marks data that was not handled here: from another stream, without a payload, or of
  // another command group. Unknown types within the group are accepted and ignored.
  if (!m_request.IsStream(stream) || !payload) return S_FALSE;
  TKemoHeader header;
  if (header.Load(payload) != S_OK || header.group != kGroup) return S_FALSE;
  switch (header.type) {
    case kLoginReply:
      m_request.Finish(payload, m_portInUse);
      break;
    case kChallenge:
      HandleChallenge(payload);
      break;
    case kTokenKeyRequest:
      HandleTokenKeyRequest();
      break;
    default:
      break;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Commands from the server

void TVonkAuthorizer::HandleChallenge(IBuffer* payload) {
  uint16_t keyLength = 0;
  uint8_t* key = nullptr;
  // The header has already been read from the payload, so the key length comes next. A key cut
  // short is dropped without a reply, and the request stays open.
  if (payload->GetU16(&keyLength) != S_OK ||
      (keyLength > 0 && payload->GetPointer(keyLength, &key) != S_OK))
    return;
  QUIB::TMd5Digest md5;
  if (keyLength > 0) md5.Update(key, keyLength);
  CComPtr<ITlvBlock> block;
  // The rest of the payload after the key is read as TLVs. If tag 0x0026 is there, the hash at
  // offset 16 is used, otherwise the one at offset 0.
  const bool second = payload->GetTlvBlock(&block) == S_OK && block->IsTagPresent(kTlvSecondHash) == S_OK;
  md5.Update(m_hashes + (second ? kHashSize : 0), kHashSize);
  // The terminator is left out: the array has 20 bytes and 19 are hashed. Key, password hash and
  // product text must enter the digest in this order.
  md5.Update(reinterpret_cast<const unsigned char*>(kVonkProductText), sizeof kVonkProductText - 1);
  md5.Finish(m_response, kHashSize);
  const HRESULT hr = SendLoginRequest(true);
  Wipe(m_response, sizeof m_response);  // the answer is out
  if (FAILED(hr)) m_request.Fail();
}

void TVonkAuthorizer::HandleTokenKeyRequest() {
  // A question that arrives when no request is running is ignored and does not count.
  if (!m_request.Running()) return;
  // Counted up before the call, so the first question of a sign-on is reported as number 1.
  m_request.AskTokenKey(++m_tokenKeyRequests);
}

HRESULT TVonkAuthorizer::OnTimer(ITimer* timer) { return m_request.OnTimer(timer); }

}  // namespace ZOLT
