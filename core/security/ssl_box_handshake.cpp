// The client handshake of TSslBox: hellos, the server's certificate, the key exchange,
// key derivation and the Finished hashes.
#include <string.h>

#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/security/ssl_box.h"
#include "core/security/ssl_session_cache.h"
#include "runtime/random.h"
#include "runtime/time_value.h"

namespace ZOLT {
namespace {

constexpr uint8_t kFatal = 2;
constexpr uint8_t kWarning = 1;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kNoCertificate = 41;

// Gives 48 bytes of 0x36 for that value and of 0x5C for any other, from buffers filled once. In
// GetHandshakeMacs the MD5 steps use all 48 bytes and the SHA steps the first 40.
const uint8_t* Pad(uint8_t value) {
  static uint8_t pad1[48], pad2[48];
  static const bool filled = (memset(pad1, 0x36, 48), memset(pad2, 0x5C, 48), true);
  (void)filled;
  return value == 0x36 ? pad1 : pad2;
}

uint32_t Read24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// A read position over a message body; every read checks what is left.
struct TReader {
  const uint8_t* data;
  int32_t size;
  int32_t pos = 0;
  // Compares with what is left, so a large n cannot overflow: with size 10 and pos 7, Has(3) holds
  // and Has(4) does not. A negative n is refused.
  bool Has(int32_t n) const { return n >= 0 && size - pos >= n; }
  bool Byte(uint8_t* out) {
    if (!Has(1)) return false;
    *out = data[pos++];
    return true;
  }
  bool U16(uint16_t* out) {
    if (!Has(2)) return false;
    *out = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return true;
  }
  bool U24(uint32_t* out) {
    if (!Has(3)) return false;
    *out = Read24(data + pos);
    pos += 3;
    return true;
  }
  bool Bytes(int32_t n, const uint8_t** out) {
    if (!Has(n)) return false;
    *out = data + pos;
    pos += n;
    return true;
  }
};

}  // namespace

// Handlers tell the kind of failure by their HRESULT: E_UNEXPECTED for a message in the wrong
// state, a certificate code, or plain E_FAIL, which falls to HandshakeFailure like the other codes
// not listed.
SessionCloseReason TSslBox::ReasonOfFailure(HRESULT code) {
  switch (code) {
    case E_UNEXPECTED: return SessionCloseReason_UnexpectedMessage;
    case CERT_E_INVALID:
    case CERT_E_USAGE: return SessionCloseReason_CertificateInvalid;
    case CERT_E_EXPIRED: return SessionCloseReason_CertificateExpired;
    case CERT_E_ISSUER_UNKNOWN:
    case CERT_E_UNTRUSTED: return SessionCloseReason_CertificateUnknown;
    case CERT_E_REVOKED: return SessionCloseReason_CertificateRevoked;
    default: return SessionCloseReason_HandshakeFailure;
  }
}

// ---------------------------------------------------------------------------------------
// Messages out

HRESULT TSslBox::SendHandshakeMessage(EHandshake type, const uint8_t* body, int32_t size) {
  TBytes message;
  // The length is 24 bits, high byte first, without the four header bytes: a Finished body of 36
  // gives 20, 0, 0, 36.
  const uint8_t header[4] = {type, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size)};
  if (!message.Append(header, 4) || !message.Append(body, size)) return E_FAIL;
  // Hashed in the clear and with its header, as the server hashes it too; a later GetHandshakeMacs
  // must cover it.
  AddToHandshakeHashes(message.data, message.size);
  return SendRecord(kHandshake, message.data, message.size);
}

HRESULT TSslBox::SendClientHello() {
  // The random is four bytes of time, high byte first, then 28 generated bytes. It stays in
  // m_clientRandom because both key derivations mix it in.
  const uint32_t now = static_cast<uint32_t>(QUIB::TTime::GetCurrentTime().GetTime64());
  m_clientRandom[0] = static_cast<uint8_t>(now >> 24);
  m_clientRandom[1] = static_cast<uint8_t>(now >> 16);
  m_clientRandom[2] = static_cast<uint8_t>(now >> 8);
  m_clientRandom[3] = static_cast<uint8_t>(now);
  QuibGenerateRandom(m_clientRandom + 4, 28);
  uint8_t body[2 + 32 + 1 + 32 + 2 + 2 * kSslSuiteCount + 2];
  int32_t n = 0;
  body[n++] = 3;
  body[n++] = 0;
  memcpy(body + n, m_clientRandom, 32);
  n += 32;
  // A length of 0 offers no session; otherwise the id asks the server to resume it. The body has
  // room for 32 bytes.
  body[n++] = static_cast<uint8_t>(m_sessionIdLength);
  memcpy(body + n, m_sessionId, static_cast<size_t>(m_sessionIdLength));
  n += m_sessionIdLength;
  body[n++] = 0;
  // The list length counts bytes, two per suite. Its high byte is the fixed 0 above, so the table
  // must stay below 128 suites.
  body[n++] = 2 * kSslSuiteCount;
  for (const auto& suite : kSslCipherSuites) {
    body[n++] = static_cast<uint8_t>(suite.number >> 8);
    body[n++] = static_cast<uint8_t>(suite.number);
  }
  body[n++] = 1;  // one compression method: none
  body[n++] = 0;
  return SendHandshakeMessage(kClientHello, body, n);
}

HRESULT TSslBox::SendClientKeyExchange() {
  const int k = m_serverKey->GetModulusSize();
  TBytes block;
  // RSA padding takes at least 11 bytes, so the 48-byte secret needs a modulus of 59 or more. The
  // block has k bytes because the ciphertext replaces the secret in place.
  if (k < 48 + 11 || !block.Reserve(k)) return E_FAIL;
  uint8_t* preMaster = block.data;
  preMaster[0] = 3;
  preMaster[1] = 0;
  QuibGenerateRandom(preMaster + 2, 46);
  // Must come before ProcessData, which overwrites the pre-master secret. The client's random goes
  // first here; GenerateSessionKeys puts the server's first.
  GenerateData(preMaster, 48, m_clientRandom, m_serverRandom, m_masterSecret, 48);
  if (m_serverKey->ProcessData(preMaster, 48, true) != k) return E_FAIL;
  return SendHandshakeMessage(kClientKeyExchange, preMaster, k);
}

HRESULT TSslBox::SendClientFinished() {
  uint8_t body[36];
  // The MD5 part fills bytes 0 to 15, the SHA part 16 to 35. The hashes do not cover this message
  // yet: SendHandshakeMessage adds it afterwards.
  GetHandshakeMacs("CLNT", body, body + 16);
  return SendHandshakeMessage(kFinished, body, 36);
}

// ---------------------------------------------------------------------------------------
// Messages in

HRESULT TSslBox::HandleHandshakeRecord(const uint8_t* fragment, int32_t size) {
  // A handler can call the owner or the control, which may close the box. A reset changes
  // m_generation, and then the loop stops and the failure branch below is skipped.
  const uint32_t generation = m_generation;
  HRESULT hr = S_OK;
  for (int32_t pos = 0; pos < size && SUCCEEDED(hr) && generation == m_generation;) {
    if (size - pos < 4) {
      hr = E_FAIL;
      break;
    }
    // With 10 bytes left, four are the header, so a length of 6 fits and 7 fails.
    const uint32_t length = Read24(fragment + pos + 1);
    // A message must lie whole inside its record.
    if (length > static_cast<uint32_t>(size - pos - 4)) {
      hr = E_FAIL;
      break;
    }
    hr = HandleHandshakeMessage(fragment[pos], fragment + pos, static_cast<int32_t>(length) + 4);
    pos += static_cast<int32_t>(length) + 4;
  }
  if (FAILED(hr) && generation == m_generation) {
    const SessionCloseReason reason = ReasonOfFailure(hr);
    // The alert is sent before the reset, while the session still exists. The failure is fully
    // handled here, which is why the caller gets S_OK.
    SendAlert(kFatal, reason == SessionCloseReason_UnexpectedMessage ? kUnexpectedMessage
                                                                      : kHandshakeFailure);
    ResetAndNotify(reason);
  }
  return S_OK;
}

HRESULT TSslBox::HandleHandshakeMessage(uint8_t type, const uint8_t* message, int32_t size) {
  // The server's Finished proves the messages before it, so it must not be in the running hashes
  // when it is checked. The others go in whole, header included.
  if (type != kFinished) AddToHandshakeHashes(message, size);
  const uint8_t* body = message + 4;
  const int32_t bodySize = size - 4;
  switch (type) {
    case kServerHello: return HandleServerHello(body, bodySize);
    case kCertificate: return HandleServerCertificate(body, bodySize);
    case kServerKeyExchange: return HandleServerKeyExchange();
    case kCertificateRequest: return HandleServerCertificateRequest(body, bodySize);
    case kServerHelloDone: return HandleServerHelloDone();
    case kFinished: return HandleServerFinished(body, bodySize);
    default: return E_FAIL;
  }
}

HRESULT TSslBox::HandleServerHello(const uint8_t* body, int32_t size) {
  if (m_state != kHelloSent) return E_UNEXPECTED;
  TReader r{body, size};
  uint8_t major = 0, minor = 0, idLength = 0, compression = 0;
  const uint8_t *random = nullptr, *id = nullptr;
  uint16_t number = 0;
  // Reads follow the wire order and stop at the first short one. The id length is held to 32, the
  // size of m_sessionId.
  if (!r.Byte(&major) || !r.Byte(&minor) || !r.Bytes(32, &random) || !r.Byte(&idLength) ||
      idLength > 32 || !r.Bytes(idLength, &id) || !r.U16(&number) || !r.Byte(&compression))
    return E_FAIL;
  m_suite = FindSslCipherSuite(number);
  if (major != 3 || minor != 0 || !m_suite || compression != 0) return E_FAIL;
  memcpy(m_serverRandom, random, 32);
  // The server agrees to resume by echoing the offered id. The cached master secret then stays,
  // fresh keys come from the new randoms, and the state jumps to kKeysReady, so the server's
  // Finished is expected next. An empty id is no match.
  if (idLength && idLength == m_sessionIdLength && memcmp(id, m_sessionId, idLength) == 0) {
    const HRESULT hr = GenerateSessionKeys();
    if (FAILED(hr)) return hr;
    m_resumed = true;
    m_state = kKeysReady;
    return S_OK;
  }
  // A new session: a cached master secret offered for resumption is not used.
  explicit_bzero(m_masterSecret, sizeof(m_masterSecret));
  // The new id may be empty; HandshakeComplete then stores no session.
  m_sessionIdLength = idLength;
  memcpy(m_sessionId, id, idLength);
  m_state = kNewSession;
  return S_OK;
}

HRESULT TSslBox::HandleServerCertificate(const uint8_t* body, int32_t size) {
  if (m_state != kNewSession) return E_UNEXPECTED;
  TReader r{body, size};
  uint32_t listLength = 0;
  if (!r.U24(&listLength) || !r.Has(static_cast<int32_t>(listLength)) || listLength == 0) return E_FAIL;
  KVET::CComPtr<IX509Certificate> server;
  // Each certificate has three length bytes before it: a single one of 700 bytes gives a
  // listLength of 703, which consumed reaches after one turn.
  for (uint32_t consumed = 0; consumed < listLength;) {
    uint32_t length = 0;
    const uint8_t* der = nullptr;
    if (!r.U24(&length) || length > listLength - consumed - 3 || !r.Bytes(static_cast<int32_t>(length), &der))
      return E_FAIL;
    consumed += 3 + length;
    KVET::CComPtr<IBuffer> buffer;
    KVET::CComPtr<IX509Certificate> certificate;
    if (FAILED(CreateBuffer(static_cast<int32_t>(length), der, &buffer))) return E_FAIL;
    buffer->SetPosition(0);
    if (FAILED(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                              reinterpret_cast<void**>(&certificate))) ||
        !certificate)
      return E_FAIL;
    // The server's own certificate comes first in the list; it alone is judged and supplies the
    // key.
    if (!server) server = certificate;
  }
  const HRESULT verdict = JudgeCertificate(server);
  // The code is passed on unchanged so that ReasonOfFailure can tell an expired certificate from
  // an untrusted one.
  if (FAILED(verdict)) return verdict;
  KVET::CComPtr<IBuffer> info;
  int32_t infoSize = 0;
  uint8_t* infoBytes = nullptr;
  if (FAILED(server->GetSubjectPublicKeyInfo(&info)) || !info || FAILED(info->SetPosition(0)) ||
      FAILED(info->GetTotalBytes(&infoSize)) || FAILED(info->GetPointer(infoSize, &infoBytes)))
    return E_FAIL;
  m_serverKey = new TRsaPublicCipher(QUIB::TCipher::kEncrypt);
  if (!m_serverKey) return E_OUTOFMEMORY;
  if (!m_serverKey->BerInit(infoBytes, infoSize)) return E_FAIL;
  m_state = kCertified;
  return S_OK;
}

// The engine's verdict (validity and trust, then the name), and the control's.
HRESULT TSslBox::JudgeCertificate(IX509Certificate* certificate) {
  HRESULT verdict = certificate->Verify(CertificateUsage_SslServer);
  // The name is checked only after Verify succeeds, so the code of the first failure is kept.
  if (SUCCEEDED(verdict)) verdict = certificate->VerifySubjectName(m_peerName.GetString());
  // The control sees the verdict so far, and its own result replaces it either way.
  if (m_control) verdict = m_control->OnCertificateVerify(this, certificate, verdict);
  return verdict;
}

// Only RSA suites keyed by the certificate are offered: a temporary key is refused.
HRESULT TSslBox::HandleServerKeyExchange() {
  if (m_state != kCertified) return E_UNEXPECTED;
  return E_FAIL;
}

HRESULT TSslBox::HandleServerCertificateRequest(const uint8_t* body, int32_t size) {
  if (m_state != kCertified) return E_UNEXPECTED;
  TReader r{body, size};
  uint8_t typeCount = 0;
  uint16_t authorities = 0;
  const uint8_t* skipped = nullptr;
  if (!r.Byte(&typeCount) || !r.Bytes(typeCount, &skipped) || !r.U16(&authorities) ||
      !r.Bytes(authorities, &skipped))
    return E_FAIL;
  // The request was parsed only to refuse a malformed one. The answer is a warning, and the state
  // stays at kCertified, so the handshake goes on.
  return SendAlert(kWarning, kNoCertificate);
}

HRESULT TSslBox::HandleServerHelloDone() {
  if (m_state != kCertified) return E_UNEXPECTED;
  // Each step needs the one before: the key exchange sets the master secret, the session keys come
  // from it, and the Finished must follow the ChangeCipherSpec because it is sent under the new
  // keys.
  HRESULT hr = SendClientKeyExchange();
  if (SUCCEEDED(hr)) hr = GenerateSessionKeys();
  if (SUCCEEDED(hr)) hr = SendChangeCipherSpec();
  if (SUCCEEDED(hr)) hr = SendClientFinished();
  if (SUCCEEDED(hr)) m_state = kKeysReady;
  return hr;
}

HRESULT TSslBox::HandleServerFinished(const uint8_t* body, int32_t size) {
  if (m_state != kKeysReady) return E_UNEXPECTED;
  // The server's Finished comes under the keys it announced with its ChangeCipherSpec.
  if (size < 36 || !m_readMac) return E_FAIL;
  uint8_t expected[36];
  GetHandshakeMacs("SRVR", expected, expected + 16);
  const bool match = memcmp(expected, body, 36) == 0;
  explicit_bzero(expected, sizeof(expected));
  if (!match) return E_FAIL;
  // On resumption the server finishes first and the client still owes its part. The client's
  // Finished must cover the server's, so that is hashed now; body - 4 is the header
  // HandleHandshakeMessage stepped over.
  if (m_resumed) {
    AddToHandshakeHashes(body - 4, size + 4);
    HRESULT hr = SendChangeCipherSpec();
    if (SUCCEEDED(hr)) hr = SendClientFinished();
    if (FAILED(hr)) return hr;
  }
  // Set before HandshakeComplete, so the owner finds the box established when it is called from
  // there.
  m_state = kEstablished;
  HandshakeComplete();
  return S_OK;
}

void TSslBox::HandshakeComplete() {
  m_handshakeMd5.Reset();
  m_handshakeSha.Reset();
  // Only a new session with an id is stored; a resumed one used a cached secret already.
  if (!m_resumed && m_sessionIdLength > 0) {
    SSslSessionInfo info;
    info.idLength = m_sessionIdLength;
    memcpy(info.id, m_sessionId, sizeof(info.id));
    memcpy(info.masterSecret, m_masterSecret, sizeof(info.masterSecret));
    TSslSessionCache::Add(m_sessionKey.GetString(), info);
    explicit_bzero(&info, sizeof(info));
  }
  // The owner may close the box during its notice; the user is then not told that it can write.
  const uint32_t generation = m_generation;
  if (m_owner) m_owner->OnSessionEstablished(this);
  if (generation == m_generation) IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
}

// ---------------------------------------------------------------------------------------
// Hashes and keys

void TSslBox::AddToHandshakeHashes(const uint8_t* message, int32_t size) {
  m_handshakeMd5.Update(message, size);
  m_handshakeSha.Update(message, size);
}

void TSslBox::GetHandshakeMacs(const char* sender, uint8_t* md5Out, uint8_t* shaOut) {
  const auto* label = reinterpret_cast<const uint8_t*>(sender);
  uint8_t inner[20];
  // Works on a copy, so the running hash can take further messages. The inner hash covers
  // messages, label, secret and first pad; the outer one covers secret, second pad and inner hash.
  // The object is reused for the outer hash, which relies on Finish leaving it empty.
  QUIB::TMd5Digest md5(m_handshakeMd5);
  md5.Update(label, 4);
  md5.Update(m_masterSecret, 48);
  md5.Update(Pad(0x36), 48);
  md5.Finish(inner, 16);
  md5.Update(m_masterSecret, 48);
  md5.Update(Pad(0x5C), 48);
  md5.Update(inner, 16);
  md5.Finish(md5Out, 16);

  QUIB::TShaDigest sha(m_handshakeSha);
  sha.Update(label, 4);
  sha.Update(m_masterSecret, 48);
  sha.Update(Pad(0x36), 40);
  sha.Finish(inner, 20);
  sha.Update(m_masterSecret, 48);
  sha.Update(Pad(0x5C), 40);
  sha.Update(inner, 20);
  sha.Finish(shaOut, 20);
  explicit_bzero(inner, sizeof(inner));
}

// Blocks of MD5(secret + SHA-1(label + secret + a + b)), label A, BB, CCC, ...
void TSslBox::GenerateData(const uint8_t* secret, int secretSize, const uint8_t* a,
                           const uint8_t* b, uint8_t* out, int n) {
  QUIB::TMd5Digest md5;
  QUIB::TShaDigest sha;
  uint8_t label[16], shaOut[20], block[16];
  // Each round yields 16 bytes, so the 48-byte master secret takes three. The label has room for
  // 16 letters, which limits n to 256.
  for (int round = 0, done = 0; done < n; ++round) {
    memset(label, 'A' + round, static_cast<size_t>(round + 1));
    sha.Update(label, round + 1);
    sha.Update(secret, secretSize);
    sha.Update(a, 32);
    sha.Update(b, 32);
    sha.Finish(shaOut, 20);
    md5.Update(secret, secretSize);
    md5.Update(shaOut, 20);
    md5.Finish(block, 16);
    // The last block is cut to what is missing: for n = 72 the fifth round copies 8 bytes.
    const int take = n - done < 16 ? n - done : 16;
    memcpy(out + done, block, static_cast<size_t>(take));
    done += take;
  }
  explicit_bzero(shaOut, sizeof(shaOut));
  explicit_bzero(block, sizeof(block));
}

HRESULT TSslBox::GenerateSessionKeys() {
  const int mac = m_suite->macSize, key = m_suite->keyMaterial, iv = m_suite->ivSize;
  // Holds two keys of up to 16 bytes and two IVs of up to 8 besides the MAC secrets; a suite with
  // larger sizes needs a larger array.
  uint8_t keyBlock[2 * (TSslMac::kMaxSize + 16 + 8)];
  const int n = 2 * (mac + key + iv);
  GenerateData(m_masterSecret, 48, m_serverRandom, m_clientRandom, keyBlock, n);
  // Client parts come before server parts. With macSize 16, keyMaterial 16 and ivSize 8, n is 80
  // and the parts start at 0, 16, 32, 48, 64 and 72.
  const uint8_t* clientMac = keyBlock;
  const uint8_t* serverMac = clientMac + mac;
  const uint8_t* clientKey = serverMac + mac;
  const uint8_t* serverKey = clientKey + key;
  const uint8_t* clientIv = serverKey + key;
  const uint8_t* serverIv = clientIv + iv;
  const TSslMac::EKind kind = m_suite->macKind;
  // The client parts serve writing and the server parts reading. They stay pending because each
  // direction changes keys only at its own ChangeCipherSpec.
  m_pendingWriteMac = TSslMac::Create(kind, clientMac);
  m_pendingReadMac = TSslMac::Create(kind, serverMac);
  m_pendingWriteCipher = m_suite->makeCipher(QUIB::TCipher::kEncrypt, clientKey, clientIv);
  m_pendingReadCipher = m_suite->makeCipher(QUIB::TCipher::kDecrypt, serverKey, serverIv);
  explicit_bzero(keyBlock, sizeof(keyBlock));
  if (!m_pendingWriteMac || !m_pendingReadMac || !m_pendingWriteCipher || !m_pendingReadCipher)
    return E_OUTOFMEMORY;
  return S_OK;
}

}  // namespace ZOLT
