// Secure chat rooms and the gateway manager over scripted security services: the room
// key travels signed and wrapped in an invitation from one account's room to the
// other's, messages are signed and encrypted, and key blobs from another room, another
// signer or an untrusted certificate make no room. The gateway's configuration answers
// and the room key it is handed.
#include <gtest/gtest.h>

#include "core/net/error.h"
#include "interfaces/session_listenable.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/core/messaging/chat_fixture.h"
#include "tests/core/messaging/chat_security_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/rendezvous_standin.h"

namespace {

using namespace ChatTest;
using KVET::CComPtr;

constexpr uint8_t kAliceSigner = 1;
constexpr uint8_t kBobRecipient = 2;
constexpr uint8_t kMallory = 3;
constexpr uint8_t kAliceUntrusted = 4;
constexpr uint8_t kCommonNameOnly = 5;
// The same id as kCommonNameOnly. The scripted security keeps one certificate per id, so a test
// may register one of the two but not both.
constexpr uint8_t kGateway = 5;

// One account: its session, navigation service and manager.
struct SAccount {
  // The manager is declared last and is therefore destroyed first, while the session and
  // navigation doubles given to its Init still exist.
  explicit SAccount(const char16_t* name) : session(name) {}
  TChatService navigation;
  TChatSession session;
  TRoomRequestor requestor;
  CComPtr<IChatManager> manager;
};

class SecureChat : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(rendezvous.Register(), S_OK);
    ASSERT_EQ(security.Register(), S_OK);
    for (SAccount* account : {&alice, &bob}) {
      ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ChatManager, IID_IChatManager,
                                         reinterpret_cast<void**>(&account->manager)),
                S_OK);
      ASSERT_EQ(account->manager->Init(&account->session, &account->navigation), S_OK);
    }
    aliceSigner = security.Certificate(kAliceSigner, u"Alice");
    bobRecipient = security.Certificate(kBobRecipient, u"Bob B");
    // Keys wrapped for Bob or for the gateway can be unwrapped. A key wrapped for Alice's signing
    // certificate, id 1, could not be, because that id is not in the set.
    security.privateKeys = {kBobRecipient, kGateway};
    // Bob's message service holds its rendezvous channel, so invitations reach him.
    CComPtr<ITolvManager> tolv;
    bob.session.GetManager(4, nullptr, IID_ITolvManager, reinterpret_cast<void**>(&tolv));
    ASSERT_EQ(tolv->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&bobChannel)),
              S_OK);
  }
  // Channel, certificates, rooms and recorded commands are let go before the services they came
  // from are unregistered. The scripted certificates keep a plain pointer to security, so
  // references to them must not outlive it.
  void TearDown() override {
    bobChannel.Release();
    aliceSigner.Release();
    bobRecipient.Release();
    rendezvous.sent.clear();
    rendezvous.received.clear();
    for (SAccount* account : {&alice, &bob}) {
      account->requestor.rooms.clear();
      account->navigation.sent.clear();
      for (auto& s : account->session.roomServices) s->sent.clear();
      account->manager.Release();
      account->session.Release_();
    }
    gateway.Release();
    gatewayService.sent.clear();
    security.Unregister();
    rendezvous.Unregister();
    TCoreFixture::TearDown();
  }
  // Alice's new secure room with that cookie.
  CComPtr<IChatRoom> AliceRoom(const std::string& cookie) {
    // Same exchange as for an open room, but started with RequestSecureRoom and answered with 2 as
    // the first argument of RoomId, where the open room in SecureOperationsNeedTheKey has 4. The
    // 0x08 request is answered under its own context.
    alice.manager->RequestSecureRoom(&alice.requestor, u"Vault", nullptr, nullptr);
    alice.navigation.Answer(0x09, Tlv(4, Cat({RoomId(2, cookie, 0), Description({})})), 0x08,
                            alice.navigation.ContextOf(0x08));
    alice.navigation.sent.clear();
    return alice.requestor.rooms.empty() ? nullptr : alice.requestor.rooms.back();
  }
  // A received invitation from proposer with the room identity and key blob given (none
  // without keyOf).
  CComPtr<ZoltTest::TStandInProposal> Invitation(const std::u16string& proposer,
                                                 IChatRoom* identityOf, IChatRoom* keyOf,
                                                 IX509Certificate* signer) {
    // Built by hand and not through SecureInvite2, so that a test can mix parts that would not
    // normally meet: the identity of one room, the key of another, any signer and any proposer.
    CComPtr<ZoltTest::TStandInProposal> proposal(
        new ZoltTest::TStandInProposal(&rendezvous, RVID_Chat, proposer));
    CreateBuffer(&proposal->data);
    // The data is a row of tags, each followed by its value: 10001 with the room's identity, then
    // 10003 with the signed key blob. A null keyOf leaves out the second tag altogether.
    proposal->data->PutU16(10001);
    identityOf->DumpPrefixedId(proposal->data);
    if (keyOf) {
      proposal->data->PutU16(10003);
      EXPECT_EQ(keyOf->DumpPrefixedIdAndKey(proposal->data, signer, bobRecipient), S_OK);
    }
    // Writing leaves the position at the end of the buffer. It goes back to the start so that the
    // manager reads from the first tag.
    proposal->data->SetPosition(0);
    return proposal;
  }
  // Bob asks for the invited room; the rooms his session made so far.
  HRESULT BobAccepts(IProposal* proposal) {
    return bob.manager->RequestProposedRoom(&bob.requestor, proposal, nullptr);
  }

  ZoltTest::TStandInRendezvous rendezvous;
  TScriptedSecurity security;
  SAccount alice{u"Alice"};
  SAccount bob{u"Bob B"};
  CComPtr<IRendezvousChannel> bobChannel;
  CComPtr<IX509Certificate> aliceSigner;
  CComPtr<IX509Certificate> bobRecipient;
  TChatService gatewayService;
  CComPtr<IGatewayManager> gateway;
};

TEST_F(SecureChat, KeyTravelsInTheInvitationAndMessagesRoundTrip) {
  CComPtr<IChatRoom> room = AliceRoom("vault-1");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->IsSecure(), S_OK);
  ASSERT_EQ(room->SecureInvite2(u"Bob B", u"join me", u"en", aliceSigner, bobRecipient, 0, nullptr, 0),
            S_OK);
  // The invitation reaches the receiving side because SetUp took Bob's rendezvous channel and
  // keeps it in bobChannel.
  ASSERT_EQ(rendezvous.received.size(), 1u);
  EXPECT_TRUE(rendezvous.sent[0]->secure);
  ASSERT_EQ(BobAccepts(rendezvous.received[0]), S_OK);
  // Bob's session has made the service as soon as the invitation is accepted. The room itself is
  // delivered to the requestor after navigation has answered request 0x04, which is the next step.
  ASSERT_EQ(bob.session.roomServices.size(), 1u);
  bob.navigation.Answer(0x09, Tlv(4, Cat({RoomId(2, "vault-1", 0), Description({})})), 0x04,
                        bob.navigation.ContextOf(0x04));
  ASSERT_EQ(bob.requestor.rooms.size(), 1u);
  CComPtr<IChatRoom> bobRoom = bob.requestor.rooms[0];
  EXPECT_EQ(bobRoom->IsSecure(), S_OK);

  for (bool badSignature : {false, true}) {
    // Has to be set before EncryptMessage, because the mark for a bad signature is written when
    // the message is signed and not when it is checked.
    security.badSignatures = badSignature;
    CComPtr<IIm> im;
    ASSERT_EQ(room->CreateMessage(u"secret plans", u"en", &im), S_OK);
    ASSERT_EQ(room->EncryptMessage(im, aliceSigner), S_OK);
    EXPECT_NE(TextOf(im), "secret plans");
    CComPtr<IX509Certificate> signer;
    HRESULT verification = 0;
    // A bad signature is not a failure to read. DecryptMessage gives S_FALSE, puts the reason in
    // verification and still restores the text and names the signer, so a caller that tests with
    // SUCCEEDED alone would miss it.
    EXPECT_EQ(bobRoom->DecryptMessage(im, &signer, &verification), badSignature ? S_FALSE : S_OK);
    EXPECT_EQ(verification, badSignature ? CERT_E_INVALID : S_OK);
    EXPECT_EQ(TextOf(im), "secret plans");
    // The pointers can be compared because the scripted VerifyMessage hands out the certificate
    // registered under the signer's id and makes no copy.
    EXPECT_EQ(signer.Get(), aliceSigner.Get());
  }
  // A room holding another key cannot read it.
  CComPtr<IChatRoom> other = AliceRoom("vault-2");
  CComPtr<IIm> im;
  room->CreateMessage(u"x", nullptr, &im);
  room->EncryptMessage(im, aliceSigner);
  // badSignatures is still true from the last round, but the loop has shown that this alone gives
  // S_FALSE. The E_FAIL therefore comes from the key, whose byte does not match the one in the
  // message.
  EXPECT_EQ(other->DecryptMessage(im, nullptr, nullptr), E_FAIL);
}

TEST_F(SecureChat, KeyBlobsThatMakeNoRoom) {
  CComPtr<IChatRoom> first = AliceRoom("vault-1");
  CComPtr<IChatRoom> second = AliceRoom("vault-2");
  CComPtr<IX509Certificate> mallory = security.Certificate(kMallory, u"Mallory");
  CComPtr<IX509Certificate> untrusted =
      security.Certificate(kAliceUntrusted, u"Alice", CERT_E_UNTRUSTED);
  CComPtr<IX509Certificate> carlByCommonName =
      security.Certificate(kCommonNameOnly, u"Carl", S_OK, true);
  // The last row that works differs from each of these in one respect, so a refusal points to a
  // single check. In the first row, for example, the signer is right but the blob names vault-2
  // while the identity names vault-1.
  struct Case {
    const char* what;
    std::u16string proposer;
    IChatRoom* keyOf;
    IX509Certificate* signer;
  } cases[] = {
      {"another room's blob", u"Alice", second, aliceSigner},
      {"signed by someone else", u"Alice", first, mallory},
      {"the proposer is not the signer", u"Carl", first, aliceSigner},
      {"an untrusted certificate", u"Alice", first, untrusted},
      {"a common name that is not the proposer", u"Alice", first, carlByCommonName},
      {"no key blob", u"Alice", nullptr, aliceSigner},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BobAccepts(Invitation(c.proposer, first, c.keyOf, c.signer)), E_FAIL) << c.what;
    // The blob is checked before anything is asked of the navigation service, so a refused
    // invitation leaves neither a request behind nor a room in the manager's count.
    EXPECT_TRUE(bob.navigation.sent.empty()) << c.what;
    int32_t rooms = -1;
    bob.manager->GetNumConcurrentRooms(&rooms);
    EXPECT_EQ(rooms, 0) << c.what;
  }
  // The sound invitation after them makes the room.
  ASSERT_EQ(BobAccepts(Invitation(u"alice", first, first, aliceSigner)), S_OK);
  // The proposer was given as \"alice\" and the certificate names \"Alice\", so the comparison
  // between them ignores case.
  EXPECT_EQ(bob.navigation.Count(0x04), 1u);
}

// A certificate class that keeps no screen name: the subject's common name must name the
// proposer instead.
TEST_F(SecureChat, CommonNameStandsForAMissingScreenName) {
  CComPtr<IChatRoom> first = AliceRoom("vault-1");
  // Asked for a screen name, this certificate answers E_NOTIMPL, and asked for a common name it
  // gives \"Alice\". The local name hides the fixture's account of the same name for the rest of
  // the test.
  CComPtr<IX509Certificate> alice = security.Certificate(kCommonNameOnly, u"Alice", S_OK, true);
  ASSERT_EQ(BobAccepts(Invitation(u"alice", first, first, alice)), S_OK);
  EXPECT_EQ(bob.navigation.Count(0x04), 1u);
}

TEST_F(SecureChat, SecureOperationsNeedTheKey) {
  CComPtr<IChatRoom> room = AliceRoom("vault-1");
  CComPtr<IChatRoom_Manager> managed;
  room->QueryInterface(IID_IChatRoom_Manager, reinterpret_cast<void**>(&managed));
  EXPECT_EQ(managed->SecureInit(nullptr), E_UNEXPECTED);
  // The room has its key here, so the refusal is about the missing signer: there would be nobody
  // to sign the key blob.
  EXPECT_EQ(room->SecureInvite2(u"Bob B", u"", u"", nullptr, bobRecipient, 0, nullptr, 0), E_POINTER);

  alice.manager->RequestPrivateRoom(&alice.requestor, u"Open", nullptr, nullptr);
  alice.navigation.Answer(0x09, Tlv(4, Cat({RoomId(4, "open", 0), Description({})})), 0x08,
                          alice.navigation.ContextOf(0x08));
  // Taken from the back because the requestor still holds vault-1 in front of it.
  CComPtr<IChatRoom> open = alice.requestor.rooms.back();
  EXPECT_EQ(open->IsSecure(), S_FALSE);
  CComPtr<IProposal> proposal;
  EXPECT_EQ(open->SecureInvite(u"Bob B", u"", u"", nullptr, nullptr, 0, &proposal, 0),
            E_UNEXPECTED);
  CComPtr<IBuffer> buffer;
  CreateBuffer(&buffer);
  // An open room has no key to write. This call reports that as E_FAIL, while inviting and
  // encrypting report E_UNEXPECTED.
  EXPECT_EQ(open->DumpPrefixedIdAndKey(buffer, aliceSigner, bobRecipient), E_FAIL);
  CComPtr<IIm> im;
  open->CreateMessage(u"x", nullptr, &im);
  EXPECT_EQ(open->EncryptMessage(im, aliceSigner), E_UNEXPECTED);
  EXPECT_TRUE(rendezvous.sent.empty());
  // Without security services a secure room cannot be made.
  security.failServices = true;
  // Emptied so that the last check speaks of vault-9 alone and not of the rooms made earlier in
  // the test.
  alice.requestor.rooms.clear();
  alice.manager->RequestSecureRoom(&alice.requestor, u"Vault", nullptr, nullptr);
  // The failure shows when navigation answers, since that is when the room and its key would be
  // made. The earlier request itself has already gone out.
  EXPECT_EQ(alice.navigation.Answer(0x09, Tlv(4, Cat({RoomId(2, "vault-9", 0), Description({})})),
                                    0x08, alice.navigation.ContextOf(0x08)),
            E_FAIL);
  EXPECT_TRUE(alice.requestor.rooms.empty());
}

// Gateway configuration: U16 kind, U32 value, one TLV holding the IM form.
Bytes Disclaimer(const std::string& text) {
  return Tlv(2, Cat({U16(3), U32(77), U16(1),
                     Tlv(1, Cat({Tlv(2, Text("us-ascii")), Tlv(1, Text(text))}))}));
}

TEST_F(SecureChat, GatewayConfiguration) {
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GatewayManager, IID_IGatewayManager,
                                     reinterpret_cast<void**>(&gateway)),
            S_OK);
  ASSERT_EQ(gateway->Init(&alice.session, &gatewayService), S_OK);
  CComPtr<IServiceOwner> owner;
  gateway->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  // S_FALSE means that startup is not finished. The manager has sent request 0x02, and the service
  // is told that startup is complete when a readable answer 0x03 arrives.
  EXPECT_EQ(owner->OnStartup(&gatewayService, false), S_FALSE);
  ASSERT_EQ(gatewayService.Subtypes(), std::vector<uint16_t>{0x02});
  EXPECT_TRUE(gatewayService.sent[0].bypass);

  const Bytes certificate = Cat({U8(kGateway), Text("gateway")});
  // Two certificates, each preceded by its length: one id byte plus the two letters of \"ca\"
  // makes three.
  const Bytes chain = Cat({U16(3), U8(8), Text("ca"), U16(3), U8(9), Text("ca")});
  // The rows run against one gateway and build on each other, so their order matters. completes
  // and cached are running totals: the two readable answers raise completes to 1 and then 2, and
  // the unreadable block leaves it at 0.
  struct Case {
    const char* what;
    Bytes answer;  // empty: none yet
    HRESULT certificate;
    HRESULT disclaimer;
    int completes;
    int cached;
  } cases[] = {
      {"none yet", {}, E_UNEXPECTED, E_UNEXPECTED, 0, 0},
      {"a block that does not read", Cat({U16(1), U16(9), U8(1)}), E_UNEXPECTED, E_UNEXPECTED, 0, 0},
      {"no certificate", Disclaimer("be nice"), E_FAIL, S_OK, 1, 0},
      {"everything", Cat({Tlv(1, certificate), Tlv(3, chain), Tlv(2, U16(1))}), S_OK, S_OK, 2, 2},
  };
  for (const Case& c : cases) {
    if (!c.answer.empty()) {
      gatewayService.Answer(0x03, c.answer, 0, nullptr);
    }
    CComPtr<IX509Certificate> got;
    EXPECT_EQ(gateway->GetCertificate(&got), c.certificate) << c.what;
    CComPtr<IIm> message;
    int32_t kind = 0, value = 0;
    // In the last row TLV 2 holds two bytes where a disclaimer needs more, so the answer counts as
    // read but the message, kind 3 and value 77 still come from the row before.
    EXPECT_EQ(gateway->GetDisclaimerMessage(&message, &kind, &value), c.disclaimer) << c.what;
    if (message) {
      // A disclaimer that does not read keeps the one before it.
      EXPECT_EQ(TextOf(message), "be nice") << c.what;
      EXPECT_EQ(kind, 3) << c.what;
      EXPECT_EQ(value, 77) << c.what;
    }
    EXPECT_EQ(gatewayService.startupCompletes, c.completes) << c.what;
    EXPECT_EQ(security.cached, c.cached) << c.what;
  }
  // Offline forgets the configuration until the next answer.
  owner->OnStateChange(&gatewayService, ConnectionState_Offline, nullptr);
  CComPtr<IX509Certificate> got;
  EXPECT_EQ(gateway->GetCertificate(&got), E_UNEXPECTED);
  // The null check comes first: the configuration is gone at this point, yet the result is
  // E_POINTER and not E_UNEXPECTED.
  EXPECT_EQ(gateway->GetCertificate(nullptr), E_POINTER);
}

TEST_F(SecureChat, GatewayGetsTheRoomKey) {
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GatewayManager, IID_IGatewayManager,
                                     reinterpret_cast<void**>(&gateway)),
            S_OK);
  ASSERT_EQ(gateway->Init(&alice.session, &gatewayService), S_OK);
  CComPtr<IServiceOwner> owner;
  gateway->QueryInterface(IID_IServiceOwner, reinterpret_cast<void**>(&owner));
  owner->OnStartup(&gatewayService, false);
  security.Certificate(kGateway, u"gateway");
  gatewayService.Answer(0x03, Tlv(1, Cat({U8(kGateway), Text("gateway")})), 0, nullptr);
  CComPtr<IChatRoom> room = AliceRoom("vault-1");
  // Drops the 0x02 request sent at startup, so that the checks below see key commands alone.
  gatewayService.sent.clear();
  // Having the gateway's certificate is not enough. Until OnFinalStartup has been called the key
  // is refused and nothing is sent.
  EXPECT_EQ(gateway->SendChatKey(room, aliceSigner), E_UNEXPECTED);
  EXPECT_TRUE(gatewayService.sent.empty());
  owner->OnFinalStartup(&gatewayService, false);
  ASSERT_EQ(gateway->SendChatKey(room, aliceSigner), S_OK);
  ASSERT_EQ(gatewayService.Subtypes(), std::vector<uint16_t>{0x04});
  // U16 1, U16 length, the blob signed by Alice holding the key wrapped for the gateway.
  const Bytes id = RoomId(2, "vault-1", 0);
  // Read from the left: 'S' and id 1 for Alice's signature, the room's identity, the length 2,
  // then the wrapped key, which is the gateway's id 5 and the key byte 0x40. 0x40 is the first key
  // the scripted services give out.
  const Bytes blob = Cat({Bytes{'S', kAliceSigner}, id, U16(2), Bytes{kGateway, 0x40}});
  EXPECT_EQ(gatewayService.sent[0].payload,
            Cat({U16(1), U16(static_cast<uint16_t>(blob.size())), blob}));
  EXPECT_EQ(gatewayService.sent[0].context.Get(), nullptr);
}

}  // namespace
