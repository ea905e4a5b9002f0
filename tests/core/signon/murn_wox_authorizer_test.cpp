// The tunnel-reservation authorizer over a scripted command stream: the request it
// sends, the replies it turns into tickets or errors, the certificate-name rule, the
// replaced request and the time-out of an unanswered one (manual timer).
#include <memory>
#include <string>

#include "interfaces/signon_authorizers.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/signon/kemo_stream_double.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/manual_timer.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;
using SignonTest::SEvent;
using SignonTest::TRecordingRequestor;
using SignonTest::TScriptedStream;

// The reply's name and byte, then the ticket's TLVs.
std::string MurnWoxAuthorizerReply(const std::string& ticketHex) { return "03 61 62 63 01 " + ticketHex; }

// Two TLVs, each a 16-bit tag, a 16-bit length and that many bytes: tag 5 with three bytes, "h:7",
// from which host "h" and port 7 are read, and tag 6 with the two cookie bytes C0 DE.
const char* const kHostAndCookie = "00 05 00 03 68 3A 37  00 06 00 02 C0 DE";  // "h:7"

class MurnWoxAuthorizerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // The manual timers are in place before the authorizer is created, so its time-out runs on the
    // clock that the tests advance.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_MurnWoxAuthorizer, IID_IMurnWoxAuthorizer,
                                       reinterpret_cast<void**>(&m_authorizer)),
              S_OK);
    m_stream.Attach(new TScriptedStream);
    // Answers have to come in group 0x62, the group of the requests; the double's default of 0x23
    // would be ignored like any other foreign command.
    m_stream->group = 0x62;
    m_requestor.Attach(new TRecordingRequestor);
    m_context.Attach(new TRecordingRequestor);
  }
  void TearDown() override {
    // The authorizer goes first, while the fixture still holds the stream, because on its way out
    // it clears the stream's owner.
    m_authorizer.Release();
    m_requestor.Release();
    m_context.Release();
    m_stream.Release();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  // May be called again on the same authorizer, also while a request is pending. A failed ASSERT
  // in here leaves only this helper, not the calling test.
  void Start(uint32_t flags = 0) {
    ASSERT_EQ(m_authorizer->Init(m_stream), S_OK);
    ASSERT_EQ(m_authorizer->SetFlags(flags), S_OK);
    ASSERT_EQ(m_authorizer->RequestTicket(m_requestor, m_context), S_OK);
  }

  TicketProgress State() {
    // Seeded with a value that no caller expects, so a GetState that writes nothing cannot pass
    // for Idle or Exchanging.
    TicketProgress progress = TicketProgress_Started;
    EXPECT_EQ(m_authorizer->GetState(&progress), S_OK);
    return progress;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  CComPtr<IMurnWoxAuthorizer> m_authorizer;
  CComPtr<TScriptedStream> m_stream;
  CComPtr<TRecordingRequestor> m_requestor;
  CComPtr<TRecordingRequestor> m_context;
};

// Without 0x400 the body is the single byte 00. With it four bytes follow: tag 00 8C and length 00
// 00, a TLV without a value. Flag 0x40 shows that other bits don't add it.
TEST_F(MurnWoxAuthorizerTest, TheRequestCarriesTheCertificateTlvOnlyWithFlag0x400) {
  const struct {
    uint32_t flags;
    const char* body;
  } cases[] = {{0, "00"}, {0x40, "00"}, {0x400, "00 00 8C 00 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The stream outlives each round, so the list is emptied to make the count of one below mean
    // this round's request.
    m_stream->sent.clear();
    Start(c.flags);
    ASSERT_EQ(m_stream->sent.size(), 1u);
    EXPECT_EQ(m_stream->sent[0].group, 0x62);
    EXPECT_EQ(m_stream->sent[0].type, 9);
    EXPECT_EQ(m_stream->sent[0].body, c.body);
    EXPECT_EQ(m_stream->sent[0].context.Get(), nullptr);
    EXPECT_EQ(State(), TicketProgress_Exchanging);
  }
  // No round is answered, so the state stays at Exchanging and three starts report 400 just once.
  EXPECT_EQ(m_requestor->Progress(), std::vector<int32_t>{400}) << "reported when it changes";
}

TEST_F(MurnWoxAuthorizerTest, ArgumentsAndMissingStream) {
  EXPECT_EQ(m_authorizer->Init(nullptr), E_POINTER);
  EXPECT_EQ(m_authorizer->RequestTicket(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_authorizer->RequestTicket(m_requestor, nullptr), E_UNEXPECTED) << "no stream";
  EXPECT_EQ(State(), TicketProgress_Idle) << "a request that did not start is forgotten";
  EXPECT_EQ(m_authorizer->GetState(nullptr), E_POINTER);
  ASSERT_EQ(m_authorizer->Init(m_stream), S_OK);
  // Lets exactly one send fail; the error has to come back from RequestTicket itself.
  m_stream->failSends = 1;
  EXPECT_EQ(m_authorizer->RequestTicket(m_requestor, nullptr), E_FAIL);
  EXPECT_EQ(State(), TicketProgress_Idle);
  // Twice the 30-second limit, so a timer left over from the failed start would have fired by now.
  m_timers->Advance(60000);
  EXPECT_EQ(m_requestor->Outcomes(), 0) << "a failed start reports nothing";
  m_authorizer.Release();
  EXPECT_EQ(m_stream->owner, nullptr) << "the authorizer leaves the stream when it goes";
}

TEST_F(MurnWoxAuthorizerTest, RepliesBecomeTicketsOrErrors) {
  // One reply and its expected outcome. The host and port are compared for tickets only, the
  // category and code for errors only. In the rows, "05 61" promises five name bytes but holds
  // one, "00 05 00 09 68" promises nine value bytes but holds one, and tag 8 with value 00 05
  // becomes error code 5.
  struct Case {
    const char* name;
    std::string reply;  // empty: no body
    // Whether the reply arrives over a secure stream. The same bytes with a certificate name (tag
    // 00 8D, "c") give a ticket when it is set and error 3 when it is not.
    bool secure;
    bool ticket;
    const char* host;
    int32_t port;
    int32_t category, code;
  } const cases[] = {
      {"ticket", MurnWoxAuthorizerReply(kHostAndCookie), false, true, "h", 7, 0, 0},
      {"default port 0", MurnWoxAuthorizerReply("00 05 00 01 68  00 06 00 01 01"), false, true, "h", 0, 0, 0},
      {"secure with certificate name", MurnWoxAuthorizerReply(std::string(kHostAndCookie) + " 00 8D 00 01 63"),
       true, true, "h", 7, 0, 0},
      {"certificate name in the clear", MurnWoxAuthorizerReply(std::string(kHostAndCookie) + " 00 8D 00 01 63"),
       false, false, nullptr, 0, 1, 3},
      {"reply carrying a login error", MurnWoxAuthorizerReply("00 08 00 02 00 05"), true, false, nullptr, 0, 1, 5},
      {"no body", "", true, false, nullptr, 0, 1, 3},
      {"name cut", "05 61", true, false, nullptr, 0, 1, 3},
      {"byte after the name missing", "01 61", true, false, nullptr, 0, 1, 3},
      {"ticket TLV cut", MurnWoxAuthorizerReply("00 05 00 09 68"), true, false, nullptr, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_requestor->events.clear();
    // The authorizer is reused for every case, which works because each outcome, good or bad,
    // brings it back to Idle.
    Start();
    m_stream->secure = c.secure;
    EXPECT_EQ(m_stream->Answer(0x0A, c.reply.empty() ? nullptr : c.reply.c_str(), false), S_OK);
    ASSERT_EQ(m_requestor->Outcomes(), 1);
    const SEvent* outcome = m_requestor->Outcome();
    // The answer carried no context, so this one must be what the authorizer kept from
    // RequestTicket.
    EXPECT_EQ(outcome->context, static_cast<IUnknown*>(m_context.Get()));
    EXPECT_EQ(State(), TicketProgress_Idle);
    if (c.ticket) {
      ASSERT_EQ(outcome->kind, SEvent::kReply);
      EXPECT_EQ(outcome->host, c.host);
      EXPECT_EQ(outcome->port, c.port);
    } else {
      ASSERT_EQ(outcome->kind, SEvent::kError);
      EXPECT_EQ(outcome->category, c.category);
      EXPECT_EQ(outcome->code, c.code);
    }
  }
  m_timers->Advance(60000);
  EXPECT_EQ(m_requestor->Outcomes(), 1) << "an answered request does not time out";
}

TEST_F(MurnWoxAuthorizerTest, OtherCommandsAreIgnored) {
  Start();
  // Each of the two answers is wrong in one field only: first the type (9, the request's own),
  // then the group. The body would give a ticket in both.
  EXPECT_EQ(m_stream->Answer(0x09, MurnWoxAuthorizerReply(kHostAndCookie).c_str(), false), S_OK);
  m_stream->group = 0x63;
  EXPECT_EQ(m_stream->Answer(0x0A, MurnWoxAuthorizerReply(kHostAndCookie).c_str(), false), S_OK);
  EXPECT_EQ(m_requestor->Outcomes(), 0);
  EXPECT_EQ(State(), TicketProgress_Exchanging);
}

TEST_F(MurnWoxAuthorizerTest, ASecondRequestReplacesTheFirst) {
  Start();
  CComPtr<TRecordingRequestor> second;
  second.Attach(new TRecordingRequestor);
  ASSERT_EQ(m_authorizer->RequestTicket(second, nullptr), S_OK);
  EXPECT_EQ(m_stream->sent.size(), 2u) << "the request goes again";
  EXPECT_TRUE(second->Progress().empty()) << "the progress did not change";
  // Still inside the 30 seconds, so the answer below finds the second request pending. The first
  // requestor gets neither a ticket nor an error for being replaced.
  m_timers->Advance(20000);
  EXPECT_EQ(m_stream->Answer(0x0A, MurnWoxAuthorizerReply(kHostAndCookie).c_str(), false), S_OK);
  EXPECT_EQ(m_requestor->Outcomes(), 0);
  EXPECT_EQ(second->Outcomes(), 1);
}

TEST_F(MurnWoxAuthorizerTest, AnUnansweredRequestEndsAfter30Seconds) {
  Start();
  // One millisecond short of 30000, so the next step of 1 pins the limit exactly.
  m_timers->Advance(29999);
  EXPECT_EQ(m_requestor->Outcomes(), 0);
  m_timers->Advance(1);
  ASSERT_EQ(m_requestor->Outcomes(), 1);
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kError);
  EXPECT_EQ(m_requestor->Outcome()->category, 1);
  EXPECT_EQ(m_requestor->Outcome()->code, 3);
  EXPECT_EQ(State(), TicketProgress_Idle);
  EXPECT_EQ(m_stream->Answer(0x0A, MurnWoxAuthorizerReply(kHostAndCookie).c_str(), false), S_OK);
  EXPECT_EQ(m_requestor->Outcomes(), 1) << "a late reply has no request";

  // The stream's own time-out ends a request the same way; the object stays usable.
  m_requestor->events.clear();
  ASSERT_EQ(m_authorizer->RequestTicket(m_requestor, nullptr), S_OK);
  // Calls the owner directly with the request's group and type, as a stream would when it gives up
  // on the command.
  EXPECT_EQ(m_stream->owner->OnKemoTimeout(m_stream, 0x62, 9, nullptr), S_OK);
  ASSERT_EQ(m_requestor->Outcomes(), 1);
  EXPECT_EQ(m_requestor->Outcome()->code, 3);
}

TEST_F(MurnWoxAuthorizerTest, ARequestorMayReleaseTheAuthorizerFromItsOutcome) {
  Start();
  // The smart pointer's own & yields the address of the raw interface pointer inside it, as SetUp
  // uses it; std::addressof gets the CComPtr itself.
  CComPtr<IMurnWoxAuthorizer>* held = std::addressof(m_authorizer);
  struct TReleaser : TRecordingRequestor {
    CComPtr<IMurnWoxAuthorizer>* held = nullptr;
    HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override {
      // Drops the fixture's reference while the authorizer is still in the middle of delivering
      // the reply, so the authorizer must keep itself alive until that call has returned.
      held->Release();
      return TRecordingRequestor::OnTicketReply(context, ticket);
    }
  };
  CComPtr<TReleaser> releaser;
  releaser.Attach(new TReleaser);
  releaser->held = held;
  ASSERT_EQ(m_authorizer->RequestTicket(releaser, nullptr), S_OK);
  EXPECT_EQ(m_stream->Answer(0x0A, MurnWoxAuthorizerReply(kHostAndCookie).c_str(), false), S_OK);
  EXPECT_EQ(releaser->Outcomes(), 1);
  EXPECT_EQ(m_authorizer.Get(), nullptr);
  EXPECT_EQ(m_stream->owner, nullptr);
}

}  // namespace
