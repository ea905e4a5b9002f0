// The scripted relay server of the TURN client socket (the draft relay extension of
// the address-discovery protocol), on its own thread over plain UDP on 127.0.0.1 with
// its own codec (tests/support/stun_wire.h). Allocate is answered with MAPPED-ADDRESS
// (its relay port), LIFETIME and BANDWIDTH; Send forwards DATA to DESTINATION-ADDRESS
// from the relay port; Set Active Destination makes that peer the active one; datagrams
// from the active peer go to the client plain, from anyone else as Data Indications with
// REMOTE-ADDRESS; plain datagrams from the client go to the active peer. Successful
// answers carry an empty-key MESSAGE-INTEGRITY.
// Knobs: silent (no answers at all), the lifetime, a number of 439 answers to Set
// Active Destination before success, and the faults listed with them. Every message from the client is recorded.
// Threads: its own; the records under its lock.
#ifndef TESTS_SUPPORT_TURN_SERVER_H
#define TESTS_SUPPORT_TURN_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/stun_wire.h"
#include "tests/support/udp_peer.h"

namespace PeerTest {

struct STurnKnobs {
  bool silent = false;
  uint32_t lifetime = 60;
  uint32_t bandwidth = 100;
  int answers439 = 0;
  // Faults: Allocate answered with this ERROR-CODE; a first answer without BANDWIDTH;
  // refreshes that name another relayed port; Set Active Destination answered (after
  // the 439s) with this code; success answers without MESSAGE-INTEGRITY.
  uint32_t allocateError = 0;
  bool omitBandwidth = false;
  bool moveOnRefresh = false;
  uint32_t destinationError = 0;
  bool unsignedAnswers = false;
};

class TTurnServer {
 public:
  struct SRecord {
    TBytes bytes;
    TStunWire message;  // type 0 for a plain datagram
    bool signedOk = false;
  };

  explicit TTurnServer(STurnKnobs knobs = STurnKnobs()) : m_knobs(knobs) {
    m_socket = BindUdp("127.0.0.1");
    m_relay = BindUdp("127.0.0.1");
    m_thread = std::thread([this] { Run(); });
  }
  ~TTurnServer() {
    m_stopping = true;
    m_thread.join();
    close(m_socket);
    close(m_relay);
  }

  int Port() const { return UdpPort(m_socket); }
  int RelayPort() const { return UdpPort(m_relay); }
  std::vector<SRecord> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  size_t Count(uint16_t type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_records) n += r.message.type == type ? 1 : 0;
    return n;
  }
  // Waits (real clock) until count messages of type have come.
  bool WaitFor(uint16_t type, size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      size_t n = 0;
      for (const auto& r : m_records) n += r.message.type == type ? 1 : 0;
      return n >= count;
    });
  }
  // Sends the client a Data Indication as if from host:port.
  void InjectDataIndication(const std::string& host, uint16_t port, const TBytes& data) {
    TStunWire indication;
    indication.type = 0x0115;
    indication.AddAddress(0x0012, host, port);
    indication.Add(0x0013, data);
    SendToClient(indication.Encode(true, false));
  }
  // Sends the client raw bytes.
  void SendToClient(const TBytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_haveClient) SendUdp(m_socket, bytes, m_client);
  }

 private:
  void Run() {
    while (!m_stopping) {
      pollfd set[2] = {{m_socket, POLLIN, 0}, {m_relay, POLLIN, 0}};
      if (poll(set, 2, 20) <= 0) continue;
      TBytes data;
      sockaddr_in from{};
      if (set[0].revents && ReceiveUdp(m_socket, &data, &from, 0)) FromClient(data, from);
      if (set[1].revents && ReceiveUdp(m_relay, &data, &from, 0)) FromPeer(data, from);
    }
  }

  void FromClient(const TBytes& data, const sockaddr_in& from) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_client = from;
    m_haveClient = true;
    SRecord record;
    record.bytes = data;
    const bool turn = data.size() > 27 && U32At(data, 24) == kStunMagicCookie &&
                      record.message.Decode(data);
    if (!turn) record.message = TStunWire();
    record.signedOk = record.message.signedOk;
    m_records.push_back(record);
    m_arrived.notify_all();
    if (m_knobs.silent) return;
    if (!turn) {
      if (m_haveActive) SendUdp(m_relay, data, m_active);
      return;
    }
    Answer(record.message);
  }

  void Answer(const TStunWire& request) {
    TStunWire answer;
    answer.id = request.id;
    std::string host;
    uint16_t port = 0;
    switch (request.type) {
      case 0x0003:
        if (m_knobs.allocateError) return SendError(0x0113, m_knobs.allocateError, request.id);
        answer.type = 0x0103;
        answer.AddAddress(0x0001, "127.0.0.1",
                          static_cast<uint16_t>(RelayPort() + (m_allocated && m_knobs.moveOnRefresh)));
        answer.AddU32(0x000D, m_knobs.lifetime);
        if (!m_knobs.omitBandwidth) answer.AddU32(0x0010, m_knobs.bandwidth);
        m_allocated = true;
        break;
      case 0x0004:
        answer.type = 0x0104;
        if (request.Address(0x0011, &host, &port) && request.Find(0x0013))
          SendUdp(m_relay, *request.Find(0x0013), AddressOf(host, port));
        break;
      case 0x0006:
        if (m_knobs.answers439 > 0) {
          --m_knobs.answers439;
          return SendError(0x0116, 439, request.id);
        }
        if (m_knobs.destinationError) return SendError(0x0116, m_knobs.destinationError, request.id);
        answer.type = 0x0106;
        if (request.Address(0x0011, &host, &port)) {
          m_active = AddressOf(host, port);
          m_haveActive = true;
        }
        break;
      default:
        return;
    }
    SendUdp(m_socket, answer.Encode(true, !m_knobs.unsignedAnswers), m_client);
  }
  void SendError(uint16_t type, uint32_t code, uint32_t id) {
    TStunWire answer;
    answer.type = type;
    answer.id = id;
    answer.AddU32(0x0009, code);
    SendUdp(m_socket, answer.Encode(true, false), m_client);
  }

  void FromPeer(const TBytes& data, const sockaddr_in& from) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_haveClient) return;
    if (m_haveActive && from.sin_addr.s_addr == m_active.sin_addr.s_addr &&
        from.sin_port == m_active.sin_port) {
      SendUdp(m_socket, data, m_client);
      return;
    }
    TStunWire indication;
    indication.type = 0x0115;
    indication.AddAddress(0x0012, HostOf(from), ntohs(from.sin_port));
    indication.Add(0x0013, data);
    SendUdp(m_socket, indication.Encode(true, false), m_client);
  }

  STurnKnobs m_knobs;
  int m_socket = -1;
  int m_relay = -1;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<SRecord> m_records;
  sockaddr_in m_client{};
  bool m_haveClient = false;
  sockaddr_in m_active{};
  bool m_haveActive = false;
  bool m_allocated = false;
  std::thread m_thread;
};

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_TURN_SERVER_H
