// One call's RTP stream over loopback: a tone sent by one stream comes out of the other
// in both G.711 laws; packets from an address the SDP did not name, or of a payload type
// that was not negotiated, are dropped; key tones go out as telephone events.
#include "sipXcall/media/media_audio_stream.h"

#include <gtest/gtest.h>

#include "tests/sipXcall/media/media_test_support.h"
#include "tests/support/goertzel_meter.h"

namespace {

using namespace MediaTest;
using SipX::Media::TAudioStream;

constexpr int kTelephoneEvent = 101;

class MediaAudioStream : public ::testing::Test {
 protected:
  // Binds stream on loopback and points it at peer (RTCP to the next port).
  void Open(TAudioStream& stream, const struct sa& peer, uint8_t payloadType,
            int televType = -1) {
    bool ok = false;
    m_loop.Run([&] {
      struct sa rtcp = peer;
      sa_set_port(&rtcp, sa_port(&peer) + 1);
      ok = stream.Listen(Loopback(), 20000, 60000) && stream.Start(peer, rtcp, payloadType, televType);
    });
    ASSERT_TRUE(ok);
  }
  void Close(TAudioStream* stream) {
    m_loop.Run([&] { delete stream; });
  }
  // Takes one frame, waiting for it to arrive; false at the deadline.
  static bool TakeArrived(TAudioStream& stream, uint32_t count, TFrame* frame) {
    return WaitFor([&] { return stream.Received() >= count; }) && stream.Take(frame);
  }

  TReLoop m_loop;
};

TEST_F(MediaAudioStream, ToneCrossesBetweenTwoStreamsInEitherLaw) {
  for (uint8_t law : {SipX::Media::kPayloadPcmu, SipX::Media::kPayloadPcma}) {
    auto* sender = new TAudioStream;
    auto* receiver = new TAudioStream;
    // Bind both, then point each at the other.
    bool ok = false;
    m_loop.Run([&] {
      ok = sender->Listen(Loopback(), 20000, 60000) && receiver->Listen(Loopback(), 20000, 60000);
      const uint16_t toReceiver = receiver->LocalPort(), toSender = sender->LocalPort();
      ok = ok && sender->Start(Loopback(toReceiver), Loopback(toReceiver + 1), law, -1) &&
           receiver->Start(Loopback(toSender), Loopback(toSender + 1), law, -1);
    });
    ASSERT_TRUE(ok);
    std::vector<int16_t> heard;
    // Two frames fill the receiver's buffer; then one out for each one in.
    sender->Send(ToneFrame(1000, 0));
    for (size_t index = 1; index <= 25; ++index) {
      sender->Send(ToneFrame(1000, index));
      TFrame frame;
      ASSERT_TRUE(TakeArrived(*receiver, uint32_t(index + 1), &frame))
          << int(law) << " received " << receiver->Received() << " dropped " << receiver->Dropped();
      heard.insert(heard.end(), frame.begin(), frame.end());
    }
    EXPECT_GT(ZoltTest::GoertzelAmplitude(heard, 1000, kSampleRate), 6000) << int(law);
    EXPECT_LT(ZoltTest::GoertzelAmplitude(heard, 1500, kSampleRate), 300) << int(law);
    EXPECT_EQ(receiver->Dropped(), 0u);
    Close(sender);
    Close(receiver);
  }
}

TEST_F(MediaAudioStream, DropsPacketsFromOtherAddressesOrOfOtherPayloadTypes) {
  TRawPeer negotiated, stranger;
  auto* stream = new TAudioStream;
  Open(*stream, negotiated.Address(), SipX::Media::kPayloadPcmu, kTelephoneEvent);
  const uint16_t port = stream->LocalPort();
  const TFrame tone = ToneFrame(1000, 0);
  struct SCase {
    const char* name;
    TRawPeer* from;
    uint8_t payloadType;
    size_t length;
  };
  const SCase refused[] = {
      {"another address", &stranger, SipX::Media::kPayloadPcmu, kFrameSamples},
      {"A-law not negotiated", &negotiated, SipX::Media::kPayloadPcma, kFrameSamples},
      {"another codec", &negotiated, 18, 20},
      {"empty payload", &negotiated, SipX::Media::kPayloadPcmu, 0},
      {"longer than a frame", &negotiated, SipX::Media::kPayloadPcmu, 3 * kFrameSamples},
  };
  uint16_t sequence = 1;
  for (const SCase& c : refused) {
    const uint32_t before = stream->Dropped();
    c.from->Send(port, c.payloadType, sequence, sequence * 160, std::vector<uint8_t>(c.length, 0x11));
    ++sequence;
    EXPECT_TRUE(WaitFor([&] { return stream->Dropped() == before + 1; })) << c.name;
  }
  // Nothing refused reached the buffer; the negotiated peer's frames do.
  negotiated.SendFrame(port, SipX::Media::kPayloadPcmu, sequence, tone);
  negotiated.SendFrame(port, SipX::Media::kPayloadPcmu, sequence + 1, tone);
  TFrame frame;
  ASSERT_TRUE(TakeArrived(*stream, 2, &frame));
  EXPECT_GT(ZoltTest::GoertzelAmplitude(frame.data(), kFrameSamples, 1000, kSampleRate), 6000);
  EXPECT_EQ(stream->Dropped(), std::size(refused));
  Close(stream);
}

TEST_F(MediaAudioStream, KeyToneGoesOutAsTelephoneEventsInPlaceOfAudio) {
  TRawPeer peer;
  auto* stream = new TAudioStream;
  Open(*stream, peer.Address(), SipX::Media::kPayloadPcmu, kTelephoneEvent);
  const TFrame silence{};
  stream->Send(silence);
  std::optional<SRtpPacket> audio = peer.Receive();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->payloadType, SipX::Media::kPayloadPcmu);

  ASSERT_TRUE(stream->StartTone('5'));
  std::vector<SRtpPacket> events;
  for (int i = 0; i < 4; ++i) {
    stream->Send(silence);
    std::optional<SRtpPacket> packet = peer.Receive();
    ASSERT_TRUE(packet);
    events.push_back(*packet);
  }
  stream->StopTone();
  // The end of the event follows within a few frames, then audio again.
  std::optional<SRtpPacket> end;
  for (int i = 0; i < 6 && !(end && end->payloadType == kTelephoneEvent && end->payload[1] & 0x80); ++i) {
    stream->Send(silence);
    end = peer.Receive();
    ASSERT_TRUE(end);
  }
  for (const SRtpPacket& event : events) {
    ASSERT_EQ(event.payloadType, kTelephoneEvent);
    ASSERT_GE(event.payload.size(), 4u);
    EXPECT_EQ(event.payload[0], 5);
    EXPECT_EQ(event.timestamp, events.front().timestamp);  // one event, one timestamp
  }
  EXPECT_TRUE(events.front().marker);
  EXPECT_EQ(end->payloadType, kTelephoneEvent);
  EXPECT_TRUE(end->payload[1] & 0x80) << "the end bit closes the event";
  // Packets keep their sequence across audio and events.
  EXPECT_EQ(uint16_t(events.front().sequence - audio->sequence), 1);
  EXPECT_FALSE(stream->StartTone(700)) << "not a key";
  Close(stream);
}

}  // namespace
