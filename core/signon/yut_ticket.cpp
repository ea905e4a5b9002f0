/*
 * Reads a Kerberos service ticket from a buffer into a record and serves it in the forms callers
 * need: the ticket element, a client authenticator built through m_krb, names, times and web
 * sign-on addresses. Load fills the record and passes a reservation found in its options to
 * TTicketBase as the connection side; Dump writes the same fields back in the same order. The
 * service-ticket setters refuse, so Load has to come before the getters, SetHostTime and
 * SetRequestedUrl. SetRequestedUrl picks an address builder by service name and stores the result
 * through TTicketBase::Init. The session key is wiped before it is replaced and at release.
 */
#include "core/signon/yut_ticket.h"

#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/signon/krb_impl_mit.h"
#include "core/signon/yut_settings.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/crt_table.h"
#include "runtime/inet.h"
#include "runtime/thread.h"

namespace ZOLT {

namespace {

constexpr HRESULT kNoKerberos = QUIB_HR(0x80000006u);
constexpr int32_t kTlvReservation = 3;
constexpr uint16_t kReservationVersion = 1;
// Two bytes of ticketHead plus two bytes of length, which the length itself does not count.
constexpr int32_t kElementHead = 4;
// Keeps the authenticator's size well inside the 16-bit length field that GetClientAuthenticator
// writes.
constexpr int32_t kMaxAuthenticator = 0x7FFF;
constexpr int32_t kTimesFields = 6;

// A copy of the next n bytes in a buffer of its own; E_FAIL when fewer remain.
HRESULT ReadCopy(IBuffer* buffer, int32_t n, IBuffer** out) {
  KVET::CComPtr<IBuffer> view;
  if (buffer->GetBuffer(n, &view) != S_OK || !view) return E_FAIL;
  uint8_t* bytes = nullptr;
  // With n zero, bytes stays null and an empty buffer is requested, so a key of length zero still
  // yields a buffer object rather than a null pointer.
  if (n > 0 && (view->GetPointer(n, &bytes) != S_OK || !bytes)) return E_FAIL;
  return CreateBuffer(n, bytes, out) == S_OK ? S_OK : E_FAIL;
}

HRESULT ReadText(IBuffer* buffer, QUIB::TBstr& out) {
  char16_t* text = nullptr;
  if (buffer->GetString(&text) != S_OK) return E_FAIL;
  out = text;
  QuibFreeString(text);
  return S_OK;
}

// The caller owns the returned string. Absent text comes back as an empty string, so a null result
// means only that allocation failed.
HRESULT CopyText(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.GetString() ? text.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The registrable domain of a host: its last two labels, or the whole host when it
// has fewer than two dots.
QUIB::TBstr DomainOf(const QUIB::TBstr& host) {
  // For "a.b.example" the last dot is at 3 and the backward scan finds the one at 1, giving
  // "b.example". "b.example" has no second dot and comes back whole.
  int last = host.ReverseFind(u'.');
  if (last < 0) return host;
  int previous = -1;
  for (int i = last - 1; i >= 0; --i) {
    if (host.GetString()[i] == u'.') {
      previous = i;
      break;
    }
  }
  return previous < 0 ? host : host.Mid(previous + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record

HRESULT TYutTicket::STicket::Load(IBuffer* buffer) {
  // Both times start from the local clock. SetHostTime may later replace the host time, while
  // receiveTime keeps the moment of loading.
  hostSeconds = static_cast<uint32_t>(quib_time(nullptr));
  receiveTime = hostSeconds;
  hostMicroseconds = 0;
  receiveCounter = static_cast<uint64_t>(QuibGetMicroseconds64());
  int32_t start = 0;
  uint16_t length = 0;
  // The head is read first to learn the element's size, then the position goes back so that the
  // copy includes the head. A length of 100 makes ReadCopy take 104 bytes.
  if (buffer->GetPosition(&start) != S_OK || buffer->GetS16(&ticketHead) != S_OK ||
      buffer->GetU16(&length) != S_OK || buffer->SetPosition(start) != S_OK) {
    return E_FAIL;
  }
  ticket.Release();
  // The old key must be wiped while the pointer still reaches it; after the release its bytes
  // could no longer be cleared from here.
  ZoltWipeBuffer(sessionKey);
  sessionKey.Release();
  options.Release();
  // The reads follow the serialized order, and each runs only while hr is S_OK. After a failure
  // the record holds the fields read so far, not the former ticket.
  HRESULT hr = ReadCopy(buffer, length + kElementHead, &ticket);
  if (hr == S_OK) hr = ReadText(buffer, serviceRealm);
  if (hr == S_OK) hr = ReadText(buffer, serviceName);
  if (hr == S_OK) hr = ReadText(buffer, clientRealm);
  if (hr == S_OK) hr = ReadText(buffer, clientName);
  uint16_t keyLength = 0;
  if (hr == S_OK && (buffer->GetU08(&keyType) != S_OK || buffer->GetU16(&keyLength) != S_OK)) {
    hr = E_FAIL;
  }
  if (hr == S_OK) hr = ReadCopy(buffer, keyLength, &sessionKey);
  for (uint32_t& value : values) {
    if (hr == S_OK && buffer->GetU32(&value) != S_OK) hr = E_FAIL;
  }
  if (hr == S_OK && buffer->GetCountPrefixedTlvBlock(&options) != S_OK) hr = E_FAIL;
  return hr;
}

// Must keep the field order of Load. The clock readings are not written, since Load takes new
// ones, and ticketHead needs no field of its own because it is part of the ticket element.
HRESULT TYutTicket::STicket::Dump(IBuffer* buffer) const {
  if (!options || !ticket || !sessionKey) return E_UNEXPECTED;
  int32_t keyLength = 0;
  sessionKey->GetTotalBytes(&keyLength);
  // The options must offer IBufferable; this is settled before the first write, so a block without
  // it leaves the buffer untouched.
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> block(options.Get());
  HRESULT hr = block ? buffer->PutBuffer(ticket) : E_FAIL;
  if (hr == S_OK) hr = buffer->PutString(serviceRealm.GetString());
  if (hr == S_OK) hr = buffer->PutString(serviceName.GetString());
  if (hr == S_OK) hr = buffer->PutString(clientRealm.GetString());
  if (hr == S_OK) hr = buffer->PutString(clientName.GetString());
  if (hr == S_OK) hr = buffer->PutU08(keyType);
  if (hr == S_OK) hr = buffer->PutU16(static_cast<uint16_t>(keyLength));
  if (hr == S_OK) hr = buffer->PutBuffer(sessionKey);
  for (uint32_t value : values) {
    if (hr == S_OK) hr = buffer->PutU32(value);
  }
  if (hr == S_OK) hr = block->Dump(buffer, 1);
  return hr == S_OK ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------------------
// Life

HRESULT TYutTicket::Create(KVET::CComObject<TYutTicket>** out) {
  KVET::CComObject<TYutTicket>* ticket = nullptr;
  HRESULT hr = KVET::CComObject<TYutTicket>::CreateInstance(&ticket);
  if (FAILED(hr)) return hr;
  // This reference passes to the caller, who must release it. On failure out is not written.
  ticket->AddRef();
  *out = ticket;
  return S_OK;
}

// Succeeds even when m_krb cannot be made: the element, names, times and addresses still work, and
// only GetClientAuthenticator then fails, with kNoKerberos.
HRESULT TYutTicket::FinalConstruct() {
  TKrbImplMit::Create(&m_krb);  // without it the ticket has no authenticators
  return S_OK;
}

void TYutTicket::FinalRelease() {
  ZoltWipeBuffer(m_record.sessionKey);
  m_record.sessionKey.Release();
  m_krb.Release();
}

// Call it after Load, which overwrites both values. GetTimes reports the seconds as hostTime, and
// the record given to m_krb carries both.
void TYutTicket::SetHostTime(uint32_t seconds, uint32_t microseconds) {
  m_record.hostSeconds = seconds;
  m_record.hostMicroseconds = microseconds;
}

HRESULT TYutTicket::SetChangePasswordUrl(const char16_t* address) {
  ITlvBlock* block = EnsureTlvBlock();
  if (!block) return E_FAIL;
  return block->SetValueAsString(TICKET_TLV_PASSWORD_URL, address);
}

// ---------------------------------------------------------------------------------------
// IBufferable

HRESULT TYutTicket::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  if (kind != 0) return E_INVALIDARG;
  HRESULT hr = m_record.Load(buffer);
  if (FAILED(hr)) return hr;
  // A successful record load guarantees that options is set. Without a reservation the ticket is
  // still valid, and the base class is not loaded.
  return m_record.options->IsTagPresent(kTlvReservation) == S_OK ? ExtractCavoxReservation()
                                                                 : S_OK;
}

HRESULT TYutTicket::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  if (kind != 0) return E_INVALIDARG;
  return m_record.Dump(buffer);
}

// The reservation starts with a 16-bit version, which must be 1, and a 16-bit value that is read
// only to step over it. The base class therefore loads from offset 4. Its failure is passed on,
// whereas an unusable reservation is not an error.
HRESULT TYutTicket::ExtractCavoxReservation() {
  KVET::CComPtr<IBuffer> reservation;
  uint16_t version = 0;
  uint16_t skipped = 0;
  if (m_record.options->GetValueAsBuffer(kTlvReservation, &reservation) != S_OK ||
      reservation->SetPosition(0) != S_OK || reservation->GetU16(&version) != S_OK ||
      version != kReservationVersion || reservation->GetU16(&skipped) != S_OK) {
    return S_OK;  // no usable reservation: the connection side stays empty
  }
  return TTicketBase::Load(reservation, 0, nullptr);
}

// ---------------------------------------------------------------------------------------
// IServiceTicket

HRESULT TYutTicket::Init(const char16_t*, const char16_t*) { return E_UNEXPECTED; }
// The setters refuse because the record is filled as a whole by Load; setting single fields could
// make it disagree with the ticket element.
HRESULT TYutTicket::SetTicket(IBuffer*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetClientAuthenticator(IBuffer*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetRealm(const char16_t*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetEmbeddedData(IBuffer*, IBuffer*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetServerAddress(const char16_t*, int32_t) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetSessionKey(uint8_t, IBuffer*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetTimes(const ServiceTicketTimes*) { return E_UNEXPECTED; }
HRESULT TYutTicket::SetOptions(ITlvBlock*) { return E_UNEXPECTED; }
// These getters return without touching their out parameters, so callers must check the result
// before using them.
HRESULT TYutTicket::GetEmbeddedData(IBuffer**, IBuffer**) { return E_NOTIMPL; }
HRESULT TYutTicket::GetServerAuthenticator(IBuffer**, int32_t*) { return E_NOTIMPL; }
HRESULT TYutTicket::GetServerAddress(char16_t**, int32_t*) { return E_NOTIMPL; }
HRESULT TYutTicket::GetSessionKey(uint8_t*, IBuffer**) { return E_NOTIMPL; }
HRESULT TYutTicket::GetOptions(ITlvBlock**) { return E_NOTIMPL; }

HRESULT TYutTicket::GetTicket(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_record.ticket) return E_UNEXPECTED;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  m_record.ticket->GetTotalBytes(&total);
  // The pointer must cover the element from its first byte, so the position is reset first. The
  // caller gets a separate buffer made from those bytes.
  if (m_record.ticket->SetPosition(0) != S_OK ||
      m_record.ticket->GetPointer(total, &bytes) != S_OK) {
    return E_FAIL;
  }
  return CreateBuffer(total, bytes, out) == S_OK ? S_OK : E_OUTOFMEMORY;
}

// The result is a 16-bit version, a 16-bit length and the authenticator, with the position back at
// the start. An authenticator of 300 bytes gives 304 in all. On failure out stays null.
HRESULT TYutTicket::GetClientAuthenticator(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_krb) return kNoKerberos;
  uint16_t version = 0;
  KVET::CComPtr<IBuffer> authenticator;
  HRESULT hr = m_krb->GetVersion(&version);
  if (SUCCEEDED(hr)) hr = m_krb->GetAuthenticator(&m_record, &authenticator);
  if (FAILED(hr)) return hr;
  int32_t n = 0;
  authenticator->GetTotalBytes(&n);
  if (n > kMaxAuthenticator) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> result;
  if (CreateBuffer(&result) != S_OK || result->PutU16(version) != S_OK ||
      result->PutU16(static_cast<uint16_t>(n)) != S_OK || result->PutBuffer(authenticator) != S_OK ||
      result->SetPosition(0) != S_OK) {
    return E_OUTOFMEMORY;
  }
  *out = result.Detach();
  return S_OK;
}

HRESULT TYutTicket::GetServiceName(char16_t** out) { return CopyText(m_record.serviceName, out); }
HRESULT TYutTicket::GetScreenName(char16_t** out) { return CopyText(m_record.clientName, out); }
HRESULT TYutTicket::GetRealm(char16_t** out) { return CopyText(m_record.serviceRealm, out); }

HRESULT TYutTicket::GetTimes(ServiceTicketTimes* times) {
  if (!times) return E_POINTER;
  // This array and the next are matched by index, so a change to the order of one must be made in
  // the other.
  const uint32_t values[kTimesFields] = {m_record.receiveTime, m_record.hostSeconds,
                                         m_record.Value(3),    m_record.Value(4),
                                         m_record.Value(5),    m_record.Value(6)};
  uint32_t* fields[kTimesFields] = {&times->receiveTime, &times->hostTime, &times->authTime,
                                    &times->startTime,   &times->endTime,  &times->renewTill};
  for (int i = 0; i < kTimesFields; ++i) {
    // Field i is written only if the caller's size covers the leading size member and fields 0 to
    // i. A size of 16 gets receiveTime, hostTime and authTime; all six need 28.
    if (times->size >= sizeof(uint32_t) * static_cast<uint32_t>(i + 2)) *fields[i] = values[i];
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Web addresses

QUIB::TBstr YutSiteOf(const QUIB::TBstr& address) {
  int scheme = address.Find(u"://");
  if (scheme < 0) return QUIB::TBstr();
  QUIB::TBstr host = address.Mid(scheme + 3);
  int slash = host.Find(u'/');
  if (slash >= 0) host = host.Left(slash);
  const QUIB::TBstr domain = DomainOf(host);
  for (const SYutSiteRow& row : kYutSiteTable) {
    if (domain.Compare(row.domain) == 0) return QUIB::TBstr(row.siteHost);
  }
  QUIB::TBstr site;
  if (!site.Format(u"www.%s", domain.GetString() ? domain.GetString() : u"")) return QUIB::TBstr();
  return site;
}

QUIB::TBstr YutTokenOf(IBuffer* element) {
  QUIB::TBstr token;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  if (!element || element->GetTotalBytes(&total) != S_OK || element->SetPosition(0) != S_OK ||
      element->GetPointer(total, &bytes) != S_OK) {
    return token;
  }
  // Room for the whole element: a ticket from a real KDC is longer than a fixed room.
  const int room = 4 * ((total + 2) / 3) + 1;
  // Base64 turns each started group of three bytes into four characters: 10 bytes need 16 and a
  // terminator, so room is 17. The allocation is in bytes, hence the factor.
  auto* text = static_cast<char16_t*>(QuibMemAlloc(static_cast<size_t>(room) * sizeof(char16_t)));
  if (!text) return token;
  // An empty element is let through and encoded as empty text. If the conversion fails for a
  // non-empty one, token stays empty.
  if (QuibBinToBase64(bytes, total, text, room) > 0 || total == 0) {
    if (total == 0) text[0] = 0;
    QuibUrlEncode(text, token);
  }
  QuibMemFree(text);
  return token;
}

QUIB::TBstr YutClientSsoUrl(const QUIB::TBstr& token, const QUIB::TBstr& language,
                            const QUIB::TBstr& country) {
  QUIB::TBstr url;
  if (!url.Format(u"%s?entryType=client2Web&authToken=%s", kYutLoginPage, token.GetString() ? token.GetString() : u""))
    return QUIB::TBstr();
  // Language and country go in together or not at all. The token arrives already URL-encoded from
  // YutTokenOf and must not be encoded again.
  if (!language.IsEmpty() && !country.IsEmpty()) {
    if (!url.AppendFormat(u"&lang=%s&locale=%s", language.GetString(), country.GetString()))
      return QUIB::TBstr();
  }
  return url;
}

QUIB::TBstr YutDravelUrl(const QUIB::TBstr& address, const QUIB::TBstr& token) {
  QUIB::TBstr encoded;
  QUIB::TBstr state;
  QUIB::TBstr siteState;
  // The address is encoded twice because it is a parameter inside a parameter. An "&" in it
  // becomes "%26" here and "%2526" in siteState, so it cannot end the outer parameter early.
  QuibUrlEncode(address.GetString() ? address.GetString() : u"", encoded);
  if (!state.Format(u"OrigUrl=%s", encoded.GetString() ? encoded.GetString() : u""))
    return QUIB::TBstr();
  QuibUrlEncode(state.GetString(), siteState);
  const QUIB::TBstr site = YutSiteOf(address);
  QUIB::TBstr url;
  if (!url.Format(u"%s?sitedomain=%s&siteState=%s&mcState=doVUBAuth&authToken=%s", kYutLoginPage, site.GetString() ? site.GetString() : u"", siteState.GetString() ? siteState.GetString() : u"", token.GetString() ? token.GetString() : u""))
    return QUIB::TBstr();
  return url;
}

HRESULT TYutTicket::SetRequestedUrl(const char16_t* address, const char16_t* country,
                                    const char16_t* language) {
  // The same encoded token goes into the address and, as bytes, into the cookie.
  const QUIB::TBstr token = YutTokenOf(m_record.ticket);
  QUIB::TBstr url;
  if (m_record.serviceName.Compare(u"client_sso") == 0) {
    // The order differs between the two functions: country comes first in this method's
    // parameters, language first in YutClientSsoUrl. This service ignores the requested address.
    url = YutClientSsoUrl(token, language, country);
  } else if (m_record.serviceName.Compare(u"DravelService") == 0) {
    url = YutDravelUrl(address, token);
  } else {
    // Other services have no web address; the base class keeps what it held.
    return S_FALSE;
  }
  const char* cookie = token.GetEncodedString(u"utf-8");
  // The cookie length leaves out the terminating zero. Init is called on the base class by name
  // because this class's own Init refuses.
  return TTicketBase::Init(url.GetString(), 0, static_cast<int32_t>(strlen(cookie)),
                           reinterpret_cast<const uint8_t*>(cookie));
}

}  // namespace ZOLT
