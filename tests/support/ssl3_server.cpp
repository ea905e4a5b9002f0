/*
 * Plays the server side of SSL 3.0 on accepted sockets, following a script that can inject faults,
 * and gathers what the client did into an outcome. Serve copies the script, runs one TConnection
 * to its end and then publishes the outcome and wakes waiters. A connection reads the ClientHello,
 * takes the full or the resumed handshake, and then relays or exchanges application data. Both
 * handshakes build on the same transcript, randoms and master secret, so the order of messages
 * decides whether hashes and keys match. Connections share the session table, which m_lock guards
 * together with the script and the outcomes.
 */
#include "tests/support/ssl3_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>

#include "tests/support/openssl_providers.h"

namespace SecTest {
namespace {

enum : uint8_t { kCcs = 20, kAlert = 21, kHandshake = 22, kAppData = 23 };

// The buffer has room for the largest digest and is then cut to the real length: 16 bytes for MD5,
// 20 for SHA1.
TBytes Digest(const char* name, std::initializer_list<const TBytes*> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
  for (const TBytes* part : parts) EVP_DigestUpdate(ctx, part->data(), part->size());
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  out.resize(n);
  return out;
}

TBytes Cat(std::initializer_list<const TBytes*> parts) {
  TBytes out;
  for (const TBytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

TBytes Repeat(uint8_t value, size_t n) { return TBytes(n, value); }

// SSL 3.0 key material: MD5(secret + SHA-1("A" | "BB" | ... + secret + a + b)) blocks.
TBytes Ssl3Prf(const TBytes& secret, const TBytes& a, const TBytes& b, size_t n) {
  TBytes out;
  for (int round = 0; out.size() < n; ++round) {
    // Round 0 uses "A", round 1 "BB", round 2 "CCC". Each round yields 16 bytes, so a 48-byte
    // master secret takes three, and a 72-byte key block takes five with 8 bytes cut off.
    const TBytes label(static_cast<size_t>(round + 1), static_cast<uint8_t>('A' + round));
    const TBytes inner = Digest("SHA1", {&label, &secret, &a, &b});
    const TBytes block = Digest("MD5", {&secret, &inner});
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

struct SSuiteInfo {
  const char* cipher;  // EVP name
  int keySize, ivSize, macSize;
  const char* md;
};

// An ivSize of 0 marks a stream cipher: KeyDirection takes the block size from it, which turns the
// padding steps off. macSize must equal the digest length of md, since MACs are compared whole.
bool SuiteInfo(uint16_t suite, SSuiteInfo* out) {
  switch (suite) {
    case 0x0005: *out = {"RC4", 16, 0, 20, "SHA1"}; return true;
    case 0x0004: *out = {"RC4", 16, 0, 16, "MD5"}; return true;
    case 0x0009: *out = {"DES-CBC", 8, 8, 20, "SHA1"}; return true;
    default: return false;
  }
}

// One direction of the record layer.
struct SDirection {
  // Null until ChangeCipherSpec; while it is null, records in this direction travel in the clear.
  EVP_CIPHER_CTX* cipher = nullptr;
  TBytes macSecret;
  const char* md = nullptr;
  int blockSize = 0;
  // Counts the records under the current keys. It is never sent, only mixed into the MAC, so both
  // sides must count alike.
  uint64_t sequence = 0;
  ~SDirection() { EVP_CIPHER_CTX_free(cipher); }

  // The SSL 3.0 MAC is two nested hashes over plain concatenation, not HMAC. The pad length
  // depends on the digest: 48 bytes for MD5, 40 for SHA1.
  TBytes Mac(uint8_t type, const uint8_t* data, size_t size) const {
    const size_t pad = strcmp(md, "MD5") == 0 ? 48 : 40;
    // Eight bytes of sequence, one of type and two of length; unlike TLS, the version is not
    // covered. Sequence 258 puts 1 and 2 in the last two of the eight bytes.
    TBytes head(11);
    for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
    head[8] = type;
    head[9] = static_cast<uint8_t>(size >> 8);
    head[10] = static_cast<uint8_t>(size);
    const TBytes body(data, data + size), pad1 = Repeat(0x36, pad), pad2 = Repeat(0x5C, pad);
    const TBytes inner = Digest(md, {&macSecret, &pad1, &head, &body});
    return Digest(md, {&macSecret, &pad2, &inner});
  }
};

}  // namespace

class TSsl3Server::TConnection {
 public:
  TConnection(TSsl3Server& server, int descriptor, const SSsl3Script& script, SSsl3Outcome& outcome)
      : m_server(server), m_fd(descriptor), m_script(script), m_out(outcome) {}

  // Resuming also loads the stored master secret, so it must run after the ClientHello is read and
  // before either handshake. A handshake that stops early leaves established false and no
  // application data is exchanged.
  void Run() {
    if (!ReadClientHello()) return;
    if (Resuming()) {
      RunResumed();
    } else {
      RunFull();
    }
    if (m_out.established) AfterHandshake();
  }

 private:
  // Keeps the first error, so the precise inner reason survives the broader text an outer caller
  // adds. Returning false lets callers fail and return in one statement.
  bool Fail(const std::string& what) {
    if (m_out.error.empty()) m_out.error = what;
    return false;
  }

  // --- records
  bool WriteRecord(uint8_t type, const TBytes& plain) {
    TBytes body = plain;
    if (m_write.cipher) {
      // The MAC is taken over the plain data and then encrypted along with it, so it must be
      // appended before padding and encryption.
      const TBytes mac = m_write.Mac(type, plain.data(), plain.size());
      body.insert(body.end(), mac.begin(), mac.end());
      if (m_write.blockSize) {
        const size_t padding = m_write.blockSize - ((body.size() + 1) % m_write.blockSize);
        body.insert(body.end(), padding, 0);
        body.push_back(static_cast<uint8_t>(padding));
      }
      int n = 0;
      // Encrypts in place. The context is kept from record to record, so the RC4 stream or the CBC
      // chaining runs on across them, as SSL 3.0 requires.
      EVP_EncryptUpdate(m_write.cipher, body.data(), &n, body.data(), static_cast<int>(body.size()));
      ++m_write.sequence;
    }
    TBytes record = {type, 3, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return m_server.m_peer->WriteAll(m_fd, record.data(), record.size());
  }

  // The next record, unprotected; false at the end of the stream or on a bad record.
  bool ReadRecord(uint8_t* type, TBytes* plain) {
    uint8_t head[5];
    if (!m_server.m_peer->ReadExactly(m_fd, head, 5)) return false;
    // The length is big-endian: bytes 1 and 2 mean a body of 258 bytes.
    TBytes body((head[3] << 8) | head[4]);
    if (!body.empty() && !m_server.m_peer->ReadExactly(m_fd, body.data(), body.size())) return false;
    *type = head[0];
    if (m_read.cipher) {
      int n = 0;
      if (m_read.blockSize && body.size() % m_read.blockSize) return Fail("block record not whole");
      EVP_DecryptUpdate(m_read.cipher, body.data(), &n, body.data(), static_cast<int>(body.size()));
      if (m_read.blockSize) {
        const size_t padding = body.back() + 1u;
        if (padding > body.size() || padding > static_cast<size_t>(m_read.blockSize))
          return Fail("bad padding from the client");
        body.resize(body.size() - padding);
      }
      const size_t macSize = m_read.macSecret.size();
      // Checked before the subtraction, which would otherwise wrap around in size_t.
      if (body.size() < macSize) return Fail("record shorter than its MAC");
      const size_t length = body.size() - macSize;
      // The MAC covers m_read.sequence too, so a dropped, repeated or reordered record fails here
      // even if its bytes are intact.
      if (m_read.Mac(*type, body.data(), length) != TBytes(body.begin() + length, body.end()))
        return Fail("bad MAC from the client");
      body.resize(length);
      ++m_read.sequence;
    }
    *plain = body;
    // Noted at this one place, so alerts that callers skip or stop at still reach the outcome.
    if (*type == kAlert && body.size() >= 2) m_out.alerts.emplace_back(body[0], body[1]);
    return true;
  }

  // The next handshake message (one per record from this client), skipping warning
  // alerts; false on anything else.
  bool ReadHandshake(uint8_t expected, TBytes* body) {
    for (;;) {
      uint8_t type = 0;
      TBytes record;
      if (!ReadRecord(&type, &record)) return false;
      if (type == kAlert) {
        // Level 1 is a warning. Other alerts return false without an error text, which leaves the
        // caller's Fail to supply one.
        if (record.size() >= 2 && record[0] == 1) continue;
        return false;
      }
      if (type != kHandshake || record.size() < 4 || record[0] != expected)
        return Fail("expected handshake message " + std::to_string(expected));
      // A 24-bit big-endian length that excludes the 4-byte header: 0, 1, 2 means 258, so the
      // record must hold 262 bytes.
      const size_t length = (record[1] << 16) | (record[2] << 8) | record[3];
      if (length + 4 != record.size()) return Fail("handshake length");
      // The header goes into the transcript as well. Alerts and ChangeCipherSpec stay out, because
      // the Finished hashes cover handshake messages only.
      m_transcript.insert(m_transcript.end(), record.begin(), record.end());
      *body = TBytes(record.begin() + 4, record.end());
      return true;
    }
  }

  bool ReadChangeCipherSpec() {
    uint8_t type = 0;
    TBytes record;
    if (!ReadRecord(&type, &record)) return false;
    if (type != kCcs || record != TBytes{1}) return Fail("expected ChangeCipherSpec");
    // Keys are switched at once, because the client's next record, its Finished, is already
    // encrypted.
    KeyDirection(m_read, false);
    return true;
  }

  TBytes Message(uint8_t type, const TBytes& body) {
    TBytes message = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                      static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
  }
  // Adds the message to the transcript before sending it, so anything hashed over the earlier
  // messages must be computed before this call.
  bool SendHandshake(uint8_t type, const TBytes& body) {
    const TBytes message = Message(type, body);
    m_transcript.insert(m_transcript.end(), message.begin(), message.end());
    return WriteRecord(kHandshake, message);
  }

  // --- handshake
  bool ReadClientHello() {
    TBytes body;
    if (!ReadHandshake(1, &body)) return Fail("no ClientHello");
    // 35 bytes are the version (2), the random (32) and the session id length (1), which the fixed
    // offsets below rely on.
    if (body.size() < 35 || body[0] != 3 || body[1] != 0) return Fail("ClientHello version");
    m_clientRandom = TBytes(body.begin() + 2, body.begin() + 34);
    size_t pos = 34;
    const size_t idLength = body[pos++];
    // The two extra bytes are the length of the suite list, read right after the id.
    if (pos + idLength + 2 > body.size()) return Fail("ClientHello session id");
    m_offeredId = TBytes(body.begin() + pos, body.begin() + pos + idLength);
    m_out.offeredSession = idLength > 0;
    pos += idLength;
    const size_t suites = (body[pos] << 8) | body[pos + 1];
    pos += 2;
    // Bounded by both the stated length and the real body, so a list that claims too much is cut
    // short; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < suites && pos + i + 1 < body.size(); i += 2) {
      m_out.offeredSuites.push_back(static_cast<uint16_t>((body[pos + i] << 8) | body[pos + i + 1]));
    }
    return true;
  }

  // On a hit this also sets the master secret and reuses the offered id, and the ServerHello
  // echoing that id is what tells the client its session is resumed. An unknown id falls back to a
  // full handshake with a new one.
  bool Resuming() {
    if (!m_script.allowResume || m_offeredId.empty()) return false;
    std::lock_guard<std::mutex> hold(m_server.m_lock);
    auto found = m_server.m_sessions.find(m_offeredId);
    if (found == m_server.m_sessions.end()) return false;
    m_master = found->second;
    m_sessionId = m_offeredId;
    return true;
  }

  // Draws the server random as a side effect, so it must run before any secret or key is derived.
  // A second call draws a new random but keeps the session id.
  TBytes ServerHelloBody() {
    m_serverRandom.resize(32);
    RAND_bytes(m_serverRandom.data(), 32);
    if (m_sessionId.empty()) {
      m_sessionId.resize(32);
      RAND_bytes(m_sessionId.data(), 32);
    }
    // The minor version comes from the script and may differ from the 3.0 in the record headers.
    // The suite is the script's too, whether or not the client offered it.
    TBytes body = {3, m_script.versionMinor};
    body.insert(body.end(), m_serverRandom.begin(), m_serverRandom.end());
    body.push_back(static_cast<uint8_t>(m_sessionId.size()));
    body.insert(body.end(), m_sessionId.begin(), m_sessionId.end());
    body.push_back(static_cast<uint8_t>(m_script.suite >> 8));
    body.push_back(static_cast<uint8_t>(m_script.suite));
    body.push_back(m_script.compression);
    return body;
  }

  // Each certificate has a 3-byte length and so has the whole list: one of 300 bytes is stored as
  // 0, 1, 44 and its data, and the list length 303 as 0, 1, 47.
  TBytes CertificateBody() {
    TBytes list;
    for (const TBytes& der : m_script.chain) {
      list.push_back(static_cast<uint8_t>(der.size() >> 16));
      list.push_back(static_cast<uint8_t>(der.size() >> 8));
      list.push_back(static_cast<uint8_t>(der.size()));
      list.insert(list.end(), der.begin(), der.end());
    }
    TBytes body = {static_cast<uint8_t>(list.size() >> 16), static_cast<uint8_t>(list.size() >> 8),
                   static_cast<uint8_t>(list.size())};
    body.insert(body.end(), list.begin(), list.end());
    return body;
  }

  // Waits for the client's reaction to a fault: its alert or the end.
  void DrainAfterFault() {
    uint8_t type = 0;
    TBytes record;
    // Reading goes on past warnings, and ReadRecord puts each alert into the outcome, where a test
    // can see how the client reacted.
    while (ReadRecord(&type, &record)) {
      if (type == kAlert && !record.empty() && record[0] == 2) return;
    }
  }

  // Each fault branch sends its deviation, waits for the reaction and returns without setting
  // established.
  void RunFull() {
    if (!SendHandshake(2, ServerHelloBody())) return;
    if (m_script.fault == SSsl3Script::kSecondServerHello) {
      SendHandshake(2, ServerHelloBody());
      return DrainAfterFault();
    }
    if (m_script.fault == SSsl3Script::kFatalAlert) {
      WriteRecord(kAlert, TBytes{2, 42});
      return DrainAfterFault();
    }
    if (m_script.fault == SSsl3Script::kHugeRecord) {
      // SSL 3.0 allows at most 16384 + 2048 bytes in an encrypted record, so this is one byte too
      // many.
      WriteRecord(kHandshake, TBytes(16384 + 2049, 0));
      return DrainAfterFault();
    }
    if (m_script.fault == SSsl3Script::kHelloRequest) {
      SendHandshake(0, {});
      return DrainAfterFault();
    }
    const TBytes certificate = CertificateBody();
    if (m_script.fault == SSsl3Script::kSplitCertificate) {
      // Cuts one handshake message in two to see whether the client joins fragments. It goes
      // through WriteRecord directly, so the transcript lacks it, which does not matter as the
      // handshake ends here.
      const TBytes message = Message(11, certificate);
      const size_t half = message.size() / 2;
      WriteRecord(kHandshake, TBytes(message.begin(), message.begin() + half));
      WriteRecord(kHandshake, TBytes(message.begin() + half, message.end()));
      return DrainAfterFault();
    }
    if (!SendHandshake(11, certificate)) return;
    if (m_script.serverKeyExchange) {
      SendHandshake(12, TBytes{0, 1, 0xC5, 0, 1, 3, 0, 1, 0});
      return DrainAfterFault();
    }
    // The next message read must still be ClientKeyExchange. An SSL 3.0 client without a
    // certificate answers with a warning alert, which ReadHandshake skips; a Certificate message
    // would fail the handshake.
    if (m_script.certificateRequest && !SendHandshake(13, TBytes{1, 1, 0, 0})) return;
    if (!SendHandshake(14, {})) return;
    TBytes exchange;
    if (!ReadHandshake(16, &exchange)) return void(Fail("no ClientKeyExchange"));
    // The master secret must exist before ChangeCipherSpec is read, because that step derives the
    // client's keys from it.
    if (!DecryptPreMaster(exchange)) return;
    if (!ReadChangeCipherSpec()) return void(Fail("no ChangeCipherSpec"));
    if (!ReadClientFinished()) return;
    {
      // Stored only once the client's Finished has proved the master secret, yet before the
      // server's Finished goes out, so a client that reconnects at once finds its session.
      std::lock_guard<std::mutex> hold(m_server.m_lock);
      m_server.m_sessions[m_sessionId] = m_master;
    }
    if (!SendChangeCipherSpec() || !SendFinished()) return;
    m_out.established = true;
  }

  // Here the server finishes first. Its Finished is in the transcript by the time the client's is
  // checked, so the client's hashes must cover it. The old master secret with fresh randoms gives
  // new keys.
  void RunResumed() {
    if (!SendHandshake(2, ServerHelloBody())) return;
    if (!SendChangeCipherSpec() || !SendFinished()) return;
    if (!ReadChangeCipherSpec()) return void(Fail("no ChangeCipherSpec on resumption"));
    if (!ReadClientFinished()) return;
    m_out.established = m_out.resumed = true;
  }

  bool DecryptPreMaster(const TBytes& encrypted) {
    FILE* file = fopen(m_server.m_keyPath.c_str(), "r");
    if (!file) return Fail("no key file");
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (!key) return Fail("unreadable key");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // 512 bytes hold the result for RSA keys of up to 4096 bits. n passes the capacity in and
    // brings the length out.
    TBytes pre(512);
    size_t n = pre.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_decrypt(ctx, pre.data(), &n, encrypted.data(), encrypted.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // A pre-master secret is 48 bytes long and starts with the version the client offered, here
    // 3.0.
    if (!ok || n != 48 || pre[0] != 3 || pre[1] != 0) return Fail("bad pre-master secret");
    pre.resize(48);
    // The client random comes first here; the key block in KeyDirection takes them the other way
    // round.
    m_master = Ssl3Prf(pre, m_clientRandom, m_serverRandom, 48);
    return true;
  }

  // md5 and sha hashes of the transcript for a sender, as Finished carries them.
  TBytes FinishedHashes(const char* sender) {
    // Exactly four bytes, without the terminating zero.
    const TBytes label(sender, sender + 4);
    const TBytes p1m = Repeat(0x36, 48), p2m = Repeat(0x5C, 48), p1s = Repeat(0x36, 40),
                 p2s = Repeat(0x5C, 40);
    const TBytes md5Inner = Digest("MD5", {&m_transcript, &label, &m_master, &p1m});
    const TBytes md5 = Digest("MD5", {&m_master, &p2m, &md5Inner});
    const TBytes shaInner = Digest("SHA1", {&m_transcript, &label, &m_master, &p1s});
    const TBytes sha = Digest("SHA1", {&m_master, &p2s, &shaInner});
    return Cat({&md5, &sha});
  }

  bool ReadClientFinished() {
    // Computed before the read, because ReadHandshake appends the Finished to the transcript and
    // its hashes cover only what came before it.
    const TBytes expected = FinishedHashes("CLNT");
    TBytes body;
    if (!ReadHandshake(20, &body)) return Fail("no client Finished");
    if (body != expected) return Fail("client Finished hashes differ");
    return true;
  }

  bool SendFinished() {
    TBytes hashes = FinishedHashes("SRVR");
    // One flipped bit keeps the message well formed, so the client can object to nothing but the
    // hash.
    if (m_script.fault == SSsl3Script::kBadFinished) hashes[0] ^= 1;
    return SendHandshake(20, hashes);
  }

  bool SendChangeCipherSpec() {
    // Sent before the switch, since ChangeCipherSpec itself still travels under the old state and
    // the Finished after it is the first record under the new keys.
    if (!WriteRecord(kCcs, TBytes{1})) return false;
    KeyDirection(m_write, true);
    return true;
  }

  // Keys of one direction from the key block (the server writes with the server keys).
  void KeyDirection(SDirection& direction, bool serverWrites) {
    SSuiteInfo info{};
    if (!SuiteInfo(m_script.suite, &info)) return void(Fail("suite without keys"));
    const size_t n = 2 * (info.macSize + info.keySize + info.ivSize);
    const TBytes block = Ssl3Prf(m_master, m_serverRandom, m_clientRandom, n);
    const size_t mac = info.macSize, key = info.keySize, iv = info.ivSize;
    // The block holds client MAC, server MAC, client key, server key, client IV and server IV. For
    // suite 0x0009 that is 72 bytes, with the server's MAC secret at 20, its key at 48 and its IV
    // at 64.
    const size_t macAt = serverWrites ? mac : 0;
    const size_t keyAt = 2 * mac + (serverWrites ? key : 0);
    const size_t ivAt = 2 * mac + 2 * key + (serverWrites ? iv : 0);
    direction.macSecret = TBytes(block.begin() + macAt, block.begin() + macAt + mac);
    direction.md = info.md;
    direction.sequence = 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, info.cipher, nullptr);
    EVP_CIPHER_CTX_free(direction.cipher);
    direction.cipher = EVP_CIPHER_CTX_new();
    // The cipher is set first without a key, because RC4's key length can vary and must be fixed
    // before the key is loaded. The last argument encrypts for the server's direction and decrypts
    // for the client's.
    EVP_CipherInit_ex(direction.cipher, cipher, nullptr, nullptr, nullptr, serverWrites ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(direction.cipher, static_cast<int>(key));
    EVP_CipherInit_ex(direction.cipher, nullptr, nullptr, block.data() + keyAt,
                      iv ? block.data() + ivAt : nullptr, serverWrites ? 1 : 0);
    // The records carry their own SSL 3.0 padding. With OpenSSL's padding left on,
    // EVP_DecryptUpdate would hold back the last block.
    EVP_CIPHER_CTX_set_padding(direction.cipher, 0);
    direction.blockSize = iv ? static_cast<int>(iv) : 0;
    EVP_CIPHER_free(cipher);
  }

  void Relay() {
    const int backend = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = NetTest::LoopbackAddress(m_script.relayPort);
    if (connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(backend);
      return void(Fail("relay backend refused"));
    }
    uint8_t block[16384];
    for (bool open = true; open && !m_server.m_peer->Stopping();) {
      struct pollfd set[2] = {{m_fd, POLLIN, 0}, {backend, POLLIN, 0}};
      // The 100 ms timeout brings the loop back to the Stopping test, so an idle relay still ends
      // when the server stops.
      if (poll(set, 2, 100) <= 0) continue;
      if (set[0].revents) {
        uint8_t type = 0;
        TBytes record;
        // Any alert ends the relay, a close_notify warning included.
        open = ReadRecord(&type, &record) && type != kAlert;
        if (open && type == kAppData) open = send(backend, record.data(), record.size(), MSG_NOSIGNAL) >= 0;
      }
      if (open && set[1].revents) {
        // The block is as large as the biggest SSL 3.0 plaintext record, so whatever one recv
        // returns fits into one record.
        const ssize_t n = recv(backend, block, sizeof block, 0);
        open = n > 0 && WriteRecord(kAppData, TBytes(block, block + n));
        // Level 1 with code 0 is close_notify, which tells the client that the stream ended in
        // order when the backend closes.
        if (!open) WriteRecord(kAlert, TBytes{1, 0});
      }
    }
    close(backend);
  }

  void AfterHandshake() {
    if (m_script.relayPort) return Relay();
    // Counts bytes, not records, so the client may split its data as it likes; the sizes noted
    // below show how it did. Records of other types are passed over.
    while (m_out.appData.size() < m_script.expectBytes) {
      uint8_t type = 0;
      TBytes record;
      if (!ReadRecord(&type, &record)) return void(Fail("application data missing"));
      if (type != kAppData) continue;
      m_out.appRecordSizes.push_back(static_cast<int>(record.size()));
      m_out.appData.insert(m_out.appData.end(), record.begin(), record.end());
    }
    if (!m_script.sendAfter.empty()) WriteRecord(kAppData, m_script.sendAfter);
    if (m_script.closeNotifyAfterSend) {
      WriteRecord(kAlert, TBytes{1, 0});
      return;
    }
    // Returns without a close_notify, so the client sees the stream end as if it had been cut off.
    if (m_script.closeWithoutNotify) return;
    uint8_t type = 0;
    TBytes record;
    // With neither closing option set, the client ends the connection; data it sends until then is
    // still collected.
    while (ReadRecord(&type, &record)) {
      if (type == kAlert && !record.empty() && record[0] == 2) return;
      if (type == kAppData) {
        m_out.appRecordSizes.push_back(static_cast<int>(record.size()));
        m_out.appData.insert(m_out.appData.end(), record.begin(), record.end());
      }
    }
  }

  TSsl3Server& m_server;
  int m_fd;
  SSsl3Script m_script;
  SSsl3Outcome& m_out;
  // m_transcript holds the handshake messages of both directions in order, headers included, as
  // the Finished hashes need them.
  TBytes m_clientRandom, m_serverRandom, m_offeredId, m_sessionId, m_master, m_transcript;
  SDirection m_read, m_write;
};

TSsl3Server::TSsl3Server(std::string keyPath) : m_keyPath(std::move(keyPath)) {
  m_peer = std::make_unique<NetTest::TLoopbackPeer>(
      [this](NetTest::TLoopbackPeer&, int descriptor) { Serve(descriptor); });
}

// The peer's handler captures this, so the peer is stopped before the members it uses are
// destroyed.
TSsl3Server::~TSsl3Server() { Stop(); }

void TSsl3Server::Stop() { m_peer->Stop(); }

// Takes effect for connections whose Serve starts afterwards; a running one keeps its own copy.
void TSsl3Server::SetScript(const SSsl3Script& script) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_script = script;
}

std::vector<SSsl3Outcome> TSsl3Server::Outcomes() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_outcomes;
}

bool TSsl3Server::Ended(size_t n) {
  std::lock_guard<std::mutex> hold(m_lock);
  size_t ended = 0;
  for (const auto& outcome : m_outcomes) ended += outcome.closed;
  return ended >= n;
}

// Returns at once when n outcomes are already there, and false when the time runs out first.
bool TSsl3Server::WaitEnded(size_t n, int ms) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_ended.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_outcomes.size() >= n; });
}

void TSsl3Server::Serve(int descriptor) {
  // Comes before any digest or cipher is used: in OpenSSL 3, RC4 and DES-CBC belong to the legacy
  // provider and cannot be fetched until it is loaded.
  LoadOpensslProviders();
  SSsl3Script script;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    script = m_script;
  }
  SSsl3Outcome outcome;
  {
    // The connection writes into outcome by reference, so it is run and destroyed before the
    // outcome is published. Outcomes therefore never shows a connection half done.
    TConnection connection(*this, descriptor, script, outcome);
    connection.Run();
  }
  outcome.closed = true;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_outcomes.push_back(outcome);
  }
  m_ended.notify_all();
}

}  // namespace SecTest
