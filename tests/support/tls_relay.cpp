/*
 * Ends TLS on a loopback port and passes the decrypted bytes to a plain TCP port on the same host,
 * sending the answers back encrypted. Start loads the certificate and key and opens the listener
 * before it starts the thread; Run then accepts clients there and gives each to Serve until either
 * side ends. Stop sets m_stop, which both loops test between polls of at most 100 ms.
 */
#include "tests/support/tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PelanTest {

namespace {

// The port stays 0 in the bind, so the system picks a free one and getsockname reads it back.
int Listen(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool TTlsRelay::Start(const std::string& certificatePem, const std::string& keyPem, uint16_t target) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return false;
  m_context = context;
  if (SSL_CTX_use_certificate_file(context, certificatePem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    // The context stays in m_context after a failure, and Stop frees it.
    return false;
  }
  m_target = target;
  m_listenFd = Listen(&m_port);
  if (m_listenFd < 0) return false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void TTlsRelay::Stop() {
  m_stop = true;
  if (m_listenFd >= 0) shutdown(m_listenFd, SHUT_RDWR);
  // Joined before the close and the free below, because the thread still uses the descriptor and
  // the context.
  if (m_thread.joinable()) m_thread.join();
  if (m_listenFd >= 0) close(m_listenFd);
  m_listenFd = -1;
  SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
  m_context = nullptr;
}

// One client at a time: the tests reconnect only after the previous link has ended.
void TTlsRelay::Run() {
  while (!m_stop) {
    pollfd listening = {m_listenFd, POLLIN, 0};
    if (poll(&listening, 1, 100) <= 0) continue;
    const int client = accept(m_listenFd, nullptr, nullptr);
    if (client < 0) continue;
    Serve(client);
    close(client);
  }
}

void TTlsRelay::Serve(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
  SSL_set_fd(ssl, client);
  // The target is connected only after a completed handshake, so a client that refuses the
  // certificate never reaches it.
  const int server = SSL_accept(ssl) == 1 ? ConnectTo(m_target) : -1;
  if (server >= 0) {
    ++m_handshakes;
    char block[4096];
    bool open = true;
    while (open && !m_stop) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Bytes libssl has already decrypted do not show on the socket.
      if (SSL_pending(ssl) == 0 && poll(fds, 2, 100) <= 0) continue;
      // A 6000-byte record fills block with 4096 bytes; the other 1904 are read next round without
      // a poll, with revents still zero.
      if (SSL_pending(ssl) > 0 || fds[0].revents) {
        const int got = SSL_read(ssl, block, sizeof block);
        open = got > 0 && send(server, block, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
      }
      if (open && fds[1].revents) {
        const ssize_t got = recv(server, block, sizeof block, 0);
        open = got > 0 && SSL_write(ssl, block, static_cast<int>(got)) == got;
      }
    }
    close(server);
  }
  SSL_free(ssl);
}

}  // namespace PelanTest
