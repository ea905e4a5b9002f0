// The A/V manager over an offline session: its properties and what they send to the
// A/V and talk agents, the device preferences at start and on change, event 903, and
// the capability ids it adds.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/client/media/av_fixture.h"

namespace AvTest {
namespace {

using QELOS::TQelAvManager;

// Read, Put and Capabilities all go through m_manager, which is null until StartSession has run,
// so each test starts a session before using them. Preferences, device files and what the agent
// doubles report at start have to be in place before that call.
class AvManagerTest : public AvFixture {
 protected:
  // get_Property's result, with the VARIANT's type and its value as text.
  struct SRead {
    HRESULT result;
    VARTYPE type;
    std::string value;
  };
  // The text is copied out before the VARIANT is cleared, so the returned SRead owns nothing of
  // the manager's. A type with no branch below, such as VT_EMPTY after a failed get, leaves the
  // text empty.
  SRead Read(int32_t id) {
    VARIANT value;
    DwemVarInit(&value);
    // Braced initializers run left to right, so get_Property has filled value before value.vt is
    // read. Reordering the fields of SRead would break this.
    SRead read{m_manager->get_Property(static_cast<QelAvManagerProp>(id), &value), value.vt, ""};
    if (value.vt == VT_BSTR) read.value = AvText(value.bstrVal);
    if (value.vt == VT_I4) read.value = std::to_string(value.lVal);
    if (value.vt == VT_UI4) read.value = std::to_string(value.ulVal);
    if (value.vt == VT_BOOL) read.value = value.boolVal == VARIANT_TRUE ? "true" : "false";
    // An array is reduced to its element count: a list holding one device reads as "1", whatever
    // the device is called.
    if (value.vt == (VT_ARRAY | VT_VARIANT))
      read.value = std::to_string(value.parray->rgsabound[0].cElements);
    DwemVarClear(&value);
    return read;
  }
  // Takes over the value and clears it whether or not the put succeeds, so callers can pass
  // AvBstr(...) inline. A VARIANT copy shares its string, so the caller's own copy must not be
  // used afterwards.
  HRESULT Put(int32_t id, VARIANT value) {
    HRESULT hr = m_manager->put_Property(static_cast<QelAvManagerProp>(id), value);
    DwemVarClear(&value);
    return hr;
  }
  // The capability ids AddCapabilities adds to an empty set, sorted.
  std::vector<GUID> Capabilities(HRESULT* result = nullptr) {
    IUuidSet* set = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
              S_OK);
    // The result is handed back rather than asserted, so a caller can check it beside the ids.
    const HRESULT hr = m_manager->AddCapabilities(set);
    if (result) *result = hr;
    int32_t count = 0;
    set->GetCount(&count);
    std::vector<GUID> ids(static_cast<size_t>(count));
    if (count > 0) set->GetUuids(count, ids.data());
    set->Release();
    return AvManagerSorted(ids);
  }
  // Byte order means nothing for a GUID; it only gives a fixed order, so that the order in which
  // the manager adds ids does not matter. Expected lists must go through the same sort before they
  // are compared.
  static std::vector<GUID> AvManagerSorted(std::vector<GUID> ids) {
    std::sort(ids.begin(), ids.end(),
              [](const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) < 0; });
    return ids;
  }
};

// Only the A/V agent double is present here, so the values are the ones it reports. Ids 14 and 17
// are recognised but not readable (E_NOTIMPL), while 18 and 31 are refused as arguments; all four
// leave the VARIANT empty.
TEST_F(AvManagerTest, PropertiesHaveTheirTypesAndValues) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  struct SCase {
    int32_t id;
    HRESULT result;
    VARTYPE type;
    std::string value;
  } const cases[] = {
      {QelAvManagerProp_Mute, S_OK, VT_BOOL, "false"},
      {QelAvManagerProp_InputVolume, S_OK, VT_I4, "41"},
      {QelAvManagerProp_OutputVolume, S_OK, VT_I4, "40"},
      {QelAvManagerProp_AudioInputDevice, S_OK, VT_BSTR, "mic"},
      {QelAvManagerProp_AudioOutputDevice, S_OK, VT_BSTR, "speaker"},
      {QelAvManagerProp_AudioInputDevices, S_OK, VT_ARRAY | VT_VARIANT, "1"},
      {QelAvManagerProp_AudioOutputDevices, S_OK, VT_ARRAY | VT_VARIANT, "1"},
      {QelAvManagerProp_TemporalSpatialTradeOff, S_OK, VT_I4, "12"},
      {QelAvManagerProp_MaxBitrate, S_OK, VT_I4, "96000"},
      {QelAvManagerProp_EchoCancellation, S_OK, VT_BOOL, "true"},
      {QelAvManagerProp_LibraryVersion, S_OK, VT_BSTR, "stand-in media"},
      {QelAvManagerProp_LibraryVersionNumber, S_OK, VT_UI4, std::to_string(0x00050002)},
      {QelAvManagerProp_VideoDevice, S_OK, VT_BSTR, "camera"},
      {QelAvManagerProp_VideoDevices, S_OK, VT_ARRAY | VT_VARIANT, "1"},
      {14, E_NOTIMPL, VT_EMPTY, ""},
      {17, E_NOTIMPL, VT_EMPTY, ""},
      {18, E_INVALIDARG, VT_EMPTY, ""},
      {31, E_INVALIDARG, VT_EMPTY, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.id);
    const SRead read = Read(c.id);
    EXPECT_EQ(read.result, c.result);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.value, c.value);
  }
  EXPECT_EQ(m_manager->get_Property(QelAvManagerProp_Mute, nullptr), E_POINTER);
  // The number keeps 16 bits of each part.
  m_rtav.versionMajor = 0x12345;
  m_rtav.versionMinor = 0x10007;
  // Major 0x12345 is cut to 0x2345 and becomes the upper half, minor 0x10007 is cut to 0x0007 and
  // becomes the lower half, giving 0x23450007.
  EXPECT_EQ(Read(QelAvManagerProp_LibraryVersionNumber).value, std::to_string(0x23450007));
}

TEST_F(AvManagerTest, PutsReachTheAgentsAndRefusedOnesDoNot) {
  ASSERT_NO_FATAL_FAILURE(StartSession(true));
  struct SCase {
    int32_t id;
    VARIANT value;
    std::string rtavCall;  // empty: none
    std::string talkCall;
  };
  // With both agents present, mute, the audio devices and echo cancellation go to both, while
  // volumes, trade-off, bitrate and the video device go to the A/V agent alone. The talk agent
  // gets the same SetAudioDevice call for input and output. The output volume is given as the text
  // "31" to show that it is converted to a number.
  const SCase cases[] = {
      {QelAvManagerProp_Mute, AvBool(true), "Mute(1)", "Mute(1)"},
      {QelAvManagerProp_InputVolume, AvI4(30), "SetVolume(1,30)", ""},
      {QelAvManagerProp_OutputVolume, AvBstr(u"31"), "SetVolume(0,31)", ""},
      {QelAvManagerProp_AudioInputDevice, AvBstr(u"usb mic"),
       "SetPreferredAudioDevice(1,usb mic)", "SetAudioDevice(usb mic)"},
      {QelAvManagerProp_AudioOutputDevice, AvBstr(u"phones"),
       "SetPreferredAudioDevice(0,phones)", "SetAudioDevice(phones)"},
      {QelAvManagerProp_TemporalSpatialTradeOff, AvI4(3), "SetTemporalSpatialTradeOff(3)", ""},
      {QelAvManagerProp_MaxBitrate, AvI4(64000), "SetMaxBitrate(64000)", ""},
      {QelAvManagerProp_EchoCancellation, AvBool(false), "SetEchoCancellation(0)",
       "SetIntConfigParam(5,0)"},
      {QelAvManagerProp_VideoDevice, AvBstr(u"cam2"), "SetVideoCaptureDevice(cam2)", ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.id);
    // Clearing both logs drops the calls made at session start and by the previous case, so the
    // comparison below is exact: a repeated or additional call fails it too.
    m_rtav.calls.clear();
    m_talk.calls.clear();
    EXPECT_EQ(Put(c.id, c.value), S_OK);
    EXPECT_EQ(m_rtav.calls, c.rtavCall.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.rtavCall});
    EXPECT_EQ(m_talk.calls, c.talkCall.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.talkCall});
  }
  EXPECT_EQ(Read(QelAvManagerProp_Mute).value, "true");
  m_rtav.calls.clear();
  m_talk.calls.clear();
  // Ids 14 and 17 answer E_NOTIMPL when read, but a put to them gets E_INVALIDARG like the rest of
  // this list.
  for (int32_t id : {5, 6, 10, 11, 13, 14, 15, 16, 17, 18, 31}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Put(id, AvBstr(u"x")), E_INVALIDARG);
  }
  EXPECT_TRUE(m_rtav.calls.empty());
  EXPECT_TRUE(m_talk.calls.empty());
  // A value that does not convert gives the conversion's failure and sends nothing.
  SAFEARRAYBOUND bound{1, 0};
  VARIANT array;
  DwemVarInit(&array);
  array.vt = VT_ARRAY | VT_VARIANT;
  // The VARIANT owns the array from here on, and Put clears it, so the test does not destroy it
  // itself.
  array.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  EXPECT_TRUE(FAILED(Put(QelAvManagerProp_MaxBitrate, array)));
  EXPECT_TRUE(m_rtav.calls.empty());
}

// Which agent answers, and whose result counts, with each combination of agents.
TEST_F(AvManagerTest, ResultRulesWithTalkOnlyAndNoAgent) {
  struct SCase {
    bool talk, rtav;
    const char* refused;  // the A/V agent operation that fails with E_FAIL, or null
    int32_t id;
    HRESULT expected;
  };
  // The pairs show whose failure counts. A refused bitrate fails even with a talk agent present,
  // yet a refused video device gives S_OK with talk and E_FAIL without it. With talk alone, a
  // bitrate put succeeds but a trade-off put fails.
  const SCase cases[] = {
      {true, false, nullptr, QelAvManagerProp_MaxBitrate, S_OK},
      {false, false, nullptr, QelAvManagerProp_MaxBitrate, E_FAIL},
      {true, true, "SetMaxBitrate", QelAvManagerProp_MaxBitrate, E_FAIL},
      {true, true, "SetVideoCaptureDevice", QelAvManagerProp_VideoDevice, S_OK},
      {false, true, "SetVideoCaptureDevice", QelAvManagerProp_VideoDevice, E_FAIL},
      {false, false, nullptr, QelAvManagerProp_VideoDevice, E_FAIL},
      {true, true, "SetEchoCancellation", QelAvManagerProp_EchoCancellation, E_FAIL},
      {false, false, nullptr, QelAvManagerProp_Mute, E_FAIL},
      {true, false, nullptr, QelAvManagerProp_TemporalSpatialTradeOff, E_FAIL},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "talk " << c.talk << " rtav " << c.rtav << " id " << c.id);
    // The agents are chosen when a session starts, so each combination needs a session of its own.
    ASSERT_NO_FATAL_FAILURE(StartSession(c.talk, c.rtav));
    // The double outlives the sessions, so a refusal scripted for one case would carry over into
    // the next. It is scripted only after the start, which therefore runs without it.
    m_rtav.results.clear();
    if (c.refused) m_rtav.results[c.refused] = E_FAIL;
    const VARIANT value = c.id == QelAvManagerProp_VideoDevice ? AvBstr(u"cam") : AvI4(1);
    EXPECT_EQ(Put(c.id, value), c.expected);
    // StartSession overwrites m_session and m_cookie, so the current session has to be
    // disconnected and released first.
    EndSessionForNextCase();
  }
}

// Without the A/V agent the volumes come from the talk double: 8 and 7 here, against 41 and 40
// from the A/V double. The bitrate has no such fallback when read, although a put of it succeeds
// with talk alone.
TEST_F(AvManagerTest, TalkOnlyGettersAndMuteBeforeTheEngineStarts) {
  ASSERT_NO_FATAL_FAILURE(StartSession(true, false));
  EXPECT_EQ(Read(QelAvManagerProp_InputVolume).value, "8");
  EXPECT_EQ(Read(QelAvManagerProp_OutputVolume).value, "7");
  EXPECT_EQ(Read(QelAvManagerProp_MaxBitrate).result, E_NOTIMPL);
  EXPECT_EQ(Read(QelAvManagerProp_EchoCancellation).result, E_NOTIMPL);
  EXPECT_EQ(Put(QelAvManagerProp_AudioOutputDevice, AvBstr(u"phones")), S_OK);
  EXPECT_EQ(Read(QelAvManagerProp_AudioOutputDevice).value, "phones");
  EXPECT_EQ(Put(QelAvManagerProp_OutputVolume, AvI4(9)), S_OK);
  EXPECT_TRUE(m_talk.Called("SetOutputVolume(9)"));
  // Start set parameter 4 to 2 once.
  EXPECT_EQ(std::count(m_talk.calls.begin(), m_talk.calls.end(), "SetIntConfigParam(4,2)"), 1);
}

TEST_F(AvManagerTest, MuteAndVolumeGoToTheEngineOnlyOnceItRuns) {
  // A failing volume read is how the double plays an engine that is not running yet. It is set
  // before the session starts, so the start sees it as well.
  m_rtav.volumeResult = E_FAIL;
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  m_rtav.calls.clear();
  EXPECT_EQ(Put(QelAvManagerProp_Mute, AvBool(true)), E_FAIL);
  EXPECT_EQ(Read(QelAvManagerProp_Mute).value, "false") << "a mute that reached nothing is not kept";
  EXPECT_EQ(Put(QelAvManagerProp_InputVolume, AvI4(5)), E_FAIL);
  // Both puts failed before reaching the agent; a call that the agent itself refused would not be
  // the same result.
  EXPECT_TRUE(m_rtav.calls.empty());
  // The same session now accepts the mute, so the engine's state is looked at again on a later put
  // and not fixed at start.
  m_rtav.volumeResult = S_OK;
  EXPECT_EQ(Put(QelAvManagerProp_Mute, AvBool(true)), S_OK);
  EXPECT_EQ(m_rtav.calls, std::vector<std::string>{"Mute(1)"});
  // Here the call does reach the agent and is refused. The kept mute changes only on success, so
  // it still reads true from the put before.
  m_rtav.results["Mute"] = E_FAIL;
  EXPECT_EQ(Put(QelAvManagerProp_Mute, AvBool(false)), E_FAIL);
  EXPECT_EQ(Read(QelAvManagerProp_Mute).value, "true");
}

TEST_F(AvManagerTest, DevicePreferencesAtStartAndOnChange) {
  // Set before StartSession, because the manager applies the device preferences while the session
  // starts.
  SetPref(u"qelos.av.audio.inputDevice", u"mic A");
  SetPref(u"qelos.av.video.inputDevice", u"cam A");
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  std::vector<std::string> devices;
  for (const std::string& call : m_rtav.calls)
    if (call.find("Device(") != std::string::npos) devices.push_back(call);
  // The output preference has no value: its setting stays as it was.
  EXPECT_EQ(devices, (std::vector<std::string>{"SetPreferredAudioDevice(1,mic A)",
                                                "SetVideoCaptureDevice(cam A)"}));
  m_rtav.calls.clear();
  QELOS::TQelPtr<IQelPreferences> prefs;
  ASSERT_EQ(m_session->get_Prefs(prefs.Out()), S_OK);
  VARIANT value = AvBstr(u"phones B");
  // The key's odd capitals show that preference names match without regard to case. SetValue does
  // not take over the VARIANT as Put does, so the test clears it.
  EXPECT_EQ(prefs->SetValue(u"QELOS.av.audio.OUTPUTDevice", value), S_OK);
  DwemVarClear(&value);
  value = AvBstr(u"other");
  prefs->SetValue(u"qelos.av.audio.unrelated", value);
  DwemVarClear(&value);
  EXPECT_EQ(m_rtav.calls, std::vector<std::string>{"SetPreferredAudioDevice(0,phones B)"});
  // A failed change notice is ignored.
  m_rtav.calls.clear();
  // The notice is delivered directly in order to carry a failure. This preference still has the
  // value "cam A", so a notice that was acted on would show up as a call.
  EXPECT_EQ(m_manager->OnPreferenceChange(m_session, u"qelos.av.video.inputDevice", E_FAIL), S_OK);
  EXPECT_TRUE(m_rtav.calls.empty());
}

TEST_F(AvManagerTest, DeviceChangesAreNotAnnouncedOffline) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  std::filesystem::remove(m_videoPath);
  ASSERT_NO_FATAL_FAILURE(Rescan());
  EXPECT_TRUE(Events(QelEvent_OnAvManagerChange).empty());
  // The empty list proves that the rescan did notice the removed camera, so the lack of an event
  // above is not just a missed change.
  EXPECT_EQ(Read(QelAvManagerProp_VideoDevices).value, "0");
}

TEST_F(AvManagerTest, CapabilitiesFollowPermissionsParentalBitsDevicesAndTalk) {
  struct SCase {
    const char* what;
    const char16_t* video;  // permission of both keys
    const char16_t* audio;
    uint32_t parental;
    bool outputDevice;
    bool talk;
    std::vector<GUID> expected;
  };
  // A permission of "1" denies, while "0" and "2" allow. Talk needs more than its agent: it is
  // gone when audio is denied, under bit 0x8 and without an output device. RVID_AvailableForCall
  // comes only along with some other id, so the cases that leave nothing else expect an empty set.
  const SCase cases[] = {
      {"all allowed", u"0", u"2", 0, true, false,
       {RVID_RtcVideo, RVID_RtcAudio, RVID_MultiAudio, RVID_AvailableForCall}},
      {"video denied", u"1", u"0", 0, true, false,
       {RVID_RtcAudio, RVID_MultiAudio, RVID_AvailableForCall}},
      {"everything denied", u"1", u"1", 0, true, true, {}},
      {"bit 0x10: no video", u"0", u"0", 0x10, true, false,
       {RVID_RtcAudio, RVID_MultiAudio, RVID_AvailableForCall}},
      {"bit 0x8: no audio", u"0", u"0", 0x8, true, false, {RVID_RtcVideo, RVID_AvailableForCall}},
      {"bit 0x400: conferences only", u"0", u"0", 0x400, true, false,
       {RVID_MultiAudio, RVID_AvailableForCall}},
      {"no output device", u"0", u"0", 0, false, true, {RVID_RtcVideo, RVID_AvailableForCall}},
      {"with talk", u"1", u"0", 0, true, true,
       {RVID_RtcAudio, RVID_MultiAudio, RVID_Talk, RVID_AvailableForCall}},
      {"talk under bit 0x8", u"1", u"0", 0x8, true, true, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetPermissions(u"qelos.av.video", c.video);
    SetPermissions(u"qelos.av.audio", c.audio);
    // The file is written again for each case that wants it, since the "no output device" case
    // removes it and the cases after that need it back. This comes before StartSession, whose scan
    // looks for it.
    if (c.outputDevice) std::ofstream(m_audioPath).put('a');
    else std::filesystem::remove(m_audioPath);
    ASSERT_NO_FATAL_FAILURE(StartSession(c.talk));
    // The bits are kept in a static that ending a session does not reset, so every case sets its
    // own value, 0 included.
    ASSERT_NO_FATAL_FAILURE(SetParental(c.parental));
    // Starting from E_FAIL shows that S_OK really came from AddCapabilities, also in the cases
    // that add nothing.
    HRESULT result = E_FAIL;
    EXPECT_EQ(Capabilities(&result), AvManagerSorted(c.expected));
    EXPECT_EQ(result, S_OK);
    EndSessionForNextCase();
  }
}

// The double now offers RVID_RtcAudio alone. Video disappears with it, but RVID_MultiAudio is
// still added, so that id does not depend on the agent listing it.
TEST_F(AvManagerTest, CapabilitiesNeedASetAndTheLocalEngine) {
  m_rtav.capabilities = {RVID_RtcAudio};
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  EXPECT_EQ(m_manager->AddCapabilities(nullptr), E_POINTER);
  EXPECT_EQ(Capabilities(), AvManagerSorted({RVID_RtcAudio, RVID_MultiAudio, RVID_AvailableForCall}));
}

TEST_F(AvManagerTest, SecondaryManagerTwoIsTheManager) {
  ASSERT_NO_FATAL_FAILURE(StartSession(false));
  QELOS::TQelPtr<IUnknown> handed;
  ASSERT_EQ(m_session->GetSecondaryManager(QelSecondarySessionServiceId_Av, handed.Out()), S_OK);
  QELOS::TQelPtr<IQelAvManager> manager;
  ASSERT_EQ(handed->QueryInterface(IID_IQelAvManager, manager.OutVoid()), S_OK);
  // Both sides are IQelAvManager pointers, so equal addresses mean the session handed out its own
  // manager and not a second one.
  EXPECT_EQ(manager.Get(), static_cast<IQelAvManager*>(m_manager));
  uint32_t count = 0;
  EXPECT_EQ(manager->GetTypeInfoCount(&count), E_NOTIMPL);
  char16_t* normalized = nullptr;
  // The space is dropped and "+1" put in front, so "555 0100" becomes "+15550100". The returned
  // string belongs to the caller, who frees it.
  EXPECT_EQ(manager->NormalizePhoneNumber(u"555 0100", &normalized), S_OK);
  EXPECT_EQ(AvText(normalized), "+15550100");
  QuibFreeString(normalized);
}

}  // namespace
}  // namespace AvTest
