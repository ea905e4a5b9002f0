#include "tests/support/black_box_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>

#include "tests/support/openssl_providers.h"

namespace SecTest {

namespace {

constexpr uint16_t kTokenClientHandshake = 0x5768;  // "Wh"
constexpr uint16_t kTokenServerHandshake = 0x576B;  // "Wk"
constexpr size_t kFragment = 1019;

struct SSuiteInfo {
  uint16_t number;
  const char* cipher;
  size_t key;
  const char* digest;
  size_t mac;
};

const SSuiteInfo kSuites[] = {
    {7, "RC2-CBC", 16, "SHA1", 20}, {2, "RC2-CBC", 16, "MD5", 16}, {8, "DES-CBC", 8, "SHA1", 20},
    {4, "DES-CBC", 8, "MD5", 16},   {3, "RC2-CBC", 16, "MD5", 16}, {1, "RC2-CBC", 16, "MD5", 16},
};

const SSuiteInfo* FindSuite(uint16_t number) {
  for (const SSuiteInfo& s : kSuites)
    if (s.number == number) return &s;
  return nullptr;
}

TBoxBytes Cat(std::initializer_list<TBoxBytes> parts) {
  TBoxBytes out;
  for (const TBoxBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBoxBytes Md5(const TBoxBytes& data) {
  TBoxBytes out(16);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

TBoxBytes Hmac(const char* digest, const TBoxBytes& key, const TBoxBytes& data) {
  TBoxBytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  static const uint8_t kNoKey = 0;
  HMAC(EVP_get_digestbyname(digest), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// rounds of MD5(secret + MD5(label + secret + a + b)), labels A, BB, CCC...
TBoxBytes GenerateData(const TBoxBytes& secret, const TBoxBytes& a, const TBoxBytes& b, size_t n) {
  TBoxBytes out;
  for (int round = 0; out.size() < n; ++round) {
    const TBoxBytes label(static_cast<size_t>(round + 1), static_cast<uint8_t>('A' + round));
    const TBoxBytes block = Md5(Cat({secret, Md5(Cat({label, secret, a, b}))}));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

// CBC without padding of whole blocks.
TBoxBytes Cbc(const SSuiteInfo& suite, const TBoxBytes& key, const TBoxBytes& iv, const TBoxBytes& in,
              bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, suite.cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  TBoxBytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok = cipher && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) > 0 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) > 0;
  if (ok && suite.key == 16) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 128, nullptr) > 0;
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) > 0 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
       EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) > 0 &&
       EVP_CipherFinal_ex(ctx, out.data() + n, &m) > 0;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// ---- BER, both length forms ----

struct SNode {
  uint8_t tag = 0;
  TBoxBytes contents;  // definite form only
  std::vector<SNode> children;
};

bool Parse(const uint8_t* p, size_t size, SNode* node, size_t* used, int depth);

bool ParseChildren(const uint8_t* p, size_t size, bool untilEnd, SNode* node, size_t* used, int depth) {
  size_t at = 0;
  while (at < size) {
    if (untilEnd && size - at >= 2 && p[at] == 0 && p[at + 1] == 0) {
      *used = at + 2;
      return true;
    }
    SNode child;
    size_t n = 0;
    if (!Parse(p + at, size - at, &child, &n, depth + 1)) return false;
    node->children.push_back(std::move(child));
    at += n;
  }
  *used = at;
  return !untilEnd;
}

bool Parse(const uint8_t* p, size_t size, SNode* node, size_t* used, int depth) {
  if (size < 2 || depth > 40) return false;
  node->tag = p[0];
  const bool constructed = (p[0] & 0x20) != 0;
  if (p[1] == 0x80) {
    size_t n = 0;
    if (!constructed || !ParseChildren(p + 2, size - 2, true, node, &n, depth)) return false;
    *used = 2 + n;
    return true;
  }
  size_t header = 2, length = p[1];
  if (p[1] > 0x80) {
    const size_t count = p[1] & 0x7F;
    if (count > 4 || size < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    header += count;
  }
  if (length > size - header) return false;
  node->contents.assign(p + header, p + header + length);
  size_t n = 0;
  if (constructed && !ParseChildren(p + header, length, false, node, &n, depth)) return false;
  *used = header + length;
  return true;
}

TBoxBytes Tlv(uint8_t tag, const TBoxBytes& value) {
  TBoxBytes out{tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x8000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TBoxBytes Indefinite(uint8_t tag, const TBoxBytes& children) {
  return Cat({{tag, 0x80}, children, {0, 0}});
}

TBoxBytes Integer(uint32_t value) {
  TBoxBytes bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(value >> shift);
    if (bytes.empty() && b == 0 && shift > 0) continue;
    bytes.push_back(b);
  }
  if (bytes[0] & 0x80) bytes.insert(bytes.begin(), 0);
  return Tlv(0x02, bytes);
}

TBoxBytes Oid(uint32_t enterprise, uint8_t a, uint8_t b) {
  return Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, static_cast<uint8_t>(0x80 | (enterprise >> 7)),
                    static_cast<uint8_t>(enterprise & 0x7F), a, b});
}

const SNode* Child(const SNode& node, size_t index, uint8_t tag) {
  if (index >= node.children.size() || (node.children[index].tag & 0x1F) != (tag & 0x1F)) return nullptr;
  return &node.children[index];
}

}  // namespace

struct TBlackBoxServer::SKeys {
  const SSuiteInfo* suite = nullptr;
  TBoxBytes clientMac, serverMac, clientKey, serverKey;
};

TBlackBoxServer::TBlackBoxServer(SBoxServerScript script) : m_script(std::move(script)), m_keys(new SKeys) {}

TBlackBoxServer::~TBlackBoxServer() { delete m_keys; }

bool TBlackBoxServer::Available() { return LoadOpensslProviders(); }

void TBlackBoxServer::Fail(const std::string& what) {
  if (m_error.empty()) m_error = what;
}

TBoxBytes TBlackBoxServer::HandshakeMessage(uint8_t type, const TBoxBytes& body) {
  return Cat({{type, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)}, body});
}

std::vector<SBoxPacket> TBlackBoxServer::TakeOutput() {
  std::vector<SBoxPacket> out;
  out.swap(m_output);
  return out;
}

void TBlackBoxServer::Receive(uint16_t token, const TBoxBytes& payload) {
  if (token != kTokenClientHandshake) {
    if (payload.size() < 2) return Fail("fragment without header");
    const uint16_t header = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    m_fragmentHeaders.push_back({token, header});
    m_reassembly.insert(m_reassembly.end(), payload.begin() + 2, payload.end());
    if (header & 0x8000) {
      OnWrapped(m_reassembly);
      m_reassembly.clear();
    }
    return;
  }
  m_handshakeSizes.push_back(payload.size());
  m_handshakeInput.insert(m_handshakeInput.end(), payload.begin(), payload.end());
  // Messages may straddle packets: take every whole one.
  while (m_handshakeInput.size() >= 3) {
    const size_t length = m_handshakeInput[1] | (m_handshakeInput[2] << 8);
    if (m_handshakeInput.size() < 3 + length) break;
    const TBoxBytes whole(m_handshakeInput.begin(), m_handshakeInput.begin() + 3 + static_cast<long>(length));
    m_handshakeInput.erase(m_handshakeInput.begin(), m_handshakeInput.begin() + 3 + static_cast<long>(length));
    OnHandshakeMessage(whole[0], TBoxBytes(whole.begin() + 3, whole.end()), whole);
  }
}

void TBlackBoxServer::OnHandshakeMessage(uint8_t type, const TBoxBytes& body, const TBoxBytes& whole) {
  if (type == 1) {
    if (body.size() == 2) m_alerts.push_back({body[0], body[1]});
    return;
  }
  if (type == 8) return OnClientFinished(body);
  m_messages.insert(m_messages.end(), whole.begin(), whole.end());
  if (type == 2) return OnClientHello(body);
  if (type == 7) return OnKeyExchange(body);
  Fail("unexpected client message " + std::to_string(type));
}

void TBlackBoxServer::OnClientHello(const TBoxBytes& body) {
  if (body.size() < 33 || body[0] != 1 || body[1] != 0) return Fail("bad client hello");
  m_clientRandom.assign(body.begin() + 2, body.begin() + 30);
  const size_t listSize = body[30] | (body[31] << 8);
  if (body.size() < 32 + listSize + 1) return Fail("client hello cut short");
  for (size_t i = 0; i + 1 < listSize; i += 2)
    m_offered.push_back(static_cast<uint16_t>(body[32 + i] | (body[33 + i] << 8)));
  m_serverRandom.resize(28);
  RAND_bytes(m_serverRandom.data(), 28);
  const uint16_t suite = m_script.suite;
  const TBoxBytes hello = HandshakeMessage(
      3, Cat({{1, 0}, m_serverRandom, {static_cast<uint8_t>(suite), static_cast<uint8_t>(suite >> 8)}}));
  TBoxBytes certificates;
  size_t lengths = 0;
  for (const TBoxBytes& der : m_script.chain) {
    certificates.insert(certificates.end(), {static_cast<uint8_t>(der.size()), static_cast<uint8_t>(der.size() >> 8)});
    certificates.insert(certificates.end(), der.begin(), der.end());
    lengths += der.size();
  }
  const size_t total = 2 + lengths;
  const TBoxBytes certificate =
      HandshakeMessage(4, Cat({{static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)}, certificates}));
  const TBoxBytes done = HandshakeMessage(6, {});
  const TBoxBytes all = Cat({hello, certificate, done});
  m_messages.insert(m_messages.end(), all.begin(), all.end());
  m_keys->suite = FindSuite(suite);
  m_output.push_back({kTokenServerHandshake, all});
}

void TBlackBoxServer::OnKeyExchange(const TBoxBytes& body) {
  FILE* file = fopen(m_script.keyPath.c_str(), "r");
  EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) fclose(file);
  TBoxBytes pre(512);
  size_t n = pre.size();
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_decrypt(ctx, pre.data(), &n, body.data(), body.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || n != 48 || pre[0] != 1 || pre[1] != 0) return Fail("bad key exchange");
  if (!m_keys->suite) return Fail("no suite");
  const TBoxBytes master = GenerateData(TBoxBytes(pre.begin() + 2, pre.begin() + 48), m_clientRandom, m_serverRandom, 48);
  const size_t m = m_keys->suite->mac, k = m_keys->suite->key;
  const TBoxBytes block = GenerateData(master, m_serverRandom, m_clientRandom, 2 * (k + m));
  m_keys->clientMac.assign(block.begin(), block.begin() + static_cast<long>(m));
  m_keys->serverMac.assign(block.begin() + static_cast<long>(m), block.begin() + static_cast<long>(2 * m));
  m_keys->clientKey.assign(block.begin() + static_cast<long>(2 * m), block.begin() + static_cast<long>(2 * m + k));
  m_keys->serverKey.assign(block.begin() + static_cast<long>(2 * m + k), block.end());
}

TBoxBytes TBlackBoxServer::HandshakeMac() const { return Hmac(m_keys->suite->digest, {}, m_messages); }

void TBlackBoxServer::OnClientFinished(const TBoxBytes& body) {
  if (!m_keys->suite || body != HandshakeMac()) return Fail("bad client finished");
  m_messages.insert(m_messages.end(), {8, static_cast<uint8_t>(body.size()), 0});
  m_messages.insert(m_messages.end(), body.begin(), body.end());
  TBoxBytes mac = HandshakeMac();
  if (m_script.badFinished) mac[0] ^= 1;
  m_output.push_back({kTokenServerHandshake, HandshakeMessage(8, mac)});
  m_established = true;
}

TBoxBytes TBlackBoxServer::Wrap(uint16_t token, const TBoxBytes& data, uint32_t sequence) {
  const SSuiteInfo& suite = *m_keys->suite;
  const TBoxBytes record = Indefinite(
      0x30, Cat({Integer(sequence),
                 Indefinite(0x30, Tlv(0x04, Cat({{static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)}, data})))}));
  TBoxBytes salt(suite.mac), iv(8);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  RAND_bytes(iv.data(), 8);
  const TBoxBytes mac = Hmac(suite.digest, m_keys->serverMac, Cat({salt, record}));
  TBoxBytes padded = record;
  const uint8_t pad = static_cast<uint8_t>(8 - record.size() % 8);
  padded.insert(padded.end(), pad, pad);
  const TBoxBytes ct = Cbc(suite, m_keys->serverKey, iv, padded, true);
  const TBoxBytes algorithm =
      suite.key == 16 ? Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x02}),
                                       Tlv(0x30, Cat({Integer(58), Tlv(0x04, iv)}))}))
                      : Tlv(0x30, Cat({Tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x07}), Tlv(0x30, Tlv(0x04, iv))}));
  const uint32_t p = m_script.enterpriseNumber;
  const TBoxBytes content = Indefinite(
      0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}), algorithm,
                 Indefinite(0xA0, Cat({Tlv(0x04, TBoxBytes(ct.begin(), ct.end() - 8)), Tlv(0x04, TBoxBytes(ct.end() - 8, ct.end()))}))}));
  const TBoxBytes body = Indefinite(
      0x30, Cat({Integer(0), Tlv(0x30, Cat({Oid(p, 2, suite.mac == 20 ? 2 : 1), Tlv(0x04, salt)})), content, Tlv(0x04, mac)}));
  return Indefinite(0x30, Cat({Oid(p, 1, 1), Indefinite(0xA0, body)}));
}

void TBlackBoxServer::OnWrapped(const TBoxBytes& wrapped) {
  if (!m_established) return Fail("wrapped packet before the handshake completed");
  const SSuiteInfo& suite = *m_keys->suite;
  SNode root;
  size_t used = 0;
  if (!Parse(wrapped.data(), wrapped.size(), &root, &used, 0)) return Fail("wrapped packet unreadable");
  const SNode* oid = Child(root, 0, 0x06);
  const SNode* signedData = Child(root, 1, 0xA0);
  const SNode* body = signedData ? Child(*signedData, 0, 0x30) : nullptr;
  const SNode* digest = body ? Child(*body, 1, 0x30) : nullptr;
  const SNode* content = body ? Child(*body, 2, 0x30) : nullptr;
  const SNode* mac = body ? Child(*body, 3, 0x04) : nullptr;
  const SNode* algorithm = content ? Child(*content, 1, 0x30) : nullptr;
  const SNode* encrypted = content ? Child(*content, 2, 0xA0) : nullptr;
  if (!oid || !digest || !mac || !algorithm || !encrypted || algorithm->children.size() < 2 ||
      algorithm->children[1].children.empty() || digest->children.size() < 2)
    return Fail("wrapped packet structure");
  if (Tlv(0x06, oid->contents) != Oid(m_script.enterpriseNumber, 1, 1) ||
      Tlv(0x06, digest->children[0].contents) != Oid(m_script.enterpriseNumber, 2, suite.mac == 20 ? 2 : 1))
    return Fail("wrapped packet identifiers");
  const TBoxBytes& iv = algorithm->children[1].children.back().contents;
  const TBoxBytes& salt = digest->children[1].contents;
  TBoxBytes ct;
  for (const SNode& piece : encrypted->children) ct.insert(ct.end(), piece.contents.begin(), piece.contents.end());
  TBoxBytes plain = Cbc(suite, m_keys->clientKey, iv, ct, false);
  if (plain.empty() || plain.back() < 1 || plain.back() > 8) return Fail("wrapped packet padding");
  plain.resize(plain.size() - plain.back());
  if (Hmac(suite.digest, m_keys->clientMac, Cat({salt, plain})) != mac->contents) return Fail("wrapped packet MAC");
  SNode record;
  if (!Parse(plain.data(), plain.size(), &record, &used, 0) || record.children.size() < 2 ||
      record.children[1].children.empty() || record.children[1].children[0].contents.size() < 2)
    return Fail("record unreadable");
  SBoxRecord out;
  for (uint8_t b : record.children[0].contents) out.sequence = out.sequence << 8 | b;
  const TBoxBytes& octets = record.children[1].children[0].contents;
  out.token = static_cast<uint16_t>(octets[0] << 8 | octets[1]);
  out.data.assign(octets.begin() + 2, octets.end());
  m_records.push_back(out);
}

std::vector<TBoxBytes> TBlackBoxServer::Fragments(const TBoxBytes& wrapped, uint16_t counter) {
  std::vector<TBoxBytes> out;
  for (size_t at = 0; at < wrapped.size(); at += kFragment) {
    const size_t n = std::min(kFragment, wrapped.size() - at);
    const uint16_t header = static_cast<uint16_t>(counter | (at + n == wrapped.size() ? 0x8000 : 0));
    TBoxBytes fragment{static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
    fragment.insert(fragment.end(), wrapped.begin() + static_cast<long>(at), wrapped.begin() + static_cast<long>(at + n));
    out.push_back(fragment);
  }
  return out;
}

}  // namespace SecTest
