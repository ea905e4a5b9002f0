// The service-ticket agent over a scripted command stream and a scripted hook: the
// commands it sends, the answers it reads (nonce, access, error, push, time-out) and
// the one outcome each request reports.
#include <string>
#include <vector>

#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_kemo_stream.h"
#include "interfaces/signon_service_ticket.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/signon/kemo_stream_double.h"
#include "tests/core/signon/signon_doubles.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;
using SignonTest::TDouble;
using SignonTest::TScriptedStream;

// Stands in for the hook and keeps what the agent shows it: the server data, the proof with its
// kind, and pushed tickets. processResult and checkResult choose the answers of the two checks, so
// a test can make either one fail. Reserved and RequestTicket refuse; the requests made here run
// without them.
class TScriptedHook : public TDouble<IServiceTicketHook, &IID_IServiceTicketHook> {
 public:
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RequestTicket(IServiceTicketRequestor*, IServiceTicket*, const char16_t*,
                        IServiceTicketHookCtx*) override {
    return E_NOTIMPL;
  }
  // Reads the server data back from the ticket, which shows that the agent stored it there before
  // this call. On success the caller receives the reference to a new buffer "50 50", passed on by
  // Detach. With a failing processResult, *out stays as the caller left it.
  HRESULT ProcessServerData(IServiceTicketInternal* ticket, IBuffer** out) override {
    BufferPtr first;
    ticket->GetServerData(&first, nullptr);
    seenServerData = first ? HexOf(first) : "none";
    if (FAILED(processResult)) return processResult;
    *out = BufferOf("50 50").Detach();
    return S_OK;
  }
  HRESULT CheckServerAuthenticator(IServiceTicketInternal* ticket) override {
    BufferPtr proof;
    // The getter's result is not checked: a ticket without a proof leaves the pointer null, and
    // that is recorded as "none".
    ticket->GetServerAuthenticator(&proof, &seenKind);
    seenProof = proof ? HexOf(proof) : "none";
    return checkResult;
  }
  HRESULT OnTicketPushed(const char16_t* name, IBuffer* ticket) override {
    // Name first, then the ticket in hex, as in "key:AB CD"; an empty name with an empty ticket
    // gives ":".
    pushes.push_back(Printable(name) + ":" + HexOf(ticket));
    return S_OK;
  }

  HRESULT processResult = S_OK;
  HRESULT checkResult = S_OK;
  std::string seenServerData;
  // Empty means the hook was not asked at all, "none" that it was asked and the ticket held no
  // proof. seenServerData keeps the same distinction.
  std::string seenProof;
  int32_t seenKind = 0;
  std::vector<std::string> pushes;
};

// Records outcomes as "granted" or "denied <category>/<code>/<subcode>".
class TAgentRequestor
    : public TDouble<IServiceTicketAgentRequestor, &IID_IServiceTicketAgentRequestor> {
 public:
  HRESULT OnAccessGranted(IServiceTicketAgent*, IServiceTicket* ticket, IUnknown* context) override {
    events.push_back("granted");
    lastTicket = ticket;
    lastContext = context;
    // Runs last, when event, ticket and context are already stored, because the callback may
    // release the agent that is calling.
    if (onOutcome) onOutcome();
    return S_OK;
  }
  // A null error leaves the numbers at ErrorCategory_None, 0 and 0. Status 5 on a nonce reply, for
  // example, arrives as category 14, code 6, subcode 5 and is stored as "denied 14/6/5".
  HRESULT OnAccessDenied(IServiceTicketAgent*, IServiceTicket*, IUnknown* context,
                         IError* error) override {
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0, subcode = 0;
    if (error) {
      error->GetCategory(&category);
      error->GetCode(&code);
      error->GetSubcode(&subcode);
    }
    events.push_back("denied " + std::to_string(category) + "/" + std::to_string(code) + "/" +
                     std::to_string(subcode));
    lastContext = context;
    if (onOutcome) onOutcome();
    return S_OK;
  }

  std::vector<std::string> events;
  CComPtr<IServiceTicket> lastTicket;
  CComPtr<IUnknown> lastContext;
  std::function<void()> onOutcome;
};

// Gives each test an agent without stream or hook, its scripted partners, and a ticket for "svc"
// and "jo" whose ticket data is the single byte 7A. Init is left to the test, through Start or
// directly, so the state before it can be tested as well.
class ServiceTicketAgentTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicketAgent, IID_IServiceTicketAgent,
                                       reinterpret_cast<void**>(&m_agent)),
              S_OK);
    m_stream.Attach(new TScriptedStream);
    // The double starts with a count of one, and Attach takes over that reference without adding
    // another. Plain assignment would leave the count one too high and the object would never be
    // deleted.
    m_hook.Attach(new TScriptedHook);
    m_requestor.Attach(new TAgentRequestor);
    m_context.Attach(new TAgentRequestor);  // any object serves as the caller's context
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicketInternal,
                                       reinterpret_cast<void**>(&m_ticket)),
              S_OK);
    ASSERT_EQ(m_ticket->Init(u"svc", u"jo"), S_OK);
    ASSERT_EQ(m_ticket->SetTicket(BufferOf("7A")), S_OK);
  }
  void TearDown() override {
    // The agent goes first, while the stream still exists, because it gives up its place as the
    // stream's owner when it is destroyed. The test's own references are gone before the base
    // fixture shuts down.
    m_agent.Release();
    m_ticket.Release();
    m_requestor.Release();
    m_context.Release();
    m_hook.Release();
    m_stream.Release();
    TCoreFixture::TearDown();
  }

  // Returns void because ASSERT_EQ needs it. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  void Start(uint32_t flags) {
    ASSERT_EQ(m_agent->Init(m_stream, m_hook), S_OK);
    ASSERT_EQ(m_agent->RequestAccess(m_ticket, m_requestor, flags, m_context), S_OK);
  }

  // The access-request body of the test's ticket, with the given TLV part.
  static std::string AccessBody(const char* tlvs) {
    // In order: the ticket byte 7A, four zero bytes in place of an authenticator, then "ZUK",
    // "svc" and "jo", each behind a two-byte length, and one zero byte. The caller adds the TLV
    // count and the TLVs. HexOf brings the text to the same spacing as the bodies it is compared
    // with.
    return HexOf((std::string("7A 00 00 00 00 00 03 5A 55 4B 00 03 73 76 63 00 02 6A 6F 00 ") +
                  tlvs)
                     .c_str());
  }

  CComPtr<IServiceTicketAgent> m_agent;
  CComPtr<TScriptedStream> m_stream;
  CComPtr<TScriptedHook> m_hook;
  CComPtr<TAgentRequestor> m_requestor;
  CComPtr<TAgentRequestor> m_context;
  CComPtr<IServiceTicketInternal> m_ticket;
};

TEST_F(ServiceTicketAgentTest, InitAndRequestAccessCheckTheirArguments) {
  EXPECT_EQ(m_agent->Init(nullptr, m_hook), E_POINTER);
  EXPECT_EQ(m_agent->Init(m_stream, nullptr), E_POINTER);
  // The two refused Init calls must leave the agent unset, so a request with a good ticket and
  // requestor still fails here.
  EXPECT_EQ(m_agent->RequestAccess(m_ticket, m_requestor, 0, nullptr), E_UNEXPECTED)
      << "no stream or hook yet";
  ASSERT_EQ(m_agent->Init(m_stream, m_hook), S_OK);
  EXPECT_NE(m_stream->owner, nullptr);
  EXPECT_EQ(m_agent->RequestAccess(nullptr, m_requestor, 0, nullptr), E_POINTER);
  EXPECT_EQ(m_agent->RequestAccess(m_ticket, nullptr, 0, nullptr), E_POINTER);
  EXPECT_TRUE(m_stream->sent.empty());
  m_agent.Release();
  EXPECT_EQ(m_stream->owner, nullptr) << "the agent leaves the stream when it goes";
}

TEST_F(ServiceTicketAgentTest, WithoutNonceTheTicketGoesAtOnceAndAGrantIsReported) {
  Start(0);
  ASSERT_EQ(m_stream->sent.size(), 1u);
  EXPECT_EQ(m_stream->sent[0].group, 0x23);
  EXPECT_EQ(m_stream->sent[0].type, 2);
  // The TLV count is zero: the ticket has no embedded data and no nonce was asked for.
  EXPECT_EQ(m_stream->sent[0].body, AccessBody("00 00"));
  EXPECT_TRUE(m_requestor->events.empty()) << "nothing is reported from inside the call";

  // Status 0, TLV 3 and TLV 4 of server data.
  EXPECT_EQ(m_stream->Answer(3, "00 00  00 02  00 03 00 01 33  00 04 00 01 44"), S_OK);
  ASSERT_EQ(m_requestor->events, std::vector<std::string>{"granted"});
  EXPECT_EQ(m_requestor->lastContext.Get(), static_cast<IUnknown*>(m_context.Get()));
  EXPECT_EQ(m_hook->seenServerData, "33") << "TLV 3 stored before the hook processes it";
  EXPECT_EQ(m_hook->seenProof, "") << "no mutual authentication asked";
  BufferPtr first, second;
  ASSERT_EQ(m_ticket->GetServerData(&first, &second), S_OK);
  EXPECT_EQ(HexOf(first), "33");
  EXPECT_EQ(HexOf(second), "50 50") << "the hook's output replaces TLV 4";

  // A second reply and an error for the finished request are both taken with S_OK and change
  // nothing.
  EXPECT_EQ(m_stream->Answer(3, "00 00 00 00"), S_OK);
  EXPECT_EQ(m_stream->Answer(1, "00 05"), S_OK);
  EXPECT_EQ(m_requestor->events.size(), 1u) << "a request ends once";
}

TEST_F(ServiceTicketAgentTest, WithNonceTheNonceIsAskedFirstAndPresentedWithTheTicket) {
  Start(ServiceTicketAgentFlags_Nonce);
  ASSERT_EQ(m_stream->sent.size(), 1u);
  EXPECT_EQ(m_stream->sent[0].type, 6);
  EXPECT_EQ(m_stream->sent[0].body, "00 00");
  // Two bytes of status, a four-byte length of 3, then the nonce F1 F2 F3. In the access request
  // the same nonce travels as TLV 2 with a two-byte length, hence 00 02 00 03 F1 F2 F3 after a
  // count of one.
  EXPECT_EQ(m_stream->Answer(7, "00 00  00 00 00 03 F1 F2 F3"), S_OK);
  ASSERT_EQ(m_stream->sent.size(), 2u);
  EXPECT_EQ(m_stream->sent[1].type, 2);
  EXPECT_EQ(m_stream->sent[1].body, AccessBody("00 01  00 02 00 03 F1 F2 F3"));
  EXPECT_TRUE(m_requestor->events.empty());
  EXPECT_EQ(m_stream->Answer(3, "00 00 00 00"), S_OK);
  EXPECT_EQ(m_requestor->events, std::vector<std::string>{"granted"});
}

TEST_F(ServiceTicketAgentTest, MutualAuthenticationPrefersTlv2) {
  Start(ServiceTicketAgentFlags_MutualAuth);
  // Both proofs are present, A1 in TLV 1 and A2 in TLV 2. The hook must be shown A2, with the kind
  // 2 that matches its TLV.
  EXPECT_EQ(m_stream->Answer(3, "00 00  00 02  00 01 00 01 A1  00 02 00 01 A2"), S_OK);
  EXPECT_EQ(m_requestor->events, std::vector<std::string>{"granted"});
  EXPECT_EQ(m_hook->seenProof, "A2");
  EXPECT_EQ(m_hook->seenKind, 2);
}

// Every way a request fails, with the error it ends with (category/code/subcode).
TEST_F(ServiceTicketAgentTest, FailedRequestsEndWithTheirError) {
  struct Step {
    uint16_t type;
    const char* hex;  // null: no body
  };
  // Flag 2 makes the agent wait for a nonce, flag 1 asks for mutual authentication. A status in
  // the reply becomes the subcode: "00 07" without a TLV block is malformed and ends as 14/8/7,
  // while "00 07 00 00" is a complete refusal and ends as 14/4/7. A service error takes its code
  // from the first two bytes and its subcode from TLV 8, so 00 0E with 00 2A gives 3/14/42.
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<Step> steps;
    HRESULT check = S_OK;
    HRESULT process = S_OK;
    int failSendsAfterStart = 0;
    const char* expected;
  } const cases[] = {
      {"access reply while waiting for the nonce", 2, {{3, "00 00 00 00"}}, S_OK, S_OK, 0,
       "denied 14/1/0"},
      {"nonce reply while waiting for access", 0, {{7, "00 00 00 00 00 00"}}, S_OK, S_OK, 0,
       "denied 14/1/0"},
      {"nonce reply without body", 2, {{7, nullptr}}, S_OK, S_OK, 0, "denied 14/8/0"},
      {"nonce reply cut in its status", 2, {{7, "00"}}, S_OK, S_OK, 0, "denied 14/8/0"},
      {"nonce refused", 2, {{7, "00 05"}}, S_OK, S_OK, 0, "denied 14/6/5"},
      {"nonce longer than the reply", 2, {{7, "00 00 00 00 00 09 F1"}}, S_OK, S_OK, 0,
       "denied 14/3/0"},
      {"nonce length cut", 2, {{7, "00 00 00 00"}}, S_OK, S_OK, 0, "denied 14/3/0"},
      {"ticket send fails after the nonce", 2, {{7, "00 00 00 00 00 00"}}, S_OK, S_OK, 1,
       "denied 14/3/0"},
      {"access reply without body", 0, {{3, nullptr}}, S_OK, S_OK, 0, "denied 14/8/0"},
      {"access reply without TLV block", 0, {{3, "00 07"}}, S_OK, S_OK, 0, "denied 14/8/7"},
      {"access reply with a cut TLV", 0, {{3, "00 00 00 01 00 03 00 05 33"}}, S_OK, S_OK, 0,
       "denied 14/8/0"},
      {"host rejects the ticket", 0, {{3, "00 07 00 00"}}, S_OK, S_OK, 0, "denied 14/4/7"},
      {"mutual authentication without proof", 1, {{3, "00 00 00 01 00 03 00 01 33"}}, S_OK,
       S_OK, 0, "denied 14/5/0"},
      {"mutual authentication refused by the hook", 1, {{3, "00 00 00 01 00 01 00 01 A1"}},
       E_FAIL, S_OK, 0, "denied 14/5/0"},
      {"hook cannot process the server data", 0, {{3, "00 00 00 00"}}, S_OK, E_FAIL, 0,
       "denied 14/7/0"},
      {"service error", 0, {{1, "00 0E 00 08 00 02 00 2A"}}, S_OK, S_OK, 0, "denied 3/14/42"},
      {"error without body", 0, {{1, nullptr}}, S_OK, S_OK, 0, "denied 14/1/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_requestor->events.clear();
    m_stream->sent.clear();
    m_hook->checkResult = c.check;
    m_hook->processResult = c.process;
    // The rows share one agent, so this also shows that a failed request leaves it ready for
    // another.
    Start(c.flags);
    // Set only after Start, so the nonce request still goes out and the ticket send that follows
    // the nonce is the one that fails.
    m_stream->failSends = c.failSendsAfterStart;
    for (const Step& step : c.steps) EXPECT_EQ(m_stream->Answer(step.type, step.hex), S_OK);
    EXPECT_EQ(m_requestor->events, std::vector<std::string>{c.expected});
    m_stream->failSends = 0;
  }
}

TEST_F(ServiceTicketAgentTest, ATimeOutEndsTheRequestWithTheCommandType) {
  Start(ServiceTicketAgentFlags_Nonce);
  // The agent finds its request by the context, so the time-out has to bring the one that went out
  // with the command.
  IUnknown* context = m_stream->sent.back().context;
  EXPECT_EQ(m_stream->owner->OnKemoTimeout(m_stream, 0x23, 6, context), S_OK);
  EXPECT_EQ(m_requestor->events, std::vector<std::string>{"denied 14/9/6"});
  EXPECT_EQ(m_stream->Answer(7, "00 00 00 00 00 00"), S_OK);
  EXPECT_EQ(m_stream->sent.size(), 1u) << "a late answer does nothing";
  EXPECT_EQ(m_requestor->events.size(), 1u);
}

TEST_F(ServiceTicketAgentTest, AFailedFirstSendIsReturnedAndNotReported) {
  ASSERT_EQ(m_agent->Init(m_stream, m_hook), S_OK);
  m_stream->failSends = 1;
  // The caller learns of the failure from the return value; reporting it to the requestor too
  // would give one request two outcomes.
  EXPECT_EQ(m_agent->RequestAccess(m_ticket, m_requestor, 0, nullptr), E_FAIL);
  EXPECT_TRUE(m_requestor->events.empty());
}

TEST_F(ServiceTicketAgentTest, CommandsOfOtherGroupsAndUnknownContextsAreLeft) {
  Start(0);
  const KemoHeaderInfo other = {0x24, 3, 0, false, nullptr};
  // The context belongs to the open request, yet the foreign group decides: S_FALSE says the
  // command is not the agent's.
  EXPECT_EQ(m_stream->owner->OnKemoReceived(m_stream, other, BufferOf("00 00 00 00"), 0,
                                            m_stream->sent.back().context),
            S_FALSE);
  EXPECT_EQ(m_stream->owner->OnKemoTimeout(m_stream, 0x24, 2, m_stream->sent.back().context),
            S_FALSE);
  EXPECT_EQ(m_stream->Answer(3, "00 00 00 00", false), S_OK) << "no context: no request";
  const KemoHeaderInfo stranger = {0x23, 3, 0, false, nullptr};
  // Within its own group the agent answers S_OK even when it has nothing to do. This context is a
  // plain requestor object, so the agent has to recognise its own contexts before using them.
  EXPECT_EQ(m_stream->owner->OnKemoReceived(m_stream, stranger, BufferOf("00 00 00 00"), 0,
                                            m_context),
            S_OK) << "a context the agent did not make";
  EXPECT_EQ(m_stream->Answer(9, "00 00"), S_OK) << "an unknown type";
  EXPECT_TRUE(m_requestor->events.empty());
}

TEST_F(ServiceTicketAgentTest, PushedTicketsGoToTheHook) {
  // A push holds a four-byte ticket length, the ticket, a two-byte name length and the name. In
  // the first row 00 00 00 02 covers AB CD and 00 03 covers 6B 65 79, "key". Two zero lengths
  // still make a valid push; a body that ends too soon is dropped whole, again with S_OK.
  struct Case {
    const char* hex;
    const char* push;  // null: the hook is not called
  } const cases[] = {
      {"00 00 00 02 AB CD 00 03 6B 65 79", "key:AB CD"},
      {"00 00 00 00 00 00", ":"},
      {"00 00 00 05 AB CD 00 03 6B 65 79", nullptr},  // length beyond the data
      {"00 00 00 02 AB CD 00 09 6B", nullptr},        // name cut
      {"00 00 00 02 AB CD", nullptr},                 // no name
      {"00 00", nullptr},                             // length cut
      {nullptr, nullptr},
  };
  // Init is enough: a push comes without a context and needs no open request.
  ASSERT_EQ(m_agent->Init(m_stream, m_hook), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex ? c.hex : "no body");
    m_hook->pushes.clear();
    EXPECT_EQ(m_stream->Answer(4, c.hex, false), S_OK);
    if (c.push) {
      EXPECT_EQ(m_hook->pushes, std::vector<std::string>{c.push});
    } else {
      EXPECT_TRUE(m_hook->pushes.empty());
    }
  }
}

TEST_F(ServiceTicketAgentTest, ARequestorMayReleaseTheAgentFromItsOutcome) {
  Start(0);
  // Drops the test's reference while the agent is still inside its receive call, so the agent has
  // to stay alive until the callback returns.
  m_requestor->onOutcome = [this] { m_agent.Release(); };
  EXPECT_EQ(m_stream->Answer(3, "00 04 00 00"), S_OK);
  EXPECT_EQ(m_requestor->events, std::vector<std::string>{"denied 14/4/4"});
  EXPECT_EQ(m_agent.Get(), nullptr);
  EXPECT_EQ(m_stream->owner, nullptr);
}

}  // namespace
