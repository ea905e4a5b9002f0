// A secure room's key and messages over the NSS engine, on a store made by certutil:
// Alice's room makes the key and writes it signed by Alice and wrapped for Bob; Bob's
// room of the same identity reads it, and a message Alice's room signs and encrypts
// opens in Bob's with Alice as its signer. A room of another identity refuses the blob.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/messaging/chat_room_id.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/security_services.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using KVET::CComPtr;

// Alice and Bob, each with a key in the store, under one trusted root.
struct TChatPki {
  SecTest::TTestPki pki;
  std::string aliceP12, bobP12;
  // Each bundle is exported from the certificate issued last, so an export has to follow its own
  // Issue before the next one. An empty result at any step makes the whole set unusable.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Chat Root")) return false;
    if (pki.Issue("/CN=alice").empty()) return false;
    aliceP12 = pki.ExportPkcs12(pki.LastPem(), "alice", "p12pass", true);
    if (pki.Issue("/CN=bob").empty()) return false;
    bobP12 = pki.ExportPkcs12(pki.LastPem(), "bob", "p12pass", true);
    return !aliceP12.empty() && !bobP12.empty();
  }
};

class ChatNss : public SecTest::TNssFixture {
 protected:
  // The certificates are made once for all tests, while SetUp imports them into the store for each
  // test. A half-made set is dropped, so that SetUp finds a null pointer and fails with a message.
  static void SetUpTestSuite() {
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TChatPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before s_pki is needed.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    ASSERT_TRUE(m_store.AddCertificate("Chat Root", s_pki->pki.Tool().Path("ca.pem"), "CT,CT,CT"))
        << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->aliceP12, "p12pass")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->bobP12, "p12pass")) << m_store.Log();
    ASSERT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&m_services)),
              S_OK);
    // The order matters: the store is opened and authenticated before certificates are looked up.
    // Alice is fetched as a signer and Bob as a recipient, the parts they play in the key blob.
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
    ASSERT_EQ(m_services->GetCertificate(u"alice", CertificateUsage_EmailSigner, &m_alice), S_OK);
    ASSERT_EQ(m_services->GetCertificate(u"bob", CertificateUsage_EmailRecipient, &m_bob), S_OK);
  }
  void TearDown() override {
    // Certificates go first, then the services, then the base fixture, since NSS cannot shut down
    // cleanly while certificates are still referenced.
    m_alice = m_bob = nullptr;
    m_services = nullptr;
    TNssFixture::TearDown();
  }
  // A room component of that identity, without a service.
  static CComPtr<IChatRoom_Manager> NewRoom(const char* cookie) {
    ZOLT::TChatRoomId id;
    // Exchange 2 and instance 0 are fixed, so two rooms have the same identity exactly when their
    // cookies match.
    id.Init(2, static_cast<int32_t>(strlen(cookie)), reinterpret_cast<const uint8_t*>(cookie), 0);
    CComPtr<IChatRoom_Manager> room;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_ChatRoom, IID_IChatRoom_Manager,
                                       reinterpret_cast<void**>(&room)),
              S_OK);
    EXPECT_EQ(room->SetRoomId(id.Get()), S_OK);
    return room;
  }
  static CComPtr<IChatRoom> Chat(IChatRoom_Manager* room) {
    CComPtr<IChatRoom> chat;
    room->QueryInterface(IID_IChatRoom, reinterpret_cast<void**>(&chat));
    return chat;
  }

  CComPtr<ISecurityServices> m_services;
  CComPtr<IX509Certificate> m_alice, m_bob;
  static std::unique_ptr<TChatPki> s_pki;
};
std::unique_ptr<TChatPki> ChatNss::s_pki;

TEST_F(ChatNss, RoomKeyAndMessagesRoundTrip) {
  CComPtr<IChatRoom_Manager> alice = NewRoom("vault");
  // Without a blob the room makes a new key; with one, as for Bob below, it takes the key from
  // there.
  ASSERT_EQ(alice->SecureInit(nullptr), S_OK);
  CComPtr<IBuffer> prefixed;
  CreateBuffer(&prefixed);
  ASSERT_EQ(Chat(alice)->DumpPrefixedIdAndKey(prefixed, m_alice, m_bob), S_OK);
  prefixed->SetPosition(0);
  // The dump starts with a 16-bit length, which is read off first so that the blob holds only the
  // bytes behind it.
  uint16_t size = 0;
  CComPtr<IBuffer> blob;
  ASSERT_EQ(prefixed->GetU16(&size), S_OK);
  ASSERT_EQ(prefixed->GetBuffer(size, &blob), S_OK);

  CComPtr<IChatRoom_Manager> bob = NewRoom("vault");
  // NewRoom has already set the identity, which must come before this call because the blob is
  // checked against it.
  ASSERT_EQ(bob->SecureInit(blob), S_OK);
  EXPECT_EQ(Chat(bob)->IsSecure(), S_OK);
  CComPtr<IChatRoom_Manager> other = NewRoom("other");
  EXPECT_EQ(other->SecureInit(blob), E_FAIL);
  // The refused blob leaves the room without a key, so it does not count as secure.
  EXPECT_EQ(Chat(other)->IsSecure(), S_FALSE);

  CComPtr<IImInternal> made;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&made)),
            S_OK);
  ASSERT_EQ(made->Init(u"meet at noon", u"en", 0), S_OK);
  CComPtr<IIm> im;
  made->QueryInterface(IID_IIm, reinterpret_cast<void**>(&im));
  // Encryption replaces the text inside the message object, and Bob's room later decrypts the same
  // object in place.
  ASSERT_EQ(Chat(alice)->EncryptMessage(im, m_alice), S_OK);
  EXPECT_NE(ChatTest::TextOf(im), "meet at noon");
  CComPtr<IX509Certificate> signer;
  // Starts as a failure, so a result that DecryptMessage never wrote could not pass for a good
  // signature.
  HRESULT verification = E_FAIL;
  ASSERT_EQ(Chat(bob)->DecryptMessage(im, &signer, &verification), S_OK);
  EXPECT_EQ(verification, S_OK);
  EXPECT_EQ(ChatTest::TextOf(im), "meet at noon");
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->IsEqual(m_alice), S_OK);
}

}  // namespace
