/*
 * Builds a Kerberos AP-REQ from a stored ticket and cuts the encrypted authenticator out of it.
 * GetAuthenticator drives the work: BuildCredentials turns the ticket's buffers into Kerberos
 * credentials, ServerClock gives the time to stamp, and CutAuthenticator takes the request apart
 * with the NSS ASN.1 coder. The objects share one count and one loaded flag under the binding's
 * lock, so that together they hold a single use of the library, which the last destructor gives
 * back. Create makes the context that GetAuthenticator needs.
 */
#include "core/signon/krb_impl_mit.h"

#include <cstddef>
#include <cstring>

#include "core/net/kemo.h"
#include "core/security/nss_binding.h"
#include "core/security/nss_impl.h"
#include "core/signon/krb_binding.h"
#include "runtime/thread.h"

namespace ZOLT {

namespace {

constexpr uint16_t kKerberosVersion = 5;
constexpr unsigned long kArenaSize = 2048;
constexpr int32_t kElementHead = 4;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;

int32_t g_objectCount = 0;  // under the binding's lock
// True while the objects together hold their one use of the library. It stays false after a failed
// load, so the next object tries again.
bool g_loaded = false;

// The parts of an AP-REQ this side reads: the protocol version and the encrypted
// authenticator (the message type, options and ticket are skipped).
struct SEncryptedData {
  SECItem etype;
  // Optional in the encoding: the zeroed structure leaves it an empty item when the request has
  // none.
  SECItem kvno;
  SECItem cipher;
};
struct SApReq {
  SECItem pvno;
  SEncryptedData authenticator;
};

// Combined with a field number to match a tag wrapped around the value's own type: kExplicit | 2
// matches [2] around the cipher's octet string.
constexpr unsigned long kExplicit =
    SEC_ASN1_CONTEXT_SPECIFIC | SEC_ASN1_CONSTRUCTED | SEC_ASN1_EXPLICIT;
const SEC_ASN1Template kIntegerTemplate[] = {{SEC_ASN1_INTEGER, 0, nullptr, sizeof(SECItem)}};
const SEC_ASN1Template kOctetsTemplate[] = {{SEC_ASN1_OCTET_STRING, 0, nullptr, sizeof(SECItem)}};
const SEC_ASN1Template kEncryptedDataTemplate[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(SEncryptedData)},
    {kExplicit | 0, offsetof(SEncryptedData, etype), kIntegerTemplate, 0},
    {SEC_ASN1_OPTIONAL | kExplicit | 1, offsetof(SEncryptedData, kvno), kIntegerTemplate, 0},
    {kExplicit | 2, offsetof(SEncryptedData, cipher), kOctetsTemplate, 0},
    {0, 0, nullptr, 0}};
// The three skips step over fields 1 to 3 in order. With one of them gone, the decoder would meet
// field 3 where it expects field 4 and fail.
const SEC_ASN1Template kApReqBodyTemplate[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(SApReq)},
    {kExplicit | 0, offsetof(SApReq, pvno), kIntegerTemplate, 0},
    {SEC_ASN1_SKIP, 0, nullptr, 0},
    {SEC_ASN1_SKIP, 0, nullptr, 0},
    {SEC_ASN1_SKIP, 0, nullptr, 0},
    {kExplicit | 4, offsetof(SApReq, authenticator), kEncryptedDataTemplate, 0},
    {0, 0, nullptr, 0}};
// Application tag 14 is what marks a Kerberos message as an AP-REQ, so another message type does
// not decode.
const SEC_ASN1Template kApReqTemplate[] = {
    {SEC_ASN1_APPLICATION | SEC_ASN1_CONSTRUCTED | SEC_ASN1_EXPLICIT | 14, 0, kApReqBodyTemplate,
     sizeof(SApReq)}};

bool NssInitialised() {
  TNssImpl* nss = TNssImpl::CurrentInstance();
  return nss && nss->IsInited() == S_OK;
}

// A big-endian integer of at most width bytes; false when longer or empty.
bool ReadInteger(const SECItem& item, unsigned width, int64_t* out) {
  if (!item.data || item.len == 0 || item.len > width) return false;
  // The first byte's top bit is the sign, so a negative number starts from all ones. The bytes FF
  // 7B give -133, and 00 80 give 128, where the leading zero keeps the value positive.
  int64_t value = (item.data[0] & 0x80) ? -1 : 0;
  for (unsigned i = 0; i < item.len; ++i) value = (value << 8) | item.data[i];
  *out = value;
  return true;
}

// The DER of the request's encrypted authenticator, checked against the key type.
HRESULT CutAuthenticator(const krb5_data& request, uint8_t keyType, IBuffer** out) {
  if (!NssInitialised()) return E_FAIL;
  PLArenaPool* arena = PORT_NewArena(kArenaSize);
  if (!arena) return E_FAIL;
  SApReq decoded;
  std::memset(&decoded, 0, sizeof decoded);
  SECItem input = {siBuffer, reinterpret_cast<unsigned char*>(request.data), request.length};
  // Stays the result when the request does not decode, has an empty cipher, is not version 5 or
  // was encrypted with another key type than the ticket's.
  HRESULT hr = E_UNEXPECTED;
  int64_t pvno = 0;
  int64_t etype = 0;
  if (SEC_ASN1DecodeItem(arena, &decoded, kApReqTemplate, &input) == SECSuccess &&
      decoded.authenticator.cipher.len > 0 && ReadInteger(decoded.pvno, 2, &pvno) &&
      pvno == kKerberosVersion && ReadInteger(decoded.authenticator.etype, 4, &etype) &&
      etype == keyType) {
    // Encodes the encrypted part again as a plain sequence, without the [4] wrapper it had inside
    // the request.
    SECItem* encoded =
        SEC_ASN1EncodeItem(arena, nullptr, &decoded.authenticator, kEncryptedDataTemplate);
    hr = !encoded ? E_FAIL
         : CreateBuffer(static_cast<int32_t>(encoded->len), encoded->data, out) == S_OK
             ? S_OK
             : E_OUTOFMEMORY;
  }
  // The decoded items and the new encoding live in this arena, so nothing may point into it from
  // here on. PR_TRUE asks for the memory to be zeroed as well.
  PORT_FreeArena(arena, PR_TRUE);
  return hr;
}

// The credentials of the ticket: client, session key, times and the ticket proper.
HRESULT BuildCredentials(krb5_context context, const TYutTicket::STicket& ticket,
                         krb5_creds* creds) {
  // A failure further down can leave the credentials partly filled; the caller frees their
  // contents on success and failure alike.
  if (!ticket.sessionKey || !ticket.ticket) return E_UNEXPECTED;
  int32_t keyLength = 0;
  int32_t total = 0;
  uint8_t* key = nullptr;
  uint8_t* element = nullptr;
  uint16_t length = 0;
  ticket.sessionKey->GetTotalBytes(&keyLength);
  ticket.ticket->GetTotalBytes(&total);
  // The ticket element is a four-byte head followed by the ticket, and the 16-bit value at offset
  // 2 must be the length of what follows. An element of 300 bytes must therefore hold 296 there.
  // An empty session key passes this check with a null pointer.
  if (ticket.sessionKey->SetPosition(0) != S_OK ||
      (keyLength > 0 && ticket.sessionKey->GetPointer(keyLength, &key) != S_OK) ||
      ticket.ticket->GetU16AtPosition(2, &length) != S_OK || total - kElementHead != length ||
      ticket.ticket->SetPosition(0) != S_OK || ticket.ticket->GetPointer(total, &element) != S_OK) {
    return E_UNEXPECTED;
  }
  const char* realm = ticket.clientRealm.GetEncodedString(u"utf-8");
  const char* name = ticket.clientName.GetEncodedString(u"utf-8");
  // The null ends the variable list of name parts, so the principal has one component. The cast
  // matters: a bare 0 might not be passed at pointer size.
  if (krb5_build_principal(context, &creds->client, static_cast<unsigned>(strlen(realm)), realm,
                           name, static_cast<char*>(nullptr)) != 0) {
    return E_FAIL;
  }
  // Only borrows the key bytes of the ticket's buffer. The credentials get a copy, because their
  // contents are freed separately later.
  krb5_keyblock from = {};
  from.enctype = ticket.keyType;
  from.length = static_cast<unsigned>(keyLength);
  from.contents = key;
  if (krb5_copy_keyblock_contents(context, &from, &creds->keyblock) != 0) return E_FAIL;
  creds->times.authtime = static_cast<krb5_timestamp>(ticket.Value(3));
  creds->times.starttime = static_cast<krb5_timestamp>(ticket.Value(4));
  creds->times.endtime = static_cast<krb5_timestamp>(ticket.Value(5));
  creds->times.renew_till = static_cast<krb5_timestamp>(ticket.Value(6));
  krb5_data source = {};
  source.length = length;
  source.data = reinterpret_cast<char*>(element + kElementHead);
  krb5_data* copy = nullptr;
  if (krb5_copy_data(context, &source, &copy) != 0 || !copy) return E_FAIL;
  creds->ticket = *copy;  // the credentials own the bytes now
  // Emptied so that krb5_free_data frees the outer structure alone; otherwise the ticket bytes
  // would be freed here and again with the credentials.
  copy->data = nullptr;
  copy->length = 0;
  krb5_free_data(context, copy);
  return S_OK;
}

}  // namespace

void TKrbImplMit::ServerClock(uint32_t hostSeconds, uint32_t hostMicroseconds, uint64_t elapsed,
                              int32_t* seconds, int32_t* microseconds) {
  // Adds the parts below a second apart from the whole seconds and carries the overflow. With a
  // host time of 100 s and 700000 us and 2500000 us elapsed, the fraction is 500000 + 700000 =
  // 1200000, which gives 100 + 2 + 1 = 103 s and 200000 us.
  const uint64_t fraction = elapsed % kMicrosecondsPerSecond + hostMicroseconds;
  *seconds = static_cast<int32_t>(hostSeconds + elapsed / kMicrosecondsPerSecond +
                                  fraction / kMicrosecondsPerSecond);
  *microseconds = static_cast<int32_t>(fraction % kMicrosecondsPerSecond);
}

int32_t TKrbImplMit::ObjectCount() {
  TKrbLockGuard guard;
  return g_objectCount;
}

HRESULT TKrbImplMit::Create(TYutTicket::TKrbImpl** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* object = new TKrbImplMit();
  if (!object) return E_OUTOFMEMORY;
  // Taken before FinalConstruct, so that the Release after a failure is the last one and runs the
  // destructor, which takes the object off the count.
  object->AddRef();
  HRESULT hr = object->FinalConstruct();
  if (FAILED(hr)) {
    object->Release();  // a failed object goes at once
    return hr;
  }
  *out = object;
  return S_OK;
}

HRESULT TKrbImplMit::FinalConstruct() {
  // Held across krb5DLLoadAll, which takes the same lock again; this relies on the lock being
  // re-entrant.
  TKrbLockGuard guard;
  // Counted before any step can fail, because the destructor takes one off for a half-built object
  // too.
  ++g_objectCount;
  if (!g_loaded && NssInitialised()) g_loaded = krb5DLLoadAll();
  if (!g_loaded) return E_FAIL;
  krb5_context context = nullptr;
  if (krb5_init_context(&context) != 0) return E_FAIL;
  m_context = context;
  return S_OK;
}

TKrbImplMit::~TKrbImplMit() {
  TKrbLockGuard guard;
  // Must come before krb5DLFreeAll below: once the library is unloaded, the stub could no longer
  // free the context.
  if (m_context) krb5_free_context(m_context);
  m_context = nullptr;
  if (--g_objectCount == 0 && g_loaded) {
    krb5DLFreeAll();
    g_loaded = false;
  }
}

HRESULT TKrbImplMit::GetVersion(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = kKerberosVersion;
  return S_OK;
}

HRESULT TKrbImplMit::GetAuthenticator(const TYutTicket::STicket* ticket, IBuffer** out) {
  if (!ticket || !out) return E_POINTER;
  *out = nullptr;
  if (!m_context) return E_UNEXPECTED;
  krb5_creds creds;
  // Zeroed so that the clean-up at the end can run whether the credentials were built fully,
  // partly or not at all.
  std::memset(&creds, 0, sizeof creds);
  HRESULT hr = BuildCredentials(m_context, *ticket, &creds);
  krb5_auth_context auth = nullptr;
  krb5_data request = {};
  if (SUCCEEDED(hr)) {
    const uint64_t elapsed =
        static_cast<uint64_t>(QuibGetMicroseconds64()) - ticket->receiveCounter;
    int32_t seconds = 0;
    int32_t microseconds = 0;
    ServerClock(ticket->hostSeconds, ticket->hostMicroseconds, elapsed, &seconds, &microseconds);
    // Sets the clock of this context only, not the system's, so that the authenticator carries the
    // server's time even when the local clock is off.
    if (krb5_set_real_time(m_context, seconds, microseconds) != 0 ||
        krb5_mk_req_extended(m_context, &auth, 0, nullptr, &creds, &request) != 0) {
      hr = E_FAIL;
    }
  }
  if (SUCCEEDED(hr)) hr = CutAuthenticator(request, ticket->keyType, out);
  // Success and failure both come through here. The request and the auth context are still empty
  // if an earlier step failed.
  krb5_free_data_contents(m_context, &request);
  if (auth) krb5_auth_con_free(m_context, auth);
  krb5_free_cred_contents(m_context, &creds);
  return hr;
}

}  // namespace ZOLT
