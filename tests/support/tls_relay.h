// A TLS relay for tests: listens on 127.0.0.1 and an ephemeral port, completes a TLS
// handshake (libssl) with each client on a certificate and key given as PEM files, and
// relays the plaintext both ways to a plain TCP port on 127.0.0.1 (a scripted server).
// When either side closes, the other is closed too. Runs on its own thread.
//
// Threads: Start, Stop and the snapshots are called from the test's thread; the relay's
// thread does the rest.
#ifndef TESTS_SUPPORT_TLS_RELAY_H
#define TESTS_SUPPORT_TLS_RELAY_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

namespace PelanTest {

class TTlsRelay {
 public:
  TTlsRelay() = default;
  ~TTlsRelay() { Stop(); }
  TTlsRelay(const TTlsRelay&) = delete;
  TTlsRelay& operator=(const TTlsRelay&) = delete;

  // False when the certificate or key cannot be loaded or the port cannot be bound.
  bool Start(const std::string& certificatePem, const std::string& keyPem, uint16_t target);
  void Stop();
  uint16_t Port() const { return m_port; }
  // Completed handshakes so far.
  int Handshakes() const { return m_handshakes.load(); }

 private:
  void Run();
  void Serve(int client);

  void* m_context = nullptr;  // SSL_CTX
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_handshakes{0};
  int m_listenFd = -1;
  uint16_t m_port = 0;
  uint16_t m_target = 0;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_TLS_RELAY_H
