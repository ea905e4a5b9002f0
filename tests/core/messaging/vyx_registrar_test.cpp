// The VYX account registrar against a PELAN server instance of its own: the commands it
// sends with and without the image challenge, the answers it reports, a server that
// closes early or answers with an unknown frame, and challenge answers that cannot be
// written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_vyx.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_registrar_service.h"

namespace {

using MessagingTest::BufferBytes;
using MessagingTest::Bytes;
using MessagingTest::Narrow;
using MessagingTest::Text;
using PelanTest::TPelanRegistrarService;

// Runs the registrar against a scripted loopback server and checks both ends of the exchange. The
// requestor defined first turns each callback into a line of text and notes the context pointer
// that came with it, while the server side keeps the commands it received. Callbacks arrive only
// while messages are pumped, so a test starts an exchange, waits for a number of lines, and then
// compares lines, commands and connection state. The fixture starts the server before it points
// the registrar at its port, and at the end lets the registrar go before it stops the server.
class TRegistrarHeard : public IVyxCreateAccountRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxCreateAccountRequestor,
                          static_cast<IVyxCreateAccountRequestor*>(this)})
 public:
  std::vector<std::string> heard;
  std::vector<IUnknown*> contexts;
  HRESULT OnChallenge(const char16_t* text, IUnknown* context, IBuffer* image) override {
    heard.push_back("challenge '" + Narrow(text) + "' " + PelanTest::Hex(BufferBytes(image)));
    contexts.push_back(context);
    return S_OK;
  }
  HRESULT OnAccountCreated(IVyxRegistrar*, IUnknown* context, IBuffer* result) override {
    const Bytes bytes = BufferBytes(result);
    heard.push_back("created " + std::string(bytes.begin(), bytes.end()));
    contexts.push_back(context);
    return S_OK;
  }
  HRESULT OnAccountError(IVyxRegistrar*, IUnknown* context, IError* error) override {
    const MessagingTest::SErrorSeen seen = MessagingTest::Seen(error);
    heard.push_back("error " + std::to_string(seen.category) + " " + std::to_string(seen.code));
    contexts.push_back(context);
    return S_OK;
  }
};

// Builds the body expected in a 0x04 command: TLV 1 with the account data, then TLV 9 with the
// challenge answer. A null answer leaves TLV 9 out altogether, whereas an empty one would still
// write the tag with no value.
Bytes AccountRequest(const Bytes& data, const Bytes* answer) {
  Bytes out;
  PelanTest::PutTlv(out, 1, data);
  if (answer) PelanTest::PutTlv(out, 9, *answer);
  return out;
}

class VyxRegistrarTest : public ZoltTest::TCoreFixture {
 protected:
  // The server must be running before its port is read for Init, and the default script is in
  // place before a test can open a connection. Init itself is given the address only; the tests
  // connect through CreateAccount.
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    m_family = std::make_unique<TPelanRegistrarService>(m_server);
    m_server.SetDefaultScript(TPelanRegistrarService::Script());
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_VyxRegistrar, IID_IVyxRegistrar,
                                       reinterpret_cast<void**>(&m_registrar)),
              S_OK);
    ASSERT_EQ(m_registrar->Init(u"127.0.0.1", m_server.Port(), nullptr), S_OK);
    ASSERT_EQ(CreateBuffer(4, reinterpret_cast<const uint8_t*>("acct"), &m_data), S_OK);
    ASSERT_EQ(CreateStringList(&m_context), S_OK);
  }
  // The registrar goes first, then the pump runs what is still queued, so that late work meets a
  // live server and requestor. The failure text is read before the server stops. The reference
  // check comes last because the requestor is a plain fixture member: a count above zero here
  // means that something still points at it.
  void TearDown() override {
    m_registrar.Release();
    m_data.Release();
    m_context.Release();
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_server.FailureText(), "");
    m_server.Stop();
    TCoreFixture::TearDown();
    EXPECT_EQ(m_heard.refs, 0) << "the requestor is let go with the exchange";
  }
  // Pumps messages until at least n lines were heard since the list was last cleared, so n is a
  // total and not a number of new callbacks.
  bool WaitHeard(size_t n) { return QuibTest::RunUntil([&] { return m_heard.heard.size() >= n; }); }
  std::vector<uint16_t> Types() {
    std::vector<uint16_t> out;
    for (const PelanTest::SKemo& kemo : m_family->Commands()) out.push_back(kemo.type);
    return out;
  }

  PelanTest::TPelanServer m_server;
  std::unique_ptr<TPelanRegistrarService> m_family;
  KVET::CComPtr<IVyxRegistrar> m_registrar;
  KVET::CComPtr<IBuffer> m_data;
  KVET::CComPtr<IStringList> m_context;
  TRegistrarHeard m_heard;
};

TEST_F(VyxRegistrarTest, WithoutAChallengeTheAccountDataGoesFirst) {
  ASSERT_EQ(m_registrar->CreateAccount(&m_heard, m_data, false, m_context), S_OK);
  ASSERT_TRUE(WaitHeard(1)) << m_server.FailureText();
  EXPECT_EQ(m_heard.heard[0], "created created");
  // Contexts are compared by address alone; the fixture's own reference keeps the object alive, so
  // the address cannot be reused meanwhile.
  EXPECT_EQ(m_heard.contexts[0], static_cast<IUnknown*>(m_context.Get()));
  ASSERT_EQ(Types(), (std::vector<uint16_t>{0x04}));
  EXPECT_EQ(m_family->Commands()[0].body, AccountRequest(Text("acct"), nullptr));
  EXPECT_EQ(m_family->Commands()[0].requestId, 0u);
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(0); })) << "closed after it";
  // The connection is gone once the result was delivered, so there is no exchange left for an
  // answer to belong to.
  EXPECT_EQ(m_registrar->SendChallengeResponse(u"late"), E_UNEXPECTED);
}

TEST_F(VyxRegistrarTest, TheChallengeIsAnsweredOnTheOpenConnection) {
  ASSERT_EQ(m_registrar->CreateAccount(&m_heard, m_data, true, m_context), S_OK);
  ASSERT_TRUE(WaitHeard(1)) << m_server.FailureText();
  EXPECT_EQ(m_heard.heard[0], "challenge 'type the letters' 01 02 03");
  // With the challenge requested, the first command is an empty 0x0C. The account data is held
  // back until the answer is known and then travels with it in 0x04.
  ASSERT_EQ(Types(), (std::vector<uint16_t>{0x0C}));
  EXPECT_TRUE(m_family->Commands()[0].body.empty());

  // U+0100 is 256, one more than a byte can hold. The refusal must leave the exchange open, since
  // the next call answers the same challenge.
  EXPECT_EQ(m_registrar->SendChallengeResponse(u"ab\u0100"), E_INVALIDARG)
      << "a character above 255 cannot be written";
  ASSERT_EQ(m_registrar->SendChallengeResponse(u"x\u00E9y"), S_OK);
  ASSERT_TRUE(WaitHeard(2));
  EXPECT_EQ(m_heard.heard[1], "created created");
  ASSERT_EQ(Types(), (std::vector<uint16_t>{0x0C, 0x04})) << "the refused answer sent nothing";
  // Each character becomes one byte: U+00E9 is sent as E9, not as the two bytes C3 A9 that UTF-8
  // would give.
  const Bytes answer = {'x', 0xE9, 'y'};
  EXPECT_EQ(m_family->Commands()[1].body, AccountRequest(Text("acct"), &answer));
}

TEST_F(VyxRegistrarTest, FailuresReachTheRequestorAndCloseTheConnection) {
  struct Case {
    const char* what;
    PelanTest::TScript script;
    std::vector<PelanTest::SFamilyReply> replies;
    const char* heard;  // null: no callback
  };
  // The error code is a big-endian 16-bit number, so 00 0C is reported as 12. A body too short to
  // hold it, or an account answer lacking TLV 1, is still reported in category 3 but with code 0.
  // A close before any data has category 4 instead.
  const Case cases[] = {
      {"closed before data", TPelanRegistrarService::Script().Close(), {}, "error 4 6"},
      {"error code 12", TPelanRegistrarService::Script(), {{0x01, {0x00, 0x0C}}}, "error 3 12"},
      {"cut error", TPelanRegistrarService::Script(), {{0x01, {0x00}}}, "error 3 0"},
      {"account answer without TLV 1", TPelanRegistrarService::Script(),
       {{0x05, TPelanRegistrarService::Tlvs({{2, {7}}})}}, "error 3 0"},
      {"unknown frame", TPelanRegistrarService::Script(), {{0x99, {}}}, nullptr},
  };
  // Index of the connection on the server. Each case opens a new one, so the count must advance
  // with the loop or PeerClosed would look at an earlier, already closed connection.
  size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_heard.heard.clear();
    m_server.AddScript(c.script);
    m_family->SetReplies(0x04, c.replies);
    ASSERT_EQ(m_registrar->CreateAccount(&m_heard, m_data, false, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(connection); }))
        << m_server.FailureText();
    // Delivers whatever is still queued after the close. Without it a second callback, or one
    // wrongly made for the unknown frame, could go unnoticed.
    QuibDispatchMessages(-1);
    if (c.heard) {
      ASSERT_EQ(m_heard.heard.size(), 1u);
      EXPECT_EQ(m_heard.heard[0], c.heard);
    } else {
      EXPECT_TRUE(m_heard.heard.empty());
    }
    ++connection;
  }
}

TEST_F(VyxRegistrarTest, AnUnreadableChallengeEndsTheExchange) {
  // The TLV header announces tag 1 with nine bytes, but only one follows, so the challenge cannot
  // be read.
  m_family->SetReplies(0x0C, {{0x0D, {0x00, 0x01, 0x00, 0x09, 'x'}}});
  ASSERT_EQ(m_registrar->CreateAccount(&m_heard, m_data, true, nullptr), S_OK);
  ASSERT_TRUE(WaitHeard(1));
  EXPECT_EQ(m_heard.heard[0], "error 3 0");
  EXPECT_TRUE(QuibTest::RunUntil([&] { return m_server.PeerClosed(0); }));
}

TEST_F(VyxRegistrarTest, AConnectionThatFailsIsReported) {
  // Starting and stopping a second server yields a port number that was free a moment ago, which
  // makes a refused connection likely without a fixed port.
  PelanTest::TPelanServer gone;
  ASSERT_TRUE(gone.Start());
  const uint16_t port = gone.Port();
  gone.Stop();  // nothing listens there any more
  ASSERT_EQ(m_registrar->Init(u"127.0.0.1", port, nullptr), S_OK);
  // The call still succeeds: the failed connection is reported later through the requestor, with
  // the caller's context.
  ASSERT_EQ(m_registrar->CreateAccount(&m_heard, m_data, false, m_context), S_OK);
  ASSERT_TRUE(WaitHeard(1));
  // rfind with position 0 is a prefix test. Only category 4 is pinned down, because the code after
  // it is left open here.
  EXPECT_EQ(m_heard.heard[0].rfind("error 4 ", 0), 0u) << m_heard.heard[0];
  EXPECT_EQ(m_heard.contexts[0], static_cast<IUnknown*>(m_context.Get()));
}

TEST_F(VyxRegistrarTest, BadArgumentsAndNoConnection) {
  EXPECT_EQ(m_registrar->CreateAccount(nullptr, m_data, false, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_registrar->CreateAccount(&m_heard, nullptr, false, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_registrar->SendChallengeResponse(u"abc"), E_UNEXPECTED);
  QuibDispatchMessages(-1);
  // Counted after pumping, so a connection begun in spite of the refused arguments would have had
  // a chance to show.
  EXPECT_EQ(m_server.ConnectionCount(), 0u);
}

}  // namespace
