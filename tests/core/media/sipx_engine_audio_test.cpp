// Audio on files (there are no sound devices here): the stand-in's microphone is a WAV
// file and each instance's speaker a WAV file it writes. A tone meter (Goertzel) checks
// by frequency and cadence what a call carries: the caller's microphone in the callee's
// recording, silence while muted, nothing while held, the ring-back tone on the caller's
// speaker only, and the tone files themselves. sox, when installed, gives a second
// reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/media/rtav_session_impl_sipx.h"
#include "core/media/tone_files.h"
#include "tests/support/goertzel_meter.h"
#include "tests/support/sipx_engine_fixture.h"
#include "tests/support/wav_reader.h"
#include "tests/support/wav_writer.h"

namespace {

using ZoltTest::TCallOwner;
using ZoltTest::TRtavAgentDouble;
using ZoltTest::TWavFile;

constexpr double kRate = 8000;

bool HaveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// What sox reads as the file's main frequency ("Rough frequency" of its stat effect); -1
// when it gives none.
double SoxFrequency(const std::string& path) {
  const std::string command = "sox '" + path + "' -n stat 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  double frequency = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::sscanf(line, "Rough frequency: %lf", &frequency) == 1) break;
  }
  pclose(pipe);
  return frequency;
}

// An 8000 Hz 16-bit mono WAV file of a sine, written by sox when it is there (a test
// tone of a tool of its own), else here.
void WriteSine(const std::string& path, double frequency, double seconds) {
  if (HaveSox()) {
    const std::string command = "sox -n -r 8000 -b 16 -c 1 '" + path + "' synth " +
                                std::to_string(seconds) + " sine " + std::to_string(frequency) +
                                " vol 0.5";
    ASSERT_EQ(std::system(command.c_str()), 0);
    return;
  }
  ASSERT_TRUE(ZoltTest::WriteSineWav(path, frequency, seconds, 16000));
}

size_t SamplesIn(const std::string& path) {
  TWavFile wav;
  return ZoltTest::ReadWavFile(path, &wav) ? wav.samples.size() : 0;
}

int32_t Peak(const std::vector<int16_t>& samples) {
  int32_t peak = 0;
  for (int16_t sample : samples) peak = std::max(peak, std::abs(int32_t{sample}));
  return peak;
}

struct TAudioParty {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = nullptr;
  TCallOwner owner;
  KVET::CComPtr<ZOLT::TRtavSessionImpl> call;
  ~TAudioParty() {
    if (call) call->SetOwner(nullptr);
  }
};

class SipxEngineAudioTest : public ZoltTest::TSipxEngineFixture {
 protected:
  void SetUp() override {
    TSipxEngineFixture::SetUp();
    m_controls.setMediaPace(1000);  // twenty times real time
    m_mic = m_home.Path() + "/mic.wav";
    WriteSine(m_mic, 1000, 2);
  }
  void TearDown() override {
    m_controls.setMediaPace(20000);
    TSipxEngineFixture::TearDown();
  }

  std::unique_ptr<TAudioParty> MakeParty(const char16_t* address, const char16_t* name) {
    auto party = std::make_unique<TAudioParty>();
    party->agent.localAddress = address;
    party->agent.publicAddress = address;
    party->agent.screenName = name;
    party->engine = MakeEngine(party->agent);
    if (!party->engine) return party;
    party->engine->SetAudioDevice(RtavAudioDevice_Input, false, ZoltTest::SipxUtf16(m_mic).c_str());
    EXPECT_EQ(party->engine->Startup(), S_OK);
    ZOLT::TRtavSessionImpl* made = nullptr;
    EXPECT_EQ(party->engine->CreateSession(nullptr, false, &made), S_OK);
    party->call.Attach(made);
    if (made) made->SetOwner(&party->owner);
    return party;
  }
  void Connect(TAudioParty& a, TAudioParty& b) {
    ASSERT_EQ(b.call->Listen(u"alice@example.com"), S_OK);
    ASSERT_EQ(a.call->Connect(u"bob!example.com", u"127.0.0.2", QuibTest::SipTestPort(), false), S_OK);
    ASSERT_TRUE(WaitFor([&] {
      return a.owner.Heard("state 500 -") && b.owner.Heard("state 500 -");
    }));
  }
  // B records until it holds samples, then stops; the recording's samples.
  std::vector<int16_t> Record(TAudioParty& b, size_t samples) {
    const std::string path = m_home.Path() + "/recording.wav";
    EXPECT_EQ(b.call->StartRecording(ZoltTest::SipxUtf16(path).c_str()), S_OK);
    EXPECT_TRUE(PollFor([&] { return SamplesIn(path) >= samples; }));
    EXPECT_EQ(b.call->StopRecording(), S_OK);
    TWavFile wav;
    EXPECT_TRUE(ZoltTest::ReadWavFile(path, &wav));
    EXPECT_EQ(wav.rate, 8000u);
    return wav.samples;
  }

  std::string m_mic;
};

TEST_F(SipxEngineAudioTest, TheCallersMicrophoneIsInTheCalleesRecording) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  Connect(*a, *b);
  const std::vector<int16_t> heard = Record(*b, 8000);
  ASSERT_GE(heard.size(), 8000u);
  const double tone = ZoltTest::GoertzelAmplitude(heard, 1000, kRate);
  EXPECT_GT(tone, 8000) << "the microphone's 1 kHz at about half scale";
  EXPECT_LT(ZoltTest::GoertzelAmplitude(heard, 440, kRate), tone / 50);
  EXPECT_LT(ZoltTest::GoertzelAmplitude(heard, 1500, kRate), tone / 50);

  // Levels come from the frames.
  a->owner.heard.clear();
  m_timers->Advance(100);
  ASSERT_EQ(a->owner.Count("level"), 2u);
  EXPECT_NE(a->owner.heard[0], "level 1 0") << "what A sends";
  EXPECT_NE(a->owner.heard[1], "level 0 0") << "what A receives";
}

TEST_F(SipxEngineAudioTest, SoxReadsTheRecordingAsOneKilohertzToo) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed: the second reading is skipped";
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  Connect(*a, *b);
  Record(*b, 8000);
  EXPECT_NEAR(SoxFrequency(m_home.Path() + "/recording.wav"), 1000, 50);
}

TEST_F(SipxEngineAudioTest, AMutedMicrophoneSendsSilence) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  Connect(*a, *b);
  ASSERT_EQ(a->engine->Mute(true), S_OK);
  // Frames sent before the mute may still be on their way: the second half counts.
  const std::vector<int16_t> heard = Record(*b, 16000);
  ASSERT_GE(heard.size(), 16000u);
  EXPECT_EQ(Peak(std::vector<int16_t>(heard.begin() + 8000, heard.end())), 0);
  a->owner.heard.clear();
  m_timers->Advance(100);
  EXPECT_TRUE(a->owner.Heard("level 1 0")) << "a muted input reads 0";
}

TEST_F(SipxEngineAudioTest, AHeldCallCarriesNothing) {
  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  auto b = MakeParty(u"127.0.0.2", u"Bob@Example.com");
  Connect(*a, *b);
  ASSERT_EQ(a->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return a->owner.Heard("state 600 -") && b->owner.Heard("state 600 -"); }));
  // B's speaker shows the media moving on: a file B plays locally runs into it.
  const std::string speaker = m_home.Path() + "/b-speaker.wav";
  ASSERT_EQ(m_controls.setSpeaker(b->engine->Instance(), speaker.c_str()), SIPX_RESULT_SUCCESS);
  const std::string recording = m_home.Path() + "/held.wav";
  ASSERT_EQ(b->call->StartRecording(ZoltTest::SipxUtf16(recording).c_str()), S_OK);
  ASSERT_EQ(b->call->PlayFile(ZoltTest::SipxUtf16(m_mic).c_str()), S_OK);
  ASSERT_TRUE(PollFor([&] { return SamplesIn(speaker) >= 8000; }));
  EXPECT_EQ(SamplesIn(recording), 0u) << "nothing crosses a held call";
}

// A calls a bare library instance that lets its phone ring: the ring-back plays on A's
// speaker, two seconds of 440 + 480 Hz in every six, and never reaches the other side.
TEST_F(SipxEngineAudioTest, TheRingBackToneReachesTheCallersSpeakerOnly) {
  struct TRinging {
    std::atomic<SIPX_CALL> call{0};
    static bool OnEvent(SIPX_EVENT_CATEGORY category, void* info, void* user) {
      const auto* state = static_cast<const SIPX_CALLSTATE_INFO*>(info);
      if (category == EVENT_CATEGORY_CALLSTATE && state->event == CALLSTATE_OFFERING)
        static_cast<TRinging*>(user)->call = state->call;
      return true;
    }
  } ringing;
  SIPX_INST callee = 0;
  ASSERT_EQ(ZOLT::sipxInitialize(&callee, QuibTest::SipTestPort(), QuibTest::SipTestPort(), -1, 16384, 32, "bob", "127.0.0.2", true,
                                 nullptr, nullptr, nullptr),
            SIPX_RESULT_SUCCESS);
  ASSERT_EQ(ZOLT::sipxEventListenerAdd(callee, &TRinging::OnEvent, &ringing), SIPX_RESULT_SUCCESS);
  const std::string calleeSpeaker = m_home.Path() + "/callee-speaker.wav";
  ASSERT_EQ(m_controls.setSpeaker(callee, calleeSpeaker.c_str()), SIPX_RESULT_SUCCESS);

  auto a = MakeParty(u"127.0.0.1", u"Alice@Example.com");
  const std::string speaker = m_home.Path() + "/a-speaker.wav";
  ASSERT_EQ(m_controls.setSpeaker(a->engine->Instance(), speaker.c_str()), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(a->call->Connect(u"bob", u"127.0.0.2", QuibTest::SipTestPort(), true), S_OK);
  ASSERT_TRUE(PollFor([&] { return ringing.call != 0; }));
  ASSERT_EQ(ZOLT::sipxCallAccept(ringing.call, nullptr, nullptr, nullptr), SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(PollFor([&] { return SamplesIn(speaker) >= 7 * 8000; }));
  ASSERT_EQ(a->call->Terminate(), S_OK);

  TWavFile heard;
  ASSERT_TRUE(ZoltTest::ReadWavFile(speaker, &heard));
  const auto runs = ZoltTest::ToneCadence(heard.samples, kRate, {440, 480}, 0.05, 200);
  ASSERT_GE(runs.size(), 3u);
  // The first run may be cut short by when ringing began; the next ones are whole.
  for (size_t i = 1; i + 1 < runs.size(); ++i) {
    EXPECT_NEAR(runs[i].seconds, runs[i].on ? 2.0 : 4.0, 0.1) << i;
  }
  EXPECT_LT(ZoltTest::GoertzelAmplitude(heard.samples, 1000, kRate), 50)
      << "no microphone on A's speaker before the call is answered";
  EXPECT_EQ(SamplesIn(calleeSpeaker), 0u) << "the ring-back is A's alone";
  ZOLT::sipxUnInitialize(callee, true);
}

// The tone files as the engine writes them: 8000 Hz 16-bit mono, ring-back 440 + 480 Hz
// two seconds on and four off, busy 480 + 620 Hz half a second on and off.
TEST_F(SipxEngineAudioTest, TheToneFilesHaveTheirFrequenciesAndCadence) {
  const struct {
    const char16_t* name;
    std::vector<double> frequencies;
    double on, off, total;
  } tones[] = {{ZOLT::kRingBackToneFile, {440, 480}, 2.0, 4.0, 6.0},
               {ZOLT::kBusyToneFile, {480, 620}, 0.5, 0.5, 1.0}};
  for (const auto& tone : tones) {
    QUIB::TBstr path;
    ASSERT_EQ(ZOLT::GetToneFile(tone.name, &path), S_OK);
    TWavFile wav;
    ASSERT_TRUE(ZoltTest::ReadWavFile(path.GetEncodedString(u"utf-8"), &wav));
    EXPECT_EQ(wav.rate, 8000u);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_NEAR(wav.samples.size() / kRate, tone.total, 1e-9);
    const auto runs = ZoltTest::ToneCadence(wav.samples, kRate, tone.frequencies, 0.05, 1000);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].on);
    EXPECT_NEAR(runs[0].seconds, tone.on, 1e-6);
    EXPECT_NEAR(runs[1].seconds, tone.off, 1e-6);
  }
}

}  // namespace
