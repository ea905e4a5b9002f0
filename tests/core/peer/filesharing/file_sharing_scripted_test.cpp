// Sharing sessions against a scripted peer speaking the test's own codecs: a server
// that lies to Bob's requesting session, and a requester that sends Alice's serving
// session what it likes. Bad input ends the session with 10,1 or is refused with
// 0x110F; nothing is written where it should not be.
#include "tests/core/peer/filesharing/file_sharing_fixture.h"
#include "tests/support/lst1_encoder.h"
#include "tests/support/pft_sender.h"

namespace ShareTest {
namespace {

using PftTest::SHeader;
using PftTest::XferName;

SHeader Header(uint16_t type, const std::string& name, uint64_t fileSize = 0,
               uint8_t flags = 0x20) {
  SHeader h;
  h.type = type;
  h.fileSize = fileSize;
  h.totalSize = fileSize;
  h.flags = flags;
  h.name = XferName(name);
  return h;
}

class FileSharingScripted : public FileSharingFixture {
 protected:
  void TearDown() override {
    m_script.Cut();
    FileSharingFixture::TearDown();
  }
  // Bob asks the scripted server for the list of shares; true once connected.
  bool BobAsks() {
    if (FAILED(m_bobShares->StartSession(kAlice, u"", u"", u"en", 0, &m_receiver, 0)))
      return false;
    Listen(m_receiver, m_receiverEvents);
    return QuibTest::RunUntil([&] { return !m_alice.listener.received.empty(); }) &&
           m_script.Accept(m_alice.listener.received.back(), kAlice) &&
           QuibTest::RunUntil([&] { return m_script.connected; });
  }
  // The scripted server sends a listing of those bytes; true once Bob's footer came.
  bool ServeListing(const PftTest::Bytes& listing) {
    const size_t asked = Count(0x1209), done = Count(0x120B);
    if (!m_script.Send(Header(0x1108, "", listing.size(), 0x30))) return false;
    if (!QuibTest::RunUntil([&] { return Count(0x1209) > asked || m_receiverEvents.ended; }))
      return false;
    return m_script.Write(listing) &&
           QuibTest::RunUntil([&] { return Count(0x120B) > done || m_receiverEvents.ended; }) &&
           !m_receiverEvents.ended;
  }
  // A fresh script and fresh sessions for the next case.
  void NextCase() {
    m_script.Cut();
    m_script.connected = m_script.closed = false;
    m_script.headers.clear();
    ForgetSessions();
    m_alice.listener.Clear();
  }
  bool BobFails() {
    return QuibTest::RunUntil([&] { return m_receiverEvents.ended; }) &&
           m_receiverEvents.errorCategory == ErrorCategory_Rendezvous &&
           m_receiverEvents.code == 1;
  }

  // The scripted requester proposes to Alice; Alice serves it with her hook.
  bool RequesterAsks(uint16_t type, const std::string& logical) {
    if (!m_script.Start(m_bob.channel, kBob, kAlice,
                        PftTest::ServiceData(type, 2, 1, PftTest::Bytes(logical.begin(), logical.end())), 2, 1,
                        RVID_FileSharing) ||
        !QuibTest::RunUntil([&] { return !m_alice.listener.received.empty(); }) ||
        FAILED(m_aliceShares->ReceiveProposal(m_alice.listener.received.back(), &m_sender)))
      return false;
    Listen(m_sender, m_senderEvents);
    m_sender->SetAccessControl(&m_hook);
    return true;
  }
  // Alice's listing arrives whole and the requester acknowledges it.
  bool TakeListing() {
    if (!QuibTest::RunUntil([&] { return m_script.HasHeader(0x1108); })) return false;
    const SHeader announced = m_script.headers.back();
    PftTest::Bytes listing;
    return m_script.Send(Header(0x1209, "")) &&
           QuibTest::RunUntil([&] {
             return !listing.empty() || m_script.TakeData(announced.fileSize, &listing);
           }) &&
           listing.size() >= 4 && memcmp(listing.data(), "Lst1", 4) == 0 &&
           m_script.Send(Header(0x120B, "", 0, 0x21)) &&
           QuibTest::RunUntil([&] { return m_senderEvents.sessionCompletes > 0; });
  }
  bool AliceFails() {
    return QuibTest::RunUntil([&] { return m_senderEvents.ended; }) &&
           m_senderEvents.errorCategory == ErrorCategory_Rendezvous && m_senderEvents.code == 1;
  }
  size_t Count(uint16_t type) {
    m_script.Pump();
    size_t n = 0;
    for (const SHeader& h : m_script.headers) n += h.type == type;
    return n;
  }

  PftTest::TScriptedSender m_script;
};

TEST_F(FileSharingScripted, AListingAnnouncedAboveTheLimitEndsBobBeforeAnythingIsWritten) {
  ASSERT_TRUE(BobAsks());
  ASSERT_TRUE(m_script.Send(Header(0x1108, "", 64ull * 1024 * 1024 + 1, 0x30)));
  ASSERT_TRUE(BobFails());
  EXPECT_EQ(m_receiverEvents.subcode, 0);
  EXPECT_FALSE(m_script.HasHeader(0x1209));
}

TEST_F(FileSharingScripted, ABadListingLeavesTheTreeAndTheConnection) {
  ASSERT_TRUE(BobAsks());
  ASSERT_TRUE(ServeListing({'N', 'o', 'p', 'e', 0, 1}));
  EXPECT_EQ(m_receiver->GetNumEntries(u"", nullptr), E_POINTER);
  int32_t count = 0;
  EXPECT_EQ(m_receiver->GetNumEntries(u"", &count), E_UNEXPECTED);
  // A cut-off listing keeps what came before the cut.
  ASSERT_EQ(m_receiver->RequestListing(u""), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Count(0x120E) == 1; }));
  ZoltTest::TLst1Encoder cut;
  cut.Magic().Entry(u"docs", 0, 0, 3).U32(0x0101, 5).Raw({0x04, 0x04, 0x00});
  ASSERT_TRUE(ServeListing(cut.Bytes()));
  EXPECT_EQ(Entries(u""), (std::map<std::u16string, uint32_t>{{u"docs", 3}}));
}

TEST_F(FileSharingScripted, HeadersOutOfTurnEndBob) {
  struct SCase {
    const char* what;
    uint16_t type;
  };
  for (const SCase& c : {SCase{"a refusal while a listing is awaited", 0x110F},
                         SCase{"a file instead of the listing", 0x0101},
                         SCase{"a request to the requester", 0x120C}}) {
    ASSERT_TRUE(BobAsks()) << c.what;
    m_script.Send(Header(c.type, "docs/a.txt", 3));
    EXPECT_TRUE(BobFails()) << c.what;
    NextCase();
  }
}

TEST_F(FileSharingScripted, AliceAnswersRequestsAndRefusesWhatSheCannotServe) {
  ASSERT_TRUE(RequesterAsks(FileXferType_GetListing, ""));
  ASSERT_EQ(m_sender->AcceptGet(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.connected; }));
  ASSERT_TRUE(TakeListing());
  // Requests that cannot be served are refused, the connection standing: names that
  // climb out of the shares fold to names that map nowhere.
  const std::vector<std::pair<uint16_t, std::string>> refused = {
      {0x120C, "docs/missing.txt"}, {0x120C, "nowhere/a.txt"}, {0x120C, ""},
      {0x120C, "docs/sub/../../x"}, {0x120C, "docs/../../etc/passwd"}, {0x120E, "nowhere/"},
  };
  for (const auto& [type, name] : refused) {
    const size_t before = Count(0x110F);
    m_script.Send(Header(type, name));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return Count(0x110F) > before || m_senderEvents.ended; }))
        << name;
    EXPECT_FALSE(m_senderEvents.ended) << name;
  }
  EXPECT_EQ(Count(0x0101), 0u);
  // Then a file is served.
  m_script.Send(Header(0x120C, "docs/a.txt"));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return Count(0x0101) == 1; }));
  EXPECT_EQ(m_script.headers.back().fileSize, 3u);
  EXPECT_FALSE(m_senderEvents.ended);
}

TEST_F(FileSharingScripted, AliceEndsOnAHeaderOutOfTurn) {
  struct SCase {
    uint16_t type;
    std::string name;
  };
  for (const SCase& c : {SCase{0x0101, "docs/a.txt"}, SCase{0x1209, ""},
                         SCase{0x0202, "docs/a.txt"}, SCase{0x110F, ""}}) {
    ASSERT_TRUE(RequesterAsks(FileXferType_GetListing, "docs/"));
    ASSERT_EQ(m_sender->AcceptGet(), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.connected; }));
    ASSERT_TRUE(TakeListing());
    m_script.Send(Header(c.type, c.name));
    EXPECT_TRUE(AliceFails()) << c.name;
    NextCase();
  }
}

TEST_F(FileSharingScripted, AProposalForAFileOrAnUnknownShareIsRejected) {
  for (const auto& [type, name] : {std::pair<uint16_t, std::string>{FileXferType_GetFile, "docs/a.txt"},
                                   {FileXferType_GetListing, "nowhere/"}}) {
    ASSERT_TRUE(RequesterAsks(type, name));
    EXPECT_EQ(m_sender->AcceptGet(), E_FAIL) << name;
    EXPECT_TRUE(QuibTest::RunUntil([&] { return m_script.closed; })) << name;
    NextCase();
  }
}

}  // namespace
}  // namespace ShareTest
