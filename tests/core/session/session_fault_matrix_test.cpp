// Server faults at every point of a sign-on and of a reconnect, on loopback under the
// manual timer: the login or main server closes or resets the link, or goes silent. Each
// case must end online on a live link or at 0 with one error; listeners hear one
// outcome; no server sees a command after the link's sign-off; and after release no
// core object is left (the fixture checks it). A silent server is outwaited by the
// client's own limits (the login request's, each start-up step's): no case needs the
// host to end it.
#include <algorithm>
#include <ostream>

#include "core/session/connection.h"
#include "core/signon/login_request.h"
#include "tests/core/session/signon_fixture.h"

namespace {

using namespace SessionTest;
using PelanTest::TPelanConnection;
using PelanTest::TScript;

enum EPoint {
  kLoginStart,       // the login connection, before the server's sign-on
  kAfterChallenge,   // the login server has sent the challenge
  kAfterTicket,      // the login server has sent the ticket
  kMainStart,        // the main connection (session at 300), before the server's sign-on
  kAfterSignOn,      // both sign-on frames exchanged (connection at 200)
  kAfterHostOnline,  // host online sent (350)
  kAtRates,          // rates received, start-up running (400)
  kOnline,           // online (500)
};
const char* const kPointNames[] = {"LoginStart",  "AfterChallenge",  "AfterTicket", "MainStart",
                                   "AfterSignOn", "AfterHostOnline", "AtRates",     "Online"};

enum EFault { kClose, kReset, kSilent };
const char* const kFaultNames[] = {"Close", "Reset", "Silent"};

struct SFaultCase {
  EPoint point;
  EFault fault;
  bool autoReconnect;
  bool inReconnect;  // the fault hits the reconnect's connections, not the first sign-on's
};

void PrintTo(const SFaultCase& c, std::ostream* os) {
  *os << kPointNames[c.point] << "/" << kFaultNames[c.fault] << (c.autoReconnect ? "/auto" : "")
      << (c.inReconnect ? "/reconnect" : "");
}

std::string CaseName(const ::testing::TestParamInfo<SFaultCase>& info) {
  std::string name = std::string(kPointNames[info.param.point]) + kFaultNames[info.param.fault];
  if (info.param.autoReconnect) name += "Auto";
  if (info.param.inReconnect) name += "InReconnect";
  return name;
}

constexpr int kNeverOpened = 99;

class SessionFaultMatrixTest : public SessionSignOnTest,
                               public ::testing::WithParamInterface<SFaultCase> {
 protected:
  const SFaultCase& Case() const { return GetParam(); }
  // The connection index, on its server, that the fault hits.
  size_t Index() const { return Case().inReconnect ? 1 : 0; }
  PelanTest::TAction Fault() const {
    if (Case().fault == kClose) return [](TPelanConnection& c) { c.Close(); };
    if (Case().fault == kReset) return [](TPelanConnection& c) { c.Reset(); };
    TPelanLoginService* login = m_login.get();
    return [login](TPelanConnection& c) { login->Silence(c.Index()); };
  }
  // A script step list that ends with the fault (silence: a gate never opened).
  TScript& EndWithFault(TScript& script) const {
    return Case().fault == kSilent ? script.WaitGate(kNeverOpened) : script.Do(Fault());
  }
  bool OnLoginServer() const { return Case().point <= kAfterTicket; }

  void ArrangeScripts() {
    TScript login = TPelanLoginService::LoginScript();
    TScript main = m_host->SignOnScript();
    if (Case().inReconnect) {
      m_loginServer.AddScript(TPelanLoginService::LoginScript());
      m_mainServer.AddScript(m_host->SignOnScript());
    }
    switch (Case().point) {
      case kLoginStart: {
        TScript faulty;
        m_loginServer.AddScript(EndWithFault(faulty));
        break;
      }
      case kAfterChallenge:
        m_login->SetFaultAfter(Index(), 0x0006, Fault());
        break;
      case kAfterTicket:
        m_login->SetFaultAfter(Index(), 0x0002, Fault());
        break;
      case kMainStart: {
        TScript faulty;
        m_mainServer.AddScript(EndWithFault(faulty));
        break;
      }
      case kAfterSignOn: {
        TScript faulty;
        faulty.SendSignOn().ExpectSignOn(kCookie);
        m_mainServer.AddScript(EndWithFault(faulty));
        break;
      }
      case kAfterHostOnline:
        m_mainServer.AddScript(EndWithFault(main));
        break;
      case kAtRates:
      case kOnline:
        break;  // posted when the session gets there
    }
  }

  // Silence before the rates, which the client's limits end.
  bool SilentBeforeRates() const { return Case().fault == kSilent && Case().point < kAtRates; }
  // The server has reached the silent point.
  bool AtSilentPoint() {
    switch (Case().point) {
      case kLoginStart: return m_loginServer.ConnectionCount() > Index();
      case kAfterChallenge: return m_login->ChallengeRequests().size() > Index();
      case kMainStart: return m_mainServer.ConnectionCount() > Index();
      case kAfterSignOn: return m_mainServer.ConnectionCount() > Index() &&
                                !m_mainServer.Received(Index()).empty();
      default: return HeardCount(ConnectionState_HostOnline) > Index();
    }
  }
  // Lets virtual time pass, a second at a time, until the silent link has been given
  // up: the session has ended or waits to sign on again.
  bool OutwaitSilence() {
    if (!QuibTest::RunUntil([&] {
          if (State() == ConnectionState_ReconnectPending) m_timers->Advance(100);
          return AtSilentPoint();
        })) {
      return false;
    }
    for (int second = 0; second <= ZOLT::TLoginRequest::kTimeoutMs / 1000; ++second) {
      if (State() == ConnectionState_Offline || State() == ConnectionState_ReconnectPending) {
        return true;
      }
      m_timers->Advance(1000);
      QuibDispatchMessages(-1);
    }
    return false;
  }

  // A reset may drop the ticket the client had not read yet: either outcome is sound.
  bool EitherOutcome() const { return Case().point == kAfterTicket && Case().fault == kReset; }

  // How many times listeners hear 500 when the case ends online; 0 when it ends at 0.
  size_t OnlineTarget() const {
    const SFaultCase& c = Case();
    const size_t before = c.inReconnect ? 1 : 0;
    if (c.point == kAfterTicket) return before + 1;  // the ticket was out: no harm done
    if (c.point == kOnline) {
      if (c.fault == kSilent) return before + 1;  // a quiet link is still a live one
      return c.autoReconnect ? before + 2 : 0;
    }
    if (c.point == kAtRates && c.fault == kSilent) return 0;  // the start-up limit, not retried
    // A lost or silent link is retried (a login server's close before any refusal too);
    // a first sign-on is not.
    return c.inReconnect ? before + 1 : 0;
  }

  bool EndedOffline() {
    return State() == ConnectionState_Offline && m_recorder.Count("offline") > 0;
  }
  bool EndedOnline() {
    return State() == ConnectionState_Online &&
           HeardCount(ConnectionState_Online) >= std::max<size_t>(OnlineTarget(), 1);
  }
  bool Ended() {
    if (EitherOutcome()) return EndedOffline() || EndedOnline();
    return OnlineTarget() == 0 ? EndedOffline() : EndedOnline();
  }

  // Runs the loop, moving virtual time on only while a reconnect waits for its delay,
  // until the case has ended; false when nothing moves any more.
  bool Drive() {
    for (int round = 0; round < 40 && !Ended(); ++round) {
      if (!QuibTest::RunUntil(
              [&] { return Ended() || State() == ConnectionState_ReconnectPending; })) {
        return false;
      }
      for (int step = 0; step < 400 && State() == ConnectionState_ReconnectPending; ++step) {
        m_timers->Advance(100);
        QuibDispatchMessages(-1);
      }
    }
    return Ended();
  }

  // The fault of a point the session reaches on the main connection (400 or 500).
  bool FaultWhenHeard(ConnectionState state) {
    const size_t n = Case().inReconnect ? 2 : 1;
    if (!QuibTest::RunUntil([&] {
          if (State() == ConnectionState_ReconnectPending) {
            m_timers->Advance(100);
          }
          return HeardCount(state) >= n;
        }, 20000)) {
      return false;
    }
    if (Case().fault == kSilent) {
      if (state == ConnectionState_RatesReceived) m_timers->Advance(ZOLT::kStartupTimeoutMs);
    } else if (!m_mainServer.Post(Index(), Fault())) {
      return false;
    }
    m_host->SetAnswerSelfInfo(true);
    return true;
  }

  // No server saw a command on a link after the client's sign-off frame on it.
  void ExpectNothingAfterSignOff(TPelanServer& server, const char* which) {
    for (size_t i = 0; i < server.ConnectionCount(); ++i) {
      bool signedOff = false;
      for (const PelanTest::SFrame& frame : server.Received(i)) {
        if (frame.channel == PelanTest::kChannelSignOff) signedOff = true;
        EXPECT_FALSE(signedOff && frame.channel == PelanTest::kChannelData)
            << which << " connection " << i << " got a command after the sign-off";
      }
    }
  }
};

TEST_P(SessionFaultMatrixTest, EndsWithOneOutcome) {
  const SFaultCase& c = Case();
  Configure(kBaseFlags | (c.autoReconnect ? SessionFlags_AutoReconnect : 0));
  ArrangeScripts();
  if (c.point == kAtRates && !c.inReconnect) m_host->SetAnswerSelfInfo(false);
  ASSERT_EQ(m_session->SignOn(kAccount16, kPassword16), S_OK);
  if (c.inReconnect) {
    ASSERT_TRUE(WaitHeard(ConnectionState_Online))
        << m_loginServer.FailureText() << m_mainServer.FailureText();
    if (c.point == kAtRates) m_host->SetAnswerSelfInfo(false);
    ResetMainConnection(0);
  }
  if (SilentBeforeRates()) {
    ASSERT_TRUE(OutwaitSilence()) << "state " << State() << " heard "
                                  << ::testing::PrintToString(m_recorder.events);
  }
  if (c.point == kAtRates) {
    ASSERT_TRUE(FaultWhenHeard(ConnectionState_RatesReceived));
  } else if (c.point == kOnline) {
    ASSERT_TRUE(FaultWhenHeard(ConnectionState_Online));
  }
  ASSERT_TRUE(Drive()) << "state " << State() << " heard "
                       << ::testing::PrintToString(m_recorder.events);

  if (EitherOutcome() ? State() == ConnectionState_Online : OnlineTarget() > 0) {
    EXPECT_EQ(State(), ConnectionState_Online);
    EXPECT_EQ(m_recorder.Count("offline"), 0u);
    EXPECT_EQ(m_recorder.Count("online"), 1u) << "online is announced once";
    const size_t last = m_mainServer.ConnectionCount() - 1;
    EXPECT_TRUE(QuibTest::RunUntil([&] { return m_host->Online(last); }));
    EXPECT_FALSE(m_mainServer.PeerClosed(last)) << "online on a live link";
  } else {
    QuibDispatchMessages(-1);
    EXPECT_EQ(State(), ConnectionState_Offline);
    EXPECT_EQ(m_recorder.Count("offline"), 1u);
    ASSERT_FALSE(m_recorder.states.empty());
    EXPECT_EQ(m_recorder.states.back().state, ConnectionState_Offline);
    EXPECT_NE(m_recorder.states.back().category, 0) << "ended with its error";
    if (SilentBeforeRates()) {
      EXPECT_EQ(m_recorder.states.back().category, ErrorCategory_Socket);
      EXPECT_EQ(m_recorder.states.back().code, SocketStatus_HostTimeout);
    }
    EXPECT_EQ(HeardCount(ConnectionState_Offline), 1u);
  }
  ExpectNothingAfterSignOff(m_loginServer, "login");
  ExpectNothingAfterSignOff(m_mainServer, "main");
}

std::vector<SFaultCase> AllCases() {
  std::vector<SFaultCase> cases;
  for (int point = kLoginStart; point <= kOnline; ++point) {
    for (EFault fault : {kClose, kReset}) {
      for (bool autoReconnect : {false, true}) {
        cases.push_back({static_cast<EPoint>(point), fault, autoReconnect, false});
      }
      cases.push_back({static_cast<EPoint>(point), fault, true, true});
    }
  }
  for (int point = kLoginStart; point <= kOnline; ++point) {
    if (point == kAfterTicket) continue;  // the login server's part is over
    for (bool autoReconnect : {false, true}) {
      cases.push_back({static_cast<EPoint>(point), kSilent, autoReconnect, false});
    }
    cases.push_back({static_cast<EPoint>(point), kSilent, true, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionFaultMatrixTest, ::testing::ValuesIn(AllCases()),
                         CaseName);

}  // namespace
