// Scripted NAT-mapping servers for the mapper's tests, on their own thread over plain
// UDP with their own codec: the address-discovery form (a Binding Response with
// MAPPED-ADDRESS and CHANGED-ADDRESS, tests/support/stun_wire.h), snatmap (16-byte
// request, inverted address) and the relay natmap form (KEMO family 0x0516). Each
// request is recorded; the answer names the sender's own address as the public one.
// Knobs: silent (no answer), wrong id (a well-formed answer to another id), and two
// that send a false answer first and the true one right behind it: wrong id first, and
// foreign sender first (the false answer leaves from another loopback host,
// 127.0.0.4). False answers name 127.0.0.9 port 9 as the public address. A last knob
// answers truly, but only from 127.0.0.4, as a changed-address reply comes.
// Threads: its own; the test reads the records under the lock through Requests().
#ifndef TESTS_SUPPORT_NATMAP_RESPONDER_H
#define TESTS_SUPPORT_NATMAP_RESPONDER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/stun_wire.h"
#include "tests/support/udp_peer.h"

namespace PeerTest {

class TNatmapResponder {
 public:
  enum EKind { kStun, kSnatmap, kKuvNatmap };
  enum EMode { kAnswer, kSilent, kWrongId, kWrongIdFirst, kForeignFirst, kFromForeign };
  struct SRequest {
    TBytes bytes;
    std::string host;
    int port;
  };

  TNatmapResponder(EKind kind, EMode mode, const std::string& host = "127.0.0.1")
      : m_kind(kind), m_mode(mode), m_host(host) {
    m_socket = BindUdp(host);
    m_foreign = BindUdp("127.0.0.4");
    m_thread = std::thread([this] { Run(); });
  }
  ~TNatmapResponder() {
    m_stopping = true;
    m_thread.join();
    close(m_socket);
    if (m_foreign >= 0) close(m_foreign);
  }

  int Port() const { return UdpPort(m_socket); }
  // The changed address a Binding Response names.
  void SetChanged(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changedHost = host;
    m_changedPort = port;
  }
  std::vector<SRequest> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  // Waits (real clock) until count requests have come; false at the deadline.
  bool WaitForRequests(size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return m_requests.size() >= count; });
  }

 private:
  void Run() {
    while (!m_stopping) {
      TBytes data;
      sockaddr_in from{};
      if (!ReceiveUdp(m_socket, &data, &from, 20)) continue;
      TBytes rightAnswer, falseAnswer;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({data, HostOf(from), ntohs(from.sin_port)});
        m_arrived.notify_all();
        rightAnswer = Answer(data, from, m_mode == kWrongId, false);
        falseAnswer = Answer(data, from, m_mode == kWrongIdFirst, true);
      }
      if (m_mode == kSilent || rightAnswer.empty()) continue;
      if (m_mode == kWrongIdFirst) SendUdp(m_socket, falseAnswer, from);
      if (m_mode == kForeignFirst) SendUdp(m_foreign, falseAnswer, from);
      SendUdp(m_mode == kFromForeign ? m_foreign : m_socket, rightAnswer, from);
    }
  }

  // The answer to request from the sender; wrongId: to another id; falseAddress: naming
  // 127.0.0.9:9 instead of the sender.
  TBytes Answer(const TBytes& request, const sockaddr_in& from, bool wrongId,
                bool falseAddress) const {
    const uint32_t address = falseAddress ? 0x7F000009u : ntohl(from.sin_addr.s_addr);
    const uint16_t port = falseAddress ? 9 : ntohs(from.sin_port);
    TBytes out;
    if (m_kind == kStun) {
      TStunWire in;
      if (!in.Decode(request) || in.type != 0x0001) return out;
      TStunWire answer;
      answer.type = 0x0101;
      answer.id = in.id + (wrongId ? 1 : 0);
      in_addr a;
      a.s_addr = htonl(address);
      answer.AddAddress(0x0001, inet_ntoa(a), port);
      answer.AddAddress(0x0005, m_changedHost, m_changedPort);
      return answer.Encode(false, false);
    }
    const size_t idAt = m_kind == kSnatmap ? 4 : 6;
    if (request.size() < idAt + 4) return out;
    const uint32_t id = U32At(request, idAt) + (wrongId ? 1 : 0);
    if (m_kind == kSnatmap) {
      PutU32(out, 2);
    } else {
      PutU16(out, 0x0516);
      PutU16(out, 3);
      PutU16(out, 0);
    }
    PutU32(out, id);
    PutU32(out, ~address);
    PutU16(out, static_cast<uint16_t>(~port));
    return out;
  }

  EKind m_kind;
  EMode m_mode;
  std::string m_host;
  int m_socket = -1;
  int m_foreign = -1;
  std::string m_changedHost = "127.0.0.2";
  uint16_t m_changedPort = 3479;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<SRequest> m_requests;
  std::thread m_thread;
};

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_NATMAP_RESPONDER_H
