// Secure IM conversations end to end: Alice and Bob sign on with certificates of their
// own in one certutil store (the security engine is one per process) and publish them
// through the PELAN server's user information; a conversation opened with security on
// waits for the peer's certificates, then every IM travels signed and encrypted and
// arrives verified. A peer without certificates gets a plain conversation; an IM signed
// with a certificate that is not the sender's arrives unverified; one Bob cannot open is
// dropped without an event.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/nss_store.h"
#include "tests/support/pelan_codec.h"
#include "tests/support/test_pki.h"

namespace ImTest {
namespace {

constexpr char kExtensions[] =
    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection";

// The root and one certificate per name. Alice's, Bob's and Mallory's share one key
// and go into the store with it; Eve's has a key of its own and never goes there.
struct TSecurePki {
  SecTest::TTestPki pki;
  std::map<std::string, std::vector<unsigned char>> der;
  std::map<std::string, std::string> p12;
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Secure Root")) return false;
    int serial = 0x61;
    for (const char* name : {"alice", "bob", "mallory", "eve"}) {
      // Eve's key is her own: nobody else can open what is sealed for her.
      if (std::string(name) == "eve" &&
          !pki.Tool().Run("req -new -newkey rsa:2048 -nodes -keyout server.key -subj /CN=request "
                          "-out server.csr"))
        return false;
      der[name] = pki.IssueV3(std::string("/CN=") + name, std::to_string(serial++), kExtensions);
      if (der[name].empty()) return false;
      p12[name] = pki.ExportPkcs12(pki.LastPem(), name, "p12pass", true);
      if (p12[name].empty()) return false;
    }
    return true;
  }
};

std::unique_ptr<TSecurePki> s_pki;

class SecureImTest : public ImConversationFixture {
 protected:
  static void SetUpTestSuite() {
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TSecurePki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }

  void SetUp() override {
    ImConversationFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    // The real security services, not the fixture's scripted ones.
    m_store.reset();
    ASSERT_TRUE(m_nss.Create()) << m_nss.Log();
    ASSERT_TRUE(m_nss.AddCertificate("Secure Root", s_pki->pki.Tool().Path("ca.pem"), "CT,C,C"))
        << m_nss.Log();
    for (const char* name : {"alice", "bob", "mallory"})
      ASSERT_TRUE(m_nss.ImportPkcs12(s_pki->p12[name], "p12pass")) << m_nss.Log();
  }

  // The party signs on with security on and the named certificate as its own.
  void SignOnSecure(SParty& party, const std::string& certificate) {
    Put(party, u"qelos.folders.nss", Wide(m_nss.Dir()));
    Put(party, u"qelos.security.signCert", Wide(certificate));
    Put(party, u"qelos.security.encrCert", Wide(certificate));
    ASSERT_NO_FATAL_FAILURE(SignOn(party));
    IQelSecurityManager* security = nullptr;
    ASSERT_EQ(party.session->get_SecurityManager(&security), S_OK);
    EXPECT_EQ(security->Authenticate(u""), S_OK);
    security->Release();
  }
  // What the server tells about the account's certificates: one certificate serving
  // for both uses.
  void Publish(const std::string& account, const std::string& certificate) {
    PelanTest::Bytes blob;
    PelanTest::PutTlvU16(blob, 4, 1);
    PelanTest::PutTlv(blob, 1, s_pki->der[certificate]);
    PelanTest::Bytes tlvs;
    PelanTest::PutTlv(tlvs, 0x0006, blob);
    std::string lower = account;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    m_servers.m_locate.SetUserInfo(account, tlvs);
    m_servers.m_locate.SetUserInfo(lower, tlvs);
  }
  static bool BoolPropertyOf(IQelImSession* conversation, int32_t id) {
    VARIANT value;
    DwemVarInit(&value);
    conversation->get_Property(id, &value);
    const bool out = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
    DwemVarClear(&value);
    return out;
  }
  // The IM of the party's last event 604: its plain text and verified flag.
  static std::u16string LastText(const SParty& party, bool* verified) {
    auto received = party.Events(QelEvent_OnImReceived);
    if (received.empty()) return u"";
    IDispatch* object = received.back()->args[2].pdispVal;
    IQelIm* im = nullptr;
    *verified = false;
    if (object->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)) == S_OK) {
      VARIANT value;
      DwemVarInit(&value);
      im->get_Property(QelImProp_Verified, &value);
      *verified = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
      DwemVarClear(&value);
      im->Release();
    }
    return PlainText(object);
  }
  // Whether text (ASCII or UTF-16BE) is in any channel message the connection sent.
  bool OnTheWire(size_t connection, const std::string& text) {
    PelanTest::Bytes ascii(text.begin(), text.end());
    PelanTest::Bytes wide;
    for (char c : text) wide.insert(wide.end(), {0, static_cast<unsigned char>(c)});
    for (const PelanTest::TTlvList& tlvs : m_servers.m_tolv.MessageTlvs(connection))
      for (const PelanTest::STlv& tlv : tlvs)
        for (const PelanTest::Bytes* needle : {&ascii, &wide})
          if (std::search(tlv.value.begin(), tlv.value.end(), needle->begin(), needle->end()) !=
              tlv.value.end())
            return true;
    return false;
  }

  SecTest::TNssStore m_nss;
};

TEST_F(SecureImTest, SignedAndEncryptedImsArriveVerifiedBothWays) {
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr) << m_servers.m_main.FailureText();
  EXPECT_TRUE(BoolPropertyOf(conversation, QelSecondarySessionProp_Secure));
  EXPECT_EQ(Send(m_alice, conversation, u"for your eyes only"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  bool verified = false;
  EXPECT_EQ(LastText(m_bob, &verified), u"for your eyes only");
  EXPECT_TRUE(verified);
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceiving), 1u);
  EXPECT_FALSE(OnTheWire(0, "for your eyes only"));

  IQelImSession* reply = m_bob.NewestConversation();
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(BoolPropertyOf(reply, QelSecondarySessionProp_Secure)) << "the first IM was secure";
  EXPECT_EQ(Send(m_bob, reply, u"understood"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  EXPECT_EQ(LastText(m_alice, &verified), u"understood");
  EXPECT_TRUE(verified);
  reply->Release();
  conversation->Release();
}

TEST_F(SecureImTest, APeerWithoutCertificatesGetsAPlainConversation) {
  // Connections are taken in the fixture's order: Alice, Bob, Stranger.
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_stranger));
  IQelImSession* conversation = Open(m_alice, m_stranger);
  ASSERT_NE(conversation, nullptr) << m_servers.m_main.FailureText();
  EXPECT_FALSE(BoolPropertyOf(conversation, QelSecondarySessionProp_Secure));
  EXPECT_EQ(Send(m_alice, conversation, u"in the clear"), S_OK);
  ASSERT_TRUE(WaitFor(m_stranger, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  bool verified = true;
  EXPECT_EQ(LastText(m_stranger, &verified), u"in the clear");
  EXPECT_FALSE(verified);
  EXPECT_TRUE(OnTheWire(0, "in the clear"));
  conversation->Release();
}

TEST_F(SecureImTest, AnImSignedWithAnotherCertificateArrivesUnverified) {
  // Alice signs with Mallory's certificate; Bob knows Alice's.
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "mallory"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr) << m_servers.m_main.FailureText();
  EXPECT_EQ(Send(m_alice, conversation, u"trust me"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  bool verified = true;
  EXPECT_EQ(LastText(m_bob, &verified), u"trust me");
  EXPECT_FALSE(verified);
  conversation->Release();
}

TEST_F(SecureImTest, AnImBobCannotOpenIsDroppedWithoutAnEvent) {
  // Alice encrypts for the certificate published for Bob, whose key nobody holds.
  Publish("Alice", "alice");
  Publish("Bob", "eve");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr) << m_servers.m_main.FailureText();
  ASSERT_TRUE(BoolPropertyOf(conversation, QelSecondarySessionProp_Secure));
  EXPECT_EQ(Send(m_alice, conversation, u"lost"), S_OK);
  // The IM reached Bob's conversation: it was announced and asked for Alice's
  // certificates; after the answer nothing is delivered.
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelImSession* incoming = m_bob.NewestConversation();
  ASSERT_NE(incoming, nullptr);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return IntPropertyOf(incoming, QelSecondarySessionProp_State) == 500;
  }));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceiving), 0u);
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceived), 0u);
  incoming->Release();
  conversation->Release();
}

TEST_F(SecureImTest, ImsArrivingWhileCertificatesAreFetchedWaitAndArriveInOrder) {
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* conversation = Open(m_alice, m_bob);
  ASSERT_NE(conversation, nullptr) << m_servers.m_main.FailureText();
  // Bob's question for Alice's certificates waits at the server.
  const size_t asked = m_servers.m_locate.UserInfoQueries().size();
  m_servers.m_locate.HoldUserInfo(true);
  EXPECT_EQ(Send(m_alice, conversation, u"first"), S_OK);
  EXPECT_EQ(Send(m_alice, conversation, u"second"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_bob.Count(QelEvent_OnSecondarySessionChange) >= 2; }))
      << "each IM is queued";
  IQelImSession* incoming = m_bob.NewestConversation();
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(IntPropertyOf(incoming, QelSecondarySessionProp_State), 100) << "waiting for certificates";
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_servers.m_locate.UserInfoQueries().size() > asked; }));
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceived), 0u);
  m_servers.m_locate.HoldUserInfo(false);
  EXPECT_EQ(m_servers.m_locate.ReleaseHeld(), 1u);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 2)) << m_servers.m_main.FailureText();
  auto received = m_bob.Events(QelEvent_OnImReceived);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(PlainText(received[0]->args[2].pdispVal), u"first");
  EXPECT_EQ(PlainText(received[1]->args[2].pdispVal), u"second");
  EXPECT_EQ(IntPropertyOf(incoming, QelSecondarySessionProp_State), 500);
  incoming->Release();
  conversation->Release();
}

}  // namespace
}  // namespace ImTest
