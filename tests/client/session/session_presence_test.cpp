// The session's own presence through a signed-on session and the PELAN server: the idle
// time and the idle away message, a host's away message that idle leaves alone, appear
// offline, IM forwarding, and a profile kept locally or by the service.
#include <gtest/gtest.h>

#include "client/conversations/qel_im.h"
#include "client/session/qel_idle_monitor.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_locate_service.h"
#include "tests/support/pelan_own_info_service.h"

namespace {

using PelanTest::Bytes;

// A platform part whose system reports `inactive` seconds without input.
class TInactiveImpl : public QELOS::TQelIdleMonitorImpl {
 public:
  uint32_t inactive = 0;

 protected:
  bool IsPollingRequired() override { return false; }
  uint32_t GetSecondsOfInactivityPS() override { return inactive; }
};

VARIANT Text(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

VARIANT Number(uint32_t n) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_UI4;
  value.ulVal = n;
  return value;
}

// The text of an IM handed out as VT_DISPATCH ("" for anything else).
std::u16string ImText(const VARIANT& value) {
  if (value.vt != VT_DISPATCH || !value.pdispVal) return u"";
  IQelIm* im = nullptr;
  if (value.pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)) != S_OK) return u"";
  BSTR text = nullptr;
  im->get_Text(&text);
  im->Release();
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

bool Contains(const Bytes& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Self information naming instance 1 as the own one, and that instance's block with
// the class flags given.
void SetOwnInstance(PelanTest::TPelanGenericService& host, uint16_t flags) {
  Bytes aggregate;
  PelanTest::PutTlvU16(aggregate, 0x0001, 0x0010);
  PelanTest::PutTlvU16(aggregate, 0x0028, 1);
  Bytes instance;
  const std::string name = BuddyListTest::kAccount;
  PelanTest::PutU8(instance, static_cast<uint8_t>(name.size()));
  instance.insert(instance.end(), name.begin(), name.end());
  PelanTest::PutU16(instance, 0);
  PelanTest::PutU16(instance, 2);
  PelanTest::PutTlvU16(instance, 0x0001, flags);
  PelanTest::PutTlvU16(instance, 0x0014, 1);
  host.SetSelfTlvs(2, aggregate, instance);
}

class PresenceTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  void BeforeStart() override {
    SetOwnInstance(m_servers.m_host, 0x0010);
    m_impl = new TInactiveImpl();
    ASSERT_EQ(m_impl->Init(), S_OK);
    ASSERT_EQ(m_impl->Install(), S_OK);
    m_ownInfo = std::make_unique<PelanTest::TPelanOwnInfoService>(m_servers.m_host);
  }
  void TearDown() override {
    BuddyListSessionTest::TearDown();
    if (m_impl) m_impl->Release();
    m_ownInfo.reset();
  }
  HRESULT Put(int32_t id, VARIANT value) {
    HRESULT hr = m_session->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  // Discloses the idle time and waits until the stored list has taken the change.
  void DiscloseIdleTime() {
    VARIANT on = BuddyListTest::Bool(true);
    ASSERT_TRUE(SUCCEEDED(SetPref(u"qelos.privacy.discloseIdleTime", on)));
    // Clean and no commit running: a commit still waiting for its answer when the test
    // moves the clock by minutes would run out of time and be rolled back.
    ASSERT_TRUE(RunUntil([&] { return m_session->IsStowbinDirty() == S_FALSE; }));
  }
  HRESULT SetPref(const char16_t* key, VARIANT value) {
    HRESULT hr = m_session->Prefs()->SetValue(key, value);
    DwemVarClear(&value);
    return hr;
  }
  // The away message's text, or the failure of reading it.
  std::u16string Away(HRESULT expected = S_OK) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(m_session->get_Property(QelSessionProp_AwayMessage, &value), expected);
    std::u16string text = ImText(value);
    DwemVarClear(&value);
    return text;
  }
  // Goes idle after `seconds` without input (threshold 600).
  void GoIdle(uint32_t seconds) {
    m_impl->inactive = seconds;
    m_timers->Advance(seconds * 1000);
    ASSERT_EQ(Put(QelSessionProp_IdleThreshold, Number(600)), S_OK);
  }
  void Activity() {
    m_impl->inactive = 0;
    ASSERT_EQ(Put(QelSessionProp_UserActivity, Number(0)), S_OK);
  }
  // The bodies of the locate set-information commands sent so far.
  std::vector<Bytes> LocateSets() {
    std::vector<Bytes> out;
    for (const PelanTest::SLocateCommand& command : m_servers.m_locate.Commands(0))
      if (command.subtype == 0x04) out.push_back(command.body);
    return out;
  }
  bool SawLocateSet(const std::string& text) {
    return RunUntil([&] {
      for (const Bytes& body : LocateSets())
        if (Contains(body, text)) return true;
      return false;
    });
  }
  size_t PropertyChanges(int32_t id) const { return Count(QelEvent_OnPropertyChange, id); }

  TInactiveImpl* m_impl = nullptr;
  std::unique_ptr<PelanTest::TPelanOwnInfoService> m_ownInfo;
};

// Idle with the idle time disclosed: the time reaches the server and the idle message
// becomes the away message; activity sends 0 and clears that message.
TEST_F(PresenceTest, IdleWithDisclosedTimeSendsItAndSetsTheIdleMessage) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  ASSERT_NO_FATAL_FAILURE(DiscloseIdleTime());
  ASSERT_EQ(SetPref(u"qelos.idle.message", Text(u"Gone fishing")), S_OK);
  EXPECT_NE(m_hook.values[QelTest::LowerKey(u"qelos.idle.message")].find(u"Gone fishing"),
            std::u16string::npos)
      << "the host keeps the IM's serialised form";
  ASSERT_NO_FATAL_FAILURE(GoIdle(700));
  ASSERT_TRUE(RunUntil([&] { return !m_ownInfo->IdleTimes().empty(); }));
  EXPECT_EQ(m_ownInfo->IdleTimes().back(), 700u);
  EXPECT_EQ(Away(), u"Gone fishing");
  EXPECT_EQ(PropertyChanges(QelSessionProp_AwayMessage), 1u);
  EXPECT_TRUE(SawLocateSet("Gone fishing")) << "the idle away message is published";

  ASSERT_NO_FATAL_FAILURE(Activity());
  ASSERT_TRUE(RunUntil([&] { return m_ownInfo->IdleTimes().size() >= 2; }));
  EXPECT_EQ(m_ownInfo->IdleTimes().back(), 0u);
  Away(QEL_E_NOT_FOUND);
  EXPECT_EQ(PropertyChanges(QelSessionProp_AwayMessage), 2u);
}

// Without disclosure going idle sends no idle time and sets no away message.
TEST_F(PresenceTest, IdleWithoutDisclosureStaysQuiet) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  ASSERT_EQ(SetPref(u"qelos.idle.message", Text(u"Gone fishing")), S_OK);
  ASSERT_NO_FATAL_FAILURE(GoIdle(700));
  ASSERT_NO_FATAL_FAILURE(Activity());
  ASSERT_TRUE(RunUntil([&] { return !m_ownInfo->IdleTimes().empty(); }));
  EXPECT_EQ(m_ownInfo->IdleTimes(), std::vector<uint32_t>{0}) << "activity alone is sent";
  Away(QEL_E_NOT_FOUND);
  EXPECT_EQ(PropertyChanges(QelSessionProp_AwayMessage), 0u);
}

// A host's away message is neither replaced by going idle nor cleared by activity; the
// same message again changes nothing.
TEST_F(PresenceTest, HostAwayMessageSurvivesIdle) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  ASSERT_NO_FATAL_FAILURE(DiscloseIdleTime());
  ASSERT_EQ(SetPref(u"qelos.idle.message", Text(u"Gone fishing")), S_OK);
  ASSERT_EQ(Put(QelSessionProp_AwayMessage, Text(u"In a meeting")), S_OK);
  EXPECT_TRUE(SawLocateSet("In a meeting"));
  ASSERT_EQ(Put(QelSessionProp_AwayMessage, Text(u"In a meeting")), S_OK);
  EXPECT_EQ(PropertyChanges(QelSessionProp_AwayMessage), 1u);
  ASSERT_NO_FATAL_FAILURE(GoIdle(700));
  EXPECT_EQ(Away(), u"In a meeting");
  ASSERT_NO_FATAL_FAILURE(Activity());
  EXPECT_EQ(Away(), u"In a meeting");
  EXPECT_EQ(PropertyChanges(QelSessionProp_AwayMessage), 1u);
  ASSERT_EQ(Put(QelSessionProp_AwayMessage, VARIANT{}), S_OK);
  Away(QEL_E_NOT_FOUND);
  // A number names a stored away message, which is published; other numbers are refused.
  ASSERT_EQ(SetPref(u"qelos.away.messages.3", Text(u"Lunch")), S_OK);
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  number.lVal = 3;
  EXPECT_EQ(Put(QelSessionProp_AwayMessage, number), S_OK);
  EXPECT_EQ(Away(), u"Lunch");
  EXPECT_TRUE(SawLocateSet("Lunch"));
  ASSERT_EQ(Put(QelSessionProp_AwayMessage, VARIANT{}), S_OK);
  number.vt = VT_R8;
  EXPECT_EQ(Put(QelSessionProp_AwayMessage, number), E_UNEXPECTED);
  Away(QEL_E_NOT_FOUND);
}

// Appear offline writes status 0x100 into the own record; the same value again gives 1.
TEST_F(PresenceTest, AppearOfflineWritesItsStatus) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  ASSERT_EQ(Put(QelSessionProp_AppearOffline, BuddyListTest::Bool(true)), S_OK);
  ASSERT_TRUE(RunUntil([&] { return !m_ownInfo->Statuses().empty(); }));
  EXPECT_EQ(m_ownInfo->Statuses().back(), 0x100u);
  EXPECT_EQ(PropertyChanges(QelSessionProp_AppearOffline), 1u);
  EXPECT_EQ(Put(QelSessionProp_AppearOffline, BuddyListTest::Bool(true)), S_FALSE);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_AppearOffline, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_NE(value.boolVal, VARIANT_FALSE);
  ASSERT_EQ(Put(QelSessionProp_AppearOffline, BuddyListTest::Bool(false)), S_OK);
  ASSERT_TRUE(RunUntil([&] { return m_ownInfo->Statuses().size() >= 2; }));
  EXPECT_EQ(m_ownInfo->Statuses().back(), 0u);
  EXPECT_EQ(Put(QelSessionProp_AppearOffline, Text(u"maybe")), S_FALSE)
      << "a text converts as the runtime converts it (here to false)";
}

// IM forwarding needs an account that allows it (flag 0x200 of the own record).
TEST_F(PresenceTest, ImForwardingNeedsTheAllowedFlag) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_ImfAllowed, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(Put(QelSessionProp_ImfActive, BuddyListTest::Bool(true)), E_UNEXPECTED);
  EXPECT_EQ(PropertyChanges(QelSessionProp_ImfActive), 0u);
}

class ImForwardingTest : public PresenceTest {
 protected:
  void BeforeStart() override {
    PresenceTest::BeforeStart();
    SetOwnInstance(m_servers.m_host, 0x0210);
  }
};

TEST_F(ImForwardingTest, ForwardingOnAndOffReachesTheServer) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_ImfAllowed, &value), S_OK);
  EXPECT_NE(value.boolVal, VARIANT_FALSE);
  ASSERT_EQ(Put(QelSessionProp_ImfActive, BuddyListTest::Bool(true)), S_OK);
  EXPECT_EQ(Put(QelSessionProp_ImfActive, BuddyListTest::Bool(true)), S_FALSE);
  EXPECT_EQ(PropertyChanges(QelSessionProp_ImfActive), 1u);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_ImfActive, &value), S_OK);
  EXPECT_NE(value.boolVal, VARIANT_FALSE);
  // The upper half of the flags travels in TLV 0x1F: 0x80000 is its bit 3.
  ASSERT_TRUE(RunUntil([&] {
    for (const PelanTest::TTlvList& record : m_ownInfo->Records())
      if (const PelanTest::STlv* upper = PelanTest::FindTlv(record, 0x1F)) {
        uint32_t bits = 0;
        if (PelanTest::TlvInteger(*upper, &bits) && (bits & 0x8)) return true;
      }
    return false;
  }));
}

// A host-based profile is the session's: unavailable offline, published with the
// host-based mark, reported as property 6 and preference change.
TEST_F(PresenceTest, HostBasedProfileIsPublishedAndKept) {
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(m_session->get_Property(QelSessionProp_Profile, &value), QEL_E_NOT_ONLINE);
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  EXPECT_EQ(m_session->get_Property(QelSessionProp_Profile, &value), QEL_E_NOT_FOUND);
  ASSERT_EQ(SetPref(u"qelos.general.profile", Text(u"Hosted words")), S_OK);
  ASSERT_TRUE(SawLocateSet("Hosted words"));
  bool marked = false;
  for (const Bytes& body : LocateSets()) {
    PelanTest::TTlvList tlvs;
    if (!Contains(body, "Hosted words") || !PelanTest::ParseTlvs(body.data(), body.size(), &tlvs))
      continue;
    const PelanTest::STlv* host = PelanTest::FindTlv(tlvs, 0x000C);
    marked = host && host->value == Bytes{1};
  }
  EXPECT_TRUE(marked) << "the profile is marked host-based";
  ASSERT_EQ(m_session->get_Property(QelSessionProp_Profile, &value), S_OK);
  EXPECT_EQ(ImText(value), u"Hosted words");
  DwemVarClear(&value);
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.general.profile", &value), S_OK);
  EXPECT_EQ(ImText(value), u"Hosted words");
  DwemVarClear(&value);
  EXPECT_EQ(PropertyChanges(QelSessionProp_Profile), 1u);
  size_t prefEvents = 0;
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnPreferenceChange &&
        QelTest::VariantText(event.args[0]) == u"qelos.general.profile")
      ++prefEvents;
  EXPECT_EQ(prefEvents, 1u);
}

// A local profile lives in the host's store as a serialised IM and reads back as an IM.
TEST_F(PresenceTest, LocalProfileLivesInTheHostStore) {
  Pref(u"qelos.general.localProfileStorage", u"1");
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  ASSERT_EQ(SetPref(u"qelos.general.profile", Text(u"Local words")), S_OK);
  EXPECT_NE(m_hook.values[QelTest::LowerKey(u"qelos.general.profile")].find(u"Local words"),
            std::u16string::npos);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->Prefs()->GetValue(u"qelos.general.profile", &value), S_OK);
  EXPECT_EQ(ImText(value), u"Local words");
  DwemVarClear(&value);
  EXPECT_TRUE(SawLocateSet("Local words")) << "a change while online is published";
  for (const Bytes& body : LocateSets()) {
    PelanTest::TTlvList tlvs;
    if (!Contains(body, "Local words") || !PelanTest::ParseTlvs(body.data(), body.size(), &tlvs))
      continue;
    const PelanTest::STlv* host = PelanTest::FindTlv(tlvs, 0x000C);
    EXPECT_TRUE(host && host->value == Bytes{0}) << "not marked host-based";
  }
  ASSERT_EQ(m_session->get_Property(QelSessionProp_Profile, &value), S_OK);
  EXPECT_EQ(ImText(value), u"Local words");
  DwemVarClear(&value);
  EXPECT_EQ(SetPref(u"qelos.general.profile", VARIANT{}), E_INVALIDARG);
}

}  // namespace
