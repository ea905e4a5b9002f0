// A scripted SSL 3.0 server for tests of the built-in client engine, on a loopback
// peer thread (loopback_peer.h). It computes everything with libcrypto (legacy provider
// for RC4 and DES; MD5, SHA-1 and the RSA private key through EVP), with its own record
// and handshake code, so that it shares nothing with the engine under test.
//
// Each connection runs the script set at that time: the suite and hello fields to
// answer with, optional CertificateRequest / ServerKeyExchange, a fault to inject,
// and what to do once established. The outcome of each connection is kept for the
// test: alerts received, whether the handshake completed or resumed, application data
// received (and its record sizes). Sessions are remembered across connections.
#ifndef TESTS_SUPPORT_SSL3_SERVER_H
#define TESTS_SUPPORT_SSL3_SERVER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace SecTest {

using TBytes = std::vector<uint8_t>;

struct SSsl3Script {
  enum EFault {
    kNone,
    kSecondServerHello,  // a second ServerHello after the first
    kHelloRequest,       // a HelloRequest after ServerHello
    kSplitCertificate,   // the Certificate message split over two records
    kBadFinished,        // a Finished with wrong hashes
    kFatalAlert,         // a fatal alert (bad_certificate) after ServerHello
    kHugeRecord,         // a record of 2^14 + 2049 bytes after ServerHello
  };
  uint16_t suite = 0x0005;
  uint8_t versionMinor = 0;
  uint8_t compression = 0;
  bool allowResume = true;
  bool certificateRequest = false;
  bool serverKeyExchange = false;
  EFault fault = kNone;
  std::vector<TBytes> chain;  // DER certificates, the server's first
  // Once established: read this many application bytes, then send sendAfter, then
  // close with close_notify, close without it, or wait for the client to end.
  size_t expectBytes = 0;
  TBytes sendAfter;
  bool closeNotifyAfterSend = false;
  bool closeWithoutNotify = false;
  // Instead: relay application data both ways to a plain TCP server on this loopback
  // port until either side ends.
  int relayPort = 0;
};

struct SSsl3Outcome {
  std::string error;  // what the server found wrong; empty when all went to plan
  bool established = false;
  bool resumed = false;
  bool offeredSession = false;
  std::vector<uint16_t> offeredSuites;
  std::vector<std::pair<uint8_t, uint8_t>> alerts;  // level, description
  std::vector<int> appRecordSizes;
  TBytes appData;
  bool closed = false;  // the connection has ended
};

class TSsl3Server {
 public:
  // keyPath: the PEM private key of the server certificate.
  explicit TSsl3Server(std::string keyPath);
  ~TSsl3Server();
  TSsl3Server(const TSsl3Server&) = delete;
  TSsl3Server& operator=(const TSsl3Server&) = delete;

  int Port() const { return m_peer->Port(); }
  void SetScript(const SSsl3Script& script);
  // Outcomes of the connections so far (copies).
  std::vector<SSsl3Outcome> Outcomes();
  // True when n connections have ended.
  bool Ended(size_t n);
  // Waits (on the server's own signal) until n connections have ended; false after ms.
  bool WaitEnded(size_t n, int ms = 5000);
  void Stop();

 private:
  class TConnection;
  void Serve(int descriptor);

  std::string m_keyPath;
  std::mutex m_lock;
  std::condition_variable m_ended;
  SSsl3Script m_script;
  std::vector<SSsl3Outcome> m_outcomes;
  std::map<TBytes, TBytes> m_sessions;  // id -> master secret
  std::unique_ptr<NetTest::TLoopbackPeer> m_peer;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_SSL3_SERVER_H
