// The account-linking authorizer against a parent session double: the external-service
// request it makes, the two error rewrites, what it relays and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_authorizers.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_unknown.h"

namespace {

using KVET::CComPtr;
using SignonTest::SEvent;
using SignonTest::TRecordingRequestor;

// A signed-on parent: its flags, and the external-service requests it was asked for.
class TParentSession : public SignonTest::TFakeSession {
 public:
  uint32_t flags = 0x4;
  // What RequestExternalService returns. The call is recorded whatever the value, so a refused
  // request still leaves a requestor behind.
  HRESULT requestResult = S_OK;
  int requests = 0;
  GUID service{};
  std::string tlvs;
  CComPtr<ITicketRequestor> requestor;
  // Not reference counted; it is kept for comparing addresses.
  IUnknown* context = nullptr;

  HRESULT GetFlags(uint32_t* out) override {
    *out = flags;
    return S_OK;
  }
  HRESULT RequestExternalService(const GUID& id, IBuffer* data, ITicketRequestor* asker,
                                 IUnknown* ctx) override {
    ++requests;
    service = id;
    int32_t size = 0;
    data->GetTotalBytes(&size);
    // The string is sized first because GetBlock writes straight into its storage.
    tlvs.assign(static_cast<size_t>(size), '\0');
    // Rewinds so that the copy starts at the first byte, wherever the caller left the buffer's
    // position.
    data->SetPosition(0);
    if (size > 0) data->GetBlock(size, reinterpret_cast<uint8_t*>(tlvs.data()));
    // Holding a reference lets the test answer later, outside the call, by calling this pointer in
    // the parent's place.
    requestor = asker;
    context = ctx;
    return requestResult;
  }
};

class QovAuthorizerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_parent.Attach(new TParentSession);
    m_requestor.Attach(new TRecordingRequestor);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_QovAuthorizer, IID_IQovAuthorizer,
                                       reinterpret_cast<void**>(&m_auth)),
              S_OK);
  }
  void TearDown() override {
    m_auth.Release();
    // Drops the reference taken in RequestExternalService before the session's own, so that a
    // requestor which itself holds the session cannot keep the pair alive past the fixture.
    if (m_parent) m_parent->requestor.Release();
    m_parent.Release();
    m_requestor.Release();
    TCoreFixture::TearDown();
  }
  // Init, name and a request whose parent answer the test gives by hand.
  void Request() {
    // Init has to come first: RequestTicket without a session returns E_UNEXPECTED. Tests call
    // this helper several times on one authorizer, so repeating Init and RequestTicket must
    // succeed too.
    ASSERT_EQ(m_auth->Init(static_cast<ISessionInternal*>(m_parent.Get())), S_OK);
    ASSERT_EQ(m_auth->SetUsername(u"Linked"), S_OK);
    ASSERT_EQ(m_auth->RequestTicket(m_requestor, &m_context), S_OK);
    ASSERT_TRUE(m_parent->requestor);
  }

  CComPtr<TParentSession> m_parent;
  CComPtr<TRecordingRequestor> m_requestor;
  ZoltTest::TCountingUnknown m_context;
  CComPtr<IQovAuthorizer> m_auth;
};

TEST_F(QovAuthorizerTest, TheRequestNamesTheLinkedAccountAndTheSecureFlag) {
  // The bytes are 0x0001, then the big-endian length 0x0006 for the six letters of "Linked". The
  // explicit count of 4 is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  const std::string name = std::string("\x00\x01\x00\x06", 4) + "Linked";
  struct SCase {
    uint32_t flags;
    std::string tlvs;
  } cases[] = {
      {0x4, name},
      {0x404, name + std::string("\x00\x8C\x00\x00", 4)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.flags);
    // Flags are set before Request because the request is built inside it. The second case adds
    // bit 0x400 to 0x4, and the expected data grows by 0x008C with a zero length and no value.
    m_parent->flags = c.flags;
    Request();
    EXPECT_TRUE(IsEqualGUID(m_parent->service, ESID_AccountLinking));
    EXPECT_EQ(m_parent->tlvs, c.tlvs);
    EXPECT_EQ(m_parent->context, static_cast<IUnknown*>(&m_context));
    EXPECT_TRUE(m_requestor->events.empty()) << "nothing is told from inside the call";
  }
}

TEST_F(QovAuthorizerTest, CallsThatCannotStart) {
  EXPECT_EQ(m_auth->RequestTicket(m_requestor, nullptr), E_UNEXPECTED) << "before Init";
  EXPECT_EQ(m_auth->Init(nullptr), E_POINTER);
  ASSERT_EQ(m_auth->Init(static_cast<ISessionInternal*>(m_parent.Get())), S_OK);
  EXPECT_EQ(m_auth->RequestTicket(nullptr, nullptr), E_INVALIDARG);
  // The parent's own code is not passed on: its E_UNEXPECTED reaches the caller as E_FAIL.
  m_parent->requestResult = E_UNEXPECTED;  // the parent is not online
  EXPECT_EQ(m_auth->RequestTicket(m_requestor, nullptr), E_FAIL);
  m_parent->requestor.Release();
  // A request that fails to start is told by its return value alone. Dispatching messages first
  // would bring out an event that had merely been queued.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_requestor->events.empty());
}

// The rewrite depends on category and code together. Kemo 5 moves its subcode up, so 5/17 becomes
// Authorizer 17/0, and Service 3 becomes Authorizer 26. Kemo 4/2 and Service 5 share those
// categories yet pass unchanged, as does Socket 3, whose code matches a rewritten one.
TEST_F(QovAuthorizerTest, ErrorsAreRewrittenAsLoginErrorsBeforeTheyAreRelayed) {
  struct SCase {
    ErrorCategory category;
    int32_t code, subcode;
    int32_t category2, code2, subcode2;
  } cases[] = {
      {ErrorCategory_Kemo, 5, 17, ErrorCategory_Authorizer, 17, 0},
      {ErrorCategory_Service, 3, 0, ErrorCategory_Authorizer, 26, 0},
      {ErrorCategory_Kemo, 4, 2, ErrorCategory_Kemo, 4, 2},
      {ErrorCategory_Service, 5, 0, ErrorCategory_Service, 5, 0},
      {ErrorCategory_Socket, 3, 0, ErrorCategory_Socket, 3, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + "/" + std::to_string(c.code));
    // A fresh recorder for each case, so that Outcome cannot return the error of the case before.
    m_requestor.Attach(new TRecordingRequestor);
    Request();
    CComPtr<IError> error;
    ASSERT_EQ(KemoMakeError(c.category, c.code, c.subcode, nullptr, &error), S_OK);
    m_parent->requestor->OnTicketError(&m_context, error);
    const SEvent* outcome = m_requestor->Outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, SEvent::kError);
    EXPECT_EQ(outcome->context, static_cast<IUnknown*>(&m_context));
    EXPECT_EQ(outcome->category, c.category2);
    EXPECT_EQ(outcome->code, c.code2);
    EXPECT_EQ(outcome->subcode, c.subcode2);
  }
  m_requestor.Attach(new TRecordingRequestor);
  Request();
  // With no error object there is nothing to rewrite, yet the requestor must still be told that
  // the request ended.
  m_parent->requestor->OnTicketError(nullptr, nullptr);
  ASSERT_TRUE(m_requestor->Outcome());
  EXPECT_EQ(m_requestor->Outcome()->category, 0) << "a null error stays null";
}

TEST_F(QovAuthorizerTest, ProgressTokenKeysAndTicketsAreRelayedAndPasswordsRefused) {
  Request();
  ITicketRequestor* parent = m_parent->requestor;
  parent->OnTicketProgress(&m_context, TicketProgress_Exchanging);
  // The same value is sent twice to show that repeats are relayed rather than folded into one
  // event.
  parent->OnTicketProgress(&m_context, TicketProgress_Exchanging);
  EXPECT_EQ(m_requestor->Progress(), (std::vector<int32_t>{400, 400})) << "every value, unchecked";
  TicketProgress state = TicketProgress_Idle;
  m_auth->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Exchanging);
  parent->OnTokenKeyRequired(&m_context, u"prompt", 1);
  EXPECT_EQ(m_requestor->events.back().kind, SEvent::kTokenKey);
  EXPECT_EQ(m_requestor->events.back().value, 1);
  // Counting events around the call shows that the refusal stays between parent and authorizer:
  // E_NOTIMPL goes back and the requestor hears nothing.
  const size_t before = m_requestor->events.size();
  EXPECT_EQ(parent->OnPasswordRequired(&m_context), E_NOTIMPL);
  EXPECT_EQ(m_requestor->events.size(), before);

  CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)), S_OK);
  const uint8_t cookie[] = {1, 2, 3};
  ASSERT_EQ(ticket->Init(u"127.0.0.1", 5190, sizeof cookie, cookie), S_OK);
  // The reply ends the request: the ticket arrives with its port intact, and the state that
  // progress had moved to Exchanging returns to Idle.
  parent->OnTicketReply(&m_context, ticket);
  ASSERT_TRUE(m_requestor->Outcome());
  EXPECT_EQ(m_requestor->Outcome()->kind, SEvent::kReply);
  EXPECT_EQ(m_requestor->Outcome()->port, 5190);
  m_auth->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Idle);
}

}  // namespace
