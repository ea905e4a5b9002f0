// Secure IM conversations end to end: Alice and Bob sign on with certificates of their
// own in one certutil store (the security engine is one per process) and publish them
// through the PELAN server's user information; a conversation opened with security on
// waits for the peer's certificates, then every IM travels signed and encrypted and
// arrives verified. A peer without certificates gets a plain conversation; an IM signed
// with a certificate that is not the sender's arrives unverified; one Bob cannot open is
// dropped without an event.
//
// Secure rooms on the same set-up: messages signed and encrypted with the room key arrive
// verified and never cross the server in the clear; invitations go only to peers with
// usable certificates and are taken only from proposers with them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/session/qel_error_map.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/qel_file_xfer.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/direct_im_doubles.h"
#include "tests/support/nss_store.h"
#include "tests/support/pelan_chat_service.h"
#include "tests/support/pelan_codec.h"
#include "tests/support/rendezvous_standin.h"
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
  ZoltTest::TFakeDimAgent m_dimAgent;  // outlives the sessions that used it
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

// A secure direct-IM session waits for Bob's certificates; then each IM goes to the
// peer session signed and encrypted: its text is not in the clear, and Bob's key opens
// it and finds Alice's signature.
// With certificates on both sides a secure transfer goes over TLS between the two
// sessions, and the file arrives whole.
TEST_F(SecureImTest, ASecureFileTransferArrivesOverTls) {
  AnnounceOnlineInstances();
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  char folder[] = "/tmp/qel-secure-xfer-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root(folder);
  const std::string secret = "a secret line that must never cross in the clear\n";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += secret;
  {
    FILE* out = fopen((root + "/secret.txt").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(content.data(), 1, content.size(), out);
    fclose(out);
  }
  mkdir((root + "/in").c_str(), 0700);
  Put(m_bob, u"qelos.folders.downloads", Wide(root + "/in"));
  for (const char16_t* whom : {u"qelos.fileXfer.permissions.buddies",
                               u"qelos.fileXfer.permissions.nonBuddies"})
    Put(m_bob, whom, u"0");
  IUnknown* raw = nullptr;
  ASSERT_EQ(m_alice.session->GetSecondaryManager(QelSecondarySessionServiceId_FileXfer, &raw),
            S_OK);
  IQelFileXferManager* manager = nullptr;
  raw->QueryInterface(IID_IQelFileXferManager, reinterpret_cast<void**>(&manager));
  raw->Release();
  ASSERT_NE(manager, nullptr);
  IQelFileXferSession* sending = nullptr;
  ASSERT_EQ(manager->Send(u"Bob", Wide(root + "/secret.txt").c_str(), u"", QelFileXferFlags_Secure,
                          &sending),
            S_OK);
  manager->Release();
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelFileXferSession* receiving = nullptr;
  m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[0].pdispVal->QueryInterface(
      IID_IQelFileXferSession, reinterpret_cast<void**>(&receiving));
  ASSERT_NE(receiving, nullptr);
  bool secure = false;  // as the file starts, while the connection stands
  m_bob.sink.action = [&](DISPID id) {
    if (id != QelEvent_OnFileXferStart) return;
    VARIANT value;
    DwemVarInit(&value);
    receiving->get_Property(QelSecondarySessionProp_Secure, &value);
    secure |= value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
  };
  EXPECT_EQ(receiving->Accept(), S_OK);
  const bool done = QuibTest::RunUntil([&] {
    return m_bob.Count(QelEvent_OnFileXferSessionComplete) >= 1 &&
           m_alice.Count(QelEvent_OnFileXferSessionComplete) >= 1;
  });
  m_bob.sink.action = nullptr;
  receiving->Release();
  sending->Release();
  ASSERT_TRUE(done) << m_servers.m_main.FailureText();
  EXPECT_EQ(m_bob.Events(QelEvent_OnFileXferSessionComplete)[0]->args[1].lVal, S_OK);
  EXPECT_TRUE(secure) << "over TLS";
  std::string arrived;
  if (FILE* in = fopen((root + "/in/secret.txt").c_str(), "rb")) {
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;) arrived.append(block, n);
    fclose(in);
  }
  EXPECT_TRUE(arrived == content);
  std::filesystem::remove_all(root);
}

TEST_F(SecureImTest, SecureDirectImsAreSignedAndEncryptedForThePeer) {
  ZoltTest::TClassOverride dimClass(CLSID_DirectImAgent, static_cast<IDirectImAgent*>(&m_dimAgent));
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* conversation = nullptr;
  ASSERT_EQ(m_alice.session->CreateImSession(u"Bob", QelImSessionType_Direct, &conversation), S_OK);
  ZoltTest::TFakeDimSession* peer = m_dimAgent.Last();
  ASSERT_NE(peer, nullptr);
  QuibDispatchMessages(-1);
  peer->secure = true;
  peer->keepSent = true;
  ASSERT_EQ(peer->State(RendezvousState_Connecting), S_OK);
  ASSERT_EQ(peer->State(RendezvousState_Connected), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return IntPropertyOf(conversation, QelSecondarySessionProp_State) == 500;
  })) << m_servers.m_main.FailureText();
  EXPECT_TRUE(BoolPropertyOf(conversation, QelSecondarySessionProp_Secure));
  EXPECT_EQ(Send(m_alice, conversation, u"for your eyes only"), S_OK);
  ASSERT_EQ(peer->kept.size(), 1u);
  IIm* sent = peer->kept[0];
  char16_t* text = nullptr;
  ASSERT_EQ(sent->GetText(&text), S_OK);
  EXPECT_EQ(std::u16string(text ? text : u"").find(u"for your eyes only"), std::u16string::npos);
  QuibFreeString(text);

  IImChannel* channel = nullptr;
  ASSERT_EQ(static_cast<QELOS::TQelSession*>(m_bob.session)->GetImChannel(&channel), S_OK);
  IX509Certificate* signer = nullptr;
  int32_t status = E_FAIL;
  EXPECT_GE(channel->DecryptMessage(sent, &signer, &status), 0);
  channel->Release();
  EXPECT_GE(status, 0) << "the signature holds";
  ASSERT_NE(signer, nullptr);
  signer->Release();
  text = nullptr;
  ASSERT_EQ(sent->GetText(&text), S_OK);
  EXPECT_NE(std::u16string(text ? text : u"").find(u"for your eyes only"), std::u16string::npos);
  QuibFreeString(text);
  peer->DropKept();
  conversation->EndSession();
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

class SecureChatTest : public SecureImTest {
 protected:
  SecureChatTest() { m_withChat = true; }
  void SetUp() override {
    SecureImTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(m_rendezvous.Register(), S_OK);
  }
  void TearDown() override {
    for (IQelImSession* chat : m_held) chat->Release();
    m_held.clear();
    m_rendezvous.sent.clear();
    m_rendezvous.received.clear();
    SecureImTest::TearDown();
    m_rendezvous.Unregister();
  }

  static int32_t LastState(const SParty& party, IQelImSession* conversation,
                           HRESULT* result = nullptr) {
    int32_t state = -1;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange)) {
      if (event->args[0].pdispVal != static_cast<IDispatch*>(conversation)) continue;
      state = event->args[1].lVal;
      if (result) *result = event->args[2].lVal;
    }
    return state;
  }
  bool WaitState(const SParty& party, IQelImSession* conversation, int32_t state) {
    return QuibTest::RunUntil([&] { return LastState(party, conversation) == state; });
  }
  // Whether the party's session knows the user's signing certificate.
  static bool KnowsCertificate(const SParty& party, const char16_t* name) {
    IQelUser* user = nullptr;
    if (party.session->CreateUser(name, &user) != S_OK && !user) return false;
    VARIANT value;
    DwemVarInit(&value);
    const bool known = user->get_Property(QelUserProp_Certificate, &value) == S_OK;
    DwemVarClear(&value);
    user->Release();
    return known;
  }
  // A secure room of Alice's, online.
  IQelImSession* EnterVault() {
    IQelImSession* chat = nullptr;
    EXPECT_EQ(m_alice.session->CreateChatSession(u"Vault", 2, 0, &chat), S_OK);
    if (!chat) return nullptr;
    m_held.push_back(chat);
    EXPECT_TRUE(WaitState(m_alice, chat, 500)) << m_servers.m_main.FailureText();
    return chat;
  }
  // Whether text (ASCII or UTF-16BE) is in any room command of the account's.
  bool InRoomLog(const std::string& account, const std::string& text) {
    PelanTest::Bytes ascii(text.begin(), text.end());
    PelanTest::Bytes wide;
    for (char c : text) wide.insert(wide.end(), {0, static_cast<unsigned char>(c)});
    for (const PelanTest::SKemo& kemo : m_chat->Commands(account, PelanTest::kChatRoomGroup))
      for (const PelanTest::Bytes* needle : {&ascii, &wide})
        if (std::search(kemo.body.begin(), kemo.body.end(), needle->begin(), needle->end()) !=
            kemo.body.end())
          return true;
    return false;
  }

  ZoltTest::TStandInRendezvous m_rendezvous;
  std::vector<IQelImSession*> m_held;
};

TEST_F(SecureChatTest, ASecureRoomCarriesVerifiedImsBothWaysAndNothingInTheClear) {
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  PutPermission(m_bob, u"chat", u"2");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* alice = EnterVault();
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(BoolPropertyOf(alice, QelSecondarySessionProp_Secure));
  EXPECT_EQ(IntPropertyOf(alice, QelImSessionProp_ChatExchange), 2);

  const size_t joined = m_alice.Count(QelEvent_OnParticipantJoined);
  ASSERT_EQ(alice->Invite(u"Bob", u"come in", nullptr), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  ASSERT_FALSE(m_rendezvous.sent.empty());
  EXPECT_TRUE(m_rendezvous.sent.back()->secure);
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  ASSERT_TRUE(WaitState(m_bob, bob, 500)) << m_servers.m_main.FailureText();
  EXPECT_TRUE(BoolPropertyOf(bob, QelSecondarySessionProp_Secure));
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, joined + 1));
  // Each side has fetched the other's certificates for the room.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return KnowsCertificate(m_alice, u"Bob") && KnowsCertificate(m_bob, u"Alice");
  }));

  ASSERT_EQ(Send(m_alice, alice, u"sealed words"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  bool verified = false;
  EXPECT_EQ(LastText(m_bob, &verified), u"sealed words");
  EXPECT_TRUE(verified);
  ASSERT_EQ(Send(m_bob, bob, u"sealed reply"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  EXPECT_EQ(LastText(m_alice, &verified), u"sealed reply");
  EXPECT_TRUE(verified);
  EXPECT_EQ(m_alice.Count(QelEvent_OnImReceived), 1u) << "the own echo is no IM";
  // The server files a room connection under the account of its connection number, so
  // every account's log is searched.
  for (const char* account : {"Alice", "Bob", "Stranger"})
    for (const char* text : {"sealed words", "sealed reply"})
      EXPECT_FALSE(InRoomLog(account, text)) << account << ": " << text;
}

// An IM from a participant whose certificates are still being fetched is delivered
// unverified, not dropped; once they are known the next one is verified.
TEST_F(SecureChatTest, AnImBeforeTheSendersCertificatesArriveIsDeliveredUnverified) {
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  PutPermission(m_bob, u"chat", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* alice = EnterVault();
  ASSERT_NE(alice, nullptr);
  const size_t joined = m_alice.Count(QelEvent_OnParticipantJoined);
  ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  ASSERT_TRUE(WaitState(m_bob, bob, 50));
  // Bob's questions for the room's certificates wait at the server.
  m_servers.m_locate.HoldUserInfo(true);
  ASSERT_EQ(bob->Accept(), S_OK);
  ASSERT_TRUE(WaitState(m_bob, bob, 500)) << m_servers.m_main.FailureText();
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantJoined, joined + 1));
  ASSERT_FALSE(KnowsCertificate(m_bob, u"Alice"));

  ASSERT_EQ(Send(m_alice, alice, u"early words"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 1)) << m_servers.m_main.FailureText();
  bool verified = true;
  EXPECT_EQ(LastText(m_bob, &verified), u"early words");
  EXPECT_FALSE(verified);

  m_servers.m_locate.HoldUserInfo(false);
  m_servers.m_locate.ReleaseHeld();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return KnowsCertificate(m_bob, u"Alice"); }));
  ASSERT_EQ(Send(m_alice, alice, u"later words"), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnImReceived, 2)) << m_servers.m_main.FailureText();
  EXPECT_EQ(LastText(m_bob, &verified), u"later words");
  EXPECT_TRUE(verified);
}

TEST_F(SecureChatTest, AnInvitationToAPeerWithoutCertificatesFails) {
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_stranger));
  IQelImSession* alice = EnterVault();
  ASSERT_NE(alice, nullptr);
  int32_t id = 0;
  ASSERT_EQ(alice->Invite(u"Stranger", nullptr, &id), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnInviteResult, 1)) << m_servers.m_main.FailureText();
  const QelTest::SEvent* result = m_alice.Events(QelEvent_OnInviteResult).back();
  EXPECT_EQ(std::u16string(result->args[2].bstrVal), u"Stranger");
  EXPECT_EQ(result->args[3].lVal, id);
  EXPECT_EQ(result->args[4].lVal, E_FAIL);
  EXPECT_TRUE(m_rendezvous.sent.empty());
  EXPECT_EQ(LastState(m_alice, alice), 500);
}

// An invitation withdrawn while the invitee's certificates are being fetched is not sent.
TEST_F(SecureChatTest, AnInvitationWithdrawnWhileCertificatesAreFetchedIsNotSent) {
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  IQelImSession* alice = EnterVault();
  ASSERT_NE(alice, nullptr);
  const size_t asked = m_servers.m_locate.UserInfoQueries().size();
  m_servers.m_locate.HoldUserInfo(true);
  ASSERT_EQ(alice->Invite(u"Bob", nullptr, nullptr), S_OK);
  EXPECT_EQ(alice->Invite(u"bob", nullptr, nullptr), QEL_E_ALREADY_EXISTS);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_servers.m_locate.UserInfoQueries().size() > asked; }));
  EXPECT_EQ(alice->CancelProposal(u"Bob"), S_OK);
  EXPECT_EQ(alice->CancelProposal(u"Bob"), S_FALSE);
  // Alice's question for her own certificates (she is in the room) may be held too.
  m_servers.m_locate.HoldUserInfo(false);
  EXPECT_GE(m_servers.m_locate.ReleaseHeld(), 1u);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return KnowsCertificate(m_alice, u"Bob"); }));
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_rendezvous.sent.empty());
  EXPECT_EQ(m_alice.Count(QelEvent_OnInviteResult), 0u);
}

// Bob's conversation with Alice is a plain one; her secure room does not continue it:
// the rollover invitation is refused (reason 1) and his conversation stays as it was.
TEST_F(SecureChatTest, ASecureRolloverIntoAPlainConversationIsRefused) {
  Publish("Alice", "alice");
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelImSession* bob = Open(m_bob, m_alice);
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  EXPECT_FALSE(BoolPropertyOf(bob, QelSecondarySessionProp_Secure));
  IQelImSession* alice = Open(m_alice, m_bob);
  ASSERT_NE(alice, nullptr);
  m_held.push_back(alice);
  ASSERT_TRUE(BoolPropertyOf(alice, QelSecondarySessionProp_Secure));

  ASSERT_EQ(alice->ProposeChange(QelImSessionType_Chat), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_rendezvous.received.empty(); }))
      << m_servers.m_main.FailureText();
  const auto& invitation = m_rendezvous.received.back();
  EXPECT_TRUE(invitation->secure);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return invitation->rejectReason != -1; }))
      << m_servers.m_main.FailureText();
  EXPECT_EQ(invitation->rejectReason, 1);
  EXPECT_EQ(invitation->accepts, 0);
  EXPECT_EQ(LastState(m_bob, bob), 500);
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_EQ(IntPropertyOf(bob, QelImSessionProp_SessionType), QelImSessionType_Standard);
}

TEST_F(SecureChatTest, ASecureInvitationFromAProposerWithoutCertificatesIsDropped) {
  // Alice has certificates of her own but publishes none.
  Publish("Bob", "bob");
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SignOnSecure(m_bob, "bob"));
  KVET::CComPtr<ZoltTest::TStandInProposal> invitation(
      new ZoltTest::TStandInProposal(&m_rendezvous, RVID_Chat, u"Alice"));
  invitation->proposee = u"Bob";
  invitation->secure = true;
  m_rendezvous.Deliver(invitation);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1)) << m_servers.m_main.FailureText();
  IQelImSession* bob = m_bob.NewestConversation();
  ASSERT_NE(bob, nullptr);
  m_held.push_back(bob);
  ASSERT_TRUE(WaitState(m_bob, bob, 0));
  HRESULT why = S_OK;
  EXPECT_EQ(LastState(m_bob, bob, &why), 0);
  EXPECT_EQ(why, E_FAIL);
  EXPECT_EQ(m_bob.Count(QelEvent_OnSecondarySessionStateChange), 1u);
  for (const PelanTest::SKemo& kemo : m_chat->Commands("Bob", PelanTest::kChatNavigationGroup))
    EXPECT_NE(kemo.type, 4) << "no room is asked for";
  ASSERT_EQ(m_rendezvous.received.size(), 1u);
  EXPECT_EQ(m_rendezvous.received[0]->rejectReason,
            QELOS::QelToZoltRejectReason(QEL_E_ACCEPT_FAILED))
      << "the proposer hears that it was not taken";
}

}  // namespace
}  // namespace ImTest
