// Host events through the session's connection point: arguments in automation order,
// firing at once and deferred, cancelling, slot reuse and cookies.
#include <deque>
#include <set>

#include "client/session/qel_event_args.h"
#include "client/session/qel_events_proxy.h"
#include "tests/support/component_doubles.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelEventArgs;
using QELOS::TQelSession;
using QelTest::Connect;
using QelTest::Disconnect;
using QelTest::TRecordingSink;

// Fires events through a session and checks what connected sinks receive, in which order and when.
// The fixture makes one session for a test; the test connects recording sinks to its connection
// point, fires through Events() and then reads the sinks' recorded events and reference counts. An
// immediate event has been delivered when FireEvent returns, while a deferred one waits for
// QuibDispatchMessages. Sinks are plain objects owned by the test, so the session must have let go
// of them before they are destroyed. The last test needs no session and checks the event table
// itself.
class QelEvents : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  void TearDown() override {
    ReleaseSession();
    TQelFixture::TearDown();
  }
  // Sinks outlive the session (they are released by its teardown).
  TRecordingSink& NewSink() { return m_sinks.emplace_back(); }
  // Clearing the pointer makes a second call harmless: some tests release the session early, and
  // TearDown calls this again.
  void ReleaseSession() {
    if (m_session) m_session->Release();
    m_session = nullptr;
  }
  void FireState(int32_t state) {
    TQelEventArgs args;
    args.AddI4(state);
    args.AddI4(0);
    m_session->Events().FireEvent(QelEvent_OnStateChange, args);
  }

  // A deque keeps references to its elements valid across emplace_back. The session holds the
  // addresses of connected sinks, so a container that moves its elements on growth would leave it
  // with dangling pointers.
  std::deque<TRecordingSink> m_sinks;
  TQelSession* m_session = nullptr;
};

TEST_F(QelEvents, ArgumentsInAutomationOrderWithTheSessionHighest) {
  TRecordingSink& sink = NewSink();
  ASSERT_NE(Connect(m_session, &sink), 0u);
  // Looks at the raw DISPPARAMS before the base class records them, because the recorded event
  // already has the arguments turned round and the session split off.
  struct TRaw : TRecordingSink {
    uint32_t count = 0;
    VARTYPE types[8] = {};
    HRESULT Invoke(DISPID id, const GUID& iid, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* argError) override {
      count = params->cArgs;
      for (uint32_t i = 0; i < count; ++i) types[i] = params->rgvarg[i].vt;
      EXPECT_EQ(params->cNamedArgs, 0u);
      return TRecordingSink::Invoke(id, iid, locale, flags, params, result, exception, argError);
    }
  } raw;
  ASSERT_NE(Connect(m_session, &raw), 0u);

  TQelEventArgs args;
  ASSERT_TRUE(args.AddBstr(u"qelos.away.message"));
  ASSERT_TRUE(args.AddI4(-7));
  m_session->Events().FireEvent(QelEvent_OnPreferenceChange, args);

  ASSERT_EQ(sink.events.size(), 1u);
  const QelTest::SEvent& event = sink.events[0];
  // The literal ties the test to the number a host sees, so renumbering the constant fails here.
  EXPECT_EQ(event.id, 300);
  EXPECT_EQ(event.session, m_session->AsDispatch());
  ASSERT_EQ(event.args.size(), 2u);
  EXPECT_EQ(event.args[0].vt, VT_BSTR);
  EXPECT_EQ(std::u16string(event.args[0].bstrVal), u"qelos.away.message");
  EXPECT_EQ(event.args[1].vt, VT_I4);
  EXPECT_EQ(event.args[1].lVal, -7);
  // The two added arguments plus the session make three, while the recorded event above counts two
  // and keeps the session apart.
  ASSERT_EQ(raw.count, 3u);
  EXPECT_EQ(raw.types[0], VT_I4);        // the last argument first
  EXPECT_EQ(raw.types[1], VT_BSTR);
  EXPECT_EQ(raw.types[2], VT_DISPATCH);  // the session
  // raw is a local and dies at the end of this body, before TearDown runs, so the session has to
  // drop its reference here.
  ReleaseSession();
}

TEST_F(QelEvents, DeferredEventArrivesAtDispatchWithFiringTimeValues) {
  TRecordingSink& sink = NewSink();
  ASSERT_NE(Connect(m_session, &sink), 0u);
  {
    // The inner scope destroys both the arguments and the string before dispatch, so the event can
    // be delivered correctly only from values of its own.
    TQelEventArgs args;
    args.AddI4(42);
    std::u16string text = u"before";
    args.AddBstr(text.c_str());
    ASSERT_EQ(m_session->Events().FireEventDeferred(QelEvent_OnPreferenceError, args), S_OK);
    text = u"changed";
  }
  FireState(100);  // an immediate event overtakes the posted one
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].id, 100);
  QuibDispatchMessages(-1);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].id, 302);
  EXPECT_EQ(sink.events[1].session, m_session->AsDispatch());
  EXPECT_EQ(sink.events[1].args[0].lVal, 42);
  EXPECT_EQ(std::u16string(sink.events[1].args[1].bstrVal), u"before");
}

TEST_F(QelEvents, DeferredEventsKeepTheSessionUntilDelivered) {
  TRecordingSink& sink = NewSink();
  ASSERT_NE(Connect(m_session, &sink), 0u);
  TQelEventArgs none;
  ASSERT_EQ(m_session->Events().FireEventDeferred(QelEvent_OnChangeBatchEnd, none), S_OK);
  ASSERT_EQ(m_session->Events().FireEventDeferred(QelEvent_OnGroupChange, none), S_OK);
  // Gives up the test's reference while two events are pending. From here the pending events alone
  // keep the session alive, and the null pointer stops TearDown from releasing it again.
  m_session->Release();
  m_session = nullptr;
  // The session accounts for one of these two starts; the count falls to 1 below once it is gone.
  EXPECT_EQ(QELOS::LibraryStartCount(), 2);  // the session is still alive
  QuibDispatchMessages(-1);
  ASSERT_EQ(sink.events.size(), 2u);
  // Deferred events arrive in the order they were posted: 211, then 208.
  EXPECT_EQ(sink.events[0].id, 211);
  EXPECT_EQ(sink.events[1].id, 208);
  EXPECT_EQ(QELOS::LibraryStartCount(), 1);  // gone after the last one
  EXPECT_EQ(sink.refs, 0);                   // its teardown let the sink go
}

TEST_F(QelEvents, CancelStopsTheLaterSinksForOneEventOnly) {
  TRecordingSink& first = NewSink();
  TRecordingSink& second = NewSink();
  TRecordingSink& third = NewSink();
  Connect(m_session, &first);
  Connect(m_session, &second);
  Connect(m_session, &third);
  bool cancel = true;
  // Runs while the second sink is handling the event, which is when CancelEvent has a delivery to
  // stop.
  second.action = [&](DISPID) {
    if (cancel) m_session->CancelEvent();
  };
  FireState(100);
  EXPECT_EQ(first.events.size(), 1u);
  EXPECT_EQ(second.events.size(), 1u);
  EXPECT_EQ(third.events.size(), 0u);
  cancel = false;
  // The cancellation does not carry over: this event reaches all three sinks, giving totals of 2,
  // 2 and 1.
  FireState(500);
  EXPECT_EQ(first.events.size(), 2u);
  EXPECT_EQ(second.events.size(), 2u);
  EXPECT_EQ(third.events.size(), 1u);
}

TEST_F(QelEvents, FreedSlotIsReusedFirstAndCookiesStayValid) {
  TRecordingSink& first = NewSink();
  TRecordingSink& second = NewSink();
  TRecordingSink& third = NewSink();
  TRecordingSink& newer = NewSink();
  uint32_t cookies[3] = {Connect(m_session, &first), Connect(m_session, &second),
                         Connect(m_session, &third)};
  EXPECT_EQ(cookies[0], 1u);
  EXPECT_EQ(cookies[1], 2u);
  EXPECT_EQ(cookies[2], 3u);
  ASSERT_EQ(Disconnect(m_session, cookies[0]), S_OK);
  EXPECT_EQ(first.refs, 0);
  EXPECT_EQ(Disconnect(m_session, cookies[0]), CONNECT_E_NOCONNECTION);
  // The new sink gets the freed cookie 1 rather than 4, while cookies 2 and 3 still name their old
  // sinks.
  EXPECT_EQ(Connect(m_session, &newer), 1u);
  std::vector<const TRecordingSink*> order;
  for (TRecordingSink* sink : {&newer, &second, &third})
    sink->action = [&order, sink](DISPID) { order.push_back(sink); };
  FireState(100);
  // Delivery follows the slots, not the time of connecting, so the newest sink is called first.
  EXPECT_EQ(order, (std::vector<const TRecordingSink*>{&newer, &second, &third}));
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(Disconnect(m_session, 0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Disconnect(m_session, 99), CONNECT_E_NOCONNECTION);

  IConnectionPoint* point = nullptr;
  ASSERT_EQ(m_session->FindConnectionPoint(DIID_DQelEvents, &point), S_OK);
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[4] = {};
  uint32_t fetched = 0;
  // Asking for four connections when three exist gives S_FALSE, with the real number in fetched.
  EXPECT_EQ(connections->Next(4, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(data[0].dwCookie, 1u);
  EXPECT_EQ(data[2].dwCookie, 3u);
  // Next hands out a reference with each pUnk, which the caller has to release.
  for (uint32_t i = 0; i < fetched; ++i) data[i].pUnk->Release();
  connections->Release();
  point->Release();
}

TEST_F(QelEvents, GrowsPastTheFirstSlotsAndSinksMayLeaveDuringAnEvent) {
  TRecordingSink* sinks[9];
  uint32_t cookies[9];
  for (int i = 0; i < 9; ++i) cookies[i] = Connect(m_session, sinks[i] = &NewSink());
  EXPECT_EQ(cookies[8], 9u);
  // The first sink disconnects the fifth while the event is delivered: the fifth is
  // skipped.
  sinks[0]->action = [&](DISPID) { Disconnect(m_session, cookies[4]); };
  FireState(100);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(sinks[i]->events.size(), i == 4 ? 0u : 1u) << i;
  // The fifth sink (index 4, cookie 5) is let go by the disconnect itself, while the session is
  // still alive; the others follow when it is released.
  EXPECT_EQ(sinks[4]->refs, 0);
  ReleaseSession();
  for (const TRecordingSink* sink : sinks) EXPECT_EQ(sink->refs, 0);
}

// Offers IUnknown alone, so Advise finds no event interface on it.
class TNotASink : public ZoltTest::TStackUnknown<IUnknown, &IID_IUnknown> {
 public:
};

TEST_F(QelEvents, AdviseRefusesObjectsWithoutTheEventInterface) {
  TNotASink other;
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(m_session->FindConnectionPoint(DIID_DQelEvents, &point), S_OK);
  // The non-zero start value shows that a refused Advise writes 0 to the cookie.
  uint32_t cookie = 77;
  EXPECT_EQ(point->Advise(&other, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  GUID iid = GUID_NULL;
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID_DQelEvents);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&container), S_OK);
  EXPECT_EQ(container, static_cast<IConnectionPointContainer*>(m_session));
  container->Release();
  point->Release();
}

TEST_F(QelEvents, SinkWithoutDispatchIsSkipped) {
  struct TEventsOnly : ZoltTest::TStackUnknown<IUnknown, &DIID_DQelEvents> {
  } eventsOnly;
  TRecordingSink& after = NewSink();
  Connect(m_session, &eventsOnly);
  Connect(m_session, &after);
  FireState(100);
  EXPECT_EQ(after.events.size(), 1u);
  // eventsOnly is a local, so the session must let go of it before the body ends.
  ReleaseSession();
}

TEST(QelEventTable, NumbersAreUniqueAndArgumentsFit) {
  struct Row {
    int number;
    int count;
  };
// Keeps two of the table's four columns, so the rows checked come from the same table the client
// code uses.
#define ROW(number, name, count, delivery) {number, count},
  const Row rows[] = {QEL_EVENT_TABLE(ROW)};
#undef ROW
  std::set<int> numbers;
  for (const Row& row : rows) {
    // insert reports false in second when the number is already in the set, which names the
    // duplicate.
    EXPECT_TRUE(numbers.insert(row.number).second) << row.number;
    EXPECT_GE(row.count, 1);
    EXPECT_LE(row.count, QEL_EVENT_MAX_ARGS);
  }
  // The total is fixed, so adding or removing a table row means changing it here too.
  EXPECT_EQ(numbers.size(), 64u);
}

}  // namespace
