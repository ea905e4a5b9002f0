// Calls between client sessions over the PELAN test server, through the hosts' A/V
// objects: the call's states and events on both sides, the tone of the selected
// microphone in the callee's recording, the callee's permissions, and device changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/client/media/av_end_to_end_fixture.h"
#include "tests/support/goertzel_meter.h"
#include "tests/support/wav_reader.h"

namespace AvE2eTest {
namespace {

class AvEndToEndCallTest : public AvEndToEndFixture {
 protected:
  // The samples of a recording once it holds at least count (the stand-in's media thread
  // writes it and posts nothing: checked every millisecond, 10 s at most).
  static std::vector<int16_t> CallTestRecorded(const std::string& path, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ZoltTest::TWavFile wav;
    while (!(ZoltTest::ReadWavFile(path, &wav) && wav.samples.size() >= count)) {
      QuibDispatchMessages(-1);
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wav.samples;
  }
};

// The set-up itself: three sessions on, each knowing the others' capabilities, and a
// call proposed by Alice's core agent reaching Bob's session over channel 2.
TEST_F(AvEndToEndCallTest, ACoreCallProposalReachesThePeerSession) {
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll({{RVID_RtcAudio}, {RVID_Talk}}));
  EXPECT_EQ(Capable(m_bob, "Alice", RVID_RtcAudio), S_OK);
  EXPECT_NE(Capable(m_bob, "Alice", RVID_Talk), S_OK);
  EXPECT_EQ(Capable(m_alice, "Bob", RVID_Talk), S_OK);
  Inbox(m_bob, true);
  QELOS::TQelPtr<IRtavAgent> agent = CoreAgent(m_alice);
  ASSERT_TRUE(agent);
  QELOS::TQelPtr<IRtavSession> call;
  ASSERT_EQ(agent->PlaceCall(u"Bob", false, nullptr, call.Out(), 0), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_inboxes[1].services.empty(); }));
  EXPECT_TRUE(IsEqualGUID(m_inboxes[1].services[0], RVID_RtcAudio));
  call->Close();
}

TEST_F(AvEndToEndCallTest, AnAskedCallConnectsReportsHoldsAndEnds) {
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  PutAvPermission(m_bob, u"audio", u"0");
  IQelAvSession* alice = Call(m_alice, u"Bob");
  ASSERT_NE(alice, nullptr);
  // 75 before CreateSession returned.
  EXPECT_EQ(States(m_alice, alice), (std::vector<std::pair<int32_t, HRESULT>>{{75, S_OK}}));

  IQelAvSession* bob = WaitAnnounced(m_bob);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[1].lVal,
            QelSecondarySessionServiceId_Av);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !States(m_bob, bob).empty(); }));
  EXPECT_EQ(States(m_bob, bob)[0], std::make_pair(50, S_OK));
  ASSERT_EQ(bob->Accept(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return Reached(m_alice, alice, 500) && Reached(m_bob, bob, 500); }, 10000))
      << ::testing::PrintToString(States(m_alice, alice))
      << ::testing::PrintToString(States(m_bob, bob));
  // Each side sees the other join.
  for (auto [party, session, other] : {std::tuple{&m_alice, alice, u"Bob"},
                                       std::tuple{&m_bob, bob, u"Alice"}}) {
    SCOPED_TRACE(party->name);
    const std::vector<std::u16string> joined = Joined(*party, session);
    EXPECT_NE(std::find(joined.begin(), joined.end(), other), joined.end())
        << ::testing::PrintToString(joined);
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      return !EventsOf(*party, QelEvent_OnAvStreamStateChange, session).empty();
    }));
    for (const QelTest::SEvent* event :
         EventsOf(*party, QelEvent_OnAvStreamStateChange, session))
      EXPECT_EQ(Text(event->args[1]), u"");
  }

  // Levels are read on the engine's timer: the local one comes without a name.
  m_timers->Advance(300);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return !EventsOf(m_alice, QelEvent_OnAudioLevelChange, alice).empty(); }));
  bool nameless = false;
  for (const QelTest::SEvent* event : EventsOf(m_alice, QelEvent_OnAudioLevelChange, alice))
    nameless = nameless || Text(event->args[1]).empty();
  EXPECT_TRUE(nameless);

  // A sound effect reaches the other side.
  ASSERT_EQ(alice->SendSoundEffect(u"http://sounds/boom.wav"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return !EventsOf(m_bob, QelEvent_OnSoundEffectReceived, bob).empty(); }));
  EXPECT_EQ(Text(EventsOf(m_bob, QelEvent_OnSoundEffectReceived, bob)[0]->args[2]),
            u"http://sounds/boom.wav");

  ASSERT_EQ(alice->Hold(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Reached(m_alice, alice, 600); }));
  EXPECT_EQ(StateOf(alice), 600);

  ASSERT_EQ(alice->EndSession(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Reached(m_bob, bob, 0); }));
  EXPECT_EQ(States(m_bob, bob).back(), std::make_pair(0, S_OK));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return SipCalls(0) == 0 && SipCalls(1) == 0; }))
      << "the SIP call is gone on both sides: " << SipCalls(0) << " " << SipCalls(1);
}

// Alice's microphone is the tone file the device list offers: Bob's recording holds
// the tone; muted, silence.
TEST_F(AvEndToEndCallTest, TheSelectedMicrophoneIsHeardAndMuteSilencesIt) {
  m_setMediaPace(2000);
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  PutAvPermission(m_bob, u"audio", u"2");
  IQelAvSession* alice = Call(m_alice, u"Bob");
  ASSERT_NE(alice, nullptr);
  IQelAvSession* bob = WaitAnnounced(m_bob);
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return StateOf(alice) == 500 && StateOf(bob) == 500; }, 10000));
  // The stand-in has one microphone for the process, which each engine sets as it
  // starts: the choice is made once both run.
  QELOS::TQelPtr<IQelAvManager> manager = Manager(m_alice);
  ASSERT_TRUE(manager);
  VARIANT devices;
  DwemVarInit(&devices);
  ASSERT_EQ(manager->get_Property(QelAvManagerProp_AudioInputDevices, &devices), S_OK);
  ASSERT_EQ(devices.vt, VT_ARRAY | VT_VARIANT);
  VARIANT first;
  DwemVarInit(&first);
  int32_t index = 0;
  ASSERT_EQ(DwemSafeArrayGetElement(devices.parray, &index, &first), S_OK);
  EXPECT_EQ(Text(first), Wide(m_tone));
  DwemVarClear(&devices);
  ASSERT_EQ(manager->put_Property(QelAvManagerProp_AudioInputDevice, first), S_OK);
  DwemVarClear(&first);

  const std::string heard = m_folder + "/heard.wav";
  ASSERT_EQ(bob->StartRecording(Wide(heard).c_str()), S_OK);
  const std::vector<int16_t> tone = CallTestRecorded(heard, 4000);
  ASSERT_GE(tone.size(), 4000u);
  EXPECT_GT(ZoltTest::GoertzelAmplitude(tone, kAvE2eToneHz, kAvE2eRate), 3000);
  EXPECT_LT(ZoltTest::GoertzelAmplitude(tone, 1500, kAvE2eRate), 500);
  ASSERT_EQ(bob->StopRecording(), S_OK);

  VARIANT mute;
  DwemVarInit(&mute);
  mute.vt = VT_BOOL;
  mute.boolVal = VARIANT_TRUE;
  ASSERT_EQ(manager->put_Property(QelAvManagerProp_Mute, mute), S_OK);
  const std::string silent = m_folder + "/silent.wav";
  ASSERT_EQ(bob->StartRecording(Wide(silent).c_str()), S_OK);
  const std::vector<int16_t> nothing = CallTestRecorded(silent, 4000);
  ASSERT_GE(nothing.size(), 4000u);
  EXPECT_LT(ZoltTest::GoertzelAmplitude(nothing, kAvE2eToneHz, kAvE2eRate), 100);
  ASSERT_EQ(bob->StopRecording(), S_OK);
  EXPECT_EQ(alice->EndSession(), S_OK);
}

// The callee's permission decides: 2 takes the call at once, 1 refuses it, and away
// with automatic rejection refuses it too unless the caller is a telephone number.
TEST_F(AvEndToEndCallTest, TheCalleesPermissionDecides) {
  m_parties[2].name = "+15550100";
  ASSERT_NO_FATAL_FAILURE(AvSignOnAll());
  struct SCase {
    const char* what;
    const char16_t* permission;
    bool away;
    size_t caller;
    HRESULT refusal;  // S_OK: the call connects without the host's answer
  } cases[] = {
      {"accept", u"2", false, 0, S_OK},
      {"refuse", u"1", false, 0, QEL_E_DECLINED},
      {"away", u"2", true, 0, QEL_E_DECLINED_AWAY},
      {"away, telephone caller", u"2", true, 2, S_OK},
  };
  for (const SCase& one : cases) {
    SCOPED_TRACE(one.what);
    PutAvPermission(m_bob, u"audio", one.permission);
    Put(m_bob, u"qelos.away.autoReject", u"1");
    ASSERT_EQ(SetBstr(m_bob.session, QelSessionProp_AwayMessage, one.away ? u"out" : u""),
              S_OK);
    SParty& caller = m_parties[one.caller];
    const size_t seen = m_bob.Count(QelEvent_OnNewSecondarySession);
    IQelAvSession* call = Call(caller, Wide(m_bob.name).c_str());
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return StateOf(call) == 500 || StateOf(call) == 0; },
                                   10000));
    if (one.refusal == S_OK) {
      EXPECT_EQ(StateOf(call), 500);
      EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), seen + 1);
      IQelAvSession* bob = Announced(m_bob);
      ASSERT_NE(bob, nullptr);
      for (const auto& [state, result] : States(m_bob, bob)) EXPECT_NE(state, 50);
      EXPECT_EQ(call->EndSession(), S_OK);
      ASSERT_TRUE(QuibTest::RunUntil([&] { return StateOf(bob) == 0; }));
    } else {
      EXPECT_EQ(States(caller, call).back(), std::make_pair(0, one.refusal));
      EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), seen);
    }
  }
}

// The audio device goes: the manager of the online session tells its host which lists
// changed (903), the one signed off hears nothing, and audio calls need devices.
TEST_F(AvEndToEndCallTest, LosingTheAudioDeviceIsToldOnlineAndStopsAudioCalls) {
  ASSERT_NO_FATAL_FAILURE(AvSignOn(0));
  ASSERT_NO_FATAL_FAILURE(AvSignOn(1));
  QelSessionState state = 0;
  ASSERT_EQ(m_bob.session->SignOff(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return m_bob.session->get_State(&state) == S_OK && state == 0; }));
  const size_t bobHeard = m_bob.Count(QelEvent_OnAvManagerChange);
  // (The first scan may have ended while Alice was online already: she heard that too.)
  const size_t aliceHeard = m_alice.Count(QelEvent_OnAvManagerChange);

  AvE2eAudioPresent() = false;
  QELOS::TQelPtr<QELOS::TQelDeviceManager> devices;
  ASSERT_EQ(Qel(m_alice)->GetDeviceManager(devices.Out()), S_OK);
  // A scan a sign-on started may still run (1): ask again once it has ended.
  bool started = false;
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return started || (started = devices->RescanDevices() == S_OK); }));
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return m_alice.Count(QelEvent_OnAvManagerChange) >= aliceHeard + 2; }));
  EXPECT_EQ(AudioInputs(m_alice), 0);
  std::vector<int32_t> changed;
  const auto heard = m_alice.Events(QelEvent_OnAvManagerChange);
  for (size_t i = aliceHeard; i < heard.size(); ++i) changed.push_back(heard[i]->args[1].lVal);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<int32_t>{QelAvManagerProp_AudioInputDevice,
                                           QelAvManagerProp_AudioOutputDevice}));
  EXPECT_EQ(m_bob.Count(QelEvent_OnAvManagerChange), bobHeard);

  QELOS::TQelPtr<IQelAvManager> manager = Manager(m_alice);
  ASSERT_TRUE(manager);
  IQelAvSession* call = nullptr;
  IQelAvSession* conference = nullptr;
  EXPECT_EQ(manager->CreateSession(u"Bob", 0, &call), QEL_E_NO_AUDIO_DEVICE);
  EXPECT_EQ(manager->CreateMultipartySession(u"Team", 0, &conference), QEL_E_NO_AUDIO_DEVICE);
  EXPECT_EQ(Keep(call), nullptr);
  EXPECT_EQ(Keep(conference), nullptr);
  EXPECT_TRUE(m_mpaudio->Requests().empty());
}

}  // namespace
}  // namespace AvE2eTest
