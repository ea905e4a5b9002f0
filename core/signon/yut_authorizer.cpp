/*
 * Obtains service tickets by posting binary KEMO messages over HTTP and handling what comes back:
 * tickets, an error, or a challenge that is answered with a further post. RequestTicket2 wraps the
 * caller's data in an SRequest, which travels as the HTTP context and returns through OnResponse
 * or OnError, so several requests can be under way at once. m_current marks the one for a sign-on
 * service, and m_state follows that one alone. A ticket-granting ticket found in a reply is kept
 * in m_tgt, takes the place of the password in later requests and is renewed by a timer.
 * SetClientInfo must precede the first request.
 */
#include "core/signon/yut_authorizer.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/net/wipe.h"
#include "core/signon/vonk_settings.h"
#include "core/signon/yut_settings.h"
#include "core/signon/yut_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/crt_table.h"
#include "runtime/digest.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TYutAuthorizer)

namespace {

constexpr uint16_t kGroup = 0x50C;
// Types 2 and 6 are written by SendRequest and SendResponse; types 3, 4 and 5 are the ones
// OnResponse hands to a handler.
constexpr uint16_t kTypeRequest = 2;
constexpr uint16_t kTypeReply = 3;
constexpr uint16_t kTypeError = 4;
constexpr uint16_t kTypeChallenge = 5;
constexpr uint16_t kTypeAnswer = 6;

constexpr ErrorCategory kCategory = static_cast<ErrorCategory>(20);
// This code and the next are raised by OnResponse itself, for an answer it cannot use and for HTTP
// status 410. The codes after them are compared with what the host sends.
constexpr int32_t kCodeUnusable = 0x3FF;
constexpr int32_t kCodeGone = 0x404;
constexpr int32_t kCodeSecurIdOrUrl = 0x400;
constexpr int32_t kCodeBadPassword = 0x401;
constexpr int32_t kCodeRetryAsDravel = 0x408;
constexpr int32_t kCodeDeclined = 0x40B;

constexpr uint32_t kFlagLegacyTls = 0x40;
constexpr uint32_t kFlagTls = 0x400;
constexpr uint32_t kRequestFlagTls = 0x10000000;
constexpr uint32_t kRequestFlagNoPassword = 0x08000000;
constexpr uint32_t kItemPassword = 0x40000000;
constexpr uint32_t kItemSecurId = 0x20000000;
constexpr uint32_t kAnswerDeclined = 1;
constexpr uint32_t kLegacyHashFlag = 0x80000000;
constexpr int32_t kMaxPasswordBytes = 32;
constexpr uint32_t kMaxSecurIdTimeout = 75;
constexpr int32_t kClientInfoTextOffset = 8;
constexpr int32_t kChallengeItemHead = 10;

const char16_t kCavox[] = u"im/cavox";
const char16_t kTgtService[] = u"krbtgt";
const char16_t kClientSso[] = u"client_sso";
const char16_t kDravel[] = u"DravelService";

// A request for one of these services becomes m_current, which is what SetPassword and SetTokenKey
// answer for. Other services run beside it without touching m_state.
bool IsSignOnService(const QUIB::TBstr& service) {
  return service.Compare(kCavox) == 0 || service.Compare(u"plovtane/yir") == 0 ||
         service.Compare(u"mac/zemka") == 0;
}

// Moves past a string by reading and freeing it. Only S_OK counts, so any other success code also
// stops the parse.
HRESULT SkipText(IBuffer* buffer) {
  char16_t* text = nullptr;
  HRESULT hr = buffer->GetString(&text);
  QuibFreeString(text);
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT SkipTextWithInfo(IBuffer* buffer) {
  char16_t* text = nullptr;
  char16_t* language = nullptr;
  HRESULT hr = buffer->GetStringWithInfo(&text, &language);
  QuibFreeString(text);
  QuibFreeString(language);
  return hr == S_OK ? S_OK : E_FAIL;
}

// Skips n bytes that must be there.
HRESULT SkipExactly(IBuffer* buffer, uint32_t n) {
  int32_t remaining = 0;
  // The count may come straight from the message, so it is checked against the remaining bytes
  // while still unsigned. Without that, 0xFFFFFFFF would turn into -1 in the cast below.
  if (buffer->GetRemainingBytes(&remaining) != S_OK || n > static_cast<uint32_t>(remaining)) {
    return E_FAIL;
  }
  return buffer->SkipBytes(static_cast<int32_t>(n)) == S_OK ? S_OK : E_FAIL;
}

HRESULT NewTlvBlock(ITlvBlock** out) {
  return DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(out));
}

// Gives an empty text when the block, the tag or a readable value is missing; HandleError relies
// on that to leave the address out of its error.
QUIB::TBstr Utf8Value(ITlvBlock* block, int32_t tag) {
  QUIB::TBstr text;
  char16_t* value = nullptr;
  if (block && block->IsTagPresent(tag) == S_OK &&
      block->GetValueAsCharArray(tag, u"utf-8", &value) == S_OK) {
    text = value;
  }
  QuibFreeString(value);
  return text;
}

}  // namespace

// Gives the seconds to wait before renewing, or 0 for no renewal. The times are compared as signed
// numbers and must rise strictly from host time over end to renewal limit. Up to 10 seconds of
// lifetime give 0; 600 gives 595, 601 gives 301, and 36000 gives 35700.
uint32_t YutRenewalDelay(uint32_t hostTime, uint32_t endTime, uint32_t renewTill) {
  const auto host = static_cast<int32_t>(hostTime);
  const auto end = static_cast<int32_t>(endTime);
  const auto limit = static_cast<int32_t>(renewTill);
  if (!(host < end && end < limit)) return 0;
  const uint32_t lifetime = endTime - hostTime;
  uint32_t delay = lifetime <= 10 ? 0 : lifetime <= 600 ? lifetime - 5 : lifetime - 300;
  constexpr uint32_t kMaxDelay = 2147483;  // seconds whose milliseconds fit a signed 32 bits
  return delay > kMaxDelay ? kMaxDelay : delay;
}

// One request: its service, who asked and how far its challenges have come. The HTTP
// requests carry it as their context.
class TYutAuthorizer::SRequest : public KVET::TUnknown {
 public:
  SRequest(const char16_t* service, ITicketRequestor* requestor, IUnknown* context)
      : service(service), requestor(requestor), context(context) {}
  QUIB::TBstr service;
  KVET::CComPtr<ITicketRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
  // Filled only when the caller asked for an address instead of a service name. Being non-empty is
  // what marks such a request later on.
  QUIB::TBstr requestedUrl;
  // Drawn anew in each SendRequest; replies, challenges and errors with another number are
  // refused.
  uint32_t requestId = 0;
  // Taken from the latest challenge and sent back with the answer to it.
  uint32_t challengeId = 0;
  // Set only by OnTimer, for a request that has no requestor.
  bool renewal = false;
  // Remembers that no password was supplied for a challenge, so that HandleError can translate the
  // host's answer to that refusal.
  bool passwordDeclined = false;
};

// ---------------------------------------------------------------------------------------
// Life

HRESULT TYutAuthorizer::FinalConstruct() {
  m_timer.SetCallback(this);
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpClient, IID_IHttpClient,
                                      reinterpret_cast<void**>(&m_http))) ||
      !m_http) {
    return E_FAIL;
  }
  return S_OK;
}

void TYutAuthorizer::FinalRelease() {
  // The timer and the pending HTTP requests go first, since both call back into this object. The
  // client is missing when FinalConstruct failed.
  m_timer.Stop();
  if (m_http) m_http->CancelRequests(this);
  m_http.Release();
  m_current.Release();
  m_tgt.Release();
  WipeSecrets();
}

void TYutAuthorizer::WipeSecrets() {
  ZoltWipeText(m_password);
  // Emptied as well as overwritten, because SendRequest decides by IsEmpty whether there is a
  // password to send.
  m_password.Empty();
  ZoltWipe(m_hashes, sizeof m_hashes);
}

// Leaves two MD5 hashes of the password side by side in m_hashes, the normal form first and the
// legacy form kHashSize bytes later. SendDigestResponse picks one by the same offset.
void TYutAuthorizer::ComputeHashes() {
  char form[256] = {};
  for (int legacy = 0; legacy < 2; ++legacy) {
    const int32_t length = KemoEncodePassword(m_password, form, sizeof form, legacy != 0);
    QUIB::TMd5Digest md5;
    // An encoded length that does not fit is cut to 255 bytes: a length of 300 hashes 255, a
    // length of 200 hashes 200. Zero or a negative length feeds nothing to the digest.
    const int32_t used = length < static_cast<int32_t>(sizeof form) ? length : sizeof form - 1;
    if (used > 0) md5.Update(reinterpret_cast<const unsigned char*>(form), used);
    md5.Finish(m_hashes + legacy * kHashSize, kHashSize);
  }
  ZoltWipe(form, sizeof form);
}

// ---------------------------------------------------------------------------------------
// IAuthorizer, IStandardAuthorizer

HRESULT TYutAuthorizer::RequestTicket(ITicketRequestor* requestor, IUnknown* context) {
  // The null service makes RequestTicket2 ask for kCavox, which is a sign-on service.
  return RequestTicket2(requestor, nullptr, context);
}

HRESULT TYutAuthorizer::GetState(TicketProgress* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TYutAuthorizer::GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                                         uint32_t* flags) {
  if (!host || !port || !proxy || !flags) return E_POINTER;
  *host = QuibAllocString(m_host.GetString() ? m_host.GetString() : u"");
  if (!*host) return E_OUTOFMEMORY;
  *port = m_port;
  *flags = m_flags;
  return m_http->GetSslProxy(proxy);
}

HRESULT TYutAuthorizer::SetConfiguration(const char16_t* host, int32_t port,
                                         IProxyDescriptor* proxy, uint32_t flags) {
  if (!host || port == 0) return E_INVALIDARG;
  m_host = host;
  m_port = port;
  m_http->SetSslProxy(proxy);
  m_flags = flags;
  return S_OK;
}

HRESULT TYutAuthorizer::GetUsername(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_user.GetString() ? m_user.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TYutAuthorizer::SetUsername(const char16_t* name) {
  m_user = name;
  return S_OK;
}

// Also serves as the answer to OnPasswordRequired: while a current request exists the new password
// is sent for it at once, otherwise it is only stored. The hashes are refreshed before sending so
// that they never belong to the previous password.
HRESULT TYutAuthorizer::SetPassword(const char16_t* password) {
  ZoltWipeText(m_password);
  m_password = password;
  ComputeHashes();
  if (!m_current) return S_OK;
  if (m_state == TicketProgress_Idle) return E_UNEXPECTED;
  return SendPasswordResponse(static_cast<SRequest*>(m_current.Get()));
}

HRESULT TYutAuthorizer::GetStoredPassword(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Base64 turns each started group of 3 bytes into 4 characters. For 32 bytes that is (32 + 2) /
  // 3 = 11 groups, 44 characters and the terminator, so 45 in all.
  char16_t text[4 * ((sizeof m_hashes + 2) / 3) + 1] = {};
  if (QuibBinToBase64(m_hashes, sizeof m_hashes, text, sizeof text / sizeof text[0]) <= 0) {
    return E_OUTOFMEMORY;
  }
  *out = QuibAllocString(text);
  ZoltWipe(text, sizeof text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TYutAuthorizer::SetStoredPassword(const char16_t* text) {
  // The stored form replaces the password; one that does not decode to both hashes is
  // refused before anything is changed.
  if (!text) return E_INVALIDARG;
  uint8_t hashes[sizeof m_hashes + 3] = {};
  const int decoded = QuibBase64ToBin(text, hashes, sizeof hashes);
  if (decoded != static_cast<int>(sizeof m_hashes)) {
    ZoltWipe(hashes, sizeof hashes);
    return E_INVALIDARG;
  }
  // From here on only the hashes are known. They are enough for a digest challenge, but
  // SendRequest now marks its requests as carrying no password.
  ZoltWipeText(m_password);
  m_password.Empty();
  memcpy(m_hashes, hashes, sizeof m_hashes);
  ZoltWipe(hashes, sizeof hashes);
  return S_OK;
}

// The code is sent for the current request and not stored, so it has to be given again for another
// challenge.
HRESULT TYutAuthorizer::SetTokenKey(const char16_t* code) {
  if (m_state == TicketProgress_Idle || !m_current) return E_UNEXPECTED;
  return SendSecurIdResponse(static_cast<SRequest*>(m_current.Get()), code);
}

HRESULT TYutAuthorizer::GetLocalAddress(char16_t**, int32_t*) { return E_NOTIMPL; }
HRESULT TYutAuthorizer::GetRemoteAddress(char16_t**, int32_t*) { return E_NOTIMPL; }

// ---------------------------------------------------------------------------------------
// IYutAuthorizer

HRESULT TYutAuthorizer::InitCache(const char16_t* path) {
  m_cachePath = path;
  // Dropping the loaded blob makes the next SendRequest read from the new path.
  m_cacheBlob.Release();
  return S_OK;
}

HRESULT TYutAuthorizer::SetClientInfo(IBuffer* record) {
  if (!record) return E_INVALIDARG;
  m_clientInfo = record;
  char16_t* country = nullptr;
  char16_t* language = nullptr;
  // Country and language are taken from the record for HandleReply, which passes them on with a
  // requested address. If either cannot be read, both earlier values stay and the record is still
  // accepted.
  if (record->SetPosition(kClientInfoTextOffset) == S_OK &&
      record->GetUtf8String(&country) == S_OK && record->GetUtf8String(&language) == S_OK) {
    m_country = country;
    m_language = language;
  }
  QuibFreeString(country);
  QuibFreeString(language);
  // Reading the two texts moved the position, which goes back to the start because SendRequest
  // puts this same record into its body.
  record->SetPosition(0);
  return S_OK;
}

HRESULT TYutAuthorizer::SetTgt(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  KVET::CComPtr<TYutTicketObject> ticket;
  HRESULT hr = TYutTicket::Create(&ticket);
  if (SUCCEEDED(hr)) hr = static_cast<IBufferable*>(ticket.Get())->Load(buffer, 0);
  if (FAILED(hr)) return hr;
  // Only a ticket for the ticket-granting service may be kept here, as SendRequest presents m_tgt
  // in place of a password.
  if (ticket->Record().serviceName.Compare(kTgtService) != 0) return E_INVALIDARG;
  return KeepTgt(ticket);
}

HRESULT TYutAuthorizer::GetTgt(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_tgt) return E_FAIL;
  return static_cast<IServiceTicket*>(m_tgt.Get())->GetTicket(out);
}

HRESULT TYutAuthorizer::GetParameter(YutAuthorizerParameter id, uint32_t* out) {
  if (!out) return E_POINTER;
  // The value exists only between a challenge that brought a timeout and the end of the current
  // request, where ResetIfCurrent sets it to 0.
  if (id != YutAuthorizerParameter_SecurIdTimeout || m_securIdTimeout == 0) return E_UNEXPECTED;
  *out = m_securIdTimeout;
  return S_OK;
}

// Starts a request for the service, or for kCavox when it is null. S_OK only means that it was
// sent; the outcome arrives later through the requestor, with the given context.
HRESULT TYutAuthorizer::RequestTicket2(ITicketRequestor* requestor, const char16_t* service,
                                       IUnknown* context) {
  if (!requestor) return E_UNEXPECTED;
  KVET::CComPtr<IUnknown> held(new SRequest(service ? service : kCavox, requestor, context));
  auto* request = static_cast<SRequest*>(held.Get());
  if (!request) return E_OUTOFMEMORY;
  const bool current = IsSignOnService(request->service);
  if (current) {
    // A newer sign-on takes this place from an older one. The older request may still finish, but
    // ResetIfCurrent then no longer matches it and leaves the state alone.
    m_current = held;
  } else if (request->service.Left(4).Compare(u"http") == 0) {
    // An address is not a service name, so it is set aside for the options and a general service
    // is named instead: client_sso at first, DravelService once the host has rejected client_sso
    // with code 0x408.
    request->requestedUrl = request->service;
    request->service = m_ssoService ? kClientSso : kDravel;
  }
  if (current) m_state = TicketProgress_Started;
  requestor->OnTicketProgress(context, TicketProgress_Started);
  HRESULT hr = SendRequest(request);
  // The comparison matters because OnTicketProgress may have started another sign-on from inside
  // the call, and that one's state must survive this failure.
  if (FAILED(hr) && current && m_current == held) {
    // Nothing was started: the state must not block the next request.
    m_current.Release();
    m_state = TicketProgress_Idle;
  }
  return hr;
}

// ---------------------------------------------------------------------------------------
// Requests

HRESULT TYutAuthorizer::SendRequest(SRequest* request) {
  if (!m_clientInfo) return E_UNEXPECTED;
  if (!m_cachePath.IsEmpty() && !m_cacheBlob) {
    KemoLoadBuffer(m_cachePath.GetString(), &m_cacheBlob);  // a missing file: no blob
  }
  request->requestId = static_cast<uint32_t>(quib_rand());
  // The password goes along only while no ticket-granting ticket is kept. With a ticket, or with
  // no password stored, the request says so by its flag and the host may answer with a challenge.
  const bool sendPassword = !m_tgt && !m_password.IsEmpty();
  uint32_t requestFlags = (m_flags & kFlagTls) ? kRequestFlagTls : 0;
  if (!sendPassword) requestFlags |= kRequestFlagNoPassword;
  KVET::CComPtr<IBuffer> body;
  KVET::CComPtr<IBuffer> tgt;
  if (CreateBuffer(&body) != S_OK || (m_tgt && GetTgt(&tgt) != S_OK)) return E_FAIL;
  const TKemoHeader header(kGroup, kTypeRequest);
  // The family fills the upper half and the version the lower: family 2 and version 10 give
  // 0x0002000A. The mask keeps a larger or negative version from spilling into the family.
  const uint32_t osId = (static_cast<uint32_t>(KemoGetInitOsFamId()) << 16) |
                        (static_cast<uint32_t>(KemoGetInitOsVerId()) & 0xFFFF);
  // The order of these calls is the layout of the message, so none may be moved. The chain stops
  // at the first failure. The 16-bit number before the ticket is the ticket count and must agree
  // with whether one follows.
  bool ok = header.Dump(body) == S_OK && body->PutU32(request->requestId) == S_OK &&
            body->PutU32(0) == S_OK && body->PutU32(5) == S_OK && body->PutU32(2) == S_OK &&
            body->PutU32(requestFlags) == S_OK && body->PutU16(5) == S_OK &&
            KemoPutU32Tlv(body, 1, 5) == S_OK && KemoPutU32Tlv(body, 2, 5982) == S_OK &&
            KemoPutEncodedStringTlv(body, 5, u"utf-8", u"ZOLT") == S_OK &&
            KemoPutU16Tlv(body, 0x0A, static_cast<uint16_t>(KemoGetInitCpuId())) == S_OK &&
            KemoPutU32Tlv(body, 0x0B, osId) == S_OK && body->PutBuffer(m_clientInfo) == S_OK &&
            body->PutU08(1) == S_OK && body->PutU32(request->renewal ? 2 : 0) == S_OK &&
            body->PutString(m_user.GetString()) == S_OK &&
            body->PutString(request->service.GetString()) == S_OK && body->PutU32(0) == S_OK &&
            body->PutU16(tgt ? 1 : 0) == S_OK && (!tgt || body->PutBuffer(tgt) == S_OK);
  if (ok) ok = PutOptions(body, request, sendPassword) == S_OK;
  if (!ok) {
    // PutOptions may already have written the password item when it fails, so the unsent body is
    // wiped.
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  return SendHttp(body, request, sendPassword);
}

// Collects the optional parts by tag in a block of its own and writes that block to the body at
// the end, so a part that fails leaves no half-written options behind.
HRESULT TYutAuthorizer::PutOptions(IBuffer* body, SRequest* request, bool sendPassword) {
  KVET::CComPtr<ITlvBlock> options;
  if (FAILED(NewTlvBlock(&options)) || !options) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_cacheBlob) hr = options->SetValueAsBuffer(1, m_cacheBlob);
  KVET::CComPtr<IBuffer> item;
  if (hr == S_OK && sendPassword) {
    hr = CreatePlaintextResponseData(kItemPassword, m_password.GetString(), &item);
    if (hr == S_OK) hr = options->SetValueAsBuffer(2, item);
    ZoltWipeBuffer(item);
  }
  if (hr == S_OK && !request->requestedUrl.IsEmpty()) {
    KVET::CComPtr<IBuffer> address;
    const char* bytes = request->requestedUrl.GetEncodedString(u"utf-8");
    // Counts encoded bytes, not characters: a letter that takes two bytes in UTF-8 adds 2. The
    // length written to the buffer must match the block after it.
    const auto length = static_cast<uint32_t>(strlen(bytes));
    hr = CreateBuffer(&address) == S_OK && address->PutS32(0xF006) == S_OK &&
                 address->PutU32(length) == S_OK &&
                 address->PutBlock(static_cast<int32_t>(length),
                                   reinterpret_cast<const uint8_t*>(bytes)) == S_OK
             ? options->SetValueAsBuffer(0x0E, address)
             : E_FAIL;
  }
  if (hr == S_OK && (m_flags & kFlagTls)) {
    KVET::CComPtr<ITlvBlock> outer;
    KVET::CComPtr<ITlvBlock> inner;
    hr = SUCCEEDED(NewTlvBlock(&outer)) && SUCCEEDED(NewTlvBlock(&inner)) &&
                 inner->SetValueAsString(0xAB, u"") == S_OK &&
                 outer->SetValueAsTlvBlock(0x1003, 1, inner) == S_OK
             ? options->SetValueAsTlvBlock(0x21, 1, outer)
             : E_FAIL;
  }
  // The block is written through its IBufferable side; an object without that interface makes the
  // whole request fail.
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> dump(options.Get());
  if (hr == S_OK) hr = dump ? dump->Dump(body, 1) : E_FAIL;
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT TYutAuthorizer::SendHttp(IBuffer* body, SRequest* request, bool carriesPassword) {
  // The password item is only obscured: it never travels over plain http.
  const bool tls = carriesPassword || (m_flags & (kFlagTls | kFlagLegacyTls)) != 0;
  QUIB::TBstr url;
  if (!url.Format(tls ? u"https://%s:%d" : u"http://%s:%d", m_host.GetString() ? m_host.GetString() : u"", m_port))
    return E_OUTOFMEMORY;
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                      reinterpret_cast<void**>(&header))) ||
      !header || FAILED(header->SetMethod(u"POST")) || FAILED(header->SetUrl(url.GetString())) ||
      FAILED(header->SetContentType(u"application/x-kemo")) ||
      FAILED(header->SetField(u"Accept", u"application/x-kemo", false))) {
    return E_FAIL;
  }
  // Writing left the position at the end of the body, so it is put back to the start before the
  // client gets it.
  body->SetPosition(0);
  // The request is the context of the call. OnResponse and OnError cast it back without a check,
  // so nothing but an SRequest may be passed here.
  return m_http->SendRequest(this, header, body, static_cast<IUnknown*>(request),
                             HttpRequestFlags_NoCache);
}

// Builds the item that answers for a password or a SecurID code: a fixed head, then the value,
// with the length filled in once the value has been written. On failure the item is wiped and the
// output is left untouched.
HRESULT TYutAuthorizer::CreatePlaintextResponseData(uint32_t kind, const char16_t* text,
                                                    IBuffer** out) {
  KVET::CComPtr<IBuffer> item;
  if (CreateBuffer(&item) != S_OK) return E_FAIL;
  const bool password = kind == kItemPassword;
  HRESULT hr = item->PutU32(kind) == S_OK && item->PutU16(password ? 4 : 0) == S_OK &&
                       item->PutU16(1) == S_OK && item->PutU16(0) == S_OK &&
                       item->PutU16(0) == S_OK
                   ? S_OK
                   : E_FAIL;
  int32_t lengthAt = 0;
  item->GetPosition(&lengthAt);
  // The head takes 4 + 2 + 2 + 2 + 2 = 12 bytes, and its last two, at offset 10, are the length
  // still to be set. An 8-byte password adds 2 + 8 + 2 bytes, so the end is 24 and the length
  // becomes 24 - 10 - 2 = 12.
  lengthAt -= 2;
  if (hr == S_OK && password) {
    const QUIB::TBstr plain(text);
    const char* bytes = plain.GetEncodedString(u"utf-8");
    int32_t n = static_cast<int32_t>(strlen(bytes));
    // The cut counts bytes and keeps the loop inside the fixed array; a longer password is sent as
    // its first 32 bytes.
    if (n > kMaxPasswordBytes) n = kMaxPasswordBytes;
    uint8_t obscured[kMaxPasswordBytes] = {};
    for (int32_t i = 0; i < n; ++i) {
      obscured[i] = static_cast<uint8_t>(bytes[i]) ^ kYutPasswordTable[i % 16];
    }
    hr = item->PutU16(static_cast<uint16_t>(n)) == S_OK && item->PutBlock(n, obscured) == S_OK &&
                 item->PutU16(0) == S_OK
             ? S_OK
             : E_FAIL;
    ZoltWipe(obscured, sizeof obscured);
    ZoltWipeEncoded(plain, bytes);
  } else if (hr == S_OK) {
    hr = item->PutStringWithInfo(text ? text : u"", nullptr) == S_OK ? S_OK : E_FAIL;
  }
  int32_t end = 0;
  item->GetPosition(&end);
  if (hr == S_OK) {
    hr = item->PutU16AtPosition(lengthAt, static_cast<uint16_t>(end - lengthAt - 2));
  }
  if (hr != S_OK) {
    ZoltWipeBuffer(item);
    return E_FAIL;
  }
  *out = item.Detach();
  return S_OK;
}

// Answers the latest challenge of the request with one item, or with flags alone when the item is
// null, as for a declined password.
HRESULT TYutAuthorizer::SendResponse(SRequest* request, uint32_t flags, IBuffer* item) {
  KVET::CComPtr<IBuffer> body;
  if (CreateBuffer(&body) != S_OK) return E_FAIL;
  const TKemoHeader header(kGroup, kTypeAnswer);
  bool ok = header.Dump(body) == S_OK && body->PutU32(request->requestId) == S_OK &&
            body->PutU32(request->challengeId) == S_OK && body->PutU32(flags) == S_OK &&
            body->PutString(m_user.GetString()) == S_OK && body->PutU16(item ? 1 : 0) == S_OK &&
            (!item || body->PutBuffer(item) == S_OK) && body->PutU16(0) == S_OK;
  uint32_t kind = 0;
  // The first four bytes of an item are its kind. A digest item has the same kind as a password
  // item, so both make SendHttp use TLS whatever the session flags say.
  const bool password =
      item && item->GetU32AtPosition(0, &kind) == S_OK && kind == kItemPassword;
  if (!ok) {
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  return SendHttp(body, request, password);
}

// Proves knowledge of the password without sending it: the MD5 runs over the challenge key, the
// stored hash and the product text, in that order. It needs only m_hashes, so it also works after
// SetStoredPassword.
HRESULT TYutAuthorizer::SendDigestResponse(SRequest* request, IBuffer* key, bool legacy) {
  uint8_t digest[kHashSize] = {};
  QUIB::TMd5Digest md5;
  int32_t size = 0;
  uint8_t* bytes = nullptr;
  // A missing, empty or unreadable key adds nothing, and the digest then starts with the stored
  // hash.
  if (key && key->GetTotalBytes(&size) == S_OK && size > 0 && key->SetPosition(0) == S_OK &&
      key->GetPointer(size, &bytes) == S_OK) {
    md5.Update(bytes, size);
  }
  md5.Update(m_hashes + (legacy ? kHashSize : 0), kHashSize);
  md5.Update(reinterpret_cast<const unsigned char*>(kVonkProductText),
             sizeof kVonkProductText - 1);
  md5.Finish(digest, kHashSize);
  KVET::CComPtr<IBuffer> item;
  HRESULT hr = CreateBuffer(&item) == S_OK && item->PutU32(kItemPassword) == S_OK &&
                       item->PutU16(1) == S_OK && item->PutU16(1) == S_OK &&
                       KemoPutTlv(item, 10, kHashSize, digest) == S_OK
                   ? SendResponse(request, 0, item)
                   : E_FAIL;
  ZoltWipe(digest, sizeof digest);
  return hr;
}

HRESULT TYutAuthorizer::SendPasswordResponse(SRequest* request) {
  KVET::CComPtr<IBuffer> item;
  HRESULT hr = CreatePlaintextResponseData(kItemPassword, m_password.GetString(), &item);
  if (SUCCEEDED(hr)) hr = SendResponse(request, 0, item);
  return hr;
}

HRESULT TYutAuthorizer::SendSecurIdResponse(SRequest* request, const char16_t* code) {
  KVET::CComPtr<IBuffer> item;
  HRESULT hr = CreatePlaintextResponseData(kItemSecurId, code, &item);
  if (SUCCEEDED(hr)) hr = SendResponse(request, 0, item);
  return hr;
}

// ---------------------------------------------------------------------------------------
// Replies

HRESULT TYutAuthorizer::OnResponse(IHttpClient* /*client*/, IHttpHeader* header,
                                   IUnknown* payload, IUnknown* context) {
  if (!header || !context) return E_UNEXPECTED;
  // Reporting an outcome may make the requestor drop its last reference to this object, which
  // still has to finish the call.
  KVET::CComPtr<IYutAuthorizer> self(this);
  KVET::CComPtr<IUnknown> keep(context);  // only this authorizer's requests carry one
  auto* request = static_cast<SRequest*>(context);
  int32_t status = 0;
  header->GetStatusCode(&status);
  if (status == 410) {
    ReportError(request, kCodeGone);
    return S_OK;
  }
  KVET::CComQIPtr<IBuffer, &IID_IBuffer> body(payload);
  TKemoHeader kemo;
  if (status != 200 || !body || body->SetPosition(0) != S_OK || kemo.Load(body) != S_OK) {
    ReportError(request, kCodeUnusable);
    return S_OK;
  }
  if (kemo.group != kGroup) return S_OK;
  HRESULT hr = S_OK;
  switch (kemo.type) {
    case kTypeReply:
      hr = HandleReply(request, body);
      break;
    case kTypeError:
      hr = HandleError(request, body);
      break;
    case kTypeChallenge:
      hr = HandleChallenge(request, body);
      break;
    default:
      break;
  }
  // A handler that fails must not have reported an outcome itself, since the requestor hears of
  // the failure here and would otherwise get two.
  if (FAILED(hr)) ReportError(request, kCodeUnusable);
  return S_OK;
}

HRESULT TYutAuthorizer::OnError(IHttpClient* /*client*/, IError* error, IUnknown* context) {
  if (!context) return S_OK;
  KVET::CComPtr<IYutAuthorizer> self(this);
  KVET::CComPtr<IUnknown> keep(context);
  ReportError(static_cast<SRequest*>(context), error);
  return S_OK;
}

HRESULT TYutAuthorizer::ReadTickets(SRequest* request, IBuffer* body, uint32_t hostA,
                                    uint32_t hostB, KVET::CComPtr<TYutTicketObject>& answer) {
  uint16_t count = 0;
  // The two strings are not used, but must be passed to reach the ticket count.
  if (SkipText(body) != S_OK || SkipText(body) != S_OK || body->GetU16(&count) != S_OK) {
    return E_FAIL;
  }
  for (uint16_t i = 0; i < count; ++i) {
    KVET::CComPtr<TYutTicketObject> ticket;
    HRESULT hr = TYutTicket::Create(&ticket);
    if (SUCCEEDED(hr)) hr = static_cast<IBufferable*>(ticket.Get())->Load(body, 0);
    // One unreadable ticket ends the parse, because the start of the next one is then unknown.
    if (FAILED(hr)) return E_FAIL;
    // The host time has to be set before KeepTgt, which works out the renewal delay from the
    // ticket's times.
    ticket->SetHostTime(hostA, hostB);
    const QUIB::TBstr& service = ticket->Record().serviceName;
    // Both tests may match the same ticket: a renewal asks for the ticket-granting service itself,
    // so its ticket is kept and is also the answer. If several tickets match the requested
    // service, the last one wins.
    if (service.Compare(kTgtService) == 0) KeepTgt(ticket);
    if (service.Compare(request->service.GetString()) == 0) answer = ticket;
  }
  return S_OK;
}

void TYutAuthorizer::KeepCacheBlob(ITlvBlock* block) {
  KVET::CComPtr<IBuffer> blob;
  if (block->IsTagPresent(1) != S_OK || block->GetValueAsBuffer(1, &blob) != S_OK) return;
  // An unchanged blob is left alone, which saves writing the file after each reply.
  if (m_cacheBlob && m_cacheBlob->IsEqual(blob) == S_OK) return;
  m_cacheBlob = blob;
  if (!m_cachePath.IsEmpty()) KemoSaveBuffer(m_cachePath.GetString(), blob);
}

HRESULT TYutAuthorizer::HandleReply(SRequest* request, IBuffer* body) {
  uint32_t id = 0;
  uint32_t hostA = 0;
  uint32_t hostB = 0;
  if (body->GetU32(&id) != S_OK || id != request->requestId || body->GetU32(&hostA) != S_OK ||
      body->GetU32(&hostB) != S_OK) {
    return E_FAIL;
  }
  KVET::CComPtr<TYutTicketObject> answer;
  KVET::CComPtr<ITlvBlock> block;
  if (ReadTickets(request, body, hostA, hostB, answer) != S_OK ||
      body->GetCountPrefixedTlvBlock(&block) != S_OK) {
    return E_FAIL;
  }
  // Done before the answer is checked, so the blob is kept even when the requested ticket is
  // missing.
  KeepCacheBlob(block);
  if (!answer) return E_FAIL;
  const QUIB::TBstr passwordUrl = Utf8Value(block, 0x0B);
  if (block->IsTagPresent(0x0B) == S_OK) answer->SetChangePasswordUrl(passwordUrl.GetString());
  if (!request->requestedUrl.IsEmpty()) {
    answer->SetRequestedUrl(request->requestedUrl.GetString(), m_country.GetString(),
                            m_language.GetString());
  }
  // A caller may pass a service ticket as its context. It is filled in before the outcome is
  // reported, so it is ready when the requestor is called.
  KVET::CComQIPtr<IServiceTicket, &IID_IServiceTicket> target(request->context.Get());
  if (target) {
    KVET::CComPtr<IBuffer> element;
    if (static_cast<IServiceTicket*>(answer.Get())->GetTicket(&element) == S_OK) {
      target->SetTicket(element);
    }
    target->SetRealm(answer->Record().serviceRealm.GetString());
  }
  KVET::CComPtr<IError> error;
  // A ticket can itself carry an error, and the request then ends with that error instead of a
  // success.
  if (static_cast<ITicket*>(answer.Get())->GetError(&error) == S_OK && error) {
    ReportError(request, error);
  } else {
    ReportSuccess(request, static_cast<ITicket*>(answer.Get()));
  }
  return S_OK;
}

HRESULT TYutAuthorizer::HandleChallenge(SRequest* request, IBuffer* body) {
  uint32_t id = 0;
  uint32_t unused32 = 0;
  uint16_t unused16 = 0;
  uint16_t challenges = 0;
  uint32_t kind = 0;
  uint8_t items = 0;
  // Exactly one challenge is accepted. The unused values are read only to move the position to the
  // fields behind them.
  if (body->GetU32(&id) != S_OK || id != request->requestId ||
      body->GetU32(&request->challengeId) != S_OK || body->GetU32(&unused32) != S_OK ||
      body->GetU16(&unused16) != S_OK || SkipText(body) != S_OK ||
      body->GetU16(&challenges) != S_OK || challenges != 1 || body->GetU32(&kind) != S_OK ||
      body->GetU32(&unused32) != S_OK || body->GetU08(&items) != S_OK) {
    return E_FAIL;
  }
  // These items are not used, but their size varies, so each must be walked through to find the
  // two TLV blocks that follow.
  for (uint8_t i = 0; i < items; ++i) {
    uint16_t pairs = 0;
    uint32_t length = 0;
    if (SkipExactly(body, kChallengeItemHead) != S_OK || body->GetU16(&pairs) != S_OK) {
      return E_FAIL;
    }
    for (uint16_t p = 0; p < pairs; ++p) {
      if (SkipText(body) != S_OK || SkipTextWithInfo(body) != S_OK) return E_FAIL;
    }
    if (body->GetU32(&length) != S_OK || SkipExactly(body, length) != S_OK) return E_FAIL;
  }
  KVET::CComPtr<ITlvBlock> blockA;
  KVET::CComPtr<ITlvBlock> blockB;
  if (body->GetCountPrefixedTlvBlock(&blockA) != S_OK ||
      body->GetCountPrefixedTlvBlock(&blockB) != S_OK) {
    return E_FAIL;
  }
  uint32_t timeout = 0;
  if (blockA->GetValueAsUnsignedInteger(5, &timeout) == S_OK) {
    // Longer times are cut to 75: a timeout of 120 is kept as 75, one of 60 stays 60.
    m_securIdTimeout = timeout > kMaxSecurIdTimeout ? kMaxSecurIdTimeout : timeout;
  }
  switch (kind) {
    case 0: {
      uint32_t version = 0;
      uint32_t flags = 0;
      KVET::CComPtr<IBuffer> key;
      if (blockA->GetValueAsUnsignedInteger(3, &version) != S_OK || version != 1) {
        return E_UNEXPECTED;
      }
      // Both values are optional. Without them the digest has no key part and uses the normal
      // hash, not the legacy one.
      blockA->GetValueAsBuffer(0x0E, &key);
      blockA->GetValueAsUnsignedInteger(0x0F, &flags);
      return SendDigestResponse(request, key, (flags & kLegacyHashFlag) != 0);
    }
    case 1:
      // A renewal has no requestor to ask, so it declines at once, just as when the requestor
      // refuses. Otherwise the request stays open until SetPassword sends the answer.
      if (!request->requestor || FAILED(request->requestor->OnPasswordRequired(request->context))) {
        request->passwordDeclined = true;
        return SendResponse(request, kAnswerDeclined, nullptr);
      }
      return S_OK;
    case 2:
    case 3:
    case 4:
      // Only the current request may ask for a code, because SetTokenKey sends its answer for
      // m_current.
      if (request->requestor && m_current.Get() == static_cast<IUnknown*>(request)) {
        request->requestor->OnTokenKeyRequired(request->context, nullptr, kind == 4 ? 1 : 0);
      }
      return S_OK;
    default:
      return E_FAIL;
  }
}

HRESULT TYutAuthorizer::HandleError(SRequest* request, IBuffer* body) {
  uint32_t id = 0;
  uint16_t code16 = 0;
  KVET::CComPtr<ITlvBlock> blockA;
  KVET::CComPtr<ITlvBlock> blockB;
  if (body->GetU32(&id) != S_OK || SkipText(body) != S_OK || body->GetU16(&code16) != S_OK ||
      SkipTextWithInfo(body) != S_OK || body->GetCountPrefixedTlvBlock(&blockA) != S_OK) {
    return E_FAIL;
  }
  if (body->GetCountPrefixedTlvBlock(&blockB) != S_OK) return E_UNEXPECTED;
  if (id != request->requestId) return E_FAIL;
  int32_t code = code16;
  // After a declined password the host's 0x40B is reported as 0x401. This must come before the
  // address lookup, which goes by the translated code.
  if (request->passwordDeclined && code == kCodeDeclined) code = kCodeBadPassword;
  QUIB::TBstr url;
  if (code == kCodeBadPassword) url = Utf8Value(blockB, 0x0E);
  if (code == kCodeSecurIdOrUrl) url = Utf8Value(blockB, 1);
  // The host does not take client_sso, so the same address is requested again and RequestTicket2
  // now names DravelService. That name no longer matches this test, so the retry cannot loop. The
  // old request ends without a report, as the new one carries the same requestor and context.
  if (code == kCodeRetryAsDravel && request->service.Compare(kClientSso) == 0) {
    m_ssoService = false;
    return RequestTicket2(request->requestor, request->requestedUrl.GetString(),
                          request->context);
  }
  KVET::CComPtr<IError> error;
  KemoMakeError(kCategory, code, 0, url.IsEmpty() ? nullptr : url.GetString(), &error);
  if (!error) return E_FAIL;
  ReportError(request, error);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Ending and the ticket-granting ticket

void TYutAuthorizer::ResetIfCurrent(SRequest* request) {
  // Renewals, requests for other services and replaced sign-ons end here without disturbing the
  // sign-on in progress.
  if (m_current.Get() != static_cast<IUnknown*>(request)) return;
  m_state = TicketProgress_Idle;
  m_current.Release();
  m_securIdTimeout = 0;
}

void TYutAuthorizer::ReportSuccess(SRequest* request, ITicket* ticket) {
  // m_current may hold the last reference to the request, and the reset releases it while the
  // requestor and context are still needed. Resetting before the callback lets the requestor start
  // a new sign-on from inside it.
  KVET::CComPtr<IUnknown> keep(static_cast<IUnknown*>(request));
  ResetIfCurrent(request);
  if (request->requestor) request->requestor->OnTicketReply(request->context, ticket);
}

void TYutAuthorizer::ReportError(SRequest* request, IError* error) {
  KVET::CComPtr<IUnknown> keep(static_cast<IUnknown*>(request));
  ResetIfCurrent(request);
  // A failed renewal has no requestor, so nobody is told and the kept ticket stays in place.
  if (request->requestor) request->requestor->OnTicketError(request->context, error);
}

void TYutAuthorizer::ReportError(SRequest* request, int32_t code) {
  KVET::CComPtr<IError> error;
  KemoMakeError(kCategory, code, &error);
  ReportError(request, error);
}

// Replaces the kept ticket and plans its renewal anew. Stopping the timer first keeps the delay of
// the previous ticket from firing for this one.
HRESULT TYutAuthorizer::KeepTgt(TYutTicketObject* ticket) {
  if (!ticket) return E_POINTER;
  m_tgt = ticket;
  m_timer.Stop();
  ServiceTicketTimes times = {};
  times.size = sizeof times;
  static_cast<IServiceTicket*>(ticket)->GetTimes(&times);
  const uint32_t delay = YutRenewalDelay(times.hostTime, times.endTime, times.renewTill);
  // A delay of 0 leaves the ticket without renewal. Otherwise seconds become milliseconds, 35700
  // turning into 35700000; the limit in YutRenewalDelay keeps the product within the signed range.
  if (delay > 0) m_timer.Start(static_cast<int32_t>(delay * 1000), false);
  return S_OK;
}

// Asks for the ticket-granting service on the object's own behalf, with no requestor. A ticket in
// the reply passes through ReadTickets to KeepTgt, which sets the timer for the next round.
void TYutAuthorizer::OnTimer(QUIB::TTimer* /*timer*/) {
  KVET::CComPtr<IUnknown> held(new SRequest(kTgtService, nullptr, nullptr));
  auto* request = static_cast<SRequest*>(held.Get());
  if (!request) return;
  request->renewal = true;
  SendRequest(request);  // its reply refreshes the kept ticket
}

}  // namespace ZOLT
