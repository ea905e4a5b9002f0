// Shared pieces of the media tests: libre's loop on a thread of the test's own (work for
// it runs under re_thread_enter), a raw UDP peer on loopback that sends and reads RTP as
// the test scripts it, and tone frames.
#ifndef TESTS_SIPXCALL_MEDIA_MEDIA_TEST_SUPPORT_H
#define TESTS_SIPXCALL_MEDIA_MEDIA_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "sipXcall/media/media_audio_stream.h"
#include "sipXcall/media/media_frame.h"
#include "sipXcall/media/media_g711.h"

namespace MediaTest {

using SipX::Media::kFrameSamples;
using SipX::Media::kSampleRate;
using SipX::Media::TFrame;

constexpr auto kDeadline = std::chrono::seconds(10);

// Polls condition until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class TReLoop {
 public:
  TReLoop() {
    libre_init();
    // A message wakes the loop to end it (re_cancel alone leaves it waiting).
    mqueue_alloc(&m_stop, [](int, void*, void*) { re_cancel(); }, nullptr);
    m_thread = std::thread([] { re_main(nullptr); });
  }
  ~TReLoop() {
    mqueue_push(m_stop, 0, nullptr);
    m_thread.join();
    mem_deref(m_stop);
    libre_close();
  }
  void Run(const std::function<void()>& work) {
    re_thread_enter();
    work();
    re_thread_leave();
  }

 private:
  struct mqueue* m_stop = nullptr;
  std::thread m_thread;
};

inline struct sa Loopback(uint16_t port = 0) {
  struct sa address;
  sa_set_str(&address, "127.0.0.1", port);
  return address;
}

// A tone of frequency at amplitude, frame number index of a continuous signal.
inline TFrame ToneFrame(double frequency, size_t index, double amplitude = 8000) {
  TFrame frame;
  for (size_t i = 0; i < kFrameSamples; ++i)
    frame[i] = static_cast<int16_t>(
        amplitude * std::sin(2 * M_PI * frequency * double(index * kFrameSamples + i) / kSampleRate));
  return frame;
}

struct SRtpPacket {
  bool marker;
  uint8_t payloadType;
  uint16_t sequence;
  uint32_t timestamp;
  std::vector<uint8_t> payload;
};

// A UDP socket on a free loopback port that plays the far end of a stream.
class TRawPeer {
 public:
  TRawPeer() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
  }
  ~TRawPeer() { close(m_fd); }
  uint16_t Port() const { return m_port; }
  struct sa Address() const { return Loopback(m_port); }

  void Send(uint16_t toPort, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
            const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet = {0x80, payloadType, uint8_t(sequence >> 8), uint8_t(sequence),
                                   uint8_t(timestamp >> 24), uint8_t(timestamp >> 16),
                                   uint8_t(timestamp >> 8), uint8_t(timestamp), 0, 0, 0x12, 0x34};
    packet.insert(packet.end(), payload.begin(), payload.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void SendFrame(uint16_t toPort, uint8_t payloadType, uint16_t sequence, const TFrame& frame) {
    std::vector<uint8_t> payload(kFrameSamples);
    SipX::Media::G711Encode(payloadType, frame.data(), payload.data(), kFrameSamples);
    Send(toPort, payloadType, sequence, sequence * uint32_t(kFrameSamples), payload);
  }

  // The next RTP packet within the deadline (RTCP, packet types 200-204, is skipped).
  std::optional<SRtpPacket> Receive() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      uint8_t buffer[1500];
      const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
      if (got < 12 || (buffer[1] >= 200 && buffer[1] <= 204)) continue;
      SRtpPacket packet{bool(buffer[1] & 0x80), uint8_t(buffer[1] & 0x7f),
                        uint16_t(buffer[2] << 8 | buffer[3]),
                        uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 |
                            uint32_t(buffer[6]) << 8 | buffer[7],
                        std::vector<uint8_t>(buffer + 12, buffer + got)};
      return packet;
    }
    return std::nullopt;
  }
  // The samples of the next audio packet (empty when none came).
  std::vector<int16_t> ReceiveSamples() {
    std::optional<SRtpPacket> packet = Receive();
    if (!packet || !SipX::Media::IsG711(packet->payloadType)) return {};
    std::vector<int16_t> samples(packet->payload.size());
    SipX::Media::G711Decode(packet->payloadType, packet->payload.data(), samples.data(),
                            samples.size());
    return samples;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

}  // namespace MediaTest

#endif  // TESTS_SIPXCALL_MEDIA_MEDIA_TEST_SUPPORT_H
