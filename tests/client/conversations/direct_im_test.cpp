// Direct-IM conversations over a double of the core direct-IM agent: proposals both
// ways under the permissions and the peer's capabilities, the peer session's states,
// the fall-back to a standard conversation, the direct send path and its blocking
// rule, the properties of a direct conversation, StopRecv and StopSend.
#include <memory>
#include <utility>

#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_user.h"
#include "client/io/qel_stream_on_memory.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/core_stream_doubles.h"
#include "tests/support/dim_framing_parser.h"
#include "tests/support/direct_im_doubles.h"
#include "tests/support/rendezvous_standin.h"

namespace ImTest {
namespace {

using QELOS::TQelImSession;
using ZoltTest::TFakeDimSession;

QELOS::TQelSession* DirectImOwn(IQelSession* session) { return static_cast<QELOS::TQelSession*>(session); }

// A peer's proposal that records how it was rejected.
class TRecordingProposal : public ZoltTest::TStandInProposal {
 public:
  TRecordingProposal(ZoltTest::TStandInRendezvous* hub, bool secureFlag)
      : TStandInProposal(hub, RVID_DirectIm, u"Bob") {
    secure = secureFlag;
    AddRef();
  }
  HRESULT Reject(RejectReason reason, IBuffer*) override {
    rejections.push_back(reason);
    return S_OK;
  }
  std::vector<RejectReason> rejections;
};

class DirectImTest : public ImConversationFixture {
 protected:
  void SetUp() override {
    ImConversationFixture::SetUp();
    m_agentClass = std::make_unique<ZoltTest::TClassOverride>(
        CLSID_DirectImAgent, static_cast<IDirectImAgent*>(&m_agent));
    ASSERT_EQ(m_hub.Register(), S_OK);
  }
  void TearDown() override {
    for (QELOS::TQelUser* user : m_users) user->Release();
    m_users.clear();
    m_agentClass.reset();
    m_hub.Unregister();
    ImConversationFixture::TearDown();
  }

  // State events (state, result) and change events (property) the party saw.
  static std::vector<std::pair<int32_t, HRESULT>> States(const SParty& party) {
    std::vector<std::pair<int32_t, HRESULT>> found;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange))
      found.emplace_back(event->args[1].lVal, static_cast<HRESULT>(event->args[2].lVal));
    return found;
  }
  static size_t Changes(const SParty& party, int32_t property) {
    size_t count = 0;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionChange))
      if (event->args[1].lVal == property) ++count;
    return count;
  }
  // Gives the user of name a known capability set, with or without direct IM; the
  // user is kept (the session holds its users only while someone else does).
  void SetCapabilities(SParty& party, const char16_t* name, bool direct) {
    QELOS::TQelUser* user = nullptr;
    ASSERT_TRUE(SUCCEEDED(DirectImOwn(party.session)->CreateUser(name, true, &user)));
    IUuidSet* set = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
              S_OK);
    set->AddUuid(RVID_Chat);
    if (direct) set->AddUuid(RVID_DirectIm);
    EXPECT_EQ(user->Record()->SetCapabilities(set), S_OK);
    set->Release();
    m_users.push_back(user);
  }
  // A direct conversation from Alice to Bob, online over the double's session.
  IQelImSession* OpenDirect() {
    IQelImSession* conversation = nullptr;
    EXPECT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &conversation),
              S_OK);
    TFakeDimSession* peer = m_agent.Last();
    if (!conversation || !peer) return conversation;
    QuibDispatchMessages(-1);
    EXPECT_EQ(peer->State(RendezvousState_Connecting), S_OK);
    EXPECT_EQ(peer->State(RendezvousState_Connected), S_OK);
    EXPECT_EQ(IntPropertyOf(conversation, QelSecondarySessionProp_State), 500);
    return conversation;
  }
  IQelImSession* Incoming(TRecordingProposal* proposal, HRESULT expected = S_OK) {
    TQelImSession* made = nullptr;
    EXPECT_EQ(TQelImSession::CreateDirect(DirectImOwn(m_alice.session), nullptr, u"Bob", proposal, &made),
              expected);
    return made;
  }
  // A core IM as the peer session delivers it.
  IIm* CoreIm(const char16_t* text) {
    IImChannel* channel = nullptr;
    if (DirectImOwn(m_alice.session)->GetImChannel(&channel) != S_OK) return nullptr;
    IIm* im = nullptr;
    channel->CreateMessage(text, u"en", 0, &im);
    channel->Release();
    return im;
  }
  // An API IM of Alice's with one attached object.
  IQelIm* ImWithObject(const char16_t* text, const char16_t* type = u"text/plain") {
    IQelIm* im = nullptr;
    EXPECT_EQ(m_alice.session->CreateIm(text, type, &im), S_OK);
    QELOS::TQelStream* made = nullptr;
    EXPECT_EQ(QELOS::TQelStreamOnMemory::Create("abcdef", 6, u"pic", 0, &made), S_OK);
    if (im && made) {
      EXPECT_EQ(im->SetStream(u"id1", made->AsQelStream()), S_OK);
    }
    if (made) made->Release();
    return im;
  }
  // Sends an IM with one object onto a peer stream that takes nothing, so the transfer
  // stays running.
  void SendStuck(IQelImSession* conversation, TFakeDimSession* peer,
                 ZoltTest::TFakeOutputStream& stuck) {
    stuck.room = 0;
    peer->stream = &stuck;
    IQelIm* im = ImWithObject(u"<IMG ID=\"id1\" SRC=\"pic.gif\">", kTextZukRtfMimeType);
    ASSERT_EQ(conversation->SendIm(im), S_OK);
    im->Release();
    stuck.Ready();
    ASSERT_NE(stuck.owner, nullptr);
  }

  ZoltTest::TFakeDimAgent m_agent;
  std::vector<QELOS::TQelUser*> m_users;  // one reference each
  std::unique_ptr<ZoltTest::TClassOverride> m_agentClass;
  ZoltTest::TStandInRendezvous m_hub;
};

// Stream servers of the tests: they record what the conversation asks and stay until
// the test unregisters them.
struct SServerLog {
  int inputStarts = 0, outputStarts = 0;
  int64_t totalLength = 148;
  IOutputStream* outputStream = nullptr;
  QELOS::IQelDimOutputServer* output = nullptr;  // the last made, raw
};
SServerLog* g_log = nullptr;

// A server double that answers only IUnknown and frees itself with its last reference.
template <class I>
class TSelfCounted : public I {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~TSelfCounted() = default;

 private:
  uint32_t m_refs = 1;
};

class TTestInputServer : public TSelfCounted<QELOS::IQelDimInputServer> {
 public:
  HRESULT Start(QELOS::TQelIm*) override {
    ++g_log->inputStarts;
    return S_OK;
  }
  HRESULT GetIm(QELOS::TQelIm** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  void Abandon() override {}
  void End() override {}

 private:
  ~TTestInputServer() override = default;
};

class TTestOutputServer : public TSelfCounted<QELOS::IQelDimOutputServer> {
 public:
  HRESULT GetTotalLen(int64_t* out) override {
    *out = g_log->totalLength;
    return S_OK;
  }
  HRESULT Start(IOutputStream* stream) override {
    ++g_log->outputStarts;
    g_log->outputStream = stream;
    return S_OK;
  }
  void Abandon() override {}
  void End() override {}

 private:
  ~TTestOutputServer() override = default;
};

const QELOS::SQelDimStreamFactory kTestServers = {
    [](TQelImSession*, IInputStream*, int64_t, QELOS::IQelDimInputServer** out) -> HRESULT {
      *out = new TTestInputServer();
      return S_OK;
    },
    [](TQelImSession*, QELOS::TQelIm*, QELOS::IQelDimOutputServer** out) -> HRESULT {
      *out = new TTestOutputServer();
      g_log->output = *out;
      return S_OK;
    }};

// Installs the test servers for a scope.
class TServerScope {
 public:
  TServerScope() {
    g_log = &log;
    QELOS::QelSetDimStreamFactory(&kTestServers);
  }
  ~TServerScope() {
    QELOS::QelSetDimStreamFactory(nullptr);
    g_log = nullptr;
  }
  SServerLog log;
};

// The main road: a fresh proposal (100 posted), connecting, connected (500 and the
// peer joining), an IM over the peer session, typing and the end of the conversation.
TEST_F(DirectImTest, AnOutgoingDirectConversationGoesOnlineOverThePeerSession) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  Put(m_alice, u"qelos.im.direct.receiveRtim", u"1");
  IQelImSession* conversation = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &conversation), S_OK);
  ASSERT_EQ(m_agent.started.size(), 1u);
  EXPECT_EQ(m_agent.started[0].peer, u"Bob");
  EXPECT_EQ(m_agent.started[0].security, RendezvousSecurity_None);
  EXPECT_EQ(m_agent.started[0].timeout, -1);
  EXPECT_EQ(m_agent.started[0].flags, 1u);
  TFakeDimSession* peer = m_agent.Last();
  ASSERT_EQ(peer->listeners.size(), 1u);
  EXPECT_TRUE(States(m_alice).empty());
  QuibDispatchMessages(-1);
  EXPECT_EQ(States(m_alice), (std::vector<std::pair<int32_t, HRESULT>>{{100, S_OK}}));
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 1);
  IQelImSession* again = nullptr;
  EXPECT_EQ(m_alice.session->CreateImSession(u"bob", QelImSessionType_Direct, &again), S_FALSE);
  EXPECT_EQ(again, conversation);
  again->Release();

  EXPECT_EQ(peer->State(RendezvousState_Connecting), S_OK);
  EXPECT_EQ(States(m_alice).size(), 1u);
  EXPECT_EQ(peer->State(RendezvousState_Connected), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  EXPECT_EQ(m_alice.Count(QelEvent_OnParticipantJoined), 1u);
  EXPECT_EQ(peer->flagsSet, std::vector<uint32_t>{1});
  EXPECT_EQ(Changes(m_alice, QelImSessionProp_SessionType), 0u);

  ASSERT_EQ(Send(m_alice, conversation, u"straight to you"), S_OK);
  EXPECT_EQ(peer->sentLengths, std::vector<int64_t>{0});
  EXPECT_EQ(m_alice.Count(QelEvent_OnImSent), 1u);
  Put(m_alice, u"qelos.privacy.discloseTypingStatus", u"1");
  EXPECT_EQ(conversation->put_InputState(QelImInputState_Typing), S_OK);
  EXPECT_EQ(peer->inputStates, std::vector<InputState>{InputState_Typing});
  EXPECT_EQ(peer->Typing(InputState_Typing), S_OK);
  EXPECT_EQ(m_alice.Count(QelEvent_OnInputStateChange), 1u);

  EXPECT_EQ(conversation->EndSession(), S_OK);
  EXPECT_EQ(peer->closed, 1);
  EXPECT_TRUE(peer->listeners.empty());
  EXPECT_EQ(States(m_alice).back(), std::make_pair(0, S_OK));
  IQelImSession* fresh = nullptr;
  EXPECT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &fresh), S_OK);
  EXPECT_NE(fresh, nullptr);
  fresh->Release();
  conversation->Release();
}

// The peer's capabilities decide whether a proposal goes out: a known set without
// direct IM refuses it (QEL_E_NOT_SUPPORTED_BY_PEER, no proposal, no conversation).
TEST_F(DirectImTest, APeerWithoutTheCapabilityIsNotProposedTo) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  const struct {
    const char16_t* peer;
    int known;  // 0 unknown, 1 without, 2 with
    HRESULT result;
  } cases[] = {{u"Carol", 1, QEL_E_NOT_SUPPORTED_BY_PEER}, {u"Dave", 2, S_OK}, {u"Erin", 0, S_OK}};
  for (const auto& c : cases) {
    if (c.known) {
      ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, c.peer, c.known == 2));
    }
    const size_t before = m_agent.started.size();
    IQelImSession* conversation = nullptr;
    EXPECT_EQ(m_alice.session->CreateImSession(c.peer, QelImSessionType_Direct, &conversation),
              c.result)
        << std::string(c.peer, c.peer + 4);
    EXPECT_EQ(m_agent.started.size(), before + (c.result == S_OK ? 1 : 0));
    EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(c.peer) != nullptr, c.result == S_OK);
    if (conversation) conversation->Release();
  }
  // The same for an upgrade of a standard conversation.
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, u"Bob", false));
  IQelImSession* standard = Open(m_alice, m_bob);
  ASSERT_NE(standard, nullptr);
  const size_t before = m_agent.started.size();
  EXPECT_EQ(standard->ProposeChange(QelImSessionType_Direct), QEL_E_NOT_SUPPORTED_BY_PEER);
  EXPECT_EQ(m_agent.started.size(), before);
  EXPECT_EQ(IntPropertyOf(standard, QelSecondarySessionProp_State), 500);
  standard->Release();
}

// Upgrade of a standard conversation: 75 in state 10 changes nothing, 100 moves on,
// 500 makes it direct (type change, 500 again); ProposeChange(0) falls back and the
// next IM goes through the server to Bob.
TEST_F(DirectImTest, AStandardConversationUpgradesAndFallsBack) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->ProposeChange(QelImSessionType_Standard), E_FAIL);
  const size_t seen = States(m_alice).size();
  ASSERT_EQ(conversation->ProposeChange(QelImSessionType_Direct), S_OK);
  EXPECT_EQ(conversation->ProposeChange(QelImSessionType_Direct), E_FAIL);
  EXPECT_EQ(m_agent.started.back().security, RendezvousSecurity_None);
  TFakeDimSession* peer = m_agent.Last();
  EXPECT_EQ(States(m_alice).back(), std::make_pair(75, S_OK));
  EXPECT_EQ(peer->State(RendezvousState_Accepted), S_OK);
  EXPECT_EQ(States(m_alice).size(), seen + 1);
  EXPECT_EQ(peer->State(RendezvousState_Connecting), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(100, S_OK));
  EXPECT_EQ(peer->State(RendezvousState_Connected), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  EXPECT_EQ(Changes(m_alice, QelImSessionProp_SessionType), 1u);
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 1);

  ASSERT_EQ(conversation->ProposeChange(QelImSessionType_Standard), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  EXPECT_EQ(States(m_alice).size(), seen + 4);
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 0);
  EXPECT_EQ(peer->closed, 1);
  const size_t received = m_bob.Count(QelEvent_OnImReceived);
  ASSERT_EQ(Send(m_alice, conversation, u"back on the server"), S_OK);
  EXPECT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, received + 1));
  EXPECT_EQ(peer->sentLengths.size(), 0u);
  conversation->Release();
}

// The peer session closing: before connecting a fresh conversation becomes a standard
// one online (external 500, result 0); with an error the mapped error is the result.
TEST_F(DirectImTest, AClosedPeerSessionFallsBackToStandardIm) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* conversation = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &conversation), S_OK);
  QuibDispatchMessages(-1);
  TFakeDimSession* first = m_agent.Last();
  EXPECT_EQ(first->State(RendezvousState_Closed), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 0);
  EXPECT_EQ(Changes(m_alice, QelImSessionProp_SessionType), 1u);
  EXPECT_TRUE(first->listeners.empty());
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), static_cast<TQelImSession*>(conversation));
  ASSERT_EQ(Send(m_alice, conversation, u"via the server"), S_OK);
  EXPECT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));

  // Upgraded again, then closed by the peer with an error.
  ASSERT_EQ(conversation->ProposeChange(QelImSessionType_Direct), S_OK);
  TFakeDimSession* second = m_agent.Last();
  EXPECT_EQ(second->State(RendezvousState_Connecting), S_OK);
  EXPECT_EQ(second->State(RendezvousState_Connected), S_OK);
  QelTest::TFakeError error(2, 4);
  const HRESULT mapped = QELOS::ZoltToQelError(&error, 4, 0);
  ASSERT_NE(mapped, S_OK);
  EXPECT_EQ(second->State(RendezvousState_Closed, &error), S_OK);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, mapped));
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 0);
  // A closed event in a standard conversation changes nothing.
  const size_t seen = States(m_alice).size();
  EXPECT_EQ(second->State(RendezvousState_Closed), S_FALSE);
  EXPECT_EQ(States(m_alice).size(), seen);
  conversation->Release();
}

// CancelProposal: a fresh proposal ends the conversation, an upgrade returns to 9.
TEST_F(DirectImTest, CancelledProposals) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* fresh = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"Stranger", QelImSessionType_Direct, &fresh), S_OK);
  QuibDispatchMessages(-1);
  EXPECT_EQ(fresh->CancelProposal(u""), S_OK);
  EXPECT_EQ(m_agent.Last()->closed, 1);
  EXPECT_EQ(IntPropertyOf(fresh, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Stranger"), nullptr);
  EXPECT_EQ(fresh->CancelProposal(u""), E_FAIL);
  fresh->Release();

  IQelImSession* standard = Open(m_alice, m_bob);
  ASSERT_EQ(standard->ProposeChange(QelImSessionType_Direct), S_OK);
  EXPECT_EQ(m_agent.Last()->State(RendezvousState_Connecting), S_OK);
  EXPECT_EQ(standard->CancelProposal(u""), S_OK);
  EXPECT_EQ(m_agent.Last()->closed, 1);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_OK));
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), static_cast<TQelImSession*>(standard));
  standard->Release();
}

// The peer's proposal of a fresh conversation under the permissions of direct IM.
TEST_F(DirectImTest, IncomingProposalsFollowThePermissions) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  const struct {
    const char16_t* permission;
    bool away;
    HRESULT result;
    RejectReason rejected;  // 0: not rejected
    size_t announced;
    int accepted;
    int32_t state;
  } cases[] = {{u"1", false, E_FAIL, 1, 0, 0, -1},
               {u"2", false, S_OK, 0, 1, 1, 0},
               {u"0", false, S_OK, 0, 1, 0, 50},
               {u"0", true, E_FAIL, 5, 0, 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.permission, c.permission + 1) << c.away);
    Put(m_alice, u"qelos.im.direct.permissions.buddies", c.permission);
    if (c.away) {
      ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"out"), S_OK);
    }
    m_alice.sink.Clear();
    TRecordingProposal proposal(&m_hub, false);
    const size_t sessions = m_agent.sessions.size();
    IQelImSession* conversation = Incoming(&proposal, c.result);
    EXPECT_EQ(proposal.rejections.size(), c.rejected ? 1u : 0u);
    if (c.rejected && !proposal.rejections.empty()) {
      EXPECT_EQ(proposal.rejections[0], c.rejected);
    }
    EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), c.announced);
    EXPECT_EQ(m_agent.sessions.size(), sessions + (c.result == S_OK ? 1 : 0));
    if (!conversation) continue;
    EXPECT_EQ(m_agent.Last()->accepted, c.accepted);
    EXPECT_EQ(IntPropertyOf(conversation, QelSecondarySessionProp_State), c.state);
    EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_ProposedSessionType), 1);
    if (c.accepted == 0) {
      // The host decides: Accept answers the peer session; Reject ends it.
      EXPECT_EQ(conversation->Accept(), S_OK);
      EXPECT_EQ(m_agent.Last()->accepted, 1);
      EXPECT_EQ(m_agent.Last()->State(RendezvousState_Connecting), S_OK);
      EXPECT_EQ(m_agent.Last()->State(RendezvousState_Connected), S_OK);
      EXPECT_EQ(IntPropertyOf(conversation, QelSecondarySessionProp_State), 500);
    }
    EXPECT_EQ(conversation->EndSession(), S_OK);
    conversation->Release();
  }
}

TEST_F(DirectImTest, RejectingAnIncomingProposal) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  Put(m_alice, u"qelos.im.direct.permissions.buddies", u"0");
  TRecordingProposal proposal(&m_hub, false);
  IQelImSession* conversation = Incoming(&proposal);
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  EXPECT_EQ(conversation->Reject(QEL_E_DECLINED), S_OK);
  EXPECT_EQ(peer->rejected, std::vector<RejectReason>{QELOS::QelToZoltRejectReason(QEL_E_DECLINED)});
  EXPECT_EQ(peer->closed, 1);
  EXPECT_EQ(IntPropertyOf(conversation, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), nullptr);
  EXPECT_EQ(conversation->Reject(QEL_E_DECLINED), E_FAIL);
  conversation->Release();
}

// The peer proposes an upgrade: a secure flag that differs from the conversation's is
// refused with reason 1 (the conversation stays at 9); an equal one waits for the host;
// a proposal while one is pending is turned away with reason 6.
TEST_F(DirectImTest, APeersUpgradeProposal) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  Put(m_alice, u"qelos.im.direct.permissions.buddies", u"0");
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  TQelImSession* own = static_cast<TQelImSession*>(conversation);
  TRecordingProposal secure(&m_hub, true);
  EXPECT_EQ(own->TransitionToDirectIm(&secure), E_FAIL);
  EXPECT_EQ(secure.rejections, std::vector<RejectReason>{1});
  EXPECT_EQ(own->State(), TQelImSession::kImOnline);
  EXPECT_EQ(own->TransitionToDirectIm(nullptr), E_POINTER);

  TRecordingProposal plain(&m_hub, false);
  const size_t announced = m_alice.Count(QelEvent_OnNewSecondarySession);
  EXPECT_EQ(own->TransitionToDirectIm(&plain), S_OK);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), announced);
  EXPECT_EQ(own->State(), TQelImSession::kImDimProposalReceived);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(50, S_OK));
  TRecordingProposal late(&m_hub, false);
  EXPECT_EQ(own->TransitionToDirectIm(&late), S_OK);
  EXPECT_EQ(late.rejections, std::vector<RejectReason>{6});

  // The host refuses: back to 9 with result 1, the peer session rejected and closed.
  TFakeDimSession* peer = m_agent.Last();
  EXPECT_EQ(conversation->Reject(QEL_E_DECLINED), S_OK);
  EXPECT_EQ(peer->rejected.size(), 1u);
  EXPECT_EQ(peer->closed, 1);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(500, S_FALSE));
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), own);
  conversation->Release();
}

// A direct-IM proposal from Bob to Alice through the rendezvous channel; the received
// copy (the one the session saw) is returned.
ZoltTest::TStandInProposal* ProposeThroughChannel(ZoltTest::TStandInRendezvous& hub,
                                                  const char16_t* proposer = u"Bob") {
  const size_t received = hub.received.size();
  KVET::CComPtr<ZoltTest::TStandInProposal> sent(
      new ZoltTest::TStandInProposal(&hub, RVID_DirectIm, proposer));
  EXPECT_EQ(sent->Send(u"Alice", 30), S_OK);
  return hub.received.size() > received ? hub.received.back().Get() : nullptr;
}

// A proposal through the channel: a new peer gets a direct conversation that asks the
// host; another proposal while that one is direct is refused with reason 1 and the
// conversation stays as it was; an ignored proposer's proposal is dropped unanswered.
TEST_F(DirectImTest, ChannelProposalsReachTheProposersConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  PutPermission(m_alice, u"direct", u"0");
  ZoltTest::TStandInProposal* first = ProposeThroughChannel(m_hub);
  ASSERT_NE(first, nullptr);
  TQelImSession* made = DirectImOwn(m_alice.session)->FindImSession(u"Bob");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->SessionType(), QelImSessionType_Direct);
  EXPECT_EQ(made->State(), TQelImSession::kDimProposalReceived);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);
  EXPECT_EQ(m_agent.sessions.size(), 1u);
  EXPECT_EQ(first->rejectReason, -1);

  ZoltTest::TStandInProposal* second = ProposeThroughChannel(m_hub);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->rejectReason, 1);
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), made);
  EXPECT_EQ(made->State(), TQelImSession::kDimProposalReceived);
  EXPECT_EQ(m_agent.sessions.size(), 1u);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);

  Put(m_alice, u"qelos.privacy.ignoredUsers", u"Stranger");
  ZoltTest::TStandInProposal* ignored = ProposeThroughChannel(m_hub, u"Stranger");
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->rejectReason, -1);
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Stranger"), nullptr);
  EXPECT_EQ(m_agent.sessions.size(), 1u);

  made->AddRef();
  EXPECT_EQ(made->EndSession(), S_OK);
  made->Release();
}

// A proposal through the channel from a peer with a standard conversation upgrades
// that conversation instead of opening a second one.
TEST_F(DirectImTest, AChannelProposalUpgradesTheStandardConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  PutPermission(m_alice, u"direct", u"0");
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr);
  TQelImSession* own = static_cast<TQelImSession*>(conversation);
  const size_t announced = m_alice.Count(QelEvent_OnNewSecondarySession);
  ZoltTest::TStandInProposal* proposal = ProposeThroughChannel(m_hub);
  ASSERT_NE(proposal, nullptr);
  EXPECT_EQ(proposal->rejectReason, -1);
  EXPECT_EQ(own->State(), TQelImSession::kImDimProposalReceived);
  EXPECT_EQ(DirectImOwn(m_alice.session)->FindImSession(u"Bob"), own);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), announced);
  EXPECT_EQ(States(m_alice).back(), std::make_pair(50, S_OK));
  conversation->Release();
}

// Properties of a direct conversation: 1006 (the session's CanStop), 1012 (stored and
// given to the session), 1013 (bit 2 of the session's flags, 502 when it changes).
TEST_F(DirectImTest, PropertiesOfADirectConversation) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelImSession* conversation = OpenDirect();
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  auto boolOf = [&](int32_t id, HRESULT* hr) {
    VARIANT value;
    DwemVarInit(&value);
    *hr = conversation->get_Property(id, &value);
    const int out = value.vt == VT_BOOL ? (value.boolVal != VARIANT_FALSE) : -1;
    DwemVarClear(&value);
    return out;
  };
  HRESULT hr = S_OK;
  EXPECT_EQ(boolOf(QelImSessionProp_CanStop, &hr), 0);
  peer->canStop = S_OK;
  EXPECT_EQ(boolOf(QelImSessionProp_CanStop, &hr), 1);
  EXPECT_EQ(boolOf(QelImSessionProp_DirectImSessionFlag, &hr), 0);
  EXPECT_EQ(conversation->get_Property(QelImSessionProp_DirectImSessionFlag, nullptr), E_POINTER);

  EXPECT_EQ(peer->Flags(0, 1), S_OK);
  EXPECT_EQ(Changes(m_alice, QelImSessionProp_DirectImSessionFlag), 0u);
  EXPECT_EQ(peer->Flags(1, 3), S_OK);
  EXPECT_EQ(Changes(m_alice, QelImSessionProp_DirectImSessionFlag), 1u);
  EXPECT_EQ(boolOf(QelImSessionProp_DirectImSessionFlag, &hr), 1);

  VARIANT on;
  DwemVarInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  EXPECT_EQ(conversation->put_Property(QelImSessionProp_ReceiveRealTimeIm, on), S_OK);
  EXPECT_EQ(peer->flagsSet.back(), 1u);
  EXPECT_EQ(boolOf(QelImSessionProp_ReceiveRealTimeIm, &hr), 1);
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_MaxImLength), 0x7FFFFFFF);

  // After the fall-back there is no peer session to ask.
  ASSERT_EQ(conversation->ProposeChange(QelImSessionType_Standard), S_OK);
  boolOf(QelImSessionProp_CanStop, &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);
  boolOf(QelImSessionProp_DirectImSessionFlag, &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);
  conversation->Release();
}

// StopRecv and StopSend reach the peer session (its result is returned), also while
// stream servers are held; without a peer session E_UNEXPECTED.
TEST_F(DirectImTest, StopRecvAndStopSend) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  IQelImSession* standard = Open(m_alice, m_bob);
  EXPECT_EQ(standard->StopRecv(), E_UNEXPECTED);
  EXPECT_EQ(standard->StopSend(), E_UNEXPECTED);
  standard->EndSession();
  standard->Release();

  TServerScope servers;
  IQelImSession* conversation = OpenDirect();
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  peer->stopResult = S_FALSE;
  EXPECT_EQ(conversation->StopRecv(), S_FALSE);
  EXPECT_EQ(conversation->StopSend(), S_FALSE);
  EXPECT_EQ(peer->stopRecvs, 1);
  EXPECT_EQ(peer->stopSends, 1);

  ZoltTest::TFakeOutputStream output;
  peer->stream = &output;
  IQelIm* withObject = ImWithObject(u"a picture");
  ASSERT_EQ(conversation->SendIm(withObject), S_OK);
  withObject->Release();
  EXPECT_EQ(servers.log.outputStarts, 1);
  EXPECT_EQ(servers.log.outputStream, &output);
  ZoltTest::TFakeInputStream input;
  IIm* core = CoreIm(u"a picture back");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(peer->Message(core, 10, &input), S_OK);
  core->Release();
  EXPECT_EQ(conversation->StopRecv(), S_FALSE);
  EXPECT_EQ(conversation->StopSend(), S_FALSE);
  EXPECT_EQ(peer->stopRecvs, 2);
  EXPECT_EQ(peer->stopSends, 2);
  conversation->Release();
}

// While the objects of one message are being sent, a plain IM goes through the server
// (or fails with E_FAIL when the preference forbids it) and one with objects fails.
TEST_F(DirectImTest, TheBlockingRuleOfTheDirectSendPath) {
  ASSERT_NO_FATAL_FAILURE(SignOnAll());
  TServerScope servers;
  IQelImSession* conversation = OpenDirect();
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  ZoltTest::TFakeOutputStream output;
  peer->stream = &output;
  IQelIm* first = ImWithObject(u"first picture");
  ASSERT_EQ(conversation->SendIm(first), S_OK);
  first->Release();
  EXPECT_EQ(peer->sentLengths, std::vector<int64_t>{148});
  EXPECT_EQ(servers.log.outputStarts, 1);

  ASSERT_EQ(Send(m_alice, conversation, u"meanwhile"), S_OK);
  EXPECT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1));
  EXPECT_EQ(peer->sentLengths.size(), 1u);
  IQelIm* second = ImWithObject(u"second picture");
  EXPECT_EQ(conversation->SendIm(second), E_FAIL);
  second->Release();
  Put(m_alice, u"qelos.im.direct.dontAllowStandardImWhileBlocked", u"1");
  EXPECT_EQ(Send(m_alice, conversation, u"not now"), E_FAIL);
  EXPECT_EQ(peer->sentLengths.size(), 1u);
  EXPECT_EQ(servers.log.outputStarts, 1);

  // The server unregisters when its objects are sent; then the path is free again.
  TQelImSession* own = static_cast<TQelImSession*>(conversation);
  QELOS::TQelIm* streaming = nullptr;
  EXPECT_EQ(own->GetStreamingIm(&streaming), E_FAIL);
  EXPECT_EQ(own->UnregisterDimServer(nullptr), E_INVALIDARG);
  QELOS::IQelDimOutputServer* held = servers.log.output;
  QELOS::IQelDimOutputServer* stranger = nullptr;
  ASSERT_EQ(kTestServers.createOutput(own, nullptr, &stranger), S_OK);
  EXPECT_EQ(own->UnregisterDimServer(stranger), E_INVALIDARG);
  stranger->Release();
  EXPECT_EQ(own->UnregisterDimServer(held), S_OK);
  EXPECT_EQ(own->UnregisterDimServer(held), E_UNEXPECTED);
  IQelIm* third = ImWithObject(u"third picture");
  EXPECT_EQ(conversation->SendIm(third), S_OK);
  third->Release();
  EXPECT_EQ(peer->sentLengths.size(), 2u);
  conversation->Release();
}

// Received messages: one with objects starts an input server just before 603; a second
// one while its objects arrive answers E_UNEXPECTED and is not delivered; one that is
// not delivered drops its server.
TEST_F(DirectImTest, ReceivedMessagesWithObjects) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelImSession* conversation = nullptr;
  {
    TServerScope servers;
    conversation = OpenDirect();
    ASSERT_NE(conversation, nullptr);
    TFakeDimSession* peer = m_agent.Last();
    ZoltTest::TFakeInputStream input;
    IIm* core = CoreIm(u"look");
    ASSERT_NE(core, nullptr);
    // A message with objects that is not delivered (its sender is ignored) keeps no
    // server behind it.
    Put(m_alice, u"qelos.privacy.ignoredUsers", u"Bob");
    EXPECT_EQ(peer->Message(core, 20, &input), S_FALSE);
    Put(m_alice, u"qelos.privacy.ignoredUsers", u"");
    EXPECT_EQ(m_alice.Count(QelEvent_OnImReceiving), 0u);
    EXPECT_EQ(peer->Message(core, 0), S_OK);
    EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 1u);
    EXPECT_EQ(servers.log.inputStarts, 0);
    EXPECT_EQ(peer->Message(core, 20, &input), S_OK);
    EXPECT_EQ(servers.log.inputStarts, 1);
    EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 2u);
    EXPECT_EQ(peer->Message(core, 20, &input), E_UNEXPECTED);
    EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 2u);
    EXPECT_EQ(peer->Message(core, 0, &input), S_OK);
    EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 3u);
    core->Release();
    EXPECT_EQ(conversation->EndSession(), S_OK);
    conversation->Release();
  }
}

// The built-in stream servers through the conversation: the object of a sent IM is
// framed onto the peer session's stream (607, then 613), and the object of a received
// one reaches the host's IM stream (606, then 612). An object its IM's text does not
// name is not sent; a conversation that ends frees its running server.
TEST_F(DirectImTest, EmbeddedObjectsTravelThroughTheStreamServers) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelImSession* conversation = OpenDirect();
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  TQelImSession* own = static_cast<TQelImSession*>(conversation);

  ZoltTest::TFakeOutputStream output;
  peer->stream = &output;
  IQelIm* sent =
      ImWithObject(u"<IMG ID=\"id1\" SRC=\"pic.gif\"> a picture", kTextZukRtfMimeType);
  ASSERT_EQ(conversation->SendIm(sent), S_OK);
  sent->Release();
  ASSERT_EQ(peer->sentLengths.size(), 1u);
  EXPECT_TRUE(QuibTest::RunUntil([&] {
    output.Ready();
    return m_alice.Count(QelEvent_OnImEmbedsSendComplete) == 1;
  }));
  EXPECT_GE(m_alice.Count(QelEvent_OnImEmbedSendProgress), 1u);
  const std::string framed(output.bytes.begin(), output.bytes.end());
  EXPECT_EQ(static_cast<int64_t>(framed.size()), peer->sentLengths[0]);
  QelTest::TDimObjects objects;
  ASSERT_TRUE(QelTest::ParseDimFraming(framed, objects)) << framed;
  EXPECT_EQ(objects, (QelTest::TDimObjects{{"id1", "abcdef"}}));
  EXPECT_EQ(output.owner, nullptr);
  // An object the text names nowhere is not framed: the message goes alone.
  IQelIm* unnamed = ImWithObject(u"no picture named");
  EXPECT_EQ(conversation->SendIm(unnamed), S_OK);
  unnamed->Release();
  EXPECT_EQ(peer->sentLengths, (std::vector<int64_t>{peer->sentLengths[0], 0}));

  ZoltTest::TFakeInputStream input;
  IIm* core = CoreIm(u"<IMG ID=\"7\" SRC=\"back.gif\"> one back");
  ASSERT_NE(core, nullptr);
  const std::string data = "<BINARY><DATA ID=\"7\" SIZE=\"5\">hello</DATA></BINARY>";
  EXPECT_EQ(peer->Message(core, static_cast<int64_t>(data.size()), &input), S_OK);
  core->Release();
  EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 1u);
  QELOS::TQelIm* received = nullptr;
  ASSERT_EQ(own->GetStreamingIm(&received), S_OK);
  input.Feed(std::vector<uint8_t>(data.begin(), data.end()));
  input.Notify();
  EXPECT_TRUE(WaitFor(m_alice, QelEvent_OnImEmbedsReceiveComplete, 1));
  EXPECT_GE(m_alice.Count(QelEvent_OnImEmbedReceiveProgress), 1u);
  QELOS::TQelIm* none = nullptr;
  EXPECT_EQ(own->GetStreamingIm(&none), E_FAIL);
  IQelStream* stream = nullptr;
  ASSERT_EQ(received->GetStream(u"7", &stream), S_OK);
  IStream* bytes = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&bytes)), S_OK);
  std::string arrived;
  char chunk[4];
  uint32_t read = 0;
  while (SUCCEEDED(bytes->Read(chunk, sizeof(chunk), &read)) && read != 0)
    arrived.append(chunk, read);
  EXPECT_EQ(arrived, "hello");
  bytes->Release();
  stream->Release();
  received->Release();

  // A conversation that ends while objects are being sent leaves nothing behind: the
  // server lets go of the peer session's stream and reports nothing more.
  ZoltTest::TFakeOutputStream stuck;
  ASSERT_NO_FATAL_FAILURE(SendStuck(conversation, peer, stuck));
  EXPECT_EQ(conversation->EndSession(), S_OK);
  EXPECT_EQ(stuck.owner, nullptr);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_alice.Count(QelEvent_OnImEmbedsSendComplete), 1u);
  conversation->Release();
}

// A peer session that closes while objects travel both ways: the conversation falls
// back to standard IM, each transfer ends with its event (613, 612) and lets go of its
// stream, and the conversation, begun direct, now watches the channel's rate monitor.
TEST_F(DirectImTest, AFallBackEndsRunningTransfersAndTakesTheChannelsRateMonitor) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  IQelImSession* conversation = OpenDirect();
  ASSERT_NE(conversation, nullptr);
  TFakeDimSession* peer = m_agent.Last();
  HRESULT rate = S_OK;
  IntPropertyOf(conversation, QelImSessionProp_RateState, &rate);
  EXPECT_EQ(rate, E_UNEXPECTED) << "a direct conversation sends outside the channel";
  ZoltTest::TFakeOutputStream stuck;
  ASSERT_NO_FATAL_FAILURE(SendStuck(conversation, peer, stuck));
  ZoltTest::TFakeInputStream input;
  IIm* core = CoreIm(u"<IMG ID=\"7\" SRC=\"back.gif\"> one back");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(peer->Message(core, 40, &input), S_OK);
  core->Release();
  ASSERT_NE(input.owner, nullptr);

  EXPECT_EQ(peer->State(RendezvousState_Closed), S_OK);
  EXPECT_EQ(IntPropertyOf(conversation, QelImSessionProp_SessionType), 0);
  EXPECT_EQ(stuck.owner, nullptr);
  EXPECT_EQ(input.owner, nullptr);
  EXPECT_TRUE(WaitFor(m_alice, QelEvent_OnImEmbedsSendComplete, 1));
  EXPECT_TRUE(WaitFor(m_alice, QelEvent_OnImEmbedsReceiveComplete, 1));
  IntPropertyOf(conversation, QelImSessionProp_RateState, &rate);
  EXPECT_EQ(rate, S_OK) << "the standard conversation watches the channel's rate";
  EXPECT_EQ(conversation->EndSession(), S_OK);
  conversation->Release();
}

}  // namespace
}  // namespace ImTest
