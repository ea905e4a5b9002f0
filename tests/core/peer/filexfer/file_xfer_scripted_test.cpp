// Bob's receiving session against a scripted sender that speaks its own PFT codec over
// the switch: what a hostile or broken sender says ends the session with 10,1 and
// writes nothing outside the download folder; well-formed headers split or packed in
// any way are handled.
#include <string.h>
#include <sys/stat.h>

#include "core/peer/filexfer/partial_files.h"
#include "tests/core/peer/filexfer/file_xfer_fixture.h"
#include "tests/support/pft_sender.h"

namespace XferTest {
namespace {

using PftTest::SHeader;
using PftTest::XferName;

// The script takes Alice's place on her channel while Bob's side stays real. A test starts the
// script, lets Bob accept, then sends encoded headers and raw data and compares Bob's answers,
// collected in the script's headers, with the events his listener recorded.
class FileXferScripted : public FileXferFixture {
 protected:
  // The script works through Alice's channel, so it is cut before the base class takes the parties
  // down.
  void TearDown() override {
    m_script.Cut();
    FileXferFixture::TearDown();
  }
  // The scripted sender offers; Bob accepts into his download folder (true when the
  // connection stands).
  bool Connect(uint16_t type, uint16_t count, uint64_t size, const std::string& name) {
    // The offers in these tests use type 1 for a single file and type 2 for a named folder. Count
    // and size are what the offer promises; the headers sent later are held against them.
    if (!m_script.Start(m_alice.channel, kAlice, kBob,
                        PftTest::ServiceData(type, count, size, XferName(name))))
      return false;
    if (!Receive()) return false;
    if (m_receiver->AcceptSend(nullptr) != S_OK) return false;
    // Waits for both ends: the script must be connected, and Bob's session must have reported at
    // least one state.
    return QuibTest::RunUntil([&] { return m_script.connected && m_receiverEvents.states.size() > 0; });
  }
  // Builds a 0x0101 header, which announces the next file. The left count includes the file being
  // announced, so three files go out as 3, 2, 1. The cookie is not set here; a test that encodes
  // the header itself copies in the script's.
  static SHeader Announce(const std::string& name, uint64_t fileSize, uint64_t total,
                          uint16_t files = 1, uint16_t left = 1) {
    SHeader h;
    h.type = 0x0101;
    h.totalFiles = files;
    h.filesLeft = left;
    h.totalSize = total;
    h.fileSize = fileSize;
    h.name = XferName(name);
    return h;
  }
  // Checks category and code only. The subcode differs from case to case and is left to the
  // caller.
  bool EndsWithError() {
    return QuibTest::RunUntil([&] { return m_receiverEvents.ended; }) &&
           m_receiverEvents.errorCategory == ErrorCategory_Rendezvous &&
           m_receiverEvents.code == 1;
  }
  // Every regular file under a folder, by path.
  static std::vector<std::string> FilesUnder(const fs::path& dir) {
    // The folder must exist, or the iterator throws. Linked folders are not entered, and a FIFO is
    // not counted as a regular file.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }

  // Keeps every header it has read, so a test with several rounds replaces it between them;
  // otherwise HasHeader could be satisfied by an answer from an earlier round.
  PftTest::TScriptedSender m_script;
};

TEST_F(FileXferScripted, OfferedNamesThatAreNoNamesAreRefused) {
  // None of these ends in a usable file name: the parent, the folder itself, nothing at all, and a
  // path whose last part is the parent.
  for (const char* name : {"..", ".", "", "dir/.."}) {
    SCOPED_TRACE(name);
    PftTest::TScriptedSender script;
    // The bytes of the name go into the offer as they are, without XferName.
    ASSERT_TRUE(script.Start(m_alice.channel, kAlice, kBob,
                             PftTest::ServiceData(1, 1, 10, Bytes(name, name + strlen(name)))));
    ASSERT_TRUE(Receive());
    // Receiving the proposal succeeds; the name is refused only when Bob accepts, with a plain
    // E_FAIL and before a transfer starts.
    EXPECT_EQ(m_receiver->AcceptSend(nullptr), E_FAIL);
    // Everything of this round is undone by hand, since the next name needs an empty m_receiver
    // and a proposal list without the old offer.
    Unlisten(m_receiver, m_receiverEvents);
    m_receiver->Close();
    m_receiver.Release();
    m_bob.listener.Clear();
    script.Cut();
    m_switch->Flush();
  }
  // Looks under the whole temporary root, not just the download folder, so a file that landed
  // beside it would be found too.
  EXPECT_TRUE(FilesUnder(m_root).empty());
}

// One way for a sender to misbehave. The test first plants files, then connects with the given
// offer, runs the script and compares the subcode.
struct SBadCase {
  const char* name;
  uint16_t type;   // of the offer
  std::string offered;
  // Runs before the connection and may be null when the case needs nothing on disk.
  std::function<void(const fs::path& download, const fs::path& root)> plant;
  // Runs once Bob has accepted and the connection stands.
  std::function<void(PftTest::TScriptedSender&)> script;
  // 0 where the header or the data itself is refused, XferError_TargetUnwritable where the place
  // on disk is.
  int32_t subcode;
};

class FileXferHostile : public FileXferScripted,
                        public ::testing::WithParamInterface<SBadCase> {};

TEST_P(FileXferHostile, EndsTheSessionAndWritesNothingOutside) {
  const SBadCase& c = GetParam();
  // Made before planting, because one of the cases links to this folder.
  fs::create_directories(m_root / "outside");
  if (c.plant) c.plant(m_download, m_root);
  ASSERT_TRUE(Connect(c.type, 1, 1000, c.offered));
  // An ASSERT inside a script leaves only the script, so the checks below still run.
  c.script(m_script);
  ASSERT_TRUE(EndsWithError()) << m_receiverEvents.code << "," << m_receiverEvents.subcode;
  EXPECT_EQ(m_receiverEvents.subcode, c.subcode);
  // A file written through one of the planted links would turn up here.
  EXPECT_TRUE(FilesUnder(m_root / "outside").empty());
  EXPECT_FALSE(fs::exists(m_root / "x"));
}

// A free function, because the scripts in the table below are lambdas outside the fixture and
// cannot reach its protected Announce. The default total of 1000 equals the size that the hostile
// cases offer.
SHeader Announced(const std::string& name, uint64_t size = 10, uint64_t total = 1000) {
  SHeader h;
  h.type = 0x0101;
  h.totalSize = total;
  h.fileSize = size;
  h.name = XferName(name);
  return h;
}

// Names are tried first, then planted targets, then wrong headers and wrong amounts of data. In
// the climbing case the first parent step only cancels "a"; the second one leaves the offered
// folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileXferHostile,
    ::testing::Values(
        SBadCase{"Climbing", 2, "dl", nullptr,
                 [](auto& s) { s.Send(Announced("a/../../x")); }, 0},
        SBadCase{"Absolute", 1, "x", nullptr, [](auto& s) { s.Send(Announced("/etc/x")); }, 0},
        SBadCase{"ThroughAPlantedLink", 2, "dl",
                 [](const fs::path& d, const fs::path& r) {
                   // The announced name sub/x has no parent step in it, yet its folder part is a
                   // link, so following it would put the file into the outside folder.
                   fs::create_directories(d / "dl");
                   fs::create_directory_symlink(r / "outside", d / "dl" / "sub");
                 },
                 [](auto& s) { s.Send(Announced("sub/x")); }, XferError_TargetUnwritable},
        SBadCase{"IntoALinkedLeaf", 2, "dl",
                 [](const fs::path& d, const fs::path& r) {
                   // The link's target does not exist. Opening it for writing in the usual way
                   // would create the target, outside the download folder.
                   fs::create_directories(d / "dl");
                   fs::create_symlink(r / "outside" / "f", d / "dl" / "f");
                 },
                 [](auto& s) { s.Send(Announced("f")); }, XferError_TargetUnwritable},
        SBadCase{"IntoAFifo", 2, "dl",
                 [](const fs::path& d, const fs::path&) {
                   // Opening a FIFO for writing normally blocks until a reader comes, so it has to
                   // be refused for the session to end at all.
                   fs::create_directories(d / "dl");
                   ASSERT_EQ(mkfifo((d / "dl" / "f").c_str(), 0600), 0);
                 },
                 [](auto& s) { s.Send(Announced("f")); }, XferError_TargetUnwritable},
        SBadCase{"ShortHeader", 1, "f", nullptr,
                 [](auto& s) {
                   // Only the length stated in the header is wrong; name and sizes are those of a
                   // valid announcement.
                   SHeader h = Announced("f");
                   h.length = 150;
                   s.Send(h);
                 },
                 0},
        SBadCase{"OtherMagic", 1, "f", nullptr,
                 [](auto& s) {
                   // Encoded by hand because one byte is changed after encoding. The cookie is set
                   // correctly first, so that the fourth byte is the only thing wrong.
                   SHeader h = Announced("f");
                   h.cookie = s.cookie;
                   PftTest::Bytes b = PftTest::Encode(h);
                   b[3] = '9';
                   s.Write(b);
                 },
                 0},
        SBadCase{"LargerThanTheOffer", 1, "f", nullptr,
                 [](auto& s) { s.Send(Announced("f", 2000)); }, 0},
        SBadCase{"ResumeOffsetNotAsked", 1, "f",
                 [](const fs::path& d, const fs::path&) {
                   // With 400 recorded bytes on disk and 1000 announced, Bob asks to resume at
                   // 400. The script answers with 401, one byte past what he asked for.
                   WriteFile(d / "f", Bytes(400, 7));
                   ZOLT::TPartialFiles::Record(PathBstr(d / "f"));  // left by this client
                 },
                 [](PftTest::TScriptedSender& s) {
                   s.Send(Announced("f", 1000));
                   // The answer may go out only after Bob's question has arrived; sent earlier, it
                   // would be refused for coming out of turn and not for its offset.
                   ASSERT_TRUE(QuibTest::RunUntil([&] { return s.HasHeader(0x0205); }));
                   SHeader h = Announced("f", 1000);
                   h.type = 0x0106;
                   h.bytesReceived = 401;
                   s.Send(h);
                 },
                 0},
        SBadCase{"DataBeyondTheFile", 1, "f", nullptr,
                 [](PftTest::TScriptedSender& s) {
                   // Twenty bytes for a file of ten. They still fit the 1000 bytes of the offer,
                   // so it is the file's own size that is exceeded.
                   s.Send(Announced("f", 10));
                   ASSERT_TRUE(QuibTest::RunUntil([&] { return s.HasHeader(0x0202); }));
                   s.Write(Bytes(20, 1));
                 },
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop proposal at or below the bytes already written ends the file at once; one past
// the file's size is ignored and the file completes.
TEST_F(FileXferScripted, StopOffsetsBelowAndBeyondTheData) {
  // Each round writes 300 of 1000 bytes before the stop. Offset 100 is already passed and 300 is
  // just reached, so both end the file at 300: written bytes are not taken back. Offset 1001 lies
  // past the end, so the other 700 bytes are still sent and the file completes.
  struct SCase {
    uint64_t offset;
    FileXferResult result;
    uint64_t bytes;
  } cases[] = {{100, FileXferResult_Stopped, 300}, {300, FileXferResult_Stopped, 300},
               {1001, FileXferResult_Done, 1000}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(Connect(1, 1, 1000, "f"));
    m_script.Send(Announced("f", 1000));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0202); }));
    ASSERT_TRUE(m_script.Write(Bytes(300, 3)));
    // Bob must have counted all 300 bytes before the stop arrives, or the offset would be compared
    // with a smaller number.
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      return !m_receiverEvents.progress.empty() && m_receiverEvents.progress.back().fileBytes == 300;
    }));
    // A stop travels as a proposal over the switch and not as a header on the connection; its size
    // field carries the offset.
    ASSERT_TRUE(m_script.Propose(PftTest::ServiceData(20, 0, c.offset, {})));
    m_switch->Flush();
    if (c.result == FileXferResult_Done) m_script.Write(Bytes(700, 4));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_receiverEvents.ended; }));
    EXPECT_EQ(m_receiverEvents.errorCategory, -1);
    ASSERT_EQ(m_receiverEvents.completes.size(), 1u);
    EXPECT_EQ(m_receiverEvents.completes[0].result, c.result);
    ASSERT_TRUE(m_script.HasHeader(0x0204));
    EXPECT_EQ(m_script.headers.back().bytesReceived, c.bytes);
    // The footer marks a stopped file with flag 0x40.
    EXPECT_EQ(m_script.headers.back().flags & 0x40, c.result == FileXferResult_Stopped ? 0x40 : 0);
    ForgetSessions();
    m_script.Cut();
    // A fresh script starts without headers, so the next wait for 0x0202 cannot be met by this
    // round's answer.
    m_script = PftTest::TScriptedSender();
    // Left in place, the file would turn the next round into a resume or a collision.
    fs::remove(m_download / "f");
  }
}

// A file at the target is the user's unless this client left it unfinished. Only such
// a partial file is offered for resume (0x0205 with its length); any other, in the
// download folder or in a sub-folder the offer names, shorter, longer or equal, is a
// collision the host answers before anything about the file goes to the peer, over
// either wire version.
TEST_F(FileXferScripted, OnlyAPartialFileOfOurOwnIsResumed) {
  // The announced file has 1000 bytes throughout, so 400, 1500 and 1000 local bytes are the
  // shorter, longer and equal copies. The last row has the same 400 bytes as the first and differs
  // only in being recorded.
  struct SCase {
    const char* name;
    uint16_t type;
    const char* offer;
    const char* announced;
    fs::path local;
    size_t length;
    bool recorded;
  } cases[] = {
      {"shorter", 1, "f", "f", "f", 400, false},
      {"longer", 1, "f", "f", "f", 1500, false},
      {"equal", 1, "f", "f", "f", 1000, false},
      {"in a named sub-folder", 2, "dl", "sub/f", fs::path("dl") / "sub" / "f", 400, false},
      {"a partial file this client left", 1, "f", "f", "f", 400, true},
  };
  for (bool pft3 : {true, false}) {
    for (const SCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pft3 ? " PFT3" : " PFT2"));
      const fs::path local = m_download / c.local;
      // A constant fill that is easy to compare again after the collision has been declined.
      const Bytes mine(c.length, 5);
      WriteFile(local, mine);
      if (c.recorded) {
        ASSERT_TRUE(ZOLT::TPartialFiles::Record(PathBstr(local)));
      }
      // Started directly and not through Connect, which has no way to choose versions. The
      // header's pft3 flag below has to agree with the version chosen here.
      ASSERT_TRUE(m_script.Start(m_alice.channel, kAlice, kBob,
                                 PftTest::ServiceData(c.type, 1, 1000, XferName(c.offer)),
                                 pft3 ? 2 : 1, 1));
      ASSERT_TRUE(Receive());
      ASSERT_EQ(m_receiver->AcceptSend(nullptr), S_OK);
      ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.connected; }));
      SHeader announce = Announced(c.announced, 1000);
      announce.pft3 = pft3;
      m_script.Send(announce);
      if (c.recorded) {
        ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0205); }));
        // The resume request names the length of the partial file, here 400.
        EXPECT_EQ(m_script.headers.back().bytesReceived, c.length);
        EXPECT_TRUE(m_receiverEvents.collisions.empty());
      } else {
        ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_receiverEvents.collisions.empty(); }));
        // Delivers and reads whatever is still under way before the check that no resume request
        // came; without this a late one would go unnoticed.
        m_switch->Flush();
        m_script.Pump();
        EXPECT_FALSE(m_script.HasHeader(0x0205)) << "the local file was described to the peer";
        // Declining skips the file: the footer reports 0 bytes and the local copy stays as it was.
        ASSERT_EQ(m_receiver->ResolveFileCollision(false, nullptr), S_OK);
        ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0204); }));
        EXPECT_EQ(m_script.headers.back().bytesReceived, 0u);
        EXPECT_FALSE(m_script.HasHeader(0x0205));
        EXPECT_TRUE(ReadFile(local) == mine);
      }
      ForgetSessions();
      m_script.Cut();
      m_script = PftTest::TScriptedSender();
      // The record is kept apart from the file, and the next pass uses the same path "f" for
      // copies that must not count as partial. A leftover record would make its first case a
      // resume.
      ZOLT::TPartialFiles::Forget(PathBstr(local));
      fs::remove_all(m_download);
      fs::create_directories(m_download);
    }
  }
}

// PFT2 checks the whole file at its end: data that does not match the announced
// checksum ends as a mismatch, and the footer carries the checksum of what arrived.
TEST_F(FileXferScripted, Pft2DataAgainstAnotherChecksumIsAMismatch) {
  // The last two arguments limit the exchange to version 1, which is PFT2.
  ASSERT_TRUE(m_script.Start(m_alice.channel, kAlice, kBob,
                             PftTest::ServiceData(1, 1, 3, XferName("f")), 1, 1));
  ASSERT_TRUE(Receive());
  ASSERT_EQ(m_receiver->AcceptSend(nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.connected; }));
  SHeader h = Announced("f", 3, 3);
  h.pft3 = false;
  // Deliberately not the checksum of the three bytes sent below.
  h.crc = 0x1234;
  m_script.Send(h);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0202); }));
  // Bob's answer has to come in the older format as well.
  EXPECT_FALSE(m_script.headers.back().pft3);
  ASSERT_TRUE(m_script.Write(Bytes{0x01, 0x02, 0x03}));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0204); }));
  // The RFC 1071 checksum of 01 02 03: ~(0x0102 + 0x0300) = 0xFBFD.
  EXPECT_EQ(m_script.headers.back().receivedChecksum, 0xFBFD);
  ASSERT_EQ(m_receiverEvents.completes.size(), 1u);
  EXPECT_EQ(m_receiverEvents.completes[0].result, FileXferResult_ChecksumMismatch);
}

// The side that listened must see the exchange's cookie in the first header it
// reads: a scripted receiver that names another one gets no data.
TEST_F(FileXferScripted, AReceiverNamingAnotherCookieGetsNothing) {
  // The roles are turned round here: Alice's real agent sends, and the script accepts the proposal
  // in Bob's place.
  WriteFile(m_source / "f.bin", RandomBytes(5000, 1));
  ASSERT_EQ(Offer(m_source / "f.bin"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  ASSERT_TRUE(m_script.Accept(m_bob.listener.received.back(), kBob));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0101); }));
  // Starts as a copy of Alice's own announcement, so that apart from its type the cookie is what
  // makes this acceptance wrong.
  SHeader ok = m_script.headers.back();
  ok.type = 0x0202;
  ok.cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  // Replaces the length that came with the parsed header before it is encoded again.
  ok.length = -1;
  // Written as encoded bytes so that the cookie set above is the one that goes out.
  ASSERT_TRUE(m_script.Write(PftTest::Encode(ok)));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_senderEvents.ended; }));
  EXPECT_EQ(m_senderEvents.errorCategory, ErrorCategory_Rendezvous);
  EXPECT_EQ(m_senderEvents.code, 1);
  EXPECT_TRUE(m_senderEvents.completes.empty());
  // Reads anything Alice may still have sent, so that the count below covers it.
  m_script.Pump();
  EXPECT_EQ(m_script.headers.size(), 1u) << "nothing after the announcement";
}

// While the sender checks a resume it waits for nothing: a receiver that asks to resume
// and at once accepts from 0 is refused.
TEST_F(FileXferScripted, NoHeaderWhileTheResumeCheckRuns) {
  // One MiB of source data, of which the resume request below claims the first 1000 bytes.
  WriteFile(m_source / "f.bin", RandomBytes(1u << 20, 1));
  ASSERT_EQ(Offer(m_source / "f.bin"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
  ASSERT_TRUE(m_script.Accept(m_bob.listener.received.back(), kBob));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_script.HasHeader(0x0101); }));
  SHeader resume = m_script.headers.back();
  resume.type = 0x0205;
  resume.bytesReceived = 1000;
  resume.length = -1;
  // Copied from the resume request, so the two headers differ only in type and offset.
  SHeader ok = resume;
  ok.type = 0x0202;
  ok.bytesReceived = 0;
  // Both carry the right cookie; what is wrong is solely that the second header comes too early.
  resume.cookie = ok.cookie = m_script.cookie;
  PftTest::Bytes both = PftTest::Encode(resume);
  const PftTest::Bytes second = PftTest::Encode(ok);
  both.insert(both.end(), second.begin(), second.end());
  // One write for both headers, so the acceptance follows directly on the request and does not
  // wait for the sender's answer.
  ASSERT_TRUE(m_script.Write(both));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_senderEvents.ended; }));
  EXPECT_EQ(m_senderEvents.errorCategory, ErrorCategory_Rendezvous);
  EXPECT_EQ(m_senderEvents.code, 1);
  EXPECT_TRUE(m_senderEvents.progress.empty()) << "no data went out";
}

TEST_F(FileXferScripted, HeadersPackedInOneReadOrSplitAcrossReads) {
  // Three files of a folder offer, all of size 0: no data separates the headers, so each
  // announcement can follow directly on the one before.
  ASSERT_TRUE(Connect(2, 3, 0, "dl"));
  SHeader first = Announce("a", 0, 0, 3, 3);
  SHeader second = Announce("sub/b", 0, 0, 3, 2);
  first.cookie = second.cookie = m_script.cookie;
  PftTest::Bytes both = PftTest::Encode(first);
  const PftTest::Bytes tail = PftTest::Encode(second);
  both.insert(both.end(), tail.begin(), tail.end());
  ASSERT_TRUE(m_script.Write(both));
  // The second header must be handled from the bytes left over after the first, as nothing further
  // is written before this wait.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_receiverEvents.completes.size() == 2; }));

  SHeader third = Announce("c", 0, 0, 3, 1);
  third.cookie = m_script.cookie;
  const PftTest::Bytes split = PftTest::Encode(third);
  // The first 100 bytes do not make up the whole header, so the receiver has to keep them until
  // the rest arrives.
  ASSERT_TRUE(m_script.Write(PftTest::Bytes(split.begin(), split.begin() + 100)));
  // Gives the receiver several turns to read the fragment, so that the unchanged count below shows
  // it waited and did not just lag behind.
  for (int i = 0; i < 20; ++i) QuibDispatchMessages(-1);
  EXPECT_EQ(m_receiverEvents.completes.size(), 2u);
  ASSERT_TRUE(m_script.Write(PftTest::Bytes(split.begin() + 100, split.end())));
  // The third header had a left count of 1, so the request ends after it without a further
  // message.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_receiverEvents.ended; }));
  EXPECT_EQ(m_receiverEvents.errorCategory, -1);
  EXPECT_TRUE(fs::exists(m_download / "dl" / "a"));
  EXPECT_TRUE(fs::exists(m_download / "dl" / "sub" / "b"));
  EXPECT_TRUE(fs::exists(m_download / "dl" / "c"));
  m_script.Pump();
  int footers = 0;
  // The comparison adds 1 for each footer; there has to be one for each file, empty or not.
  for (const SHeader& h : m_script.headers) footers += h.type == 0x0204;
  EXPECT_EQ(footers, 3);
}

}  // namespace
}  // namespace XferTest
