// The media clock with device doubles, driven frame by frame: one packet per frame time
// whatever the capture device does, one frame per frame time to the playback device
// however fast it takes them, the lost-device path, mute and gain, energy levels, a
// local conference where each party hears the other two, and WAV play and record.
#include "sipXcall/media/media_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "sipXcall/media/media_wav_player.h"
#include "sipXcall/media/media_wav_recorder.h"
#include "tests/sipXcall/media/media_test_support.h"
#include "tests/support/goertzel_meter.h"

namespace {

using namespace MediaTest;
using SipX::Media::EDeviceResult;
using SipX::Media::IAudioDevice;
using SipX::Media::TAudioStream;
using SipX::Media::TMediaEngine;

// Drives the media engine by hand, one Tick at a time, against a fake audio device and raw UDP
// peers on loopback. Call starts a stream on libre's loop thread and adds it to the engine; Run
// then ticks and takes one packet from the peer per tick, so a test knows which frame it is
// looking at. The device doubles keep their behaviour and counters in an SDevices shared with the
// fixture, so a test can stall or break the device in mid-call and inspect what was played. Checks
// on sound measure the strength of one frequency, which lets several tones be told apart in one
// mix.
enum class ECapture { Tone, Stalled, Fails };

// What the doubles did and how they behave, shared with the test.
struct SDevices {
  ECapture capture = ECapture::Tone;
  double frequency = 1000;
  int opens = 0;
  int reads = 0;
  // Index of the next tone frame. It moves on only when a read succeeds, so the tone keeps its
  // phase from one captured frame to the next.
  size_t captured = 0;
  // Everything written to playback, in order and end to end; tests cut a tail from it or clear it
  // to look at a later stretch alone.
  std::vector<int16_t> played;
};

class TDeviceDouble final : public IAudioDevice {
 public:
  // The state is shared, not owned: the engine may destroy the double when it closes the device,
  // and the counters must outlive that.
  TDeviceDouble(std::shared_ptr<SDevices> state) : m_state(std::move(state)) {}
  // Capture ready at once with a tone, never ready, or failing.
  EDeviceResult Read(TFrame* frame) override {
    // Counted before the behaviour is chosen, so stalled and failing reads count too. The tests
    // use this to show how often the engine asked.
    ++m_state->reads;
    if (m_state->capture == ECapture::Stalled) return EDeviceResult::NotReady;
    if (m_state->capture == ECapture::Fails) return EDeviceResult::Failed;
    *frame = ToneFrame(m_state->frequency, m_state->captured++);
    return EDeviceResult::Done;
  }
  // Playback that takes every frame at once.
  EDeviceResult Write(const TFrame& frame) override {
    m_state->played.insert(m_state->played.end(), frame.begin(), frame.end());
    return EDeviceResult::Done;
  }

 private:
  std::shared_ptr<SDevices> m_state;
};

// Strength of one frequency in the samples, on the scale of ToneFrame's amplitude: its default
// tone of 8000 is expected to pass a limit of 6000 after G.711, and silence to stay below 100.
double Amplitude(const std::vector<int16_t>& samples, double frequency) {
  return ZoltTest::GoertzelAmplitude(samples, frequency, kSampleRate);
}

class MediaEngine : public ::testing::Test {
 protected:
  // The factory ignores the device name and the flag, so any device the engine opens is a double
  // on the same state. It copies m_devices, which therefore has to be declared, and so built,
  // before m_engine.
  MediaEngine()
      : m_devices(std::make_shared<SDevices>()),
        m_engine([state = m_devices](const std::string&, bool) {
          ++state->opens;
          return std::make_unique<TDeviceDouble>(state);
        }, false) {}
  // A stream leaves the engine before it is deleted, so no tick can reach freed memory, and the
  // deletion runs inside libre's loop lock. Both happen in the body, while m_engine and m_loop
  // still exist.
  ~MediaEngine() override {
    for (TAudioStream* stream : m_streams) {
      m_engine.Remove(stream);
      m_loop.Run([&] { delete stream; });
    }
  }
  // A stream on the clock that talks with peer.
  TAudioStream* Call(TRawPeer& peer, uint32_t conference = 0) {
    // The stream is a plain pointer handed to m_streams, which the destructor frees, even when
    // starting it failed. Streams the tests give the same conference number, such as 1 or 3, are
    // mixed with each other.
    auto* stream = new TAudioStream;
    bool ok = false;
    m_loop.Run([&] {
      // Start is tried only if Listen got its port. Both addresses name the peer's single socket,
      // so whatever the stream sends arrives there, and the peer's Receive has to filter out RTCP.
      ok = stream->Listen(Loopback(), 20000, 60000) &&
           stream->Start(peer.Address(), peer.Address(), SipX::Media::kPayloadPcmu, -1);
    });
    EXPECT_TRUE(ok);
    m_streams.push_back(stream);
    m_engine.Add(stream, conference);
    return stream;
  }
  // peer sends frame number sequence of a tone to stream, which has it before returning.
  static void Deliver(TRawPeer& peer, TAudioStream* stream, uint16_t sequence, double frequency,
                      double amplitude) {
    // The count is taken before sending, so the arrival cannot be missed. Waiting for it to rise
    // makes the next Tick find the frame. The sequence number is also the tone's frame index, so
    // frames sent in sequence join into one unbroken tone.
    const uint32_t before = stream->Received();
    peer.SendFrame(stream->LocalPort(), 0, sequence, ToneFrame(frequency, sequence, amplitude));
    ASSERT_TRUE(WaitFor([&] { return stream->Received() > before; }));
  }
  // Ticks count frames; the samples peer got from them.
  std::vector<int16_t> Run(TRawPeer& peer, int count) {
    // A tick without a packet is reported and adds no samples, but the loop goes on. Each such
    // miss costs the peer's full receive deadline of ten seconds.
    std::vector<int16_t> samples;
    for (int i = 0; i < count; ++i) {
      m_engine.Tick();
      std::vector<int16_t> packet = peer.ReceiveSamples();
      EXPECT_EQ(packet.size(), kFrameSamples) << "one packet per frame";
      samples.insert(samples.end(), packet.begin(), packet.end());
    }
    return samples;
  }

  // Declared first and so destroyed last: the engine and the streams depend on a running loop
  // until they are gone.
  TReLoop m_loop;
  std::shared_ptr<SDevices> m_devices;
  TMediaEngine m_engine;
  std::vector<TAudioStream*> m_streams;
};

// Checks that the clock, not the device, sets the pace. Twenty ticks with a ready device and
// twenty with a stalled one must look alike in packets sent, reads made and frames played.
TEST_F(MediaEngine, SendsOnePacketPerFrameWhateverTheCaptureDeviceDoes) {
  TRawPeer peer;
  Call(peer);
  // A device that always has data is read once a frame, not drained.
  std::vector<int16_t> sent = Run(peer, 20);
  EXPECT_EQ(m_devices->reads, 20);
  EXPECT_GT(Amplitude(sent, 1000), 6000);
  // A stalled device: the call goes on with silence.
  m_devices->capture = ECapture::Stalled;
  sent = Run(peer, 20);
  // A stalled device is still asked once per tick: 20 reads from the first half and 20 from this
  // one.
  EXPECT_EQ(m_devices->reads, 40);
  EXPECT_LT(Amplitude(sent, 1000), 100);
  // The smallest non-zero step of mu-law is 8 in 16-bit samples, so a peak of 8 is as good as
  // silence.
  EXPECT_LE(*std::max_element(sent.begin(), sent.end()), 8) << "G.711 silence";
  // The playback device took one frame per frame time, though it would take any amount.
  EXPECT_EQ(m_devices->played.size(), 40 * kFrameSamples);
}

TEST_F(MediaEngine, PacketsAdvanceOneFrameEachInSequenceAndTimestamp) {
  TRawPeer peer;
  Call(peer);
  m_devices->capture = ECapture::Stalled;
  std::vector<SRtpPacket> packets;
  for (int i = 0; i < 5; ++i) {
    m_engine.Tick();
    std::optional<SRtpPacket> packet = peer.Receive();
    ASSERT_TRUE(packet);
    packets.push_back(*packet);
  }
  for (size_t i = 1; i < packets.size(); ++i) {
    // The subtraction is done in int, and the cast back to 16 bits makes a wrap count as one step:
    // 0 - 65535 becomes 1. The timestamps are 32-bit unsigned and wrap without a cast.
    EXPECT_EQ(uint16_t(packets[i].sequence - packets[i - 1].sequence), 1);
    EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, kFrameSamples);
  }
}

TEST_F(MediaEngine, FailingCaptureTakesTheLostDevicePathOnceAndTheCallGoesOn) {
  std::vector<TAudioStream*> lost;
  m_engine.SetLostDevice([&](TAudioStream* stream) { lost.push_back(stream); });
  TRawPeer first, second;
  TAudioStream* one = Call(first);
  TAudioStream* two = Call(second);
  m_devices->capture = ECapture::Fails;
  for (int i = 0; i < 5; ++i) {
    m_engine.Tick();
    EXPECT_EQ(first.ReceiveSamples().size(), kFrameSamples);
    EXPECT_EQ(second.ReceiveSamples().size(), kFrameSamples);
  }
  // Five ticks and two streams give two callbacks, one for each stream and not one for each tick.
  EXPECT_EQ(lost.size(), 2u);
  EXPECT_NE(std::find(lost.begin(), lost.end(), one), lost.end());
  EXPECT_NE(std::find(lost.begin(), lost.end(), two), lost.end());
  // The two streams share one capture device, so a single failed read is enough to report both of
  // them lost.
  EXPECT_EQ(m_devices->reads, 1) << "the failed device is closed, not read again";
  // Choosing a device again opens it again.
  m_devices->capture = ECapture::Tone;
  m_engine.SetInputDevice("another");
  EXPECT_GT(Amplitude(Run(first, 10), 1000), 6000);
}

TEST_F(MediaEngine, DeviceThatCannotOpenTakesTheLostDevicePath) {
  int lost = 0;
  // This test needs a factory that refuses every open, so it builds its own engine instead of the
  // fixture's. The fixture's destructor does not know this stream, hence the removal and deletion
  // by hand at the end.
  TMediaEngine engine([](const std::string&, bool) { return nullptr; }, false);
  engine.SetLostDevice([&](TAudioStream*) { ++lost; });
  TRawPeer peer;
  auto* stream = new TAudioStream;
  m_loop.Run([&] {
    ASSERT_TRUE(stream->Listen(Loopback(), 20000, 60000));
    ASSERT_TRUE(stream->Start(peer.Address(), peer.Address(), SipX::Media::kPayloadPcmu, -1));
  });
  engine.Add(stream);
  engine.Tick();
  engine.Tick();
  EXPECT_EQ(peer.ReceiveSamples().size(), kFrameSamples);
  // The second tick must not report the same stream again, although the device still cannot be
  // opened.
  EXPECT_EQ(lost, 1);
  engine.Remove(stream);
  m_loop.Run([&] { delete stream; });
}

TEST_F(MediaEngine, MuteSilencesAndGainScalesWhatIsSent) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  const double normal = Amplitude(Run(peer, 10), 1000);
  SipX::Media::SLevels levels;
  ASSERT_TRUE(m_engine.Levels(stream, &levels));
  EXPECT_GE(levels.input, 7);
  m_engine.SetGain(25);
  // Gain 25 is half of the neutral 50, so a tone of 8000 should come out near 4000, give or take
  // 800.
  EXPECT_NEAR(Amplitude(Run(peer, 10), 1000), normal / 2, normal * 0.1);
  m_engine.SetMute(true);
  EXPECT_LT(Amplitude(Run(peer, 10), 1000), 100);
  ASSERT_TRUE(m_engine.Levels(stream, &levels));
  // The double still delivers its tone here, so a level of 0 shows that the input is measured
  // after muting.
  EXPECT_EQ(levels.input, 0);
}

TEST_F(MediaEngine, ReceivedToneIsPlayedAtTheVolumeAndMeasured) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  m_devices->capture = ECapture::Stalled;
  m_engine.SetVolume(100);
  // One frame goes ahead of the loop because the jitter buffer gives nothing until it holds two.
  // From then on one frame arrives for each one taken.
  Deliver(peer, stream, 0, 1500, 4000);
  for (uint16_t sequence = 1; sequence <= 20; ++sequence) {
    Deliver(peer, stream, sequence, 1500, 4000);
    Run(peer, 1);
  }
  // The last 10 of 20 played frames, which keeps the start of the stream out of the measurement.
  const std::vector<int16_t> tail(m_devices->played.end() - 10 * kFrameSamples,
                                  m_devices->played.end());
  EXPECT_NEAR(Amplitude(tail, 1500), 8000, 800) << "volume 100 doubles the level";
  SipX::Media::SLevels levels;
  ASSERT_TRUE(m_engine.Levels(stream, &levels));
  EXPECT_GE(levels.output, 6);
  EXPECT_EQ(levels.input, 0);
}

// Three parties in one local conference: each far end sends its own tone, and each
// hears the other two (and the local microphone) but not its own.
TEST_F(MediaEngine, ConferencePartyHearsTheOtherTwo) {
  const double tones[] = {600, 1100, 1700};
  TRawPeer peers[3];
  TAudioStream* streams[3];
  for (int i = 0; i < 3; ++i) streams[i] = Call(peers[i], 1);
  m_devices->frequency = 400;
  std::vector<int16_t> heard[3];
  for (uint16_t frame = 0; frame < 30; ++frame) {
    for (int i = 0; i < 3; ++i) Deliver(peers[i], streams[i], frame, tones[i], 3000);
    // The first round only delivers, so each jitter buffer holds two frames at the first tick and
    // 29 ticks follow for 30 frames.
    if (frame == 0) continue;  // two frames fill the buffers
    m_engine.Tick();
    for (int i = 0; i < 3; ++i) {
      std::vector<int16_t> samples = peers[i].ReceiveSamples();
      heard[i].insert(heard[i].end(), samples.begin(), samples.end());
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::vector<int16_t> tail(heard[i].end() - 10 * kFrameSamples, heard[i].end());
    // The microphone's 8000 and two tones of 3000 add up to at most 14000, well inside 16 bits, so
    // the mix does not clip and each tone can be measured by itself.
    EXPECT_GT(Amplitude(tail, 400), 4000) << i << " hears the microphone";
    for (int j = 0; j < 3; ++j) {
      if (i == j) {
        EXPECT_LT(Amplitude(tail, tones[j]), 200) << i << " does not hear itself";
      } else {
        EXPECT_GT(Amplitude(tail, tones[j]), 1500) << i << " hears " << j;
      }
    }
  }
}

class MediaEngineFiles : public MediaEngine {
 protected:
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  MediaEngineFiles() : m_folder(std::filesystem::temp_directory_path() / ("media_files_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(m_folder);
  }
  // Runs before the base destructor, so the folder goes while streams may still exist. On POSIX a
  // file that is still open stays usable after its name is removed.
  ~MediaEngineFiles() override { std::filesystem::remove_all(m_folder); }
  std::string Path(const char* name) const { return (m_folder / name).string(); }
  // A WAV file of frames of a tone.
  std::string WriteTone(const char* name, double frequency, size_t frames) {
    SipX::Media::TWavRecorder recorder;
    EXPECT_TRUE(recorder.Open(Path(name)));
    for (size_t i = 0; i < frames; ++i) recorder.Write(ToneFrame(frequency, i));
    return Path(name);
  }
  // A file that cannot be opened gives no samples, so callers have to check the size before they
  // measure.
  static std::vector<int16_t> ReadAll(const std::string& path) {
    SipX::Media::TWavPlayer player;
    std::vector<int16_t> samples;
    if (!player.Open(path, false, 1.0)) return samples;
    TFrame frame;
    while (player.Next(&frame)) samples.insert(samples.end(), frame.begin(), frame.end());
    return samples;
  }

  std::filesystem::path m_folder;
};

TEST_F(MediaEngineFiles, FilePlaysToThePeerAndRepeats) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  m_devices->capture = ECapture::Stalled;
  const std::string file = WriteTone("tone.wav", 1200, 5);
  SipX::Media::SPlayOptions options;
  options.repeat = true;
  options.local = false;
  ASSERT_TRUE(m_engine.PlayFile(stream, file, options));
  // The file holds 5 frames and 15 are sent, so without the repeat two thirds of this stretch
  // would be silence.
  EXPECT_GT(Amplitude(Run(peer, 15), 1200), 6000) << "three times through the file";
  EXPECT_LT(Amplitude(m_devices->played, 1200), 100) << "not local";
  m_engine.StopFile(stream);
  EXPECT_LT(Amplitude(Run(peer, 5), 1200), 100);
  EXPECT_FALSE(m_engine.PlayFile(stream, Path("missing.wav"), options));
}

TEST_F(MediaEngineFiles, FileWithoutMicrophoneReplacesIt) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  SipX::Media::SPlayOptions options;
  options.mixMicrophone = false;
  ASSERT_TRUE(m_engine.PlayFile(stream, WriteTone("tone.wav", 1200, 20), options));
  const std::vector<int16_t> sent = Run(peer, 10);
  EXPECT_GT(Amplitude(sent, 1200), 6000);
  // The capture double still delivers its 1000 Hz tone, so its absence shows that the file took
  // the microphone's place and was not mixed with it.
  EXPECT_LT(Amplitude(sent, 1000), 100);
  EXPECT_GT(Amplitude(m_devices->played, 1200), 6000) << "local";
}

TEST_F(MediaEngineFiles, ConferenceFileReachesEveryParty) {
  TRawPeer peers[2];
  Call(peers[0], 3);
  Call(peers[1], 3);
  m_devices->capture = ECapture::Stalled;
  SipX::Media::SPlayOptions options;
  options.local = false;
  // The file is exactly as long as the ten ticks that follow, and one call has to serve both
  // parties.
  ASSERT_TRUE(m_engine.PlayFileToConference(3, WriteTone("tone.wav", 900, 10), options));
  std::vector<int16_t> heard[2];
  for (int i = 0; i < 10; ++i) {
    m_engine.Tick();
    for (int p = 0; p < 2; ++p) {
      std::vector<int16_t> samples = peers[p].ReceiveSamples();
      heard[p].insert(heard[p].end(), samples.begin(), samples.end());
    }
  }
  EXPECT_GT(Amplitude(heard[0], 900), 6000);
  EXPECT_GT(Amplitude(heard[1], 900), 6000);
}

TEST_F(MediaEngineFiles, RecordingHoldsBothSidesOfTheCall) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  ASSERT_TRUE(m_engine.StartRecording(stream, Path("call.wav")));
  Deliver(peer, stream, 0, 1500, 4000);
  for (uint16_t sequence = 1; sequence <= 20; ++sequence) {
    Deliver(peer, stream, sequence, 1500, 4000);
    Run(peer, 1);
  }
  m_engine.StopRecording(stream);
  const std::vector<int16_t> recorded = ReadAll(Path("call.wav"));
  // Twenty ticks ran while recording, so at least twenty frames are due. Stopping comes before
  // reading, so the file is no longer being written.
  ASSERT_GE(recorded.size(), 20 * kFrameSamples);
  EXPECT_GT(Amplitude(recorded, 1500), 1000) << "the far end";
  EXPECT_GT(Amplitude(recorded, 1000), 1000) << "this side";
  EXPECT_FALSE(m_engine.StartRecording(stream, Path("no/such/folder/call.wav")));
}

TEST_F(MediaEngine, LocalKeyToneIsHeardHere) {
  TRawPeer peer;
  TAudioStream* stream = Call(peer);
  m_devices->capture = ECapture::Stalled;
  ASSERT_TRUE(m_engine.StartTone(stream, '1', true, false));
  Run(peer, 5);
  // Key 1: 697 Hz and 1209 Hz.
  EXPECT_GT(Amplitude(m_devices->played, 697), 3000);
  EXPECT_GT(Amplitude(m_devices->played, 1209), 3000);
  m_engine.StopTone(stream);
  // Dropping what was played so far makes the next check see only the frames after StopTone.
  m_devices->played.clear();
  Run(peer, 5);
  EXPECT_LT(Amplitude(m_devices->played, 697), 100);
  EXPECT_FALSE(m_engine.StartTone(stream, 999, true, false));
}

}  // namespace
