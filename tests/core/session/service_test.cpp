// The service of one group: headers and request ids of what it sends, routing of
// replies, queueing, rate checks, its own connection request and its state reports.
#include "core/session/service.h"

#include "core/session/service_owner_impl.h"

#include "tests/core/session/link_fixture.h"
#include "tests/support/component_doubles.h"

namespace {

using namespace SessionTest;

// A rate monitor whose send check answers what the test sets.
class TFakeMonitor : public IRateMonitorInternal {
 public:
  virtual ~TFakeMonitor() = default;
  // The result is cleared before the interface check, so a refused caller is left with null, as
  // COM requires.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRateMonitor) &&
        !IsEqualGUID(iid, IID_IRateMonitorInternal)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IRateMonitorInternal*>(this);
    return S_OK;
  }
  // The counts are kept but nothing is ever deleted, because the tests put this object on the
  // stack. A test must therefore take it out of the service with SetRateMonitor(6, nullptr) before
  // it goes out of scope.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetLastState(RateState*) override { return E_NOTIMPL; }
  HRESULT GetNewState(RateState*) override { return E_NOTIMPL; }
  HRESULT GetLastAverage(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetNewAverage(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetThresholds(int32_t*, int32_t*, int32_t*, int32_t*) override { return E_NOTIMPL; }
  // This check permits every send, so a refusal seen in these tests comes from
  // RegisterAttemptedSend.
  HRESULT IsPossibleToSend(int32_t, int32_t* delay) override {
    *delay = 0;
    return S_OK;
  }
  HRESULT SetAlarm(IRateAlarmRequestor*, int32_t, int32_t, IUnknown*) override { return E_NOTIMPL; }
  HRESULT CancelAlarms(IRateAlarmRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT Init(SRateParams) override { return S_OK; }
  HRESULT Term(bool) override { return S_OK; }
  HRESULT Update(SRateParams, RateUpdateType, uint32_t) override { return S_OK; }
  HRESULT GetParameters(SRateParams*) override { return S_OK; }
  HRESULT RegisterAttemptedSend(uint32_t) override { return limited ? S_FALSE : S_OK; }
  bool limited = false;
  uint32_t refs = 0;
};

// Sends go in through m_service and are read back from the stream, replies go straight into
// ProcessData, and what the service tells its manager is read from m_owner. MakeService leaves the
// service without a connection, so its sends queue; MakeAttachedService lets them out at once.
class ServiceTest : public TLinkFixture {
 protected:
  // A service of group 2 with a recording manager, not attached.
  void MakeService() {
    KVET::CComPtr<IBuffer> made = MakeBuffer({});
    m_contextBuffer = made.Get();
    m_context = m_contextBuffer;
    ASSERT_EQ(m_session->CreateServiceAndManager(2, true, &m_service, &m_manager), S_OK);
    m_owner = m_session->managers[2];
  }
  // The same, attached to a signed-on connection.
  void MakeAttachedService() {
    Open();
    PeerSignOn();
    MakeService();
    IServiceInternal* list[1] = {m_service};
    ASSERT_EQ(m_connection->AttachServices(1, list), S_OK);
  }
  // Needs at least one command on the stream, since back() of an empty list is undefined.
  PelanTest::SKemo LastSent() { return m_stream->Kemos().back(); }
  // Hands the service an empty command of group 2 without passing through the connection. Flag 1
  // says that more replies follow; 0 marks the last one.
  void Reply(uint32_t requestId, uint16_t flags, uint16_t type = 5) {
    KVET::CComPtr<IBuffer> command = MakeKemo(2, type, requestId, {}, flags);
    ASSERT_EQ(m_service->ProcessData(command), S_OK);
  }
  void TearDown() override {
    // The service, manager and buffer must be released while the runtime still runs, so this comes
    // before the base class's TearDown.
    m_service.Release();
    m_manager.Release();
    m_contextBuffer.Release();
    TLinkFixture::TearDown();
  }

  KVET::CComPtr<IServiceInternal> m_service;
  KVET::CComPtr<IManager> m_manager;
  // Borrowed from the session fake, to read the recorded calls; it holds no reference.
  TFakeManager* m_owner = nullptr;
  KVET::CComPtr<IBuffer> m_contextBuffer;  // made once the runtime runs
  // Serves as an identity to compare and is kept alive by m_contextBuffer.
  IUnknown* m_context = nullptr;
};

TEST_F(ServiceTest, CommandWithoutContextCarriesItsSubtype) {
  MakeAttachedService();
  // With no context there is no reply to match, so the request id is the bare subtype 6 with a
  // zero upper half. With no body either, the ten bytes sent are the header alone.
  ASSERT_EQ(m_service->SendKemo(6, nullptr, nullptr), S_OK);
  ASSERT_EQ(m_stream->sent.back().size(), 10u);
  PelanTest::SKemo kemo = LastSent();
  EXPECT_EQ(kemo.group, 2);
  EXPECT_EQ(kemo.type, 6);
  EXPECT_EQ(kemo.flags, 0);
  EXPECT_EQ(kemo.requestId, 6u);
}

TEST_F(ServiceTest, RunOfCommandsWithMoreSharesOneId) {
  MakeAttachedService();
  // An id holds the subtype in its lower half and a number from 1 to 0x7FFE in its upper half,
  // which keeps the top bit clear. The first two sends say that more follows, so the id stays
  // open; the third closes the run under the same id, and the fourth has to get a new one.
  ASSERT_EQ(m_service->SendKemoEx(4, nullptr, m_context, true, false), S_OK);
  ASSERT_EQ(m_service->SendKemoEx(4, nullptr, m_context, true, false), S_OK);
  ASSERT_EQ(m_service->SendKemoEx(4, nullptr, m_context, false, false), S_OK);
  ASSERT_EQ(m_service->SendKemoEx(4, nullptr, m_context, false, false), S_OK);
  std::vector<PelanTest::SKemo> sent = m_stream->Kemos();
  ASSERT_EQ(sent.size(), 4u);
  const uint32_t id = sent[0].requestId;
  EXPECT_EQ(id & 0xFFFF, 4u);
  EXPECT_GE(id >> 16, 1u);
  EXPECT_LE(id >> 16, 0x7FFEu);
  EXPECT_EQ(sent[1].requestId, id);
  EXPECT_EQ(sent[2].requestId, id);
  EXPECT_NE(sent[3].requestId, id);
  EXPECT_EQ(sent[0].flags, 1);
  EXPECT_EQ(sent[2].flags, 0);
}

TEST_F(ServiceTest, RepliesFindTheirContext) {
  MakeAttachedService();
  ASSERT_EQ(m_service->SendKemo(4, nullptr, m_context), S_OK);
  const uint32_t id = LastSent().requestId;
  Reply(id, 1);  // more follows: the request stays
  Reply(id, 0);  // the last: removed
  Reply(id, 0);  // unknown now: dropped
  ASSERT_EQ(m_owner->arrivals.size(), 2u);
  for (const SArrival& arrival : m_owner->arrivals) {
    // The manager sees the subtype 4, the lower half of the id, and not the full number that went
    // out.
    EXPECT_EQ(arrival.requestId, 4);
    EXPECT_EQ(arrival.context, m_context);
  }
  EXPECT_TRUE(m_owner->arrivals[0].more);
  EXPECT_FALSE(m_owner->arrivals[1].more);
}

TEST_F(ServiceTest, ServerChosenIdsHaveNoContext) {
  MakeService();
  // A set top bit marks an id the server chose; the manager gets it without that bit, as 1. The
  // second id has an upper half of zero, which no remembered request has, so it also arrives
  // without a context.
  Reply(0x80000001u, 0, 7);
  Reply(0x00000005u, 0, 7);
  ASSERT_EQ(m_owner->arrivals.size(), 2u);
  EXPECT_EQ(m_owner->arrivals[0].requestId, 1);
  EXPECT_EQ(m_owner->arrivals[0].context, nullptr);
  EXPECT_EQ(m_owner->arrivals[1].requestId, 5);
}

TEST_F(ServiceTest, RateChangeOfGroupOneCarriesTheHeaderBlock) {
  // The fixture makes services of group 2, so this one is built by hand, with service and manager
  // each told of the other.
  KVET::CComPtr<IServiceInternal> service;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Service, IID_IServiceInternal,
                                     reinterpret_cast<void**>(&service)),
            S_OK);
  TFakeManager owner;
  owner.AddRef();
  service->Init(m_sessionRef, &owner, 1);
  owner.Init(m_sessionRef, service);
  Bytes extension;
  PelanTest::PutTlvU32(extension, 2, 0x10004);
  KVET::CComPtr<IBuffer> command = MakeKemo(1, 10, 0x80000005u, U16s({2}), 0, extension);
  ASSERT_EQ(service->ProcessData(command), S_OK);
  ASSERT_EQ(owner.arrivals.size(), 1u);
  EXPECT_TRUE(owner.arrivals[0].contextIsTlvBlock);
  // The owner is on the stack and is destroyed before the service pointer declared above it, so
  // the service has to let go of it first.
  service->SetOwner(nullptr);
  service.Release();
}

TEST_F(ServiceTest, WithoutConnectionTheFirstSendAsksForOne) {
  MakeService();
  // S_FALSE means the command was queued, not sent; the reservation for group 2 is made inside
  // this call.
  EXPECT_EQ(m_service->SendKemo(6, nullptr, m_context), S_FALSE);
  EXPECT_EQ(m_session->reservations, (std::vector<int32_t>{2}));
  EXPECT_EQ(States(m_owner), (std::vector<ConnectionState>{ConnectionState_TicketReceived}));
  // Sends while the request runs are queued without asking again.
  EXPECT_EQ(m_service->SendKemo(7, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(m_session->reservations.size(), 1u);
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Service, 2, &error);
  KVET::CComQIPtr<ITicketRequestor, &IID_ITicketRequestor> requestor(
      static_cast<IUnknown*>(m_service.Get()));
  ASSERT_EQ(requestor->OnTicketError(nullptr, error), S_OK);
  EXPECT_EQ(m_owner->states.back(),
            (std::pair<ConnectionState, int32_t>{ConnectionState_Offline, 2}));
  // The pending request ended with the state.
  ASSERT_EQ(m_owner->timeouts.size(), 1u);
  // Two commands were queued, but only the one with a context is answered; nobody waits for the
  // other.
  EXPECT_EQ(m_owner->timeouts[0].second, m_context);
}

TEST_F(ServiceTest, NoConnectionPossible) {
  MakeService();
  // When the reservation itself fails, the send returns an error instead of queueing, and the
  // manager hears of no state at all.
  m_session->reservationResult = E_FAIL;
  EXPECT_EQ(m_service->SendKemo(6, nullptr, nullptr), ZOLT_E_SERVICE_NO_CONNECTION);
  EXPECT_TRUE(m_owner->states.empty());
}

TEST_F(ServiceTest, StateReportRules) {
  MakeService();
  struct SStep {
    ConnectionState given;
    bool reported;
  } steps[] = {
      {ConnectionState_Authorizing, true},   // as 300
      {ConnectionState_Connected, false},    // below 300
      {ConnectionState_HostOnline, true},    {ConnectionState_HostOnline, false},
      {ConnectionState_ReconnectPending, true}, {ConnectionState_ReconnectPending, true},
      {ConnectionState_Online, true},        {ConnectionState_Connected, false},
      {ConnectionState_SigningOff, true},    {ConnectionState_Paused, true},
  };
  size_t expected = 0;
  for (const SStep& step : steps) {
    // The steps run on one service, so each result depends on those before it. A repeated
    // HostOnline is silent, while a repeated ReconnectPending is reported again. Connected stays
    // silent even after Online.
    m_service->ChangeState(step.given, nullptr);
    expected += step.reported;
    EXPECT_EQ(m_owner->states.size(), expected) << step.given;
  }
  // Authorizing was given, but the manager was told TicketReceived.
  EXPECT_EQ(m_owner->states.front().first, ConnectionState_TicketReceived);
}

TEST_F(ServiceTest, OfflineBeforeAnyReportOnlyPurges) {
  MakeAttachedService();
  ASSERT_EQ(m_service->SendKemo(4, nullptr, m_context), S_OK);
  ASSERT_EQ(m_service->SendKemo(5, nullptr, m_context), S_OK);
  // No state was ever reported, so going offline is not news to the manager. The two remembered
  // requests still have to be answered, each through a time-out notice.
  m_service->ChangeState(ConnectionState_Offline, nullptr);
  EXPECT_EQ(m_owner->timeouts.size(), 2u);
  EXPECT_TRUE(m_owner->states.empty());
}

TEST_F(ServiceTest, PendingRequestTimesOut) {
  MakeAttachedService();
  ASSERT_EQ(m_service->SendKemo(4, nullptr, m_context), S_OK);
  m_timers->Advance(19000);
  EXPECT_TRUE(m_owner->timeouts.empty());
  // The test fixes the time-out between 19 and 30 seconds after the send, not to an exact moment.
  m_timers->Advance(11000);
  ASSERT_EQ(m_owner->timeouts.size(), 1u);
  EXPECT_EQ(m_owner->timeouts[0].first, 4);
}

TEST_F(ServiceTest, SizesAndVersions) {
  MakeService();
  int32_t size = 0;
  ASSERT_EQ(m_service->GetMaxKemoSize(&size), S_OK);
  // Together with the ten header bytes this makes 8192.
  EXPECT_EQ(size, 8182);
  int32_t tool = 0, version = 0, toolVersion = 0;
  // The versions are unknown until a protocol version has been set.
  EXPECT_EQ(m_service->GetVersions(&tool, &version, &toolVersion), E_FAIL);
  m_service->UseProtocolVersion(3);
  ASSERT_EQ(m_service->GetVersions(&tool, &version, &toolVersion), S_OK);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(tool, 14);  // the manager does not implement the info
  EXPECT_EQ(toolVersion, 1);
  KVET::CComPtr<IRateMonitor> monitor;
  EXPECT_EQ(m_service->GetRateMonitor(3, &monitor), E_INVALIDARG);
  EXPECT_EQ(m_service->ReconnectEnabled(), S_FALSE);
}

TEST_F(ServiceTest, LimitedClassRefusesAtOnce) {
  MakeAttachedService();
  TFakeMonitor monitor;
  monitor.limited = true;
  ASSERT_EQ(m_service->SetRateMonitor(6, &monitor), S_OK);
  const size_t before = m_stream->sent.size();
  // The class refuses with an error and not with S_FALSE, so the caller knows the command was
  // neither sent nor queued.
  EXPECT_EQ(m_service->SendKemo(6, nullptr, m_context), ZOLT_E_RATE_LIMITED);
  EXPECT_EQ(m_stream->sent.size(), before);
  // Going offline answers whatever requests are remembered, so an empty list afterwards proves
  // that the refused one left no trace.
  m_service->ChangeState(ConnectionState_Offline, nullptr);
  EXPECT_TRUE(m_owner->timeouts.empty());  // nothing was remembered
  m_service->SetRateMonitor(6, nullptr);
}

// A queued command that its limited class refuses when the group goes online is
// answered through the owner's time-out notice, so its context is not left waiting.
TEST_F(ServiceTest, QueuedCommandRefusedAtOnlineIsAnswered) {
  MakeAttachedService();
  TFakeMonitor monitor;
  ASSERT_EQ(m_service->SetRateMonitor(6, &monitor), S_OK);
  // Pausing makes the attached service queue its sends, which gives the test time to change the
  // monitor's answer.
  m_service->Pause();
  EXPECT_EQ(m_service->SendKemo(6, nullptr, m_context), S_FALSE);
  EXPECT_EQ(m_service->SendKemo(7, nullptr, nullptr), S_FALSE);
  // The limit sets in after queueing and before the flush, so it is the check at flush time that
  // refuses command 6.
  monitor.limited = true;
  const size_t before = m_stream->sent.size();
  m_service->ChangeState(ConnectionState_Online, nullptr);
  // One refused command does not stop the queue: 7 still goes out.
  ASSERT_EQ(m_stream->sent.size(), before + 1);
  EXPECT_EQ(LastSent().type, 7);
  ASSERT_EQ(m_owner->timeouts.size(), 1u);
  EXPECT_EQ(m_owner->timeouts[0].first, 6);
  EXPECT_EQ(m_owner->timeouts[0].second, m_context);
  m_service->SetRateMonitor(6, nullptr);
}

// A manager with the default handlers starts at once and reports tool 16, 5982.
TEST_F(ServiceTest, DefaultOwnerHandlers) {
  class TPlainOwner : public ZoltTest::TStackNoInterface<ZOLT::IServiceOwnerImpl> {
   public:
  } owner;
  MakeService();
  m_service->SetOwner(&owner);
  EXPECT_EQ(m_service->Startup(false), S_OK);
  EXPECT_EQ(m_service->IsStartupComplete(), S_OK);
  m_service->UseProtocolVersion(2);
  EXPECT_EQ(owner.ProtocolVersion(), 2);
  int32_t tool = 0, version = 0, toolVersion = 0;
  ASSERT_EQ(m_service->GetVersions(&tool, &version, &toolVersion), S_OK);
  EXPECT_EQ(tool, 16);
  EXPECT_EQ(toolVersion, 5982);
  // The local owner ends with this test body, but the service lives until TearDown, so the
  // fixture's manager is put back.
  m_service->SetOwner(m_owner);
}

}  // namespace
