// Threaded loopback peers for socket tests: plain blocking POSIX sockets on a helper
// thread, bound to 127.0.0.1 on an ephemeral port, independent of the production
// socket classes. Each peer is started by its constructor and stopped (thread joined,
// descriptors closed) by Stop() or its destructor.
//
// TLoopbackPeer accepts connections one after the other and runs a handler on each
// (the connection is closed when the handler returns); handlers for an echo server, an
// orderly close, a reset and a slow reader are given below, and a test may pass its
// own for a scripted exchange.
// TUdpEchoPeer answers every datagram with the same bytes. RefusedPort() gives a
// loopback port where nothing listens.
#ifndef TESTS_SUPPORT_LOOPBACK_PEER_H
#define TESTS_SUPPORT_LOOPBACK_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NetTest {

// A one-shot gate a handler can wait on (the test opens it).
class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  // False when the peer stops first.
  bool Wait(const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_open && !stopping) m_changed.wait_for(lock, std::chrono::milliseconds(20));
    return m_open;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

inline int BoundPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A TCP socket listening on a free loopback port (backlog 16); the port to *port.
inline int ListenOnLoopback(int* port) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = LoopbackAddress(0);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(descriptor, 16);
  *port = BoundPort(descriptor);
  return descriptor;
}

// A loopback port that nobody listens on (bound once, then released).
inline int RefusedPort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int port = BoundPort(descriptor);
  close(descriptor);
  return port;
}

class TLoopbackPeer {
 public:
  using THandler = std::function<void(TLoopbackPeer& peer, int descriptor)>;

  explicit TLoopbackPeer(THandler handler) : m_handler(std::move(handler)) {
    m_listen = ListenOnLoopback(&m_port);
    if (pipe(m_stopPipe) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~TLoopbackPeer() { Stop(); }
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  int Port() const { return m_port; }
  int Accepted() const { return m_accepted; }

  void Stop() {
    if (!m_thread.joinable()) return;
    m_stopping = true;
    char byte = 0;
    ssize_t ignored = write(m_stopPipe[1], &byte, 1);
    (void)ignored;
    m_thread.join();
    close(m_listen);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
  }

  // For handlers: waits until descriptor is readable; false when the peer stops.
  bool WaitReadable(int descriptor) {
    struct pollfd set[2] = {{descriptor, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    for (;;) {
      if (poll(set, 2, -1) < 0) continue;
      if (set[1].revents) return false;
      if (set[0].revents) return true;
    }
  }
  // Up to size bytes; 0 at the end of the stream, on an error or when stopping.
  ssize_t ReadSome(int descriptor, void* data, size_t size) {
    if (!WaitReadable(descriptor)) return 0;
    ssize_t n = recv(descriptor, data, size, 0);
    return n < 0 ? 0 : n;
  }
  // Reads exactly size bytes; false when the stream ends first.
  bool ReadExactly(int descriptor, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
      ssize_t n = ReadSome(descriptor, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool WriteAll(int descriptor, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      ssize_t n = send(descriptor, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  const std::atomic<bool>& Stopping() const { return m_stopping; }

  // Handlers.
  // Echoes every byte until the client ends the stream.
  static THandler Echo() {
    return [](TLoopbackPeer& peer, int descriptor) {
      uint8_t block[65536];
      for (;;) {
        ssize_t n = peer.ReadSome(descriptor, block, sizeof block);
        if (n <= 0 || !peer.WriteAll(descriptor, block, static_cast<size_t>(n))) return;
      }
    };
  }
  // Sends greeting, then ends the stream in order.
  static THandler SendAndClose(std::string greeting) {
    return [greeting](TLoopbackPeer& peer, int descriptor) {
      peer.WriteAll(descriptor, greeting.data(), greeting.size());
      shutdown(descriptor, SHUT_WR);
      char byte;
      peer.ReadSome(descriptor, &byte, 1);
    };
  }
  // Waits for one byte from the client, then resets the connection.
  static THandler ResetAfterByte() {
    return [](TLoopbackPeer& peer, int descriptor) {
      char byte;
      peer.ReadSome(descriptor, &byte, 1);
      struct linger hard = {1, 0};
      setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    };
  }
  // Reads nothing until gate opens, then hands every block it reads to sink (on the
  // peer's thread), and a last call with size 0 when the stream ends.
  static THandler SlowReader(TGate* gate, std::function<void(const uint8_t*, size_t)> sink) {
    return [gate, sink](TLoopbackPeer& peer, int descriptor) {
      if (!gate->Wait(peer.Stopping())) return;
      uint8_t block[65536];
      for (;;) {
        ssize_t n = peer.ReadSome(descriptor, block, sizeof block);
        sink(block, n > 0 ? static_cast<size_t>(n) : 0);
        if (n <= 0) return;
      }
    };
  }
 private:
  void Run() {
    while (!m_stopping) {
      if (!WaitReadable(m_listen)) return;
      int descriptor = accept(m_listen, nullptr, nullptr);
      if (descriptor < 0) continue;
      ++m_accepted;
      m_handler(*this, descriptor);
      close(descriptor);
    }
  }

  THandler m_handler;
  int m_listen = -1;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

// Sends every datagram back to its sender.
class TUdpEchoPeer {
 public:
  TUdpEchoPeer() {
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    m_port = BoundPort(m_socket);
    if (pipe(m_stopPipe) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~TUdpEchoPeer() { Stop(); }
  TUdpEchoPeer(const TUdpEchoPeer&) = delete;
  TUdpEchoPeer& operator=(const TUdpEchoPeer&) = delete;

  int Port() const { return m_port; }
  void Stop() {
    if (!m_thread.joinable()) return;
    char byte = 0;
    ssize_t ignored = write(m_stopPipe[1], &byte, 1);
    (void)ignored;
    m_thread.join();
    close(m_socket);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
  }

 private:
  void Run() {
    struct pollfd set[2] = {{m_socket, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    uint8_t block[65536];
    for (;;) {
      if (poll(set, 2, -1) < 0) continue;
      if (set[1].revents) return;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(m_socket, block, sizeof block, 0, reinterpret_cast<sockaddr*>(&from),
                           &length);
      if (n >= 0)
        sendto(m_socket, block, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  int m_socket = -1;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace NetTest

#endif  // TESTS_SUPPORT_LOOPBACK_PEER_H
