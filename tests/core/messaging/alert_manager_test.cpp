// The alert manager (group 0x18) through a signed-on session and the PELAN server's
// alert family: what goes out at the final start-up and after it, subscriptions kept
// across a sign-off, the records notifications give, and interactive alerts both ways.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interfaces/messaging_services.h"
#include "interfaces/session_listenable.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using MessagingTest::BufferBytes;
using MessagingTest::Bytes;
using MessagingTest::GuidBytes;
using MessagingTest::Narrow;
using MessagingTest::Text;
using PelanTest::TPelanAlertService;
using PelanTest::TTlvList;

// Runs the alert manager of a session against the scripted alert service m_alerts and compares the
// exact bytes sent and the callbacks fired. The fixture fetches the manager and registers its
// listener before any sign-on, so a test can set things up first and call SignOn itself. The
// listener turns each alert callback into one text in heard, which lets the tests compare strings.
// Traffic is asynchronous in both directions: WaitCommands waits for what the manager sends,
// WaitHeard for what the listener gets, and the checks come after those waits.
const Bytes kCookie = {1, 2, 3, 4, 5, 6, 7, 8};

// Keeps a missing text apart from an empty one: null gives the bare word null, an empty string
// gives two quotes. The rendered cases depend on this, since one expects a null text2 beside an
// empty language4.
std::string Or(const char16_t* text) { return text ? "'" + Narrow(text) + "'" : "null"; }

// What the listener heard, one text per call.
class TAlertHeard : public IAlertManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAlertManagerListener, static_cast<IAlertManagerListener*>(this)})
 public:
  std::vector<std::string> heard;
  std::vector<ConnectionState> states;
  Bytes data;
  Bytes tail;
  Bytes cookie;
  uint32_t time = 0;

  HRESULT OnStateChange(ConnectionState state, IError*) override {
    states.push_back(state);
    return S_OK;
  }
  // The cookie and time are copied out of the record into members that the next notification
  // overwrites, so they describe the latest one, while heard keeps the whole history.
  HRESULT OnNotificationReceived(const GUID& id, const SAlertNotification* record) override {
    cookie.assign(record->cookie.bytes, record->cookie.bytes + 8);
    time = record->time;
    heard.push_back(Describe(id, *record));
    return S_OK;
  }
  // The two numbers are written in decimal, so expected texts need the converted values. The TLV
  // block is ignored here; data and tail hold the bytes of the latest call.
  HRESULT OnInteractiveAlertNotificationReceived(IBuffer* bytes, uint16_t value16,
                                                 uint32_t value32, ITlvBlock*,
                                                 IBuffer* rest) override {
    data = BufferBytes(bytes);
    tail = BufferBytes(rest);
    heard.push_back("interactive " + std::to_string(value16) + " " + std::to_string(value32));
    return S_OK;
  }

 private:
  // The id decides which member of kind is read, and the order of the fields is the order the
  // expected strings use. An id with no branch gives "other", as ALID_News does, and the tests use
  // that as a marker.
  static std::string Describe(const GUID& id, const SAlertNotification& r) {
    if (IsEqualGUID(id, ALID_Mail)) {
      const auto& m = r.kind.mail;
      std::string out = "mail " + std::to_string(m.flag) + " " + std::to_string(m.number1) + " " +
                        std::to_string(m.number2) + " " + std::to_string(m.number3) + " " +
                        Or(m.text1) + " " + Or(m.text2);
      for (const char16_t* text : m.texts) out += " " + Or(text);
      return out;
    }
    if (IsEqualGUID(id, ALID_Pictures)) return "pictures " + std::to_string(r.kind.pictures.flag);
    if (IsEqualGUID(id, ALID_Net2Phone)) return "telephony " + Or(r.kind.telephony.text);
    if (IsEqualGUID(id, ALID_Morvane)) {
      const auto& m = r.kind.morvane;
      return "morvane " + std::to_string(m.number1) + " " + std::to_string(m.number2) + " " +
             Or(m.text);
    }
    if (IsEqualGUID(id, ALID_Rendered)) {
      const auto& p = r.kind.rendered;
      return "rendered " + std::to_string(p.value) + " " + Or(p.text1) + " " + Or(p.text2) + " " +
             Or(p.text4) + " " + Or(p.language4) + " " + std::to_string(p.number1) + " " +
             std::to_string(p.flag);
    }
    return "other";
  }
};

// A string-with-information value: U16 text length, the text, U16 item count and the
// language item (U16 kind 2, U16 length, the tag).
Bytes WithInfo(const std::string& text, const std::string& language) {
  // WithInfo("hi", "en") gives length 2, "hi", item count 1, kind 2, length 2, "en", twelve bytes
  // in all. The lengths are cast to 16 bits, so the texts have to stay short.
  Bytes out;
  PelanTest::PutU16(out, static_cast<uint16_t>(text.size()));
  PelanTest::PutBytes(out, Text(text));
  PelanTest::PutU16(out, 1);
  PelanTest::PutU16(out, 2);
  PelanTest::PutU16(out, static_cast<uint16_t>(language.size()));
  PelanTest::PutBytes(out, Text(language));
  return out;
}

class AlertManagerTest : public MessagingTest::ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // lines below would ask for a manager from a session that was not fully made.
    if (HasFatalFailure()) return;
    m_manager = Manager<IAlertManager>(PelanTest::kAlertGroup, IID_IAlertManager);
    ASSERT_TRUE(m_manager);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_manager);
    ASSERT_TRUE(listenable);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_heard), S_OK);
  }
  // Does nothing when SetUp stopped before it had a manager. Unregistering comes first because
  // m_heard is declared after m_manager and so is destroyed before it; a manager still holding the
  // listener would point at a dead object.
  void ReleaseManagers() override {
    if (!m_manager) return;
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_manager);
    listenable->UnregisterListener(GUID_NULL, &m_heard);
    m_manager.Release();
  }
  // Waits for at least n texts, not exactly n, so tests that care about extra callbacks check the
  // size themselves afterwards.
  bool WaitHeard(size_t n) { return QuibTest::RunUntil([&] { return m_heard.heard.size() >= n; }); }
  // Decodes one 0x12 command, counted from zero over the whole test and not per sign-on: after a
  // second sign-on, index 1 is the list of the new session.
  std::vector<std::pair<Bytes, std::string>> Subscriptions(size_t index) {
    std::vector<std::pair<Bytes, std::string>> out;
    const std::vector<PelanTest::SKemo> sent = m_alerts->Commands(0x12);
    EXPECT_GT(sent.size(), index);
    // EXPECT_GT records a failure but does not return, so the size is tested again before
    // indexing. A missing command then gives an empty list instead of a read past the end.
    if (sent.size() > index) {
      EXPECT_TRUE(TPelanAlertService::ReadSubscriptions(sent[index].body, &out))
          << PelanTest::Hex(sent[index].body);
    }
    return out;
  }

  KVET::CComPtr<IAlertManager> m_manager;
  TAlertHeard m_heard;
};

TEST_F(AlertManagerTest, WhatIsSetBeforeStartUpGoesOutAtTheFinalStartUp) {
  KVET::CComPtr<IUuidSet> capabilities;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet,
                                     reinterpret_cast<void**>(&capabilities)),
            S_OK);
  capabilities->AddUuid(ALID_Mail);
  EXPECT_EQ(m_manager->SetNotificationCapabilities(capabilities), S_OK);
  EXPECT_EQ(m_manager->SetDisplayCapabilities(1, 0x7FFF, 2, 3, 4), S_OK);
  EXPECT_EQ(m_manager->SubscribeAlert(ALID_Mail, u"inbox"), S_OK);
  EXPECT_EQ(m_manager->SubscribeAlert(ALID_Mail, u"inbox"), S_FALSE) << "the same twice";
  EXPECT_EQ(m_manager->SubscribeAlert(ALID_News, u"sports"), S_OK);
  SignOn();
  // 0x12 is the last of the three commands expected below, so once it has arrived the other two
  // can be checked without waits of their own.
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x12));

  const std::vector<PelanTest::SKemo> sent = m_alerts->Commands();
  std::vector<uint16_t> types;
  for (const PelanTest::SKemo& kemo : sent) types.push_back(kemo.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{0x06, 0x16, 0x12}));
  // The body is a two-byte count of 1 followed by the one capability's GUID.
  Bytes expectedCapabilities = {0x00, 0x01};
  PelanTest::PutBytes(expectedCapabilities, GuidBytes(ALID_Mail));
  EXPECT_EQ(sent[0].body, expectedCapabilities);
  // The five arguments in order: one byte for 1, two for 0x7FFF, four each for 2, 3 and 4, then
  // two zero bytes, 17 in all.
  EXPECT_EQ(sent[1].body, (Bytes{0x01, 0x7F, 0xFF, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}));
  EXPECT_EQ(Subscriptions(0), (std::vector<std::pair<Bytes, std::string>>{
                                  {GuidBytes(ALID_Mail), "inbox"}, {GuidBytes(ALID_News), "sports"}}));

  KVET::CComPtr<IStringList> texts;
  // Only the texts of the id asked for are returned: the news subscription is not counted, and the
  // repeated "inbox" is there once.
  ASSERT_EQ(m_manager->GetAlertSubscriptions(ALID_Mail, &texts), S_OK);
  int32_t count = 0;
  texts->GetCount(&count);
  EXPECT_EQ(count, 1);
  KVET::CComPtr<IStringList> none;
  EXPECT_EQ(m_manager->GetAlertSubscriptions(ALID_Stock, &none), S_FALSE);
  EXPECT_FALSE(none);

  KVET::CComPtr<IUuidSet> copy;
  ASSERT_EQ(m_manager->GetNotificationCapabilities(&copy), S_OK);
  ASSERT_TRUE(copy);
  // The pointers must differ while the contents match, so changing the returned set cannot change
  // the one the manager keeps.
  EXPECT_NE(copy.Get(), capabilities.Get()) << "a copy of the kept set";
  EXPECT_EQ(copy->IsEqual(capabilities), S_OK);
  EXPECT_EQ(m_manager->GetNotificationCapabilities(nullptr), E_POINTER);
  SignOff();
  KVET::CComPtr<IUuidSet> afterSignOff;
  ASSERT_EQ(m_manager->GetNotificationCapabilities(&afterSignOff), S_OK);
  // Starts at -1 so that a GetCount that wrote nothing could not pass for an empty set.
  int32_t left = -1;
  afterSignOff->GetCount(&left);
  EXPECT_EQ(left, 0) << "the capabilities go with the sign-off";
}

TEST_F(AlertManagerTest, AfterStartUpEachChangeGoesOutAloneAndRepeatsSendNothing) {
  SignOn();
  EXPECT_EQ(m_manager->SubscribeAlert(ALID_Pictures, u"album"), S_OK);
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x12));
  EXPECT_EQ(Subscriptions(0),
            (std::vector<std::pair<Bytes, std::string>>{{GuidBytes(ALID_Pictures), "album"}}));
  EXPECT_EQ(m_manager->SubscribeAlert(ALID_Pictures, u"album"), S_FALSE);
  EXPECT_EQ(m_manager->SetDisplayCapabilities(0, 0, 0, 0, 0), S_OK);
  // Waiting for this later command gives the repeated subscription time to show: a second 0x12
  // would have been sent ahead of it, so the count below can be trusted to be 1.
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x16));
  EXPECT_EQ(m_alerts->Commands(0x12).size(), 1u) << "the repeat sent nothing";
  EXPECT_EQ(m_alerts->Commands(0x16)[0].body, Bytes(17, 0)) << "sent even with kind 0";

  tagKemoCookie cookie;
  std::copy(kCookie.begin(), kCookie.end(), cookie.bytes);
  ASSERT_EQ(m_manager->AckNotification(ALID_Mail, cookie, 0x01020304), S_OK);
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x15));
  // The acknowledgement is the 16-byte alert id, the four-byte value, the 8-byte cookie and a
  // two-byte zero, 30 bytes in all. The cookie comes after the value here, although it is passed
  // before it.
  Bytes expected = GuidBytes(ALID_Mail);
  PelanTest::PutU32(expected, 0x01020304);
  PelanTest::PutBytes(expected, kCookie);
  PelanTest::PutU16(expected, 0);
  EXPECT_EQ(m_alerts->Commands(0x15)[0].body, expected);
}

TEST_F(AlertManagerTest, SubscriptionsAreSentAgainAfterASignOff) {
  ASSERT_EQ(m_manager->SubscribeAlert(ALID_Mail, u"inbox"), S_OK);
  SignOn();
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x12));
  SignOff();
  EXPECT_FALSE(m_heard.states.empty());
  EXPECT_EQ(m_heard.states.back(), ConnectionState_Offline);
  KVET::CComPtr<IStringList> kept;
  EXPECT_EQ(m_manager->GetAlertSubscriptions(ALID_Mail, &kept), S_OK) << "kept while offline";
  SignOn();
  // The 2 asks for the second 0x12 of the test. The first belongs to the session that was signed
  // off and would satisfy a plain wait at once.
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x12, 2));
  EXPECT_EQ(Subscriptions(1),
            (std::vector<std::pair<Bytes, std::string>>{{GuidBytes(ALID_Mail), "inbox"}}));
}

TEST_F(AlertManagerTest, NotificationsGiveTheRecordOfTheirKind) {
  SignOn();
  struct Case {
    const char* what;
    GUID id;
    TTlvList tlvs;
    const char* heard;  // null: nothing is passed on
  };
  // In the first mail case TLV 0x81 gives the flag, 0x80 the first number 3, and the two absent
  // numbers stay -1; TLV 0x07 is split at its zero bytes into 'ab' and 'cd', leaving two slots
  // null. A last string without its zero is still taken, as 'xy' shows. The pictures flag is 1 for
  // a value of 2. A rendered alert takes text4 from TLV 0x05 with an empty language, or from 0x29
  // with the language given there.
  const Case cases[] = {
      {"mail with two strings", ALID_Mail,
       {{0x81, {0x01}}, {0x80, {0x00, 0x00, 0x00, 0x03}}, {0x09, Text("t1")},
        {0x07, {'a', 'b', 0, 'c', 'd', 0}}},
       "mail 1 3 -1 -1 't1' null 'ab' 'cd' null null"},
      {"mail cut after one string", ALID_Mail, {{0x81, {0x00}}, {0x07, {'x', 'y'}}},
       "mail 0 -1 -1 -1 null null 'xy' null null null"},
      {"mail without its flag", ALID_Mail, {{0x80, {0x01}}}, nullptr},
      {"pictures", ALID_Pictures, {{0x80, {0x00, 0x02}}}, "pictures 1"},
      {"pictures without TLV 0x80", ALID_Pictures, {}, nullptr},
      {"telephony", ALID_Net2Phone, {{0x80, Text("555")}}, "telephony '555'"},
      {"telephony without its text", ALID_Net2Phone, {}, nullptr},
      {"morvane", ALID_Morvane, {{0x80, {0x00, 0x07}}, {0x0D, WithInfo("hi", "en")}},
       "morvane 7 0 'hi'"},
      {"rendered without TLV 0x16", ALID_Rendered,
       {{0x07, Text("one")}, {0x05, Text("plain")}, {0x0E, {0x02}}},
       "rendered 768 'one' null 'plain' '' 0 1"},
      {"rendered with a text in a language", ALID_Rendered,
       {{0x16, {0x00, 0x00, 0x00, 0x05}}, {0x29, WithInfo("bonjour", "fr")}, {0x01, {0x09}}},
       "rendered 5 null null 'bonjour' 'fr' 9 0"},
      {"stock", ALID_Stock, {{0x80, {0x01}}}, nullptr},
      {"weather", ALID_Weather, {}, nullptr},
      {"news: the header alone", ALID_News, {{18, {0x00, 0x00, 0x10, 0x00}}}, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case counts from zero; texts left from the case before would satisfy the wait too
    // early.
    m_heard.heard.clear();
    ASSERT_TRUE(m_alerts->Push(Connection(), 7, TPelanAlertService::Notification(
                                                    kCookie, GuidBytes(c.id), c.tlvs)));
    // A marker after it: whatever the case gives has arrived with the marker.
    ASSERT_TRUE(m_alerts->Push(Connection(), 7, TPelanAlertService::Notification(
                                                    kCookie, GuidBytes(ALID_ThirdParty), {})));
    // The third-party alert just before gives no callback, so this news alert is the one that adds
    // the marker text "other". A case that is passed on therefore ends with two texts, a dropped
    // one with one.
    ASSERT_TRUE(m_alerts->Push(Connection(), 7, TPelanAlertService::Notification(
                                                    kCookie, GuidBytes(ALID_News), {})));
    ASSERT_TRUE(WaitHeard(c.heard ? 2 : 1));
    ASSERT_EQ(m_heard.heard.size(), c.heard ? 2u : 1u);
    if (c.heard) {
      EXPECT_EQ(m_heard.heard[0], c.heard);
    }
  }
  EXPECT_EQ(m_heard.cookie, kCookie);
}

TEST_F(AlertManagerTest, CutNotificationsAreDropped) {
  SignOn();
  const Bytes whole = TPelanAlertService::Notification(kCookie, GuidBytes(ALID_News),
                                                       {{18, {0x00, 0x00, 0x00, 0x2A}}});
  // The lengths run from an empty body to one byte short of the whole message, so the cut falls at
  // different depths of the parse.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, size_t{25}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(m_alerts->Push(Connection(), 7, Bytes(whole.begin(), whole.begin() + cut)));
  }
  ASSERT_TRUE(m_alerts->Push(Connection(), 7, whole));
  ASSERT_TRUE(WaitHeard(1));
  // Handles whatever is still queued before the exact count is taken, so a late callback from one
  // of the cut messages would be noticed.
  QuibDispatchMessages(-1);
  ASSERT_EQ(m_heard.heard.size(), 1u);
  // TLV 18 holds 0x2A, which is 42. Since a cut message gives no callback, the time can only come
  // from the whole one, which also shows that reading goes on after the bad ones.
  EXPECT_EQ(m_heard.time, 42u);
}

TEST_F(AlertManagerTest, InteractiveAlertsTravelBothWays) {
  SignOn();
  KVET::CComPtr<ITlvBlock> attributes;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                     reinterpret_cast<void**>(&attributes)),
            S_OK);
  KVET::CComPtr<IBuffer> empty;
  ASSERT_EQ(CreateBuffer(&empty), S_OK);
  ASSERT_EQ(attributes->Init(empty, 100, 0xFFFF), S_OK);
  ASSERT_EQ(attributes->SetValueAsString(7, u"extra"), S_OK);
  const uint8_t dataBytes[] = {0xD1, 0xD2};
  const uint8_t tailBytes[] = {0x0A, 0x0B, 0x0C};
  KVET::CComPtr<IBuffer> data;
  KVET::CComPtr<IBuffer> tail;
  ASSERT_EQ(CreateBuffer(2, dataBytes, &data), S_OK);
  ASSERT_EQ(CreateBuffer(3, tailBytes, &tail), S_OK);
  ASSERT_EQ(m_manager->SendInteractiveAlertNotification(data, 0x1234, 0xA0B0C0D0, 0x0055,
                                                        attributes, tail),
            S_OK);
  // The manager adds its own tags to what it sends, so a missing 2001 here shows that they went
  // into a different block.
  EXPECT_EQ(attributes->IsTagPresent(2001), S_FALSE) << "the caller's block is not changed";
  ASSERT_TRUE(WaitCommands(*m_alerts, 0x23));
  const Bytes sent = m_alerts->Commands(0x23)[0].body;

  // The block: a U16 count, then the TLVs; the tail after it.
  PelanTest::TReader reader(sent);
  uint16_t count = 0;
  ASSERT_TRUE(reader.U16(&count));
  // Five are the caller's tag 7 plus the four added by the manager: 2001 for the data, 2002 and
  // 2003 for the two numbers, 2011 for the fourth argument.
  ASSERT_EQ(count, 5);
  PelanTest::TTlvList tlvs;
  // Starts after the two-byte count and grows by four header bytes plus the value for each TLV.
  // With values of 5, 2, 4, 2 and 2 bytes it ends at 2 + 20 + 15 = 37, where the three tail bytes
  // begin.
  size_t blockEnd = 2;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    uint16_t length = 0;
    Bytes value;
    ASSERT_TRUE(reader.U16(&tag) && reader.U16(&length) && reader.Take(length, &value));
    tlvs.push_back({tag, value});
    blockEnd += 4u + length;
  }
  EXPECT_EQ(Bytes(sent.begin() + static_cast<long>(blockEnd), sent.end()), (Bytes{0x0A, 0x0B, 0x0C}));
  const auto value = [&](uint16_t tag) {
    const PelanTest::STlv* tlv = PelanTest::FindTlv(tlvs, tag);
    // A missing tag gives a byte that none of the expected values consists of, so the comparison
    // fails instead of following a null pointer.
    return tlv ? tlv->value : Bytes{0xEE};
  };
  EXPECT_EQ(value(7), Text("extra"));
  EXPECT_EQ(value(2001), (Bytes{0xD1, 0xD2}));
  EXPECT_EQ(value(2002), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
  EXPECT_EQ(value(2003), (Bytes{0x12, 0x34}));
  EXPECT_EQ(value(2011), (Bytes{0x00, 0x55}));

  // The server hands it back: the listener gets data, values and tail.
  ASSERT_TRUE(m_alerts->Push(Connection(), 0x23, sent));
  ASSERT_TRUE(WaitHeard(1));
  // 0x1234 is 4660 and 0xA0B0C0D0 is 2695938256.
  EXPECT_EQ(m_heard.heard[0], "interactive 4660 2695938256");
  EXPECT_EQ(m_heard.data, (Bytes{0xD1, 0xD2}));
  EXPECT_EQ(m_heard.tail, (Bytes{0x0A, 0x0B, 0x0C}));

  // Without the data TLV nothing is fired.
  Bytes noData = {0x00, 0x01};
  PelanTest::PutTlv(noData, 2003, {0x00, 0x01});
  ASSERT_TRUE(m_alerts->Push(Connection(), 0x23, noData));
  // The complete message follows so that there is a second callback to wait for.
  ASSERT_TRUE(m_alerts->Push(Connection(), 0x23, sent));
  ASSERT_TRUE(WaitHeard(2));
  EXPECT_EQ(m_heard.heard.size(), 2u);
}

}  // namespace
