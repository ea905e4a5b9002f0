// The session's numbered properties: one table of every id read offline and online,
// one of the puts, the private value kept whole, the sign-off that keeps the session,
// and the stored-IM manager (property 38) with its one 1101 per delivery request.
#include <gtest/gtest.h>

#include "interfaces/qel_alerts.h"
#include "interfaces/qel_stored_ims.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/component_doubles.h"
#include "tests/support/counting_unknown.h"

namespace {

// Sets the tag and leaves the value field alone, so a caller that passes anything but VT_EMPTY
// fills the matching union member itself, as the helpers below do.
VARIANT Of(VARTYPE type) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = type;
  return value;
}
VARIANT I4(int32_t n) {
  VARIANT value = Of(VT_I4);
  value.lVal = n;
  return value;
}
// The string is allocated here and belongs to the returned VARIANT. Rows that go through Put have
// it freed there; a direct call to the session has to be followed by DwemVarClear.
VARIANT SessionPropertiesText(const char16_t* text) {
  VARIANT value = Of(VT_BSTR);
  value.bstrVal = QuibAllocString(text);
  return value;
}
// The pointer is borrowed: no AddRef is made, so the result may be passed to a put but must not be
// cleared, or a reference nobody took would be given back. A null object is allowed and gives a
// VT_DISPATCH holding null.
VARIANT Dispatch(IDispatch* object) {
  VARIANT value = Of(VT_DISPATCH);
  value.pdispVal = object;
  return value;
}

// A confidante that counts the sign-ons it hears of.
class TConfidanteRecorder : public ZoltTest::TStackUnknown<IQelConfidante, &IID_IQelConfidante> {
 public:
  HRESULT OnSessionReleased(IQelSession*) override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT OnSignOnPassword(IQelSession*, const char16_t*) override { return S_OK; }
  HRESULT Reserved4() override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  // The one callback here that leaves a trace. The puts test stores the recorder offline and reads
  // the count after sign-on, to see that the session kept it and called it once.
  HRESULT OnSignOn(IQelSession*) override {
    ++signOns;
    return S_OK;
  }
  int signOns = 0;
};

// A call-alert control hook: the counting object, also answering the hook's id.
class TCallAlertHook : public ZoltTest::TCountingUnknown {
 public:
  // The hook's id is answered with the object's IDispatch pointer; every other id goes to the base
  // class. This one answer is what separates an acceptable hook from the plain counting object
  // that the hook test expects to be refused.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!IsEqualGUID(iid, IID_IQelCallAlertControlHook)) return TCountingUnknown::QueryInterface(iid, out);
    *out = static_cast<IDispatch*>(this);
    // The reference belongs to whoever asked, so it shows up in count until that caller releases
    // it. The hook test relies on this to see whether the session still holds the object.
    AddRef();
    return S_OK;
  }
};

// Get and Put reduce a property call to its HRESULT, so that the tests can drive long tables of
// ids. The session itself comes from the base fixture as m_session.
class SessionPropertiesTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The confidante is taken out before the base class tears the session down. The null check is
  // needed because two tests release the session themselves and set m_session to null.
  void TearDown() override {
    VARIANT empty = Of(VT_EMPTY);
    if (m_session) m_session->put_Property(QelSessionProp_PrivateConfidante, empty);
    BuddyListSessionTest::TearDown();
  }
  // Returns the result and, if asked, the tag of the value; the value itself is dropped. The tag
  // is written on failure too, so a caller has to look at the result before trusting it.
  HRESULT Get(int32_t id, VARTYPE* type = nullptr) {
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = m_session->get_Property(id, &value);
    // Has to come before the clear, after which the tag no longer tells what the property
    // returned.
    if (type) *type = value.vt;
    DwemVarClear(&value);
    return hr;
  }
  // Consumes strings and nothing else: a VT_BSTR is freed after the call, while arrays and object
  // pointers stay with the caller. The VARIANT is copied flat, so the caller's copy of a string
  // dangles afterwards and must not be put a second time.
  HRESULT Put(int32_t id, VARIANT value) {
    HRESULT hr = m_session->put_Property(id, value);
    if (value.vt == VT_BSTR) DwemVarClear(&value);
    return hr;
  }
};

// Every id read offline (identity set, not signed on) and online. E_FAIL is 0x80000008,
// E_UNEXPECTED 0x8000FFFF, E_INVALIDARG 0x80000003, E_NOTIMPL 0x80000001. The test
// server's own records carry no address, parental controls or subscriptions, and no
// own capabilities are published (their reads fail as the records answer).
TEST_F(SessionPropertiesTest, EveryIdReadsOfflineAndOnline) {
  // One id with its expected result before and after sign-on. The type is compared just for rows
  // whose online result is a success, so in a failing row it has no effect.
  struct SRow {
    int32_t id;
    HRESULT offline;
    HRESULT online;
    VARTYPE type;  // online, when it succeeds
  };
  // Besides the named ids, the table probes the edges of a numbered range. 10000 and 14095 are
  // both answered, E_FAIL offline and S_OK with an empty value online, which spans 4096 ids; 14096
  // is one past the end and is refused just as -1 is.
  const SRow rows[] = {
      {QelSessionProp_Identity, S_OK, S_OK, VT_BSTR},
      {QelSessionProp_LinkedAccounts, E_FAIL, S_OK, VT_ARRAY | VT_VARIANT},
      {QelSessionProp_InstanceId, E_FAIL, S_OK, VT_I4},
      {QelSessionProp_OnlineTime, E_FAIL, S_FALSE, VT_I4},
      {QelSessionProp_RealIpAddress, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_RealIpAddressValue, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_Profile, QEL_E_NOT_ONLINE, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_AwayMessage, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_Capabilities, E_POINTER, S_OK, VT_ARRAY | VT_VARIANT},
      {QelSessionProp_AppearOffline, S_OK, S_OK, VT_BOOL},
      {QelSessionProp_ImfAllowed, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_ImfActive, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_IdleThreshold, S_OK, S_OK, VT_UI4},
      {QelSessionProp_InactivityTime, S_OK, S_OK, VT_UI4},
      {QelSessionProp_UserActivity, E_NOTIMPL, E_NOTIMPL, VT_UI4},
      {QelSessionProp_SecondsUntilIdle, S_OK, S_OK, VT_UI4},
      {QelSessionProp_Idle, S_OK, S_OK, VT_BOOL},
      {QelSessionProp_UpgradeInfoType2, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_UpgradeInfoType3, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_UpgradeRecommended, E_UNEXPECTED, S_OK, VT_BOOL},
      {QelSessionProp_HostTime, S_OK, S_OK, VT_DATE},
      {QelSessionProp_PasswordChangeUrl, S_OK, S_OK, VT_BSTR},
      {QelSessionProp_AccountFlags, S_OK, S_OK, VT_UI4},
      {QelSessionProp_InstanceFlags, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_ParentalControls, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_Subscriptions, E_FAIL, E_UNEXPECTED, VT_EMPTY},
      {QelSessionProp_MaxProfileLength, E_UNEXPECTED, S_OK, VT_I4},
      {QelSessionProp_MaxAwayMessageLength, E_UNEXPECTED, S_OK, VT_I4},
      {QelSessionProp_Reserved28, S_OK, S_OK, VT_I4},
      {QelSessionProp_Reserved29, S_OK, S_OK, VT_I4},
      {QelSessionProp_MaxGroupInfoRequests, E_UNEXPECTED, S_OK, VT_I4},
      {QelSessionProp_ParentSession, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_MaxChatRooms, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_MaxPermitEntries, E_FAIL, S_OK, VT_I4},
      {QelSessionProp_MaxDenyEntries, E_FAIL, S_OK, VT_I4},
      {QelSessionProp_NetworkInterface, E_UNEXPECTED, S_OK, VT_BSTR},
      {QelSessionProp_MaxLocations, E_FAIL, S_OK, VT_I4},
      {QelSessionProp_InstalledPlugins, S_OK, S_OK, VT_ARRAY | VT_VARIANT},
      {QelSessionProp_StoredImManager, S_OK, S_OK, VT_DISPATCH},
      {QelSessionProp_PhoneNumber, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_SignOffForResume, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_Credentials, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PixoCacheManager, S_OK, S_OK, VT_DISPATCH},
      {QelSessionProp_BuddyFeedManager, S_OK, S_OK, VT_DISPATCH},
      {44, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_MaxTempBuddies, E_UNEXPECTED, S_OK, VT_I4},
      {49, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {10000, E_FAIL, S_OK, VT_EMPTY},
      {14095, E_FAIL, S_OK, VT_EMPTY},
      {14096, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {-1, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateObject, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_PrivateAuthorizer, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateValue, S_OK, S_OK, 29},
      {QelSessionProp_PrivateConfidante, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateAlert, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateNoAlertService, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateHostObject1, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_PrivateHostObject2, QEL_E_NOT_FOUND, QEL_E_NOT_FOUND, VT_EMPTY},
      {QelSessionProp_PrivateOverrideIpAddress, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateStats, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateCallAlertHook, S_OK, S_OK, VT_EMPTY},
      {QelSessionProp_PrivateInteractions1, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {QelSessionProp_PrivateInteractions2, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
      {0x7000000D, E_INVALIDARG, E_INVALIDARG, VT_EMPTY},
  };
  // The offline pass has to finish before the sign-on below, since both passes read the same
  // session. EXPECT rather than ASSERT lets one wrong id be reported without hiding the rest.
  for (const SRow& row : rows) EXPECT_EQ(Get(row.id), row.offline) << "offline id " << row.id;
  // A fatal failure inside the helper would merely return from the helper; the macro makes it end
  // this test too, so that the online rows are not read from a session that failed to sign on.
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  for (const SRow& row : rows) {
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(Get(row.id, &type), row.online) << "online id " << row.id;
    // S_FALSE counts as a success here, so the online time is still checked for VT_I4, whereas the
    // user activity row with its E_NOTIMPL skips the type check.
    if (SUCCEEDED(row.online)) {
      EXPECT_EQ(type, row.type) << "online id " << row.id;
    }
  }
  VARIANT value;
  DwemVarInit(&value);
  // The table has checked the type alone; these two reads pin the numbers. The same VARIANT can be
  // reused without a clear because a VT_I4 owns nothing.
  EXPECT_EQ(m_session->get_Property(QelSessionProp_Reserved28, &value), S_OK);
  EXPECT_EQ(value.lVal, 30);
  EXPECT_EQ(m_session->get_Property(QelSessionProp_Reserved29, &value), S_OK);
  EXPECT_EQ(value.lVal, 800);
  EXPECT_EQ(m_session->get_Property(QelSessionProp_Identity, nullptr), E_POINTER);
}

// Puts, offline: what each accepts and refuses.
TEST_F(SessionPropertiesTest, PutsAcceptWhatTheirIdTakes) {
  TConfidanteRecorder confidante;
  QELOS::TQelSession* child = NewSession();
  ASSERT_NE(child, nullptr);
  VARIANT bytes = Of(VT_ARRAY | VT_UI1);
  // Two elements with lower bound 0: the smallest part of the setup that gives the Credentials row
  // a real byte array instead of a string.
  SAFEARRAYBOUND bound = {2, 0};
  bytes.parray = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  ASSERT_NE(bytes.parray, nullptr);
  VARIANT hook = Of(VT_UNKNOWN);
  // Borrowed from the stack, without a reference taken here. The recorder has to stay in scope
  // until the sign-on at the end of the test, where the session calls it.
  hook.punkVal = &confidante;
  // The rows share one session and run in order, so a row may depend on those above it.
  // Appear-offline is put to true twice: the first put changes it and gives S_OK, the second finds
  // it already set and gives S_FALSE.
  struct SRow {
    int32_t id;
    VARIANT value;
    HRESULT expected;
  };
  const SRow rows[] = {
      {QelSessionProp_Identity, SessionPropertiesText(u"Other"), E_INVALIDARG},
      {QelSessionProp_AppearOffline, BuddyListTest::Bool(true), S_OK},
      {QelSessionProp_AppearOffline, BuddyListTest::Bool(true), S_FALSE},
      {QelSessionProp_ImfAllowed, BuddyListTest::Bool(true), E_INVALIDARG},
      {QelSessionProp_ImfActive, BuddyListTest::Bool(true), E_UNEXPECTED},
      {QelSessionProp_IdleThreshold, I4(900), S_OK},
      {QelSessionProp_Reserved28, I4(1), E_INVALIDARG},
      {QelSessionProp_InstalledPlugins, Of(VT_EMPTY), S_OK},
      {QelSessionProp_Credentials, SessionPropertiesText(u"ticket"), E_INVALIDARG},
      {QelSessionProp_Credentials, bytes, E_UNEXPECTED},  // the challenge authorizer takes none
      {10000, Of(VT_EMPTY), E_FAIL},  // offline: no own record to hold the item
      {QelSessionProp_PrivateObject, I4(1), E_INVALIDARG},
      {QelSessionProp_PrivateObject, Dispatch(m_session->AsDispatch()), S_OK},
      {QelSessionProp_PrivateConfidante, I4(3), E_INVALIDARG},
      {QelSessionProp_PrivateConfidante, hook, S_OK},
      {QelSessionProp_PrivateHostObject1, Dispatch(m_session->AsDispatch()), S_OK},
      {QelSessionProp_PrivateHostObject1, I4(2), E_INVALIDARG},
      {QelSessionProp_PrivateHostObject2, I4(0), S_OK},
      {QelSessionProp_PrivateOverrideIpAddress, SessionPropertiesText(u"10.0.0.1"), S_OK},
      {QelSessionProp_PrivateStats, Of(VT_EMPTY), E_INVALIDARG},
      {QelSessionProp_PrivateCallAlertHook, Of(VT_EMPTY), S_OK},
      {QelSessionProp_PrivateCallAlertHook, I4(1), E_INVALIDARG},
      {QelSessionProp_PrivateInteractions1, SessionPropertiesText(u"Ann"), S_OK},
      {QelSessionProp_PrivateAlert, Of(VT_EMPTY), E_POINTER},  // no command bytes
      {QelSessionProp_PrivateNoAlertService, Of(VT_EMPTY), S_OK},
      {0x7000000D, I4(0), E_INVALIDARG},
  };
  // Each string in the table is freed by this pass, so the rows cannot be run again. The byte
  // array is left alone by Put and is cleared once, just below.
  for (const SRow& row : rows) EXPECT_EQ(Put(row.id, row.value), row.expected) << "id " << row.id;
  DwemVarClear(&bytes);
  // Read after both Credentials rows, the refused string and the refused byte array, to show that
  // neither put moved the session to another authorizer.
  EXPECT_EQ(m_session->AuthorizerIndex(), 0) << "the host's choice stays";
  // A parent is kept (by a session of its own: a session with a parent signs on
  // through it).
  EXPECT_EQ(child->put_Property(QelSessionProp_ParentSession, I4(1)), E_INVALIDARG);
  // The child is given the fixture's session as its parent; the read that follows expects the very
  // same pointer back, not merely an equal object.
  EXPECT_EQ(child->put_Property(QelSessionProp_ParentSession, Dispatch(m_session->AsDispatch())),
            S_OK);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(child->get_Property(QelSessionProp_ParentSession, &value), S_OK);
  EXPECT_EQ(value.pdispVal, m_session->AsDispatch());
  // Gives back what the get handed out and leaves the VARIANT ready for the next read.
  DwemVarClear(&value);
  // The child was made for the parent checks and is dropped before the fixture's session signs on,
  // so that it takes no part in the sign-on below.
  child->Release();
  // The table showed the results of the puts; this shows their effect, that the session really
  // holds true after the S_OK and the S_FALSE.
  ASSERT_EQ(m_session->get_Property(QelSessionProp_AppearOffline, &value), S_OK);
  EXPECT_NE(value.boolVal, VARIANT_FALSE);
  // Objects kept by the session would keep it alive: let them go again.
  EXPECT_EQ(Put(QelSessionProp_PrivateObject, Dispatch(nullptr)), S_OK);
  // Two ways of clearing are used: a null VT_DISPATCH for the private object and VT_EMPTY for this
  // one. Both properties held the session itself, a cycle that the fixture's own release could not
  // break.
  EXPECT_EQ(Put(QelSessionProp_PrivateHostObject1, Of(VT_EMPTY)), S_OK);
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Exactly one call: the recorder put by the accepted row survived the rest of the table and
  // heard of the single sign-on.
  EXPECT_EQ(confidante.signOns, 1);
}

// The private value keeps the whole value field, a pointer included.
TEST_F(SessionPropertiesTest, PrivateValueKeepsThePointerWideField) {
  VARIANT value = Of(VT_I8);
  // Every byte differs, so a loss is easy to recognise: a field cut to 32 bits would come back as
  // 0x55667788.
  value.llVal = 0x1122334455667788LL;
  ASSERT_EQ(Put(QelSessionProp_PrivateValue, value), S_OK);
  VARIANT out;
  DwemVarInit(&out);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PrivateValue, &out), S_OK);
  // The tag that was put is not kept. VT_I8 went in and 29 comes out, the same tag the table of
  // ids reads from a session where no value was put, so a host has to remember the type itself.
  EXPECT_EQ(out.vt, 29);
  EXPECT_EQ(out.llVal, 0x1122334455667788LL);
  TConfidanteRecorder anchor;
  value = Of(VT_UNKNOWN);
  // The second half repeats the round trip with a real address, the case in which a lost upper
  // half would do harm.
  value.punkVal = &anchor;
  ASSERT_EQ(Put(QelSessionProp_PrivateValue, value), S_OK);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PrivateValue, &out), S_OK);
  // The cast gives both sides the type IUnknown*, so the comparison is between the address that
  // was put and the one read back.
  EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(&anchor)) << "all eight bytes of a pointer";
}

// Property 40 online signs off keeping the session, without the sign-off request (550).
TEST_F(SessionPropertiesTest, SignOffForResumeReportsNoSignOffRequest) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Drops the events of the sign-on, so that the count at the end covers nothing but this
  // sign-off.
  m_sink.Clear();
  // The id can be put but not read: the table of ids expects E_INVALIDARG from a get. S_OK means
  // the sign-off has begun; the wait below sees it through.
  ASSERT_EQ(Put(QelSessionProp_SignOffForResume, I4(0)), S_OK);
  // Any state but online ends the wait, and get_State has to succeed as well, which shows that the
  // session object is still usable after the sign-off.
  ASSERT_TRUE(RunUntil([&] {
    QelSessionState state = 0;
    return m_session->get_State(&state) == S_OK && state != QelSessionState_Online;
  }));
  // One more round of dispatching gives a late event its chance to arrive. Without it, a count of
  // zero could mean no more than that the test looked too early.
  QuibDispatchMessages(-1);
  EXPECT_EQ(Count(QelEvent_OnStateChange, QelSessionState_SignOffRequested), 0u);
}

// The stored-IM manager: one 1101 with the request's id; only "all IMs" is offered.
TEST_F(SessionPropertiesTest, DeliverImsGivesOneResultEvent) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_StoredImManager, &value), S_OK);
  IQelStoredImManager* manager = nullptr;
  // The query gives the manager a reference of its own, so it stays valid when the VARIANT it came
  // from is cleared.
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelStoredImManager, reinterpret_cast<void**>(&manager)),
            S_OK);
  DwemVarClear(&value);
  int32_t id = 0;
  VARIANT names = SessionPropertiesText(u"Ann");
  // The same method is accepted further down with VT_EMPTY, so the refusal is about the name in
  // the argument and not about the method.
  EXPECT_EQ(manager->DeliverIms(names, &id), E_NOTIMPL);
  DwemVarClear(&names);
  EXPECT_EQ(manager->RequestSummaries(&id), E_NOTIMPL);
  // Here even VT_EMPTY, the form that stands for all IMs, is refused: deleting is not offered at
  // all.
  EXPECT_EQ(manager->DeleteIms(Of(VT_EMPTY), &id), E_NOTIMPL);
  ASSERT_EQ(manager->DeliverIms(Of(VT_EMPTY), &id), S_OK);
  EXPECT_NE(id, 0);
  // DeliverIms returns before the outcome is known, so the event has to be waited for.
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnDeliverStoredImsResult) > 0; }));
  // Dispatching goes on after the first event so that a second one for the same request would be
  // counted by the check that follows.
  QuibDispatchMessages(-1);
  ASSERT_EQ(Count(QelEvent_OnDeliverStoredImsResult), 1u);
  // The first argument ties the event to the request through the id that DeliverIms handed out;
  // the second is the result of the delivery.
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnDeliverStoredImsResult) continue;
    EXPECT_EQ(event.args[0].lVal, id);
    EXPECT_EQ(event.args[1].lVal, S_OK);
  }
  VARIANT again;
  DwemVarInit(&again);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_StoredImManager, &again), S_OK);
  // The first manager is still held at this point, so equal pointers cannot come from a new object
  // placed at a freed address.
  EXPECT_EQ(again.pdispVal, static_cast<IDispatch*>(manager)) << "one manager per session";
  DwemVarClear(&again);
  manager->Release();
}

// An answer after the session has gone reaches no host; requests then fail.
TEST_F(SessionPropertiesTest, StoredImAnswerAfterTheSessionIsDropped) {
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_StoredImManager, &value), S_OK);
  IQelStoredImManager* manager = nullptr;
  // Two interfaces of one object: the manager is the host's side, which starts requests, and the
  // requestor is the side that receives the delivery's answer.
  ITolvDeliverStoredImRequestor* requestor = nullptr;
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelStoredImManager, reinterpret_cast<void**>(&manager)),
            S_OK);
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_ITolvDeliverStoredImRequestor,
                                           reinterpret_cast<void**>(&requestor)),
            S_OK);
  DwemVarClear(&value);
  // The sink is disconnected first, while the session that m_cookie belongs to still exists.
  QelTest::Disconnect(m_session, m_cookie);
  m_session->Release();
  // Keeps TearDown from putting a property on the released session.
  m_session = nullptr;
  // The manager outlives the session through the two references held here. A late answer is still
  // accepted with S_OK, while a new request, which needs the session, gives E_UNEXPECTED.
  EXPECT_EQ(requestor->OnDeliveryComplete(nullptr), S_OK);
  int32_t id = 0;
  EXPECT_EQ(manager->DeliverIms(Of(VT_EMPTY), &id), E_UNEXPECTED);
  requestor->Release();
  manager->Release();
  EXPECT_TRUE(m_sink.events.empty());
}

}  // namespace

namespace {

// CreateStream opens a local "file:" URL for reading; other schemes and empty paths
// are refused.
TEST_F(SessionPropertiesTest, CreateStreamOpensFileUrlsOnly) {
  // The file is made under HOME, which has to be set and writable for the test to run.
  const std::string path = std::string(getenv("HOME")) + "/stream-source.txt";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("twelve bytes", file);
  fclose(file);
  const std::u16string url = u"file://" + std::u16string(path.begin(), path.end());
  IQelStream* stream = nullptr;
  ASSERT_EQ(m_session->CreateStream(url.c_str(), &stream), S_OK);
  ASSERT_NE(stream, nullptr);
  stream->Release();
  EXPECT_EQ(m_session->CreateStream(u"http://x.test/a.txt", &stream), E_INVALIDARG);
  EXPECT_EQ(m_session->CreateStream(u"FILE:///tmp/a.txt", &stream), E_INVALIDARG) << "case counts";
  // The scheme is right but nothing follows it, so the empty path is what gets refused.
  EXPECT_EQ(m_session->CreateStream(u"file:", &stream), E_INVALIDARG);
  EXPECT_EQ(m_session->CreateStream(nullptr, &stream), E_INVALIDARG);
  EXPECT_EQ(m_session->CreateStream(url.c_str(), nullptr), E_POINTER);
  // This URL has an accepted form and fails at the opening itself, so the test asks for some
  // failure and does not pin the code.
  EXPECT_TRUE(FAILED(m_session->CreateStream(u"file:///no/such/file.txt", &stream)));
}

// The call-alert control hook is kept with a reference until cleared or the session
// goes; a get hands back nothing; objects without the hook's interface are refused.
TEST_F(SessionPropertiesTest, TheCallAlertHookIsKeptAndNotHandedBack) {
  TCallAlertHook hook;
  ZoltTest::TCountingUnknown other;
  const int32_t id = QelSessionProp_PrivateCallAlertHook;
  VARIANT value = Of(VT_UNKNOWN);
  value.punkVal = &other;
  EXPECT_EQ(Put(id, value), E_INVALIDARG);
  // A refused put leaves no reference behind, whatever was asked of the object while checking it.
  EXPECT_EQ(other.count, 0);
  // A null VT_DISPATCH is refused here, although it clears the private object property. This hook
  // is cleared with VT_EMPTY.
  EXPECT_EQ(Put(id, Dispatch(nullptr)), E_INVALIDARG);
  EXPECT_EQ(Put(id, Dispatch(&hook)), S_OK);
  EXPECT_EQ(hook.count, 1) << "kept";
  // Starts as a VT_I4 so that VT_EMPTY afterwards proves that the get wrote to the VARIANT and did
  // not just leave it as it was.
  VARIANT read = I4(7);
  EXPECT_EQ(m_session->get_Property(id, &read), S_OK);
  EXPECT_EQ(read.vt, VT_EMPTY);
  EXPECT_EQ(Put(id, Of(VT_EMPTY)), S_OK);
  EXPECT_EQ(hook.count, 0) << "cleared";
  // The hook lives on the stack and survives its count reaching 0, so it can be put again, this
  // time to be let go by the session's end instead of by a clear.
  EXPECT_EQ(Put(id, Dispatch(&hook)), S_OK);
  m_session->Release();  // the session's last reference: the hook goes with it
  // TearDown tests this pointer, so it has to be null once the last reference is gone.
  m_session = nullptr;
  EXPECT_EQ(hook.count, 0);
}

}  // namespace
