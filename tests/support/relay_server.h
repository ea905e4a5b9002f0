// The scripted relay server of the relayed peer sockets: plain TCP on 127.0.0.1, one
// thread per connection, its own codec. A request is a U16 length, then the KEMO
// header fields (family 0x044A, command 2 listen or 4 connect, flags, request id), the
// user name (U8 count, UTF-8), for connect the port, the 8-byte cookie and TLV 1 (the
// service, 16 bytes). A listen is answered with acknowledge (command 3: port 4443 and
// 127.0.0.1); a connect naming a listening cookie gets ready (command 5) sent to both
// legs, which are then joined byte for byte.
//
// Knobs (set before the clients connect): an error reply (command 1 with a code and an
// optional TLV 8 value) instead of any answer; replies written in pieces at given
// offsets (the server pauses between pieces so that they arrive apart); acknowledge
// and ready in one write to a listener; both joined legs cut after N bytes.
// AskListenersToRetry() tells every waiting listener to log in again (an error with
// TLV 8 status 40) and closes its leg.
// Threads: its own; Requests() and the counters under its lock.
#ifndef TESTS_SUPPORT_RELAY_SERVER_H
#define TESTS_SUPPORT_RELAY_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/stun_wire.h"

namespace PeerTest {

struct SRelayKnobs {
  int errorCode = -1;           // >= 0: answer every request with this error
  int errorTlv8 = -1;           // >= 0: the error carries TLV 8 with this U16 value
  std::vector<size_t> splitAt;  // reply offsets where a new piece starts
  bool ackWithReady = false;
  size_t cutAfter = 0;  // > 0: close both joined legs after this many bytes
};

class TRelayServer {
 public:
  static constexpr uint16_t kFamily = 0x044A;
  static constexpr uint16_t kRelayPort = 4443;

  using SKnobs = SRelayKnobs;
  struct SRequest {
    TBytes bytes;  // with the length field
    uint16_t command = 0;
    std::string name;
    uint16_t port = 0;
    TBytes cookie;
    TBytes service;
  };

  explicit TRelayServer(SKnobs knobs = SKnobs()) : m_knobs(std::move(knobs)) {
    m_listen = NetTest::ListenOnLoopback(&m_port);
    m_thread = std::thread([this] { AcceptLoop(); });
  }
  ~TRelayServer() {
    m_stopping = true;
    shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    std::vector<std::thread> legs;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int descriptor : m_open) shutdown(descriptor, SHUT_RDWR);
      legs.swap(m_legs);
    }
    m_joined.notify_all();
    for (auto& leg : legs) leg.join();
    for (int descriptor : m_open) close(descriptor);
    close(m_listen);
  }

  int Port() const { return m_port; }
  std::vector<SRequest> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  size_t Piped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_piped;
  }

  // The listeners' legs waiting for a partner get error 13 with status 40 and close.
  void AskListenersToRetry() {
    std::vector<int> waiting;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto& [cookie, descriptor] : m_listeners) waiting.push_back(descriptor);
      m_listeners.clear();
    }
    TBytes payload;
    for (uint32_t value : {13u, 8u, 2u, 0xFF00u}) PutU16(payload, value);
    for (int descriptor : waiting) {
      Write(descriptor, Reply(1, payload));
      Finish(descriptor);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_taken.insert({descriptor, true});
    }
    m_joined.notify_all();
  }
  size_t Listeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners.size();
  }

  // A reply: length, header of command, then the payload.
  static TBytes Reply(uint16_t command, const TBytes& payload) {
    TBytes out;
    PutU16(out, static_cast<uint32_t>(10 + payload.size()));
    PutU16(out, kFamily);
    PutU16(out, command);
    PutU16(out, 0);
    PutU32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  static TBytes Acknowledge() {
    TBytes payload;
    PutU16(payload, kRelayPort);
    PutU32(payload, 0x7F000001u);
    return Reply(3, payload);
  }

 private:
  void AcceptLoop() {
    while (!m_stopping) {
      int descriptor = accept(m_listen, nullptr, nullptr);
      if (descriptor < 0) return;
      int one = 1;
      setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open.push_back(descriptor);
      m_legs.emplace_back([this, descriptor] { Serve(descriptor); });
    }
  }

  static bool ReadExactly(int descriptor, uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = recv(descriptor, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void Write(int descriptor, const TBytes& bytes) {
    size_t from = 0;
    for (size_t at : m_knobs.splitAt) {
      if (at <= from || at >= bytes.size()) continue;
      send(descriptor, bytes.data() + from, at - from, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // pacing, so the pieces arrive apart
      from = at;
    }
    send(descriptor, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL);
  }

  static bool Parse(const TBytes& body, SRequest* request) {
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= body.size(); };
    if (!need(10) || U16At(body, 0) != kFamily) return false;
    request->command = static_cast<uint16_t>(U16At(body, 2));
    at = 10;
    if (!need(1) || !need(1 + body[at])) return false;
    request->name.assign(body.begin() + static_cast<long>(at + 1),
                         body.begin() + static_cast<long>(at + 1 + body[at]));
    at += 1 + body[at];
    if (request->command == 4) {
      if (!need(2)) return false;
      request->port = static_cast<uint16_t>(U16At(body, at));
      at += 2;
    }
    if (!need(8 + 20) || U16At(body, at + 8) != 1 || U16At(body, at + 10) != 16) return false;
    request->cookie.assign(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + 8));
    request->service.assign(body.begin() + static_cast<long>(at + 12),
                            body.begin() + static_cast<long>(at + 28));
    return at + 28 == body.size();
  }

  void Serve(int descriptor) {
    uint8_t prefix[2];
    SRequest request;
    if (!ReadExactly(descriptor, prefix, 2)) return Finish(descriptor);
    TBytes body((prefix[0] << 8) | prefix[1]);
    if (!ReadExactly(descriptor, body.data(), body.size())) return Finish(descriptor);
    request.bytes.assign(prefix, prefix + 2);
    request.bytes.insert(request.bytes.end(), body.begin(), body.end());
    const bool parsed = Parse(body, &request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(request);
    }
    if (!parsed) return Finish(descriptor);
    if (m_knobs.errorCode >= 0) {
      TBytes payload;
      PutU16(payload, static_cast<uint32_t>(m_knobs.errorCode));
      if (m_knobs.errorTlv8 >= 0) {
        PutU16(payload, 8);
        PutU16(payload, 2);
        PutU16(payload, static_cast<uint32_t>(m_knobs.errorTlv8));
      }
      Write(descriptor, Reply(1, payload));
      return Finish(descriptor);
    }
    if (request.command == 2) return Listen(descriptor, request);
    if (request.command == 4) return Join(descriptor, request);
    Finish(descriptor);
  }

  void Listen(int descriptor, const SRequest& request) {
    if (m_knobs.ackWithReady) {
      TBytes both = Acknowledge();
      TBytes ready = Reply(5, {});
      both.insert(both.end(), ready.begin(), ready.end());
      Write(descriptor, both);
      return Hold(descriptor);
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_listeners[std::string(request.cookie.begin(), request.cookie.end())] = descriptor;
    }
    Write(descriptor, Acknowledge());
    Hold(descriptor);
  }

  // Keeps a listener's leg open until its partner takes it over (or the server stops).
  void Hold(int descriptor) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_joined.wait(lock, [&] { return m_stopping || m_taken.count(descriptor) > 0; });
  }

  void Join(int descriptor, const SRequest& request) {
    int partner = -1;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      auto found = m_listeners.find(std::string(request.cookie.begin(), request.cookie.end()));
      if (found != m_listeners.end()) {
        partner = found->second;
        m_listeners.erase(found);
        m_taken.insert({partner, true});
      }
    }
    m_joined.notify_all();
    if (partner < 0) return Finish(descriptor);
    const TBytes ready = Reply(5, {});
    Write(partner, ready);
    Write(descriptor, ready);
    Pipe(descriptor, partner);
    Finish(partner);
    Finish(descriptor);
  }

  void Pipe(int a, int b) {
    pollfd set[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    uint8_t block[4096];
    while (!m_stopping) {
      if (poll(set, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!set[i].revents) continue;
        ssize_t n = recv(set[i].fd, block, sizeof block, 0);
        if (n <= 0) return;
        size_t allowed = static_cast<size_t>(n);
        bool cut = false;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          if (m_knobs.cutAfter > 0 && m_piped + allowed >= m_knobs.cutAfter) {
            allowed = m_knobs.cutAfter - m_piped;
            cut = true;
          }
          m_piped += allowed;
        }
        send(set[1 - i].fd, block, allowed, MSG_NOSIGNAL);
        if (cut) return;
      }
    }
  }

  void Finish(int descriptor) { shutdown(descriptor, SHUT_RDWR); }

  SKnobs m_knobs;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::condition_variable m_joined;
  std::vector<SRequest> m_requests;
  std::vector<int> m_open;
  std::vector<std::thread> m_legs;
  std::map<std::string, int> m_listeners;
  std::map<int, bool> m_taken;
  size_t m_piped = 0;
  std::thread m_thread;
};

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_RELAY_SERVER_H
