// Alerts and buddy feeds through a signed-on client session and the PELAN server: pushed
// notifications (mail, pictures, pre-rendered, an unknown kind) and an interactive
// alert become host objects of event 110, read through their property tables; a call
// alert's reply reaches the server; the buddy-feed manager behind session property 43
// pushes feeds with rising transaction ids and refuses objects that are not its own.
#include <algorithm>
#include <memory>
#include <string>

#include "client/conversations/qel_buddy_feed.h"
#include "interfaces/messaging_services.h"
#include "interfaces/qel_alerts.h"
#include "interfaces/qel_buddy_feed.h"
#include "interfaces/session_capabilities.h"
#include "tests/support/pelan_alert_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

using PelanTest::Bytes;
using PelanTest::TPelanAlertService;
using PelanTest::TTlvList;
using QELOS::TQelPtr;
using QELOS::TQelSession;

const char kAccount[] = "Alert User";
const char16_t kAccount16[] = u"Alert User";
const char kPassword[] = "alert-pass";
const char16_t kPassword16[] = u"alert-pass";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Gives 4 + 2 + 2 + 8 = 16 bytes, the size CapabilityIds cuts out of a command, so the two can be
// compared directly.
Bytes GuidBytes(const GUID& id) {
  Bytes out;
  PelanTest::PutU32(out, id.Data1);
  PelanTest::PutU16(out, id.Data2);
  PelanTest::PutU16(out, id.Data3);
  out.insert(out.end(), id.Data4, id.Data4 + 8);
  return out;
}

VARIANT I4(int32_t value) {
  VARIANT out;
  DwemVarInit(&out);
  out.vt = VT_I4;
  out.lVal = value;
  return out;
}

// The variant owns the allocated string, so whoever calls this must pass it to DwemVarClear after
// use.
VARIANT Str(const char16_t* text) {
  VARIANT out;
  DwemVarInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = QuibAllocString(text);
  return out;
}

// A wrong type or a null string gives a marker text, so a comparison with an expected text, even
// an empty one, fails visibly instead of reading a null pointer.
std::u16string TextOf(const VARIANT& value) {
  return value.vt == VT_BSTR && value.bstrVal ? std::u16string(value.bstrVal) : u"<not a string>";
}

// A host's own feed object: it answers IQelBuddyFeed but is none of the library's.
class TForeignFeed : public QELOS::TQelNoDispatch<IQelBuddyFeed> {
 public:
  // The three ids accepted here let the object pass as a buddy feed by interface, so a refusal by
  // the manager has to rest on something other than a failed QueryInterface.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelBuddyFeed) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelBuddyFeed*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  // Reaching 0 deletes nothing, so the object can live on the stack and its count can still be
  // read after the call under test.
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT get_Property(QelBuddyFeedProp, VARIANT*) override { return E_NOTIMPL; }
  HRESULT put_Property(QelBuddyFeedProp, VARIANT) override { return E_NOTIMPL; }
  int refs = 0;
};

class AlertFeedTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    // The override is in place before the session is made and is removed only after the session
    // and both servers have ended, so it covers the session's whole life.
    m_store = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    // A fatal assertion in a helper returns from that helper only; the wrapper stops SetUp too,
    // which would otherwise go on to sign on with a null session.
    ASSERT_NO_FATAL_FAILURE(MakeSession());
    // Built on the main server before Start, so the alert service is in place when the client
    // connects.
    m_alerts = std::make_unique<TPelanAlertService>(m_servers.m_main);
    ASSERT_TRUE(m_servers.Start(kAccount, kPassword, {1, 2, 4, PelanTest::kAlertGroup}));
    // This needs no wrapper because it is the last step: after a fatal failure in SetUp,
    // googletest skips the test body and still runs TearDown.
    SignOn();
  }
  void TearDown() override {
    EndSession();
    // The alert service's handlers run on the server's thread: stop it first.
    m_servers.m_login.Stop();
    m_servers.m_main.Stop();
    m_store.reset();
    TQelFixture::TearDown();
  }
  // A session of the account with the host's store, client information and sink.
  void MakeSession() {
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    IQelClientInfo* info = nullptr;
    // The client information comes with a reference, which is given back below once the
    // description is set.
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT name = Str(u"Alert Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, name), S_OK);
    DwemVarClear(&name);
    info->Release();
    ASSERT_EQ(m_session->put_Identity(kAccount16), S_OK);
    m_cookie = QelTest::Connect(m_session, &m_sink);
    ASSERT_NE(m_cookie, 0u);
  }
  // Signs off and gives the host's last reference back.
  void EndSession() {
    // Tests may end the session themselves; the null pointer left behind makes the call from
    // TearDown do nothing.
    if (!m_session) return;
    QelSessionState state = 0;
    if (m_session->get_State(&state) == S_OK && state != 0) {
      m_session->SignOff();
      // Signing off finishes through the message loop, so the loop runs until the state reads 0
      // before the sink is disconnected and the session released.
      QuibTest::RunUntil([&] { return m_session->get_State(&state) == S_OK && state == 0; });
    }
    QelTest::Disconnect(m_session, m_cookie);
    // Recorded events still hold alert objects in their arguments; they are dropped before the
    // session's last reference goes.
    m_sink.Clear();
    m_session->Release();
    m_session = nullptr;
    QuibDispatchMessages(-1);
  }
  void SignOn() {
    // The preferences must be set before SignOn is called on the session; they lead the client to
    // the local login server and the port it reports.
    m_hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    std::string port = std::to_string(m_servers.LoginPort());
    // The port is decimal digits only, so widening char by char gives correct UTF-16.
    m_hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    m_hook.values[u"qelos.connect.discloseNatInfo"] = u"0";
    VARIANT name = Str(u"vonkauthorizer");
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, name), S_OK);
    DwemVarClear(&name);
    ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
    // SignOn only starts the work, so the loop runs until the state is 500; if that never comes,
    // the main server's own failure text is printed.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      QelSessionState state = 0;
      return m_session->get_State(&state) == S_OK && state == 500;
    })) << m_servers.m_main.FailureText();
    QuibDispatchMessages(-1);
  }
  // The zero-based index of the newest connection: with two connections it gives 1. At least one
  // must exist, since 0 - 1 would wrap around in size_t.
  size_t Connection() { return m_servers.m_main.ConnectionCount() - 1; }
  // Pushes a command of the alert family and waits for the alert of event 110.
  IDispatch* PushAlert(uint16_t type, const Bytes& body) {
    // Earlier events are dropped so that an old alert can't end the wait or be returned in place
    // of the new one. This also drops the references those events held, so a pointer from an
    // earlier call is usable only if the caller took its own reference.
    m_sink.Clear();
    EXPECT_TRUE(m_alerts->Push(Connection(), type, body));
    EXPECT_TRUE(QuibTest::RunUntil([&] {
      for (const QelTest::SEvent& event : m_sink.events)
        if (event.id == QelEvent_OnAlertReceived) return true;
      return false;
    }));
    // The wait accepts any event 110; this pass also requires exactly one argument, of type
    // VT_DISPATCH, and otherwise gives null. The pointer returned is borrowed from the recorded
    // event.
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnAlertReceived && event.args.size() == 1 &&
          event.args[0].vt == VT_DISPATCH)
        return event.args[0].pdispVal;
    return nullptr;
  }
  // The alert object with a reference of its own (null when none came).
  IQelAlert* Notification(const GUID& id, const TTlvList& tlvs) {
    IQelAlert* alert = nullptr;
    // Bytes(8, 7) is eight bytes of value 7, not the two bytes 8 and 7.
    IDispatch* object = PushAlert(7, TPelanAlertService::Notification(Bytes(8, 7), GuidBytes(id), tlvs));
    if (object) {
      // QueryInterface adds the caller's own reference, so the alert outlives the next clearing of
      // the sink; the tests hand it to TQelPtr's Adopt, which takes it over.
      EXPECT_EQ(object->QueryInterface(IID_IQelAlert, reinterpret_cast<void**>(&alert)), S_OK);
    }
    return alert;
  }

  // Members are destroyed in reverse order, so the alert service, which is built on
  // m_servers.m_main, goes before the servers.
  PelanTest::TPelanTestServers m_servers;
  std::unique_ptr<TPelanAlertService> m_alerts;
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<ZoltTest::TClassOverride> m_store;
  QelTest::TMemoryPrefsHook m_hook{true};
  QelTest::TRecordingSink m_sink;
  TQelSession* m_session = nullptr;
  uint32_t m_cookie = 0;
};

// One expected answer of get_Property; text and number are compared only when the type is one they
// apply to.
struct SProperty {
  int32_t id;
  HRESULT result;
  VARTYPE type;
  std::u16string text;  // for VT_BSTR
  int32_t number;       // for VT_I4 and VT_BOOL (0 or -1)
};

void CheckProperties(IQelAlert* alert, const std::vector<SProperty>& table) {
  for (const SProperty& p : table) {
    SCOPED_TRACE(p.id);
    // The variant starts as the integer 99, so an expected VT_EMPTY proves that the getter reset
    // it, also when it answers an error.
    VARIANT value = I4(99);
    EXPECT_EQ(alert->get_Property(p.id, &value), p.result);
    EXPECT_EQ(value.vt, p.type);
    if (p.type == VT_BSTR) {
      EXPECT_EQ(TextOf(value), p.text);
    }
    if (p.type == VT_I4) {
      EXPECT_EQ(value.lVal, p.number);
    }
    if (p.type == VT_BOOL) {
      // VARIANT_TRUE is -1 in a 16-bit field; both sides widen to the int -1, so a getter that
      // stored 1 would fail here.
      EXPECT_EQ(value.boolVal, p.number);
    }
    DwemVarClear(&value);
  }
}

// The alert ids of a capabilities command (U16 count, then 16 bytes each), sorted.
std::vector<Bytes> CapabilityIds(const Bytes& body) {
  std::vector<Bytes> ids;
  if (body.size() < 2) return ids;
  // The count is big-endian: the bytes 00 03 mean three ids.
  const size_t count = static_cast<size_t>(body[0] << 8 | body[1]);
  // A count larger than the data stops at the last whole id: three ids need 2 + 16 * 3 = 50 bytes,
  // so a body of 49 bytes with count 3 yields two.
  for (size_t i = 0; i < count && 2 + 16 * (i + 1) <= body.size(); ++i)
    ids.emplace_back(body.begin() + 2 + 16 * static_cast<long>(i),
                     body.begin() + 2 + 16 * static_cast<long>(i + 1));
  // Sorting makes the comparison independent of the order in which the ids are sent, while a
  // missing or doubled id still shows.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every sign-on tells the alert service what the client shows: mail, pictures and
// pre-rendered notices, call alerts only when the host says it takes them, and the
// display capabilities of kind 1.
TEST_F(AlertFeedTest, TheStartUpTellsTheAlertServiceWhatTheClientShows) {
  std::vector<Bytes> shown = {GuidBytes(ALID_Mail), GuidBytes(ALID_Pictures),
                              GuidBytes(ALID_Rendered)};
  std::sort(shown.begin(), shown.end());
  // The two commands arrive at the server in their own time, so being online does not yet mean
  // that both have been recorded.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return !m_alerts->Commands(0x06).empty() && !m_alerts->Commands(0x16).empty();
  }));
  EXPECT_EQ(CapabilityIds(m_alerts->Commands(0x06).back().body), shown);
  const Bytes display = {0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(m_alerts->Commands(0x16).back().body, display);

  EndSession();
  ASSERT_NO_FATAL_FAILURE(MakeSession());
  m_hook.values[u"qelos.alerts.callalertcapable"] = u"1";
  // The alert service keeps the commands of the first sign-on, so the second one is recognised by
  // the count growing rather than by the list being non-empty.
  const size_t before = m_alerts->Commands(0x06).size();
  SignOn();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_alerts->Commands(0x06).size() > before; }));
  shown.push_back(GuidBytes(RVID_Eqa2));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(CapabilityIds(m_alerts->Commands(0x06).back().body), shown);
}

TEST_F(AlertFeedTest, PushedNotificationsReadThroughTheirPropertyTables) {
  // The bytes 00 00 00 03 under 0x80 come back as the number 3 in property 1001; "ann" (0x09) and
  // "example.org" (0x82) are joined with an @ in 1003; the closing zero of 0x07 is dropped in
  // 1004; and 0x3C under tag 18 is 60 seconds, read through property 2.
  auto mail = TQelPtr<IQelAlert>::Adopt(Notification(
      ALID_Mail, {{0x81, {0x01}}, {0x80, {0x00, 0x00, 0x00, 0x03}}, {0x09, Text("ann")},
                  {0x82, Text("example.org")}, {0x07, {'i', 'n', 0}}, {18, {0x00, 0x00, 0x00, 0x3C}}}));
  ASSERT_TRUE(mail);
  QelAlertType type = -2;
  EXPECT_EQ(mail->get_Type(&type), S_OK);
  EXPECT_EQ(type, QelAlertType_Mail);
  // The errors differ by cause: 1002 belongs to mail but was not sent, giving QEL_E_NOT_FOUND,
  // while 1100 belongs to pictures and is an invalid argument here.
  CheckProperties(mail.Get(), {{0, E_NOTIMPL, VT_EMPTY, u"", 0},
                               {1000, S_OK, VT_BOOL, u"", VARIANT_TRUE},
                               {1001, S_OK, VT_I4, u"", 3},
                               {1002, QEL_E_NOT_FOUND, VT_EMPTY, u"", 0},
                               {1003, S_OK, VT_BSTR, u"ann@example.org", 0},
                               {1004, S_OK, VT_BSTR, u"in", 0},
                               {1005, E_INVALIDARG, VT_EMPTY, u"", 0},
                               {1100, E_INVALIDARG, VT_EMPTY, u"", 0},
                               {-1, E_INVALIDARG, VT_EMPTY, u"", 0}});
  VARIANT time = I4(0);
  ASSERT_EQ(mail->get_Property(2, &time), S_OK);
  EXPECT_EQ(time.vt, VT_DATE);
  // VT_DATE counts days from 1899-12-30, which puts 1970-01-01 at 25569; the 60 seconds sent add
  // 60/86400 of a day. The tolerance of 1e-9 days is less than a tenth of a millisecond.
  EXPECT_NEAR(time.date, 25569.0 + 60.0 / 86400.0, 1e-9);  // 1970-01-01 00:01

  // Without the domain the address is empty; without a time property 2 stays empty.
  auto bare = TQelPtr<IQelAlert>::Adopt(Notification(ALID_Mail, {{0x81, {0x00}}, {0x09, Text("ann")}}));
  ASSERT_TRUE(bare);
  // Missing data is reported in two ways: the number 1001 answers QEL_E_NOT_FOUND, while the time
  // and the address succeed with an empty variant.
  CheckProperties(bare.Get(), {{2, S_OK, VT_EMPTY, u"", 0},
                               {1000, S_OK, VT_BOOL, u"", VARIANT_FALSE},
                               {1001, QEL_E_NOT_FOUND, VT_EMPTY, u"", 0},
                               {1003, S_OK, VT_EMPTY, u"", 0}});

  auto pictures = TQelPtr<IQelAlert>::Adopt(Notification(ALID_Pictures, {{0x80, {0x00, 0x02}}}));
  ASSERT_TRUE(pictures);
  EXPECT_EQ(pictures->get_Type(&type), S_OK);
  EXPECT_EQ(type, QelAlertType_Pictures);
  CheckProperties(pictures.Get(), {{1100, S_OK, VT_BOOL, u"", VARIANT_TRUE},
                                   {1000, E_INVALIDARG, VT_EMPTY, u"", 0}});

  auto rendered = TQelPtr<IQelAlert>::Adopt(Notification(ALID_Rendered, {{0x05, Text("plain notice")}}));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->get_Type(&type), S_OK);
  EXPECT_EQ(type, QelAlertType_Rendered);
  // Only the text under 0x05 was sent: 1200 returns it, 1201 is an empty string, and 1207 succeeds
  // with no value at all.
  CheckProperties(rendered.Get(), {{1200, S_OK, VT_BSTR, u"plain notice", 0},
                                   {1201, S_OK, VT_BSTR, u"", 0},
                                   {1207, S_OK, VT_EMPTY, u"", 0},
                                   {1208, E_INVALIDARG, VT_EMPTY, u"", 0}});

  auto other = TQelPtr<IQelAlert>::Adopt(Notification(ALID_News, {}));
  ASSERT_TRUE(other);
  // An unknown kind still yields an alert object, but without a type. The variable held the
  // Rendered type before this call, so the -1 was written by the failing call itself.
  EXPECT_EQ(other->get_Type(&type), E_FAIL);
  EXPECT_EQ(type, -1);
  CheckProperties(other.Get(), {{1000, E_INVALIDARG, VT_EMPTY, u"", 0},
                                {1100, E_INVALIDARG, VT_EMPTY, u"", 0},
                                {1200, E_INVALIDARG, VT_EMPTY, u"", 0}});
}

// An interactive alert: its properties, and replies that reach the server or are
// refused before anything is sent.
TEST_F(AlertFeedTest, CallAlertsReadTheirTlvsAndReply) {
  Bytes body;
  // The count must equal the number of TLVs put below, because whatever follows the sixth is taken
  // as the tail.
  PelanTest::PutU16(body, 6);
  PelanTest::PutTlv(body, 2001, Text("call data"));
  PelanTest::PutTlvU16(body, 2003, 0x0102);
  PelanTest::PutTlvU32(body, 2002, 0xA0B0C0D0);
  PelanTest::PutTlv(body, 2004, {'c', 0xC3, 0xA9});  // UTF-8 "cé"
  Bytes id;
  // The id is 20 bytes, A0 to B3, but the property table expects only the first 16, A0 to AF, as
  // 32 hex digits.
  for (uint8_t i = 0; i < 20; ++i) id.push_back(static_cast<uint8_t>(0xA0 + i));
  PelanTest::PutTlv(body, 2006, id);
  // 2008 is sent and 2007 is not: the table expects 7 and 0, both with S_OK, whereas the missing
  // text 2005 answers QEL_E_NOT_FOUND.
  PelanTest::PutTlvU32(body, 2008, 7);
  // These two bytes lie outside the counted TLVs and come back as the byte array of the Tail
  // property.
  PelanTest::PutBytes(body, {0x0A, 0x0B});
  IDispatch* object = PushAlert(0x23, body);
  ASSERT_TRUE(object);
  TQelPtr<IQelCallAlert> call;
  // This takes a reference of its own, needed because the alert is used again after EndSession has
  // cleared the sink that held the object.
  ASSERT_EQ(object->QueryInterface(IID_IQelCallAlert, call.OutVoid()), S_OK);

  struct Case {
    QelCallAlertProp id;
    HRESULT result;
    VARTYPE type;
    std::u16string text;
    uint32_t number;
  } cases[] = {
      {QelCallAlertProp_Data, S_OK, VT_BSTR, u"call data", 0},
      {QelCallAlertProp_Unused, QEL_E_NOT_FOUND, VT_EMPTY, u"", 0},
      {QelCallAlertProp_Text2004, S_OK, VT_BSTR, u"c\u00e9", 0},
      {QelCallAlertProp_Text2005, QEL_E_NOT_FOUND, VT_EMPTY, u"", 0},
      {QelCallAlertProp_Id, S_OK, VT_BSTR, u"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", 0},
      {QelCallAlertProp_Value2008, S_OK, VT_UI4, u"", 7},
      {QelCallAlertProp_Value2007, S_OK, VT_UI4, u"", 0},
      {QelCallAlertProp_Value16, S_OK, VT_I4, u"", 0x0102},
      {QelCallAlertProp_Tail, S_OK, VT_ARRAY | VT_UI1, u"", 2},
      {QelCallAlertProp_TailStream, S_OK, VT_DISPATCH, u"", 0},
      {static_cast<QelCallAlertProp>(12), E_INVALIDARG, VT_EMPTY, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    VARIANT value = I4(99);
    EXPECT_EQ(call->get_Property(c.id, &value), c.result);
    EXPECT_EQ(value.vt, c.type);
    if (c.type == VT_BSTR) {
      EXPECT_EQ(TextOf(value), c.text);
    }
    if (c.type == VT_UI4 || c.type == VT_I4) {
      // ulVal and lVal share storage in the variant, so one comparison serves both integer types;
      // 0x0102 reads as 258 either way.
      EXPECT_EQ(value.ulVal, c.number);
    }
    if (c.type == (VT_ARRAY | VT_UI1)) {
      EXPECT_EQ(value.parray->rgsabound[0].cElements, c.number);
    }
    DwemVarClear(&value);
  }
  QelAlertType type = 0;
  EXPECT_EQ(call->get_Type(&type), E_NOTIMPL);

  // A string tail is refused and sends nothing.
  VARIANT text = Str(u"not bytes");
  EXPECT_EQ(call->SendReply(I4(5), I4(1), I4(2), text), E_INVALIDARG);
  DwemVarClear(&text);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_alerts->Commands(0x23).empty());

  // A reply with a tail of two bytes: the data, a cut to 16 bits, the 32-bit value, b.
  SAFEARRAYBOUND bound = {2, 0};
  VARIANT tail;
  DwemVarInit(&tail);
  // The tail is an array of variants whose elements may differ in integer type: 0x31 goes in as a
  // VT_I4 and 0x32 as a VT_UI1, and each must arrive as one byte.
  tail.vt = VT_ARRAY | VT_VARIANT;
  tail.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  ASSERT_TRUE(tail.parray);
  VARIANT* items = static_cast<VARIANT*>(tail.parray->pvData);
  items[0] = I4(0x31);
  items[1].vt = VT_UI1;
  items[1].bVal = 0x32;
  EXPECT_EQ(call->SendReply(I4(5), I4(0x10001), I4(2), tail), S_OK);
  // Clearing the variant frees the array along with its elements, so items must not be used
  // afterwards.
  DwemVarClear(&tail);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_alerts->Commands(0x23).empty(); }));
  // Taking the first recorded command also checks the refusal above: had that reply been sent
  // after all, it would stand here and the comparisons below would fail.
  const Bytes sent = m_alerts->Commands(0x23)[0].body;
  PelanTest::TReader reader(sent);
  uint16_t count = 0;
  ASSERT_TRUE(reader.U16(&count));
  TTlvList tlvs;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    uint16_t length = 0;
    Bytes value;
    // The && chain fixes the reading order: tag, then length, and only then a value of that
    // length. A truncated reply fails here instead of giving wrong values.
    ASSERT_TRUE(reader.U16(&tag) && reader.U16(&length) && reader.Take(length, &value));
    tlvs.push_back({tag, value});
  }
  Bytes rest;
  ASSERT_TRUE(reader.Take(reader.Remaining(), &rest));
  EXPECT_EQ(rest, (Bytes{0x31, 0x32}));
  const auto value = [&](uint16_t tag) {
    const PelanTest::STlv* tlv = PelanTest::FindTlv(tlvs, tag);
    // A missing tag gives the single byte 0xEE, which matches none of the expected values, so the
    // test fails with a readable difference instead of using a null pointer.
    return tlv ? tlv->value : Bytes{0xEE};
  };
  // The host never passed this text to SendReply; the alert repeats the data it arrived with.
  EXPECT_EQ(value(2001), Text("call data"));
  EXPECT_EQ(value(2002), (Bytes{0, 0, 0, 5}));
  // 0x10001 keeps only its low 16 bits, 0x0001. The first argument, 5, went out in four bytes
  // under 2002, and the third, 2, in two bytes under 2011.
  EXPECT_EQ(value(2003), (Bytes{0x00, 0x01}));
  EXPECT_EQ(value(2011), (Bytes{0x00, 0x02}));

  // Once the session has gone the alert neither reads nor replies.
  EndSession();
  VARIANT gone = I4(1);
  EXPECT_EQ(call->get_Property(QelCallAlertProp_Value16, &gone), E_UNEXPECTED);
  VARIANT none;
  DwemVarInit(&none);
  EXPECT_EQ(call->SendReply(I4(5), I4(1), I4(2), none), E_UNEXPECTED);
}

// Session property 43: one manager; its feeds push with rising transaction ids; feeds
// that are not its own and a null feed take no id.
TEST_F(AlertFeedTest, FeedPushesTakeRisingTransactionIds) {
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_BuddyFeedManager, &value), S_OK);
  ASSERT_EQ(value.vt, VT_DISPATCH);
  TQelPtr<IQelBuddyFeedManager> manager;
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelBuddyFeedManager, manager.OutVoid()), S_OK);
  // Clearing drops the property's reference; manager keeps its own, so the object stays alive for
  // the comparison with the second read.
  DwemVarClear(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_BuddyFeedManager, &value), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(value.pdispVal), static_cast<IUnknown*>(manager.Get()));
  DwemVarClear(&value);

  TQelPtr<IQelBuddyFeed> feed;
  ASSERT_EQ(manager->CreateBuddyFeed(feed.Out()), S_OK);
  VARIANT title = Str(u"news");
  ASSERT_EQ(feed->put_Property(QelBuddyFeedProp_Feed0, title), S_OK);
  DwemVarClear(&title);
  int32_t first = 0;
  int32_t second = 0;
  // The same feed is pushed twice, so the id belongs to the push and not to the feed.
  ASSERT_EQ(manager->Push(feed.Get(), &first), S_OK);
  ASSERT_EQ(manager->Push(feed.Get(), &second), S_OK);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
  ASSERT_EQ(feed->get_Property(QelBuddyFeedProp_Feed0, &value), S_OK);
  EXPECT_EQ(TextOf(value), u"news") << "pushing leaves the strings";
  DwemVarClear(&value);

  // Successful pushes give ids above 0, so -7 can't be mistaken for one; finding it unchanged
  // shows that a refused push leaves the output alone.
  int32_t untouched = -7;
  EXPECT_EQ(manager->Push(nullptr, &untouched), E_INVALIDARG);
  TForeignFeed foreign;
  EXPECT_EQ(manager->Push(&foreign, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, -7);
  // The count is back at 0, so any reference the manager took while examining the foreign feed was
  // given back before it goes out of scope.
  EXPECT_EQ(foreign.refs, 0);

  EndSession();
  // The test's own references keep manager and feed alive past the session; a push then answers
  // E_UNEXPECTED, although the feed is one of the manager's own.
  EXPECT_EQ(manager->Push(feed.Get(), &untouched), E_UNEXPECTED);
  EXPECT_EQ(untouched, -7);
}

}  // namespace
