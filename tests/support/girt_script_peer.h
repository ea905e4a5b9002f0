// A scripted peer of the message-session connection: it speaks GIRT frames carrying
// KEMO commands over the primary stream of a plain rendezvous session that the test
// holds, with the test server's own codec (pelan_codec.h), so that it can send what a
// real peer would not: a sign-on without the cookie or with another, commands cut
// short, replies repeated. It stalls simply by not being pumped, and cuts the link by
// closing the session.
//
// Test's thread only.
#ifndef TESTS_SUPPORT_GIRT_SCRIPT_PEER_H
#define TESTS_SUPPORT_GIRT_SCRIPT_PEER_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/peer_session.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_codec.h"

namespace ZoltTest {

class TGirtScriptPeer {
 public:
  using Bytes = PelanTest::Bytes;

  // Takes stream 0 of a connected session; false when it has none.
  bool Attach(IRendezvousSession* session) {
    m_session = session;
    return session && SUCCEEDED(session->GetStream(0, &m_input, &m_output));
  }

  void SendFrame(uint8_t channel, const Bytes& payload) {
    Write(PelanTest::EncodeFrame(channel, m_sequence++, payload));
  }
  // A sign-on of version 1 with the given TLV bytes.
  void SendSignOn(const Bytes& tlvs) {
    SendFrame(PelanTest::kChannelSignOn, PelanTest::EncodeSignOn(1, tlvs));
  }
  void SendKemo(uint16_t group, uint16_t type, uint32_t requestId, const Bytes& body) {
    PelanTest::SKemo kemo;
    kemo.group = group;
    kemo.type = type;
    kemo.requestId = requestId;
    kemo.body = body;
    SendFrame(PelanTest::kChannelData, PelanTest::EncodeKemo(kemo));
  }
  void Cut() {
    if (m_session) m_session->Close();
  }

  // Waits for the next frame of the channel not handed out yet; false at the deadline.
  bool NextFrame(uint8_t channel, PelanTest::SFrame* out) {
    bool found = false;
    QuibTest::RunUntil([&] {
      Pump();
      size_t& seen = m_seen[channel];
      for (; !found && seen < m_frames.size(); ++seen) {
        if (m_frames[seen].channel != channel) continue;
        *out = m_frames[seen];
        found = true;
      }
      return found;
    });
    return found;
  }
  // Waits for a data frame holding a command of the group and type; others are skipped.
  bool NextKemo(uint16_t group, uint16_t type, PelanTest::SKemo* out) {
    PelanTest::SFrame frame;
    while (NextFrame(PelanTest::kChannelData, &frame)) {
      PelanTest::SKemo kemo;
      if (PelanTest::DecodeKemo(frame.payload, &kemo) && kemo.group == group &&
          kemo.type == type) {
        *out = kemo;
        return true;
      }
    }
    return false;
  }
  const std::vector<PelanTest::SFrame>& Frames() const { return m_frames; }

 private:
  void Write(const Bytes& bytes) {
    size_t at = 0;
    QuibTest::RunUntil([&] {
      int32_t written = 0;
      if (FAILED(m_output->Write(static_cast<int32_t>(bytes.size() - at), bytes.data() + at,
                                 &written)))
        return true;
      at += static_cast<size_t>(written);
      return at >= bytes.size();
    });
  }
  void Pump() {
    uint8_t block[512];
    int32_t read = 0;
    while (m_input && SUCCEEDED(m_input->Read(sizeof block, block, &read)) && read > 0) {
      m_decoder.Feed(block, static_cast<size_t>(read));
      PelanTest::SFrame frame;
      while (m_decoder.Next(&frame)) m_frames.push_back(frame);
    }
  }

  KVET::CComPtr<IRendezvousSession> m_session;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  PelanTest::TFrameDecoder m_decoder;
  std::vector<PelanTest::SFrame> m_frames;
  std::map<uint8_t, size_t> m_seen;  // per channel: the frames looked at
  uint16_t m_sequence = 0;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_GIRT_SCRIPT_PEER_H
