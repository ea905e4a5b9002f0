// Voice mail: the ticket of the named service, the call to the SIP user the ticket
// names at the mail server (a stand-in instance), and the ends of the session.
#include <gtest/gtest.h>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/media_rtav_mail.h"
#include "tests/core/media/rtav_call_fixture.h"

namespace {

using RtavTest::RtavCallFixture;
using RtavTest::SUser;

// Each state change becomes one line of text, so a test can compare a whole session history with
// one vector. A change without an error reads "state 0"; with one, the category and code follow,
// as in "state 0 10/1".
class TMailRecorder : public IRtavVmSessionListener {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRtavVmSessionListener))
      return E_NOINTERFACE;
    *out = static_cast<IRtavVmSessionListener*>(this);
    return S_OK;
  }
  // The counts are fixed because the recorder is a member of the test fixture: no reference may
  // delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IRtavVmSession*, RendezvousState state, IError* error) override {
    std::string text = "state " + std::to_string(state);
    if (error) {
      ErrorCategory category = ErrorCategory_None;
      int32_t code = 0;
      error->GetCategory(&category);
      error->GetCode(&code);
      text += " " + std::to_string(category) + "/" + std::to_string(code);
    }
    states.push_back(text);
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRtavVmSession*, RtavStreamKindValue, RendezvousState,
                              RtavStreamReasonValue) override {
    return S_OK;
  }
  std::vector<std::string> states;
};

class RtavVmSessionTest : public RtavCallFixture {
 protected:
  void SetUp() override {
    RtavCallFixture::SetUp();
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
  }
  void TearDown() override {
    // m_mail is null where the start was refused. Otherwise the recorder is taken off before
    // Close, so the closing session has no listener to report to, and the session is released
    // before the base fixture's own teardown.
    if (m_mail) {
      Listen(false);
      m_mail->Close();
      m_mail.Release();
    }
    RtavCallFixture::TearDown();
  }
  void Listen(bool on) {
    if (on) {
      ASSERT_EQ(RtavTest::ListenOn(m_mail, &m_recorder, true), S_OK);
    } else {
      // The result is left unchecked because TearDown calls this, also after a test that failed
      // before it subscribed.
      RtavTest::ListenOn(m_mail, &m_recorder, false);
    }
  }
  std::vector<ZoltTest::TSwitchSession::STicketRequest>& Requests() {
    return m_alice->endpoint->Session()->ticketRequests;
  }
  SUser* m_alice = nullptr;
  KVET::CComPtr<IRtavVmSession> m_mail;
  TMailRecorder m_recorder;
};

TEST_F(RtavVmSessionTest, TheTicketNamesTheServerAndTheUserToCall) {
  SUser& server = SignOn(u"MailServer", u"127.0.0.2");
  ASSERT_EQ(server.agent->Preload(), S_OK);
  ASSERT_EQ(m_alice->agent->StartVmailSession(u"Bob", false, &m_mail), S_OK);
  Listen(true);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].name, u"voicemail");
  char16_t* mailbox = nullptr;
  // The mailbox owner travels in the request's TLVs under tag 4, while the service name is a field
  // of its own.
  ASSERT_EQ(Requests()[0].tlvs->GetValueAsString(4, &mailbox), S_OK);
  EXPECT_EQ(RtavTest::Narrow(mailbox), "Bob");
  QuibFreeString(mailbox);

  KVET::CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
            S_OK);
  const uint8_t cookie[] = {'b', 'o', 'x', '1', '0', '0'};
  ASSERT_EQ(ticket->Init(u"127.0.0.2", 5060, sizeof cookie, cookie), S_OK);
  ASSERT_EQ(Requests()[0].requestor->OnTicketReply(nullptr, ticket), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !FirstConnect().empty(); }))
      << ::testing::PrintToString(m_recorder.states);
  EXPECT_EQ(FirstConnect().rfind("<sip:box100@127.0.0.2:5060", 0), 0u) << FirstConnect();
}

TEST_F(RtavVmSessionTest, ATicketErrorEndsTheSessionWithItsOwnError) {
  ASSERT_EQ(m_alice->agent->StartVmailSession(u"Bob", false, &m_mail), S_OK);
  Listen(true);
  ASSERT_EQ(Requests().size(), 1u);
  KVET::CComPtr<IError> error;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Error, IID_IError, reinterpret_cast<void**>(&error)),
            S_OK);
  // No wait follows, so the end has to be reported before OnTicketError returns.
  ASSERT_EQ(Requests()[0].requestor->OnTicketError(nullptr, error), S_OK);
  EXPECT_EQ(m_recorder.states, (std::vector<std::string>{"state 0 10/1"}));
}

TEST_F(RtavVmSessionTest, VideoMailAndRefusedRequestsFailAtTheStart) {
  EXPECT_TRUE(FAILED(m_alice->agent->StartVmailSession(u"Bob", true, &m_mail)))
      << "the engine has no video";
  EXPECT_EQ(m_mail, nullptr);
  // The refused ticket request comes back with its own result, E_FAIL, and no half-made session is
  // handed out.
  m_alice->endpoint->Session()->ticketRequestResult = E_FAIL;
  EXPECT_EQ(m_alice->agent->StartVmailSession(u"Bob", false, &m_mail), E_FAIL);
  EXPECT_EQ(m_mail, nullptr);
}

}  // namespace
