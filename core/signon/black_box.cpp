/*
 * Runs the client side of a certificate-based key exchange over packets that an owner carries,
 * then wraps and unwraps data packets with the derived keys. m_state orders the work:
 * StartHandshake leaves kIdle, each server message other than an alert is taken in one state only,
 * and the server's Finished opens the secure traffic. Handshake output gathers in m_pending until
 * it is flushed, while m_messages keeps the transcript that both Finished MACs cover. Wrapped data
 * leaves through m_wrapped and arrives through m_reassembly. Restart returns the box to kIdle for
 * another handshake.
 */
#include "core/signon/black_box.h"

#include <string.h>
#include <time.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/security/der_certificate.h"
#include "core/security/rsa_public_cipher.h"
#include "core/signon/black_box_settings.h"
#include "runtime/random.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBlackBox)

namespace {

constexpr int32_t kHandshakePacketMax = 1021;
// With the two header bytes that SendWrappedData puts in front, a full fragment makes a packet of
// 1021 bytes, the same as kHandshakePacketMax.
constexpr int32_t kFragmentMax = 1019;
// Top bit of a fragment's header; the other 15 bits carry the counter, so 0x8005 is the last
// fragment of the packet sent at counter 5.
constexpr uint16_t kLastFragment = 0x8000;
constexpr uint16_t kCounterMask = 0x7FFF;
constexpr uint32_t kLastSequence = 0x8000;  // the sequence after which numbering starts at 1
constexpr int32_t kHeaderSize = 3;
// Size of the stack buffers for MACs; the macSize of a suite must not exceed it.
constexpr int32_t kMaxMac = 20;
constexpr char16_t kServerName[] = u"handshake";

// Security error codes of the two alert descriptions.
constexpr int32_t kErrorUnexpected = 1;
constexpr int32_t kErrorHandshakeFailure = 4;

// Handshake lengths and suite numbers have the low byte first: 2C 01 reads as 0x012C, which is
// 300.
uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The whole content of a buffer, lent (valid until the buffer changes).
HRESULT BufferBytes(IBuffer* buffer, const uint8_t** bytes, int32_t* size) {
  *bytes = nullptr;
  *size = 0;
  // A null buffer counts as empty content, which lets SendSecurePacket send a token without data.
  if (!buffer) return S_OK;
  uint8_t* data = nullptr;
  int32_t total = 0;
  if (buffer->GetTotalBytes(&total) != S_OK || buffer->SetPosition(0) != S_OK ||
      (total > 0 && buffer->GetPointer(total, &data) != S_OK)) {
    return E_FAIL;
  }
  buffer->SetPosition(0);
  *bytes = data;
  *size = total;
  return S_OK;
}

// The bytes from the cursor on, lent.
HRESULT RemainingBytes(IBuffer* buffer, const uint8_t** bytes, int32_t* size) {
  uint8_t* data = nullptr;
  int32_t remaining = 0;
  int32_t start = 0;
  if (buffer->GetPosition(&start) != S_OK || buffer->GetRemainingBytes(&remaining) != S_OK ||
      (remaining > 0 && buffer->GetPointer(remaining, &data) != S_OK)) {
    return E_FAIL;
  }
  // Marks the packet as consumed, wherever GetPointer left the cursor.
  buffer->SetPosition(start + remaining);
  *bytes = data;
  *size = remaining;
  return S_OK;
}

HRESULT LoadCertificate(const uint8_t* der, int32_t size, IX509Certificate** out) {
  CComPtr<IX509Certificate> certificate;
  CComPtr<IBuffer> bytes;
  if (DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                               reinterpret_cast<void**>(&certificate)) != S_OK ||
      CreateBuffer(size, der, &bytes) != S_OK || bytes->SetPosition(0) != S_OK) {
    return E_FAIL;
  }
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> bufferable(certificate.Get());
  if (!bufferable || bufferable->Load(bytes, 0) != S_OK) return E_FAIL;
  *out = certificate.Detach();
  return S_OK;
}

}  // namespace

HRESULT TBlackBox::FinalConstruct() {
  return InstallRoot() == S_OK ? S_OK : E_FAIL;
}

// The configured root, keyed by its subject name; none configured is no failure (the
// handshake then fails at the server's certificate).
HRESULT TBlackBox::InstallRoot() {
  CComPtr<IBuffer> der;
  const HRESULT hr = BlackBoxGetRootCertificate(&der);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  char16_t* name = nullptr;
  CComPtr<IX509Certificate> root;
  if (BufferBytes(der, &bytes, &size) != S_OK || LoadCertificate(bytes, size, &root) != S_OK ||
      root->GetSubjectName(&name) != S_OK) {
    return E_FAIL;
  }
  // m_rootName must hold its own copy, as the string is freed next.
  m_rootName = name;
  QuibFreeString(name);
  m_root = root;
  // The encoded form is kept beside the object because AcceptServerCertificate parses it again for
  // the signature check.
  m_rootDer = der;
  return S_OK;
}

void TBlackBox::FinalRelease() {
  // Reset leaves the root alone, since a restarted box needs it again; only the final release lets
  // it go.
  Reset(nullptr);
  m_root.Release();
  m_rootDer.Release();
}

void TBlackBox::Reset(IBlackBoxOwner* owner) {
  m_counter = 0;
  m_lastSequence = 0;
  m_keys.Clear();
  ZoltWipe(m_clientRandom, sizeof m_clientRandom);
  ZoltWipe(m_serverRandom, sizeof m_serverRandom);
  ZoltWipe(m_masterSecret, sizeof m_masterSecret);
  m_serverKey.Release();
  m_suite = nullptr;
  m_messages.Wipe();
  m_pending.Wipe();
  m_wrapped.Wipe();
  m_reassembly.Wipe();
  m_state = kIdle;
  m_owner = owner;
}

// Changes who receives the callbacks and keeps the handshake or session as it is, where Restart
// discards both.
HRESULT TBlackBox::SetOwner(IBlackBoxOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TBlackBox::Restart(IBlackBoxOwner* owner) {
  Reset(owner);
  return S_OK;
}

HRESULT TBlackBox::StartHandshake() {
  if (m_state != kIdle) return E_UNEXPECTED;
  const HRESULT hr = SendClientHello();
  // The state moves on only after the send has returned, so a server hello can be accepted from
  // then on and not during the send.
  if (hr == S_OK) m_state = kHelloSent;
  return hr;
}

HRESULT TBlackBox::ProcessPacket(unsigned short token, IBuffer* packet) {
  // S_FALSE tells the caller that the packet is not for the box and was left unread.
  if (token != BLACK_BOX_TOKEN_SERVER_HANDSHAKE && token != BLACK_BOX_TOKEN_FRAGMENT) return S_FALSE;
  if (!packet) return E_POINTER;
  CComPtr<IBlackBox> hold(this);  // an owner may let the box go from a callback
  if (token == BLACK_BOX_TOKEN_SERVER_HANDSHAKE) return HandleHandshakeData(packet);
  return HandleWrappedData(packet);
}

// ---- handshake output ----

HRESULT TBlackBox::SendHandshakeMessage(uint8_t type, const uint8_t* body, int32_t size, bool flush) {
  // The header has 16 bits for the length. It goes out low byte first, so 300 becomes 2C 01.
  if (size < 0 || size > 0xFFFF) return E_FAIL;
  const uint8_t header[kHeaderSize] = {type, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
  if (!m_pending.Put(header, kHeaderSize) || !m_pending.Put(body, size)) return E_OUTOFMEMORY;
  // Alerts are sent but stay out of the transcript. The client's Finished does enter it, so the
  // server's Finished must cover that message too.
  if (type != HandshakeMessage_Alert && (!m_messages.Put(header, kHeaderSize) || !m_messages.Put(body, size)))
    return E_OUTOFMEMORY;
  return flush ? FlushHandshake() : S_OK;
}

HRESULT TBlackBox::FlushHandshake() {
  HRESULT result = m_owner ? S_OK : E_UNEXPECTED;
  for (int32_t at = 0; result == S_OK && at < m_pending.Size(); at += kHandshakePacketMax) {
    // Cuts by size without regard to message borders: 2500 pending bytes leave as 1021, 1021 and
    // 458.
    const int32_t n = m_pending.Size() - at < kHandshakePacketMax ? m_pending.Size() - at : kHandshakePacketMax;
    CComPtr<IBuffer> packet;
    result = CreateBuffer(n, m_pending.Data() + at, &packet);
    if (result == S_OK) result = packet->SetPosition(0);
    if (result == S_OK) result = m_owner->SendPacket(this, BLACK_BOX_TOKEN_CLIENT_HANDSHAKE, packet);
  }
  // Runs after a failed send as well, so unsent bytes are dropped and cannot leak into a later
  // flush.
  m_pending.Wipe();
  return result;
}

HRESULT TBlackBox::SendClientHello() {
  QuibGenerateRandom(m_clientRandom, kBlackBoxRandomSize);
  // Room for the version, the random, the list length, eight suites and the closing zero;
  // kBlackBoxSuiteCount must not go above 8 unless this grows.
  uint8_t body[2 + kBlackBoxRandomSize + 2 + 2 * 8 + 1];
  int32_t n = 0;
  body[n++] = 1;
  body[n++] = 0;
  memcpy(body + n, m_clientRandom, kBlackBoxRandomSize);
  n += kBlackBoxRandomSize;
  // The length counts bytes, not suites: three suites would give 6.
  const int32_t listSize = 2 * kBlackBoxSuiteCount;
  body[n++] = static_cast<uint8_t>(listSize);
  body[n++] = static_cast<uint8_t>(listSize >> 8);
  for (int i = 0; i < kBlackBoxSuiteCount; ++i) {
    body[n++] = static_cast<uint8_t>(kBlackBoxSuites[i].number);
    body[n++] = static_cast<uint8_t>(kBlackBoxSuites[i].number >> 8);
  }
  body[n++] = 0;  // no extra data
  return SendHandshakeMessage(HandshakeMessage_ClientHello, body, n, true);
}

// ---- handshake input ----

HRESULT TBlackBox::HandleHandshakeData(IBuffer* packet) {
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  if (RemainingBytes(packet, &bytes, &size) != S_OK) return E_FAIL;
  int32_t at = 0;
  while (at < size) {
    HRESULT hr = E_FAIL;
    int32_t length = 0;
    uint8_t type = 0;
    if (size - at >= kHeaderSize) {
      type = bytes[at];
      length = ReadLe16(bytes + at + 1);
      // A message may not continue in the next packet. With 10 bytes left, a length of 7 still
      // fits behind the 3-byte header and 8 fails.
      if (length <= size - at - kHeaderSize) hr = S_OK;  // the message lies in this packet
    }
    // Recorded before it is handled, because ServerHelloDone makes the client compute its MAC at
    // once and that must include it. The server's Finished is left out, as its MAC cannot cover
    // itself.
    if (hr == S_OK && type != HandshakeMessage_Alert && type != HandshakeMessage_Finished &&
        !m_messages.Put(bytes + at, kHeaderSize + length)) {
      hr = E_OUTOFMEMORY;
    }
    bool reported = false;
    if (hr == S_OK && type == HandshakeMessage_Alert)
      hr = HandleServerAlert(bytes + at + kHeaderSize, length, &reported);
    else if (hr == S_OK)
      hr = HandleHandshakeMessage(type, bytes + at + kHeaderSize, length);
    // One bad message ends the handshake, and the rest of the packet is not looked at.
    if (FAILED(hr)) {
      FailHandshake(hr);
      return hr;
    }
    if (reported) return S_OK;  // the handshake is over; the owner decides
    at += kHeaderSize + length;
  }
  return S_OK;
}

HRESULT TBlackBox::HandleHandshakeMessage(uint8_t type, const uint8_t* body, int32_t size) {
  switch (type) {
    case HandshakeMessage_ServerHello: return HandleServerHello(body, size);
    case HandshakeMessage_Certificate: return HandleCertificate(body, size);
    case HandshakeMessage_ServerHelloDone: return HandleServerHelloDone();
    case HandshakeMessage_Finished: return HandleServerFinished(body, size);
    default: return E_FAIL;
  }
}

HRESULT TBlackBox::HandleServerHello(const uint8_t* body, int32_t size) {
  if (m_state != kHelloSent) return E_UNEXPECTED;
  if (size < 2 + kBlackBoxRandomSize + 2 || body[0] != 1 || body[1] != 0) return E_FAIL;
  // Only an offered suite is accepted.
  const SBlackBoxSuite* suite = FindBlackBoxSuite(ReadLe16(body + 2 + kBlackBoxRandomSize));
  if (!suite) return E_FAIL;
  // From here on m_suite is set, which is why the later steps use it without a check: their states
  // can be reached only through this one.
  m_suite = suite;
  memcpy(m_serverRandom, body + 2, kBlackBoxRandomSize);
  m_state = kHelloReceived;
  return S_OK;
}

HRESULT TBlackBox::HandleCertificate(const uint8_t* body, int32_t size) {
  if (m_state != kHelloReceived) return E_UNEXPECTED;
  if (size < 2) return E_FAIL;
  // The total counts its own two bytes but not the two-byte length before each certificate.
  // Certificates of 500 and 400 bytes come with a total of 902: after the first, 502 < 902 goes
  // on, and after the second, 902 ends the loop.
  const int32_t total = ReadLe16(body);
  int32_t at = 2;
  int32_t lengths = 0;
  bool first = true;
  while (2 + lengths < total) {
    if (size - at < 2) return E_FAIL;
    const int32_t length = ReadLe16(body + at);
    at += 2;
    if (length > size - at) return E_FAIL;
    CComPtr<IX509Certificate> certificate;
    if (LoadCertificate(body + at, length, &certificate) != S_OK) return E_FAIL;
    // Only the first certificate is matched against the root and gives the key; the ones after it
    // just have to parse.
    if (first && AcceptServerCertificate(certificate, body + at, length) != S_OK) return E_FAIL;
    first = false;
    at += length;
    lengths += length;
  }
  if (first) return E_FAIL;  // no certificate at all
  m_state = kCertificateAccepted;
  return S_OK;
}

// The server's certificate: issued to "handshake", signed by the trusted root and, with
// the strict checks, valid now. Its key is kept for the key exchange.
HRESULT TBlackBox::AcceptServerCertificate(IX509Certificate* certificate, const uint8_t* der, int32_t size) {
  if (!m_root || certificate->VerifySubjectName(kServerName) != S_OK) return E_FAIL;
  char16_t* issuer = nullptr;
  if (certificate->GetIssuerName(&issuer) != S_OK) return E_FAIL;
  // Matching names only show which issuer is claimed; the proof is the signature check below, made
  // with the root's own encoding.
  const bool underRoot = m_rootName.Compare(issuer) == 0;
  QuibFreeString(issuer);
  const uint8_t* rootBytes = nullptr;
  int32_t rootSize = 0;
  SDerCertificate parsed;
  SDerCertificate root;
  if (!underRoot || BufferBytes(m_rootDer, &rootBytes, &rootSize) != S_OK ||
      ParseDerCertificate(der, size, &parsed) != S_OK || ParseDerCertificate(rootBytes, rootSize, &root) != S_OK ||
      CheckCertificateSignature(parsed, root) != S_OK) {
    return E_FAIL;
  }
  const double now = static_cast<double>(time(nullptr));
  // Both limits belong to the valid period, so a time equal to either one passes.
  if (BlackBoxStrictChecks() && (now < parsed.notBefore || now > parsed.notAfter)) return E_FAIL;
  CComPtr<IBuffer> key;
  if (certificate->GetSubjectPublicKeyInfo(&key) != S_OK || !key) return E_FAIL;
  m_serverKey = key;
  return S_OK;
}

HRESULT TBlackBox::HandleServerHelloDone() {
  if (m_state != kCertificateAccepted) return E_UNEXPECTED;
  HRESULT hr = SendClientKeyExchange();
  // Finished has to follow the key exchange, since its MAC covers that message and its flush sends
  // both.
  if (hr == S_OK) hr = SendClientFinished();
  if (hr == S_OK) m_state = kFinishedSent;
  return hr;
}

HRESULT TBlackBox::SendClientKeyExchange() {
  uint8_t premaster[kBlackBoxSecretSize];
  premaster[0] = 1;
  premaster[1] = 0;
  // kBlackBoxSecretSize must leave room for the two leading bytes and this random part.
  QuibGenerateRandom(premaster + 2, kBlackBoxPremasterRandomSize);
  // The two leading bytes are not part of the master secret.
  BlackBoxGenerateData(premaster + 2, kBlackBoxPremasterRandomSize, m_clientRandom, kBlackBoxRandomSize,
                       m_serverRandom, kBlackBoxRandomSize, m_masterSecret, kBlackBoxSecretSize);
  HRESULT hr = m_keys.Derive(*m_suite, m_masterSecret, m_clientRandom, m_serverRandom);
  const uint8_t* keyInfo = nullptr;
  int32_t keySize = 0;
  TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
  // The padding of an RSA encryption block takes at least 11 bytes, so a 128-byte modulus can
  // carry at most 117 bytes of secret.
  if (hr == S_OK && (BufferBytes(m_serverKey, &keyInfo, &keySize) != S_OK || rsa.BerInit(keyInfo, keySize) == 0 ||
                     rsa.GetModulusSize() < kBlackBoxSecretSize + 11)) {
    hr = E_FAIL;
  }
  uint8_t* block = nullptr;
  const int32_t k = rsa.GetModulusSize();
  if (hr == S_OK) {
    // Encryption works in place and grows the data to the modulus size, so the block is allocated
    // at that size and not at the secret's.
    block = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(k)));
    if (!block) hr = E_OUTOFMEMORY;
  }
  if (hr == S_OK) {
    memcpy(block, premaster, kBlackBoxSecretSize);
    hr = rsa.ProcessData(block, kBlackBoxSecretSize, true) == k ? S_OK : E_FAIL;
  }
  if (hr == S_OK) hr = SendHandshakeMessage(HandshakeMessage_ClientKeyExchange, block, k, false);
  // Failures above travel in hr instead of returning early, so that this wipe and the one for the
  // block run on every path.
  ZoltWipe(premaster, sizeof premaster);
  if (block) {
    ZoltWipe(block, static_cast<size_t>(k));
    QuibMemFree(block);
  }
  // Other codes are folded into E_FAIL, so that E_UNEXPECTED from a missing owner is not reported
  // as a message out of order.
  return hr == S_OK || hr == E_OUTOFMEMORY ? hr : E_FAIL;
}

HRESULT TBlackBox::SendClientFinished() {
  uint8_t mac[kMaxMac];
  // Covers the messages from the client hello up to the key exchange; this Finished joins the
  // transcript only when it is sent below.
  if (!BlackBoxHandshakeMac(*m_suite, m_messages.Data(), m_messages.Size(), mac)) return E_OUTOFMEMORY;
  return SendHandshakeMessage(HandshakeMessage_Finished, mac, m_suite->macSize, true);
}

HRESULT TBlackBox::HandleServerFinished(const uint8_t* body, int32_t size) {
  if (m_state != kFinishedSent) return E_UNEXPECTED;
  uint8_t mac[kMaxMac];
  if (!BlackBoxHandshakeMac(*m_suite, m_messages.Data(), m_messages.Size(), mac)) return E_OUTOFMEMORY;
  // The size is compared first, which keeps memcmp within both the body and the MAC.
  if (size != m_suite->macSize || memcmp(mac, body, static_cast<size_t>(size)) != 0) return E_FAIL;
  // Set before the callback, so the owner can call SendSecurePacket from inside
  // OnHandshakeComplete.
  m_state = kEstablished;
  m_messages.Wipe();
  if (m_owner) m_owner->OnHandshakeComplete(this);
  return S_OK;
}

HRESULT TBlackBox::HandleServerAlert(const uint8_t* body, int32_t size, bool* reported) {
  if (size < 2) return E_FAIL;
  // A lesser alert leaves reported false, and the loop goes on with the next message.
  if (body[0] != HandshakeAlertLevel_Fatal) return S_OK;
  *reported = true;
  ReportHandshakeError(body[1]);
  return S_OK;
}

// One fatal alert to the server, then the owner hears of it.
void TBlackBox::FailHandshake(HRESULT failure) {
  const uint8_t description =
      failure == E_UNEXPECTED ? HandshakeAlert_UnexpectedMessage : HandshakeAlert_HandshakeFailure;
  const uint8_t body[2] = {HandshakeAlertLevel_Fatal, description};
  // The result is ignored on purpose: the owner must hear of the failure even if the alert could
  // not be sent.
  SendHandshakeMessage(HandshakeMessage_Alert, body, 2, true);
  ReportHandshakeError(description);
}

void TBlackBox::ReportHandshakeError(uint8_t description) {
  if (!m_owner) return;
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Security,
                description == HandshakeAlert_UnexpectedMessage ? kErrorUnexpected : kErrorHandshakeFailure, &error);
  m_owner->OnHandshakeError(this, error);
}

// ---- wrapped packets ----

HRESULT TBlackBox::HandleWrappedData(IBuffer* packet) {
  if (m_state != kEstablished) return E_UNEXPECTED;
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  // Each fragment has a two-byte header that is not gathered. Comparing with the room left keeps
  // the gathered total within kBlackBoxMaxWrapped before anything is copied.
  if (RemainingBytes(packet, &bytes, &size) != S_OK || size < 2 ||
      size - 2 > kBlackBoxMaxWrapped - m_reassembly.Size() || !m_reassembly.Put(bytes + 2, size - 2)) {
    // A cut fragment or an oversized packet: what was gathered is dropped with it.
    m_reassembly.Wipe();
    return E_FAIL;
  }
  // This header has its high byte first, unlike handshake lengths, so the last-fragment bit is
  // 0x80 of the first byte.
  if (!(bytes[0] & (kLastFragment >> 8))) return S_OK;
  return DeliverReassembled();
}

// Unwraps the gathered packet; the gathering starts afresh whatever the outcome.
HRESULT TBlackBox::DeliverReassembled() {
  const uint8_t* record = nullptr;
  int32_t recordSize = 0;
  uint32_t sequence = 0;
  HRESULT hr = m_keys.Unwrap(m_reassembly.Data(), m_reassembly.Size(), &record, &recordSize, &sequence);
  // The record is still read below, so Unwrap must lend memory that does not belong to
  // m_reassembly.
  m_reassembly.Wipe();
  if (hr == S_OK && BlackBoxStrictChecks() && !SequenceAccepted(sequence)) hr = E_FAIL;
  CComPtr<IBuffer> data;
  // The record begins with its token; the cursor is set behind it, so the owner starts reading at
  // the data.
  if (hr == S_OK && (CreateBuffer(recordSize, record, &data) != S_OK || data->SetPosition(2) != S_OK)) hr = E_FAIL;
  if (hr != S_OK) return E_FAIL;
  // Noted only for a record that passed every check, and before the callback, which may lead to
  // further packets.
  if (BlackBoxStrictChecks()) m_lastSequence = sequence;
  const uint16_t token = static_cast<uint16_t>(record[0] << 8 | record[1]);
  if (m_owner) m_owner->OnSecurePacketReceived(this, token, data);
  return S_OK;
}

// Records are numbered from 1 up; after 0x8000 numbering starts at 1 again.
bool TBlackBox::SequenceAccepted(uint32_t sequence) const {
  if (m_lastSequence == kLastSequence && sequence == 1) return true;
  // Gaps are allowed but no step back: after 5, 7 passes while 5 and 4 are refused.
  return sequence > m_lastSequence;
}

HRESULT TBlackBox::SendSecurePacket(unsigned short firstToken, unsigned short nextToken, unsigned short token,
                                    IBuffer* data) {
  if (m_state != kEstablished) return E_UNEXPECTED;
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  if (BufferBytes(data, &bytes, &size) != S_OK ||
      m_keys.Wrap(token, bytes, size, static_cast<uint32_t>(m_counter) + 1, m_wrapped) != S_OK) {
    return E_FAIL;
  }
  // The owner may drop its reference during SendPacket, and m_wrapped and m_counter are still used
  // after the loop.
  CComPtr<IBlackBox> hold(this);
  HRESULT hr = S_OK;
  for (int32_t at = 0; hr == S_OK && at < m_wrapped.Size(); at += kFragmentMax) {
    // A wrapped packet of 2000 bytes leaves as 1019 under firstToken and 981 under nextToken. Both
    // headers carry the same counter, and only the second has the last-fragment bit.
    const int32_t n = m_wrapped.Size() - at < kFragmentMax ? m_wrapped.Size() - at : kFragmentMax;
    const bool more = at + n < m_wrapped.Size();
    hr = SendWrappedData(at == 0 ? firstToken : nextToken, m_wrapped.Data() + at, n, more);
  }
  m_wrapped.Clear();
  if (hr != S_OK) return E_FAIL;
  // The record's number is the counter plus one. At 0x7FFF the record is 0x8000 and the mask
  // brings the counter back to 0, so the next record is 1, the one restart that SequenceAccepted
  // allows.
  m_counter = static_cast<uint16_t>((m_counter + 1) & kCounterMask);
  return S_OK;
}

HRESULT TBlackBox::SendWrappedData(unsigned short token, const uint8_t* fragment, int32_t size, bool more) {
  if (!m_owner) return E_UNEXPECTED;
  const uint16_t header = static_cast<uint16_t>(m_counter | (more ? 0 : kLastFragment));
  CComPtr<IBuffer> packet;
  if (CreateBuffer(&packet) != S_OK || packet->PutU16(header) != S_OK || packet->PutBlock(size, fragment) != S_OK ||
      packet->SetPosition(0) != S_OK) {
    return E_FAIL;
  }
  return m_owner->SendPacket(this, token, packet);
}

}  // namespace ZOLT
