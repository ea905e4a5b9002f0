// The logging side connection, end to end: a core session signed on to the scripted
// PELAN server, whose service requests are answered with a ticket for a second server
// instance playing the "wuf" logging server (tests/support/pelan_wuf_service.h). That
// server checks the sign-on and records each record; the tests check the ticket
// requests, the record bytes and their order, the queue across a ticket error and the
// new ticket after a disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/wuf_manager.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/peer_wuf.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_values.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/pelan_wuf_service.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::STlv;
using PelanTest::SWufRecord;

// Holds a space and mixed case, which the direction test drops when it spells the name ANNWUF and
// still expects a match. The proposals write the name out as u"Ann Wuf", so those literals must
// change along with it.
constexpr char kSelf[] = "Ann Wuf";
// The redirect hands this cookie out and the logging server's account is set to the same one, so a
// sign-on there shows that the ticket's cookie was carried over.
const Bytes kWufCookie = {0xC0, 0x0C, 0x1E, 0x55, 0xAA, 0x01};
// The type passed to Bodies and LastBody to pick the service requests out of what the scripted
// server received.
constexpr uint16_t kServiceRequest = 4;

// Written field by field through the Put helpers and not copied from memory, so the byte order of
// the first three fields is theirs and not the host's.
Bytes GuidBytes(const GUID& id) {
  Bytes out;
  PelanTest::PutU32(out, id.Data1);
  PelanTest::PutU16(out, id.Data2);
  PelanTest::PutU16(out, id.Data3);
  out.insert(out.end(), id.Data4, id.Data4 + 8);
  return out;
}

Bytes Latin(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps order and repeats, so comparing the result with a list also catches a swapped, doubled or
// extra TLV.
std::vector<uint16_t> Tags(const SWufRecord& record) {
  std::vector<uint16_t> out;
  for (const STlv& tlv : record.tlvs) out.push_back(tlv.tag);
  return out;
}

// A missing tag gives a two-byte marker and not an empty value, because empty values are real
// here: tag 2 is present without contents, and event 0 is encoded in no bytes.
Bytes Value(const SWufRecord& record, uint16_t tag) {
  const STlv* tlv = PelanTest::FindTlv(record.tlvs, tag);
  return tlv ? tlv->value : Bytes{0xDE, 0xAD};  // a value no record carries
}

// A requestor that only notes how its ticket request ended.
class TProbeRequestor : public ITicketRequestor {
 public:
  virtual ~TProbeRequestor() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // Just the two interfaces that this object really is are granted; for others the out pointer
    // has already been set to null above.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ITicketRequestor)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ITicketRequestor*>(this);
    // The pointer handed out carries its own reference, which the caller gives back with Release.
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, since the probe lives on the stack of SettleTicketRequests. The
  // count does not keep it alive, so its scope has to outlast the request.
  uint32_t Release() override { return --refs; }
  HRESULT OnTicketReply(IUnknown*, ITicket*) override {
    ++answers;
    return S_OK;
  }
  // An error counts as an answer just like a ticket. The probe thus also works while the server is
  // scripted to refuse service requests.
  HRESULT OnTicketError(IUnknown*, IError*) override {
    ++answers;
    return S_OK;
  }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return E_NOTIMPL; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
  int answers = 0;
  uint32_t refs = 0;
};

// Joins two scripted servers: m_server takes the session's sign-on and answers service requests,
// and m_wufServer receives the records. Tests drive m_manager from the test thread and run the
// message loop until the servers have seen what is expected.
class WufManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    // Both servers must be listening before the redirect below is built, because it carries the
    // port of the second one.
    ASSERT_TRUE(m_wufServer.Start());
    m_host = std::make_unique<PelanTest::TPelanGenericService>(m_server);
    m_host->SetCookie(SessionTest::kCookie);
    m_host->SetSelfName(kSelf);
    m_host->SetServiceRedirect("127.0.0.1", m_wufServer.Port(), kWufCookie);
    m_server.SetDefaultScript(m_host->SignOnScript());
    m_wuf = std::make_unique<PelanTest::TPelanWufService>(m_wufServer);
    // Has to agree with the cookie in the redirect and with the self name given to m_host;
    // otherwise the logging sign-on would not match its script.
    m_wuf->SetAccount(kWufCookie, kSelf);
    m_wufServer.SetDefaultScript(m_wuf->SignOnScript());
    // An ASSERT inside SignOn leaves only SignOn, so this wrapper is what stops SetUp before a
    // manager is made on a session that is not online.
    ASSERT_NO_FATAL_FAILURE(SignOn());
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WufManager, IID_IWufManager,
                                       reinterpret_cast<void**>(&m_manager)),
              S_OK);
    // Ties the manager to the session it asks for tickets. Without this call SendRecord answers
    // E_UNEXPECTED, as a later test checks.
    ASSERT_EQ(m_manager->Init(m_session), S_OK);
  }
  void TearDown() override {
    // The manager goes first, while the session it was set up with is still there and online.
    m_manager.Release();
    // Null when SetUp stopped early, since gtest runs TearDown after a failed SetUp too.
    if (m_session) {
      m_session->SignOff(SignOffFlags_None);
      // Signing off completes through the message loop, so the state is polled until it is Offline
      // before the session is let go.
      EXPECT_TRUE(QuibTest::RunUntil([&] {
        ConnectionState state = ConnectionState_Offline;
        m_session->GetState(&state);
        return state == ConnectionState_Offline;
      }));
    }
    // Still set if SignOn failed between SignOnEx and the ticket reply; in a full sign-on it has
    // been released already.
    m_authorizer.requestor.Release();
    m_session.Release();
    // Lets messages left over from the releases run before the servers stop and the core's objects
    // are checked.
    QuibDispatchMessages(-1);
    // A step that did not match a server's script leaves its text here, so every test also checks
    // the protocol on both servers.
    EXPECT_EQ(m_server.FailureText(), "");
    EXPECT_EQ(m_wufServer.FailureText(), "");
    m_server.Stop();
    m_wufServer.Stop();
    m_timers.reset();
    TCoreFixture::TearDown();
  }
  // Plays the part of the authorizer by hand: SignOnEx leaves a requestor in m_authorizer, and the
  // test answers it with a ticket that points at m_server and carries the cookie m_host was given.
  void SignOn() {
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&m_session)),
        S_OK);
    ASSERT_EQ(m_session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
    ASSERT_EQ(m_session->SignOnEx(&m_authorizer), S_OK);
    ASSERT_TRUE(m_authorizer.requestor);
    CComPtr<ITicket> ticket;
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
        S_OK);
    const Bytes& cookie = SessionTest::kCookie;
    ASSERT_EQ(ticket->Init(u"127.0.0.1", m_server.Port(), static_cast<int32_t>(cookie.size()),
                           cookie.data()),
              S_OK);
    // The local reference keeps the requestor alive through the reply, while the authorizer's own
    // is dropped first so that nothing holds it after SignOn returns.
    CComPtr<ITicketRequestor> requestor = m_authorizer.requestor;
    m_authorizer.requestor.Release();
    ASSERT_EQ(requestor->OnTicketReply(nullptr, ticket), S_OK);
    // The reply only starts the connection. The state turns Online while the loop runs, and on a
    // timeout the server's failure text tells which step went wrong.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      ConnectionState state = ConnectionState_Offline;
      m_session->GetState(&state);
      return state == ConnectionState_Online;
    })) << m_server.FailureText();
  }

  // A proposal of the service between proposer (null: none) and proposee.
  CComPtr<IProposal> Proposal(const GUID& service, const char16_t* proposer,
                              const char16_t* proposee, uint8_t cookieSeed = 1) {
    CComPtr<IProposalInternal> made;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                       reinterpret_cast<void**>(&made)),
              S_OK);
    made->Init(service);
    // A null proposer leaves the field unset, which is how a received proposal that names no peer
    // is made.
    if (proposer) {
      CComPtr<IUser> user;
      EXPECT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user)),
                S_OK);
      user->SetScreenName(proposer);
      made->SetProposer(user);
    }
    made->SetProposeeName(proposee);
    tagKemoCookie cookie{};
    // Eight consecutive bytes from the seed: 0x40 gives 40 41 42 43 44 45 46 47, so a swapped or
    // cut cookie shows up in the record.
    for (uint8_t i = 0; i < 8; ++i) cookie.bytes[i] = static_cast<uint8_t>(cookieSeed + i);
    made->SetRendezvousCookie(cookie);
    CComPtr<IProposal> out;
    // The setters belong to the internal interface; callers get the public one, whose reference
    // keeps the object alive after made goes out of scope.
    made->QueryInterface(IID_IProposal, reinterpret_cast<void**>(&out));
    return out;
  }
  // A proposal the local user made to Bob.
  CComPtr<IProposal> Outgoing(const GUID& service = RVID_RtcAudio) {
    return Proposal(service, u"Ann Wuf", u"Bob");
  }

  // Sums over all connections of the scripted server, so the count does not depend on which one
  // carried a request. The probe of SettleTicketRequests is included.
  size_t ServiceRequests() {
    size_t n = 0;
    for (size_t c = 0; c < m_server.ConnectionCount(); ++c) {
      n += m_host->Bodies(c, kServiceRequest).size();
    }
    return n;
  }
  // Waits for at least n records, so a surplus does not fail here; tests that need the exact
  // number compare the whole Events list.
  bool WaitRecords(size_t n) {
    return QuibTest::RunUntil([&] { return m_wuf->Records().size() >= n; });
  }
  // The event TLV of each record, in arrival order.
  std::vector<Bytes> Events() {
    std::vector<Bytes> out;
    for (const SWufRecord& record : m_wuf->Records()) out.push_back(Value(record, 5));
    return out;
  }
  // Runs the loop until the session has answered a ticket request made after every
  // earlier one: the server answers in order, so earlier answers have arrived too.
  void SettleTicketRequests() {
    TProbeRequestor probe;
    // Adds one service request of its own, which the expected counts in the tests have to allow
    // for.
    ASSERT_EQ(m_session->RequestNamedService(u"probe", nullptr, &probe, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return probe.answers > 0; }));
    // Runs whatever the last answers have queued, so that their effects are visible when this
    // returns.
    QuibDispatchMessages(-1);
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  PelanTest::TPelanServer m_wufServer;
  std::unique_ptr<PelanTest::TPelanGenericService> m_host;
  std::unique_ptr<PelanTest::TPelanWufService> m_wuf;
  SessionTest::TManualAuthorizer m_authorizer;
  CComPtr<ISession> m_session;
  CComPtr<IWufManager> m_manager;
};

// The loop does not run between the three calls, so no ticket can have come back: the first call
// asks for one and the other two only join the queue.
TEST_F(WufManagerTest, RecordsMadeBeforeTheTicketShareOneRequestAndArriveInOrder) {
  CComPtr<IProposal> proposal = Outgoing();
  for (int32_t event : {1, 2, 3}) EXPECT_EQ(m_manager->SendRecord(proposal, event), S_OK);
  ASSERT_TRUE(WaitRecords(3)) << m_wufServer.FailureText();
  EXPECT_EQ(Events(), (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_EQ(ServiceRequests(), 1u);
  // The request is looked for on the newest connection of the scripted server, the last one opened
  // by the sign-on.
  const Bytes request = m_host->LastBody(m_server.ConnectionCount() - 1, kServiceRequest);
  // A service name travels behind its length in two bytes, so three letters are preceded by 00 03.
  // The search finds it anywhere in the body and leaves the other fields unchecked.
  const Bytes named = {0x00, 0x03, 'w', 'u', 'f'};
  EXPECT_NE(std::search(request.begin(), request.end(), named.begin(), named.end()), request.end())
      << PelanTest::Hex(request);
  EXPECT_EQ(m_wufServer.ConnectionCount(), 1u);
  EXPECT_TRUE(m_wufServer.ScriptDone(0));  // the sign-on carried the cookie and the name

  // Once connected, a record goes out at once on the same connection.
  EXPECT_GE(m_manager->SendRecord(proposal, 4), S_OK);
  ASSERT_TRUE(WaitRecords(4));
  // Connection 0 is the one the first three records used, so the fourth caused neither a new
  // connection nor, as the next check shows, a new ticket request.
  EXPECT_EQ(m_wuf->Records()[3].connection, 0u);
  EXPECT_EQ(ServiceRequests(), 1u);
}

TEST_F(WufManagerTest, RecordCarriesHeaderReservedWordsAndTlvsInOrder) {
  // The seed 0x40 gives a cookie that cannot be confused with the small numbers elsewhere in the
  // record.
  CComPtr<IProposal> proposal = Proposal(RVID_MultiVideo, u"Ann Wuf", u"Bob Two", 0x40);
  ASSERT_EQ(m_manager->SendRecord(proposal, 1002), S_OK);
  ASSERT_TRUE(WaitRecords(1)) << m_wufServer.FailureText();
  const SWufRecord record = m_wuf->Records()[0];
  EXPECT_EQ(record.kemo.group, PelanTest::kWufGroup);
  EXPECT_EQ(record.kemo.type, 2);
  EXPECT_EQ(record.kemo.flags, 0);
  EXPECT_EQ(record.kemo.requestId, 0u);
  // Stops the test if the body could not be parsed, since the reserved words and TLVs checked
  // below come from that parse.
  ASSERT_TRUE(record.wellFormed) << PelanTest::Hex(record.kemo.body);
  EXPECT_EQ(record.reserved[0], 0u);
  EXPECT_EQ(record.reserved[1], 0u);
  EXPECT_EQ(Tags(record), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Value(record, 1), Latin("Bob Two"));
  // Tag 2 has no contents; its presence alone marks a proposal made by the local user. Were it
  // missing, Value would return its marker and this would fail.
  EXPECT_EQ(Value(record, 2), Bytes{});
  EXPECT_EQ(Value(record, 3), GuidBytes(RVID_MultiVideo));
  EXPECT_EQ(Value(record, 4), (Bytes{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
  // 1002 is 0x03EA, high byte first, and needs no third byte.
  EXPECT_EQ(Value(record, 5), (Bytes{0x03, 0xEA}));
}

// The event is a signed number, high byte first, without bytes that only repeat the sign. 127 fits
// in 7F, but 128 needs 00 80, because 80 alone would read as -128. In the same way -129 needs FF
// 7F, -1 is a single FF, and 0 takes no bytes at all.
TEST_F(WufManagerTest, EventTakesTheFewestSignedBytes) {
  struct SRow {
    int32_t event;
    Bytes value;
  };
  const SRow rows[] = {{0, {}},
                       {300, {0x01, 0x2C}},
                       {127, {0x7F}},
                       {128, {0x00, 0x80}},
                       {-1, {0xFF}},
                       {-129, {0xFF, 0x7F}},
                       {0x12345678, {0x12, 0x34, 0x56, 0x78}}};
  CComPtr<IProposal> proposal = Outgoing(RVID_Talk);
  for (const SRow& row : rows) EXPECT_EQ(m_manager->SendRecord(proposal, row.event), S_OK);
  ASSERT_TRUE(WaitRecords(std::size(rows))) << m_wufServer.FailureText();
  const std::vector<Bytes> events = Events();
  // Rows and records are matched by position, which relies on the records arriving in the order
  // they were sent.
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(events[i], rows[i].value) << "event " << rows[i].event;
  }
}

// A proposal counts as received when its proposee is us or is empty, and as ours otherwise. The
// record names the other side: the proposer of a received proposal, the proposee of our own. Names
// match regardless of case and spaces, so ANNWUF is Ann Wuf.
TEST_F(WufManagerTest, DirectionFollowsTheProposeeName) {
  struct SRow {
    const char* what;
    const char16_t* proposer;
    const char16_t* proposee;
    std::string peer;
    bool local;
  };
  const SRow rows[] = {
      {"received, addressed to us", u"Bob", u"Ann Wuf", "Bob", false},
      {"received, our name in another spelling", u"Bob", u"ANNWUF", "Bob", false},
      {"no proposee name", u"Carol", u"", "Carol", false},
      {"made by us", u"Ann Wuf", u"Dave", "Dave", true},
  };
  for (const SRow& row : rows) {
    EXPECT_EQ(m_manager->SendRecord(Proposal(RVID_RtcVideo, row.proposer, row.proposee), 7), S_OK)
        << row.what;
  }
  ASSERT_TRUE(WaitRecords(std::size(rows))) << m_wufServer.FailureText();
  const std::vector<SWufRecord> records = m_wuf->Records();
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(Value(records[i], 1), Latin(rows[i].peer)) << rows[i].what;
    // Tag 2 has to be absent from received proposals, not just empty, hence the test on the
    // pointer and not on the value.
    EXPECT_EQ(PelanTest::FindTlv(records[i].tlvs, 2) != nullptr, rows[i].local) << rows[i].what;
  }
}

TEST_F(WufManagerTest, UnrecordedOrUnbuildableProposalsSendNothing) {
  struct SRow {
    const char* what;
    CComPtr<IProposal> proposal;
    HRESULT result;
  };
  // A service that is not recorded gives S_FALSE, which is still a success code, while a proposal
  // from which no record can be built gives E_FAIL. The last name fails because its character lies
  // above 0xFF and has no Latin-1 byte.
  const SRow rows[] = {
      {"file transfer", Outgoing(RVID_FileXfer), S_FALSE},
      {"no proposal", nullptr, E_FAIL},
      {"received without a proposer", Proposal(RVID_RtcAudio, nullptr, u"Ann Wuf"), E_FAIL},
      {"peer name outside Latin-1", Proposal(RVID_RtcAudio, u"Ann Wuf", u"\u674E"), E_FAIL},
  };
  for (const SRow& row : rows) {
    EXPECT_EQ(m_manager->SendRecord(row.proposal, 5), row.result) << row.what;
  }
  // A second manager that is never given a session.
  CComPtr<IWufManager> unset;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WufManager, IID_IWufManager,
                                     reinterpret_cast<void**>(&unset)),
            S_OK);
  EXPECT_EQ(unset->SendRecord(Outgoing(), 5), E_UNEXPECTED);
  // Had one of the calls above asked for a ticket, its request would have gone out before the
  // probe's and be counted below.
  SettleTicketRequests();
  EXPECT_EQ(ServiceRequests(), 1u);  // the probe's only
  EXPECT_EQ(m_wufServer.ConnectionCount(), 0u);
}

TEST_F(WufManagerTest, TicketErrorKeepsTheQueueForTheNextRequest) {
  // Every service request is now refused, the probe's too, until the redirect is set again.
  m_host->SetServiceError(2, 0);
  CComPtr<IProposal> proposal = Outgoing();
  EXPECT_EQ(m_manager->SendRecord(proposal, 1), S_OK);
  // The first record's request is still running, so this one adds no request; the count below
  // stays at one for the manager and one for the probe.
  EXPECT_EQ(m_manager->SendRecord(proposal, 2), S_OK);
  SettleTicketRequests();
  EXPECT_EQ(ServiceRequests(), 2u);  // the manager's and the probe's
  EXPECT_EQ(m_wufServer.ConnectionCount(), 0u);

  m_host->SetServiceRedirect("127.0.0.1", m_wufServer.Port(), kWufCookie);
  // The error does not trigger a retry by itself; this call makes the new request, and its ticket
  // delivers the two kept records ahead of the third.
  EXPECT_EQ(m_manager->SendRecord(proposal, 3), S_OK);
  ASSERT_TRUE(WaitRecords(3)) << m_wufServer.FailureText();
  EXPECT_EQ(Events(), (std::vector<Bytes>{{1}, {2}, {3}}));
  // Two requests by the manager and one by the probe.
  EXPECT_EQ(ServiceRequests(), 3u);
}

TEST_F(WufManagerTest, DisconnectMakesTheNextRecordAskForANewTicket) {
  CComPtr<IProposal> proposal = Outgoing();
  EXPECT_EQ(m_manager->SendRecord(proposal, 1), S_OK);
  ASSERT_TRUE(WaitRecords(1)) << m_wufServer.FailureText();
  // Closes the logging connection from the server's side, as a dropped line would.
  ASSERT_TRUE(m_wufServer.Post(0, [](PelanTest::TPelanConnection& c) { c.Close(); }));
  // Waits until the client has closed its end as well; a record sent sooner could still go to the
  // old connection.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_wufServer.PeerClosed(0); }));
  QuibDispatchMessages(-1);

  EXPECT_EQ(m_manager->SendRecord(proposal, 2), S_OK);
  ASSERT_TRUE(WaitRecords(2)) << m_wufServer.FailureText();
  // One request for each connection: the ticket of the first is not used again.
  EXPECT_EQ(ServiceRequests(), 2u);
  ASSERT_EQ(m_wufServer.ConnectionCount(), 2u);
  EXPECT_EQ(m_wuf->Records()[1].connection, 1u);
  EXPECT_EQ(Value(m_wuf->Records()[1], 5), Bytes{2});
}

// The session holds the manager only while its ticket request runs: the reply opens a
// stream that the manager's end closes again, with nothing sent and nothing left alive
// (the fixture's tear-down checks the core's objects).
TEST_F(WufManagerTest, ReleasedWhileItsTicketIsOutstandingSendsNothing) {
  EXPECT_EQ(m_manager->SendRecord(Outgoing(), 1), S_OK);
  // Gives up the fixture's reference before the loop has run, so the ticket reply finds a manager
  // that nobody outside the session holds.
  m_manager.Release();
  SettleTicketRequests();
  // Accepts both outcomes: no connection was made at all, or the one that was made has been closed
  // again.
  EXPECT_TRUE(QuibTest::RunUntil([&] {
    return m_wufServer.ConnectionCount() == 0 || m_wufServer.PeerClosed(0);
  }));
  EXPECT_TRUE(m_wuf->Records().empty());
}

TEST_F(WufManagerTest, ServerFramesAreAnsweredByFamilyAndType) {
  // ProcessData belongs to the stream owner interface, so the test goes down to the concrete class
  // and up again. This holds only while CLSID_WufManager creates a ZOLT::TWufManager. The pointer
  // is borrowed; m_manager keeps the object alive.
  auto* owner = static_cast<IGirtStreamOwner*>(static_cast<ZOLT::TWufManager*>(m_manager.Get()));
  struct SRow {
    const char* what;
    Bytes payload;
    HRESULT result;
  };
  // The first two bytes are the family and the next two the type. The family 0x0595 is accepted,
  // and so is type 3 of family 1, while type 2 of family 1 gives S_FALSE. Four bytes are too few
  // for the ten-byte header, even though they start with the right family.
  const SRow rows[] = {
      {"own family", {0x05, 0x95, 0x00, 0x07, 0, 0, 0, 0, 0, 0}, S_OK},
      {"error type of another family", {0x00, 0x01, 0x00, 0x03, 0, 0, 0, 0, 0, 1, 0xFF}, S_OK},
      {"other command", {0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, S_FALSE},
      {"shorter than a header", {0x05, 0x95, 0x00, 0x02}, S_FALSE},
      {"empty", {}, S_FALSE},
  };
  for (const SRow& row : rows) {
    CComPtr<IBuffer> payload;
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(row.payload.size()), row.payload.data(), &payload),
              S_OK);
    EXPECT_EQ(owner->ProcessData(nullptr, payload), row.result) << row.what;
  }
  // No buffer at all gets the same answer as an empty one.
  EXPECT_EQ(owner->ProcessData(nullptr, nullptr), S_FALSE);
}

}  // namespace
