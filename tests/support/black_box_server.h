// The server half of the login-host secure channel, for the channel's tests: it answers
// the client's handshake (hello, certificate chain, hello done; the key exchange
// decrypted with the test key; the client's Finished checked and its own sent) and
// wraps and unwraps packets, computing everything with libcrypto (legacy provider for
// RC2 and DES, MD5, SHA-1, HMAC, RSA) and its own BER code, so that it shares nothing
// with the client under test. No network: the test carries packets both ways.
//
// Threads: one thread at a time.
#ifndef TESTS_SUPPORT_BLACK_BOX_SERVER_H
#define TESTS_SUPPORT_BLACK_BOX_SERVER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace SecTest {

using TBoxBytes = std::vector<uint8_t>;

struct SBoxPacket {
  uint16_t token = 0;
  TBoxBytes payload;
};

// A packet the server unwrapped.
struct SBoxRecord {
  uint32_t sequence = 0;
  uint16_t token = 0;
  TBoxBytes data;
};

struct SBoxServerScript {
  uint16_t suite = 7;             // the suite the ServerHello names
  std::vector<TBoxBytes> chain;   // DER certificates, the server's first
  std::string keyPath;            // the server key (PEM)
  uint32_t enterpriseNumber = 0;  // N of the arc 1.3.6.1.4.1.N
  bool badFinished = false;       // send a Finished with a wrong MAC
};

class TBlackBoxServer {
 public:
  explicit TBlackBoxServer(SBoxServerScript script);
  ~TBlackBoxServer();
  TBlackBoxServer(const TBlackBoxServer&) = delete;
  TBlackBoxServer& operator=(const TBlackBoxServer&) = delete;

  // Loads the legacy and default providers (false when RC2/DES are not available).
  static bool Available();

  // A packet from the client: "Wh" handshake data, any other token a fragment.
  void Receive(uint16_t token, const TBoxBytes& payload);
  // The packets the server sent since the last call.
  std::vector<SBoxPacket> TakeOutput();

  // A wrapped packet of token and data with this record number, under the server's
  // write keys (the handshake must be complete).
  TBoxBytes Wrap(uint16_t token, const TBoxBytes& data, uint32_t sequence);
  // The fragment payloads (U16 header, up to 1019 bytes) of a wrapped packet.
  static std::vector<TBoxBytes> Fragments(const TBoxBytes& wrapped, uint16_t counter);
  // One handshake message: type, U16 little-endian length, body.
  static TBoxBytes HandshakeMessage(uint8_t type, const TBoxBytes& body);

  bool Established() const { return m_established; }
  const std::vector<uint16_t>& OfferedSuites() const { return m_offered; }
  // Alerts the client sent (level, description).
  const std::vector<std::pair<uint8_t, uint8_t>>& Alerts() const { return m_alerts; }
  const std::vector<SBoxRecord>& Records() const { return m_records; }
  // Every fragment received: its token and header.
  const std::vector<std::pair<uint16_t, uint16_t>>& FragmentHeaders() const { return m_fragmentHeaders; }
  // "Wh" packet sizes received.
  const std::vector<size_t>& HandshakePacketSizes() const { return m_handshakeSizes; }
  // What went wrong on the server's side; empty when all went to plan.
  const std::string& Error() const { return m_error; }

 private:
  struct SKeys;
  void OnHandshakeMessage(uint8_t type, const TBoxBytes& body, const TBoxBytes& whole);
  void OnClientHello(const TBoxBytes& body);
  void OnKeyExchange(const TBoxBytes& body);
  void OnClientFinished(const TBoxBytes& body);
  void OnWrapped(const TBoxBytes& wrapped);
  TBoxBytes HandshakeMac() const;
  void Fail(const std::string& what);

  SBoxServerScript m_script;
  SKeys* m_keys;
  TBoxBytes m_clientRandom, m_serverRandom;
  TBoxBytes m_messages;  // the handshake messages for the Finished MACs
  TBoxBytes m_handshakeInput;
  TBoxBytes m_reassembly;
  bool m_established = false;
  std::vector<uint16_t> m_offered;
  std::vector<std::pair<uint8_t, uint8_t>> m_alerts;
  std::vector<SBoxRecord> m_records;
  std::vector<std::pair<uint16_t, uint16_t>> m_fragmentHeaders;
  std::vector<size_t> m_handshakeSizes;
  std::vector<SBoxPacket> m_output;
  std::string m_error;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_BLACK_BOX_SERVER_H
