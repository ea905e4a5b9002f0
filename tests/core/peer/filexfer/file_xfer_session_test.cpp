// Transfers between two clients on the switch, through their real agents and sessions:
// whole files (PFT3 and PFT2), resumes, identical copies, collisions, stops, folders,
// and the failures of either side.
#include <sys/stat.h>
#include <unistd.h>

#include "core/peer/filexfer/partial_files.h"
#include "tests/core/peer/filexfer/file_xfer_fixture.h"

namespace XferTest {
namespace {

// Adds nothing to the fixture except a suite name. Both sides are real here, so a test prepares
// files and hooks, calls Transfer, which returns after both sessions have ended, and then compares
// the files on disk with what the two listeners recorded.
class FileXferSession : public FileXferFixture {};

TEST_F(FileXferSession, FiftyMegabytesArriveWhole) {
  const Bytes data = RandomBytes(50u << 20, 7);
  WriteFile(m_source / "big.bin", data);
  Transfer(m_source / "big.bin");
  ExpectCleanEnd();
  EXPECT_TRUE(ReadFile(m_download / "big.bin") == data);
  // The totals may repeat from one progress report to the next but must not fall.
  EXPECT_TRUE(m_receiverEvents.monotonic);
  EXPECT_TRUE(m_senderEvents.monotonic);
  ASSERT_EQ(m_receiverEvents.completes.size(), 1u);
  EXPECT_EQ(m_receiverEvents.completes[0].result, FileXferResult_Done);
  EXPECT_EQ(m_receiverEvents.completes[0].xferred, data.size());
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  EXPECT_EQ(m_senderEvents.completes[0].result, FileXferResult_Done);
  // Each side sends its own statistics report, one for the session, and both have to describe the
  // transfer alike.
  for (auto* endpoint : {m_alice.endpoint, m_bob.endpoint}) {
    ASSERT_EQ(endpoint->Session()->statsReports.size(), 1u);
    const ZoltTest::SSwitchStatsReport& report = endpoint->Session()->statsReports[0];
    EXPECT_EQ(report.reportType, 10);
    // Length, the rendezvous record, then folder flag, file count, 0, size, extension.
    const Bytes& r = report.data;
    // 2 bytes of length, 26 of rendezvous record and five fields of 4 bytes make 48.
    ASSERT_EQ(r.size(), 2u + 26u + 20u);
    // The length is big-endian and counts its own two bytes.
    EXPECT_EQ((r[0] << 8) | r[1], static_cast<int>(r.size()));
    const Bytes tail(r.end() - 20, r.end());
    // Not a folder, one file, zero, then 50 MiB, which is 0x03200000, and the extension filled up
    // to four bytes with a zero.
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x03, 0x20, 0, 0, 'b', 'i', 'n', 0};
    EXPECT_EQ(tail, expected);
  }
}

TEST_F(FileXferSession, ARelayCutResumesWithOnlyTheRest) {
  const Bytes data = RandomBytes(20u << 20, 8);
  WriteFile(m_source / "r.bin", data);
  {
    PeerTest::SRelayKnobs knobs;
    // 40 percent of 20 MiB, which is 8388608 bytes, after which the relay cuts the connection.
    knobs.cutAfter = data.size() * 4 / 10;
    PeerTest::TRelayServer relay(knobs);
    UseRelay(relay.Port());
    Transfer(m_source / "r.bin");
    // Transfer itself accepts any end, so the broken one is checked here. The relay goes away with
    // this block and a new one is started for the second attempt.
    EXPECT_EQ(m_receiverEvents.errorCategory, ErrorCategory_Rendezvous);
  }
  // How much reached the disk before the cut is not fixed, so the size is measured and only
  // required to lie between nothing and the whole.
  const uint64_t partial = fs::file_size(m_download / "r.bin");
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, data.size());
  // Both sides must start anew: the second offer needs empty session pointers and listeners
  // without the first attempt's error.
  ForgetSessions();
  PeerTest::TRelayServer relay;
  UseRelay(relay.Port());
  Transfer(m_source / "r.bin");
  ExpectCleanEnd();
  EXPECT_TRUE(ReadFile(m_download / "r.bin") == data);
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  // The sender's count covers the second session alone, so it equals the missing part. This shows
  // that the first part was not sent again.
  EXPECT_EQ(m_senderEvents.completes[0].xferred, data.size() - partial);
}

TEST_F(FileXferSession, Pft2ChecksOnEveryFileAndEndsClean) {
  const Bytes data = RandomBytes(70001, 3);  // odd, past 64 KiB
  WriteFile(m_source / "odd.bin", data);
  // Limiting Bob to version 1 brings the whole transfer down to PFT2, though Alice's agent is left
  // as it is.
  Transfer(m_source / "odd.bin", 1, 1);
  ExpectCleanEnd();
  EXPECT_TRUE(ReadFile(m_download / "odd.bin") == data);
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  EXPECT_EQ(m_senderEvents.completes[0].result, FileXferResult_Done);
}

// One earlier copy in the download folder and what should become of it. The same test body serves
// both formats; only the highest version and the size of the prefix change.
struct SResumeCase {
  const char* name;
  int32_t highest;
  size_t prefix;         // bytes an earlier transfer left in the download folder
  bool samePrefix;       // the partial copy matches the offered file
  FileXferResult result; // on both sides
  // Set where the copy differs from the source, since a failed check is reported as a collision.
  bool collision;        // reported to the receiver (who then writes from 0)
  bool onlyRestTravels;
};

class FileXferResume : public FileXferFixture,
                       public ::testing::WithParamInterface<SResumeCase> {};

TEST_P(FileXferResume, PartialAndIdenticalCopies) {
  const SResumeCase& c = GetParam();
  const Bytes data = RandomBytes(100001, 11);
  WriteFile(m_source / "f.bin", data);
  Bytes partial(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.prefix));
  // Flips one byte in the middle, for a prefix of 40000 the byte at 20000. The length stays the
  // same, so only a check of the content can tell the copies apart. The prefix must not be empty,
  // or there would be no byte to flip.
  if (!c.samePrefix) partial[partial.size() / 2] ^= 0xFF;
  WriteFile(m_download / "f.bin", partial);
  // The copy stands for one an earlier transfer of this client left.
  ASSERT_TRUE(ZOLT::TPartialFiles::Record(PathBstr(m_download / "f.bin")));
  // Answers from inside the callback; true with a null path means overwrite at the same place.
  m_receiverEvents.onCollision = [](IFileXferSession* s) {
    EXPECT_EQ(s->ResolveFileCollision(true, nullptr), S_OK);
  };
  Transfer(m_source / "f.bin", c.highest, 1);
  ExpectCleanEnd();
  EXPECT_EQ(m_receiverEvents.collisions.size(), c.collision ? 1u : 0u);
  EXPECT_TRUE(ReadFile(m_download / "f.bin") == data);
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  EXPECT_EQ(m_senderEvents.completes[0].result, c.result);
  const uint64_t travelled = m_senderEvents.completes[0].xferred;
  // With a matching prefix of 40000, 60001 of the 100001 bytes travel; for an identical copy the
  // difference is 0. After a collision the file is sent from the start, so all of it counts.
  EXPECT_EQ(travelled, c.onlyRestTravels ? data.size() - c.prefix : data.size());
  EXPECT_FALSE(ZOLT::TPartialFiles::IsRecorded(PathBstr(m_download / "f.bin")))
      << "a complete file is the user's";
}

// An empty partial copy of an empty file is the whole file over PFT3.
TEST_F(FileXferSession, Pft3EmptyCopyOfAnEmptyFileIsAlreadyPresent) {
  WriteFile(m_source / "e.bin", {});
  WriteFile(m_download / "e.bin", {});
  // The record makes the empty file count as a partial copy and not as the user's own, which would
  // be reported as a collision.
  ASSERT_TRUE(ZOLT::TPartialFiles::Record(PathBstr(m_download / "e.bin")));
  Transfer(m_source / "e.bin");
  ExpectCleanEnd();
  EXPECT_TRUE(m_receiverEvents.collisions.empty());
  ASSERT_EQ(m_receiverEvents.completes.size(), 1u);
  EXPECT_EQ(m_receiverEvents.completes[0].result, FileXferResult_AlreadyPresent);
}

// The prefix 100001 is the full length, so those rows cover complete copies. The PFT2 rows use
// 40001 where PFT3 uses 40000: with an odd length the prefix ends in the middle of a 16-bit word
// of the checksum.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileXferResume,
    ::testing::Values(
        SResumeCase{"Pft3Prefix", 2, 40000, true, FileXferResult_Done, false, true},
        SResumeCase{"Pft3OtherPrefix", 2, 40000, false, FileXferResult_Done, true, false},
        SResumeCase{"Pft3Identical", 2, 100001, true, FileXferResult_AlreadyPresent, false, true},
        SResumeCase{"Pft3SameLengthOtherBytes", 2, 100001, false, FileXferResult_Done, true, false},
        SResumeCase{"Pft2Prefix", 1, 40001, true, FileXferResult_Done, false, true},
        SResumeCase{"Pft2OtherPrefix", 1, 40001, false, FileXferResult_Done, true, false},
        SResumeCase{"Pft2Identical", 1, 100001, true, FileXferResult_AlreadyPresent, false, true},
        SResumeCase{"Pft2SameLengthOtherBytes", 1, 100001, false, FileXferResult_Done, true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileXferSession, DecliningACollisionSkipsTheFile) {
  const Bytes data = RandomBytes(5000, 1);
  WriteFile(m_source / "f.bin", data);
  Bytes other = RandomBytes(6000, 2);  // longer: neither resumable nor identical
  // Never recorded as partial, so it is treated as the user's own file and leads to a collision.
  WriteFile(m_download / "f.bin", other);
  m_receiverEvents.onCollision = [](IFileXferSession* s) {
    EXPECT_EQ(s->ResolveFileCollision(false, nullptr), S_OK);
  };
  Transfer(m_source / "f.bin");
  ExpectCleanEnd();
  // Declining must leave the user's file byte for byte as it was.
  EXPECT_TRUE(ReadFile(m_download / "f.bin") == other);
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  EXPECT_EQ(m_senderEvents.completes[0].result, FileXferResult_Skipped);
  // The sender learns of the refusal before any data, so nothing is counted as transferred.
  EXPECT_EQ(m_senderEvents.completes[0].xferred, 0u);
}

TEST_F(FileXferSession, ACollisionWrittenElsewhereStartsFromZero) {
  const Bytes data = RandomBytes(5000, 1);
  WriteFile(m_source / "f.bin", data);
  WriteFile(m_download / "f.bin", RandomBytes(6000, 2));
  const std::u16string elsewhere = U16(m_download / "renamed.bin");
  // The hook refers to the string above, which lives until the test body ends, after the transfer
  // is over.
  m_receiverEvents.onCollision = [&](IFileXferSession* s) {
    EXPECT_EQ(s->ResolveFileCollision(true, elsewhere.c_str()), S_OK);
  };
  Transfer(m_source / "f.bin");
  ExpectCleanEnd();
  // The whole content arrives at the new path, although the file found at the original one was
  // longer than the source.
  EXPECT_TRUE(ReadFile(m_download / "renamed.bin") == data);
  EXPECT_EQ(m_receiverEvents.completes.at(0).result, FileXferResult_Done);
}

TEST_F(FileXferSession, StopRecvEndsTheFileAndTheRequest) {
  // Large enough for the stop to come while data is still flowing.
  WriteFile(m_source / "dir" / "a.bin", RandomBytes(16u << 20, 5));
  WriteFile(m_source / "dir" / "b.bin", RandomBytes(1000, 6));
  bool asked = false;
  m_receiverEvents.onProgress = [&](IFileXferSession* s, const FileXferProgress& p) {
    // Waits for the first MiB, then asks once; progress reports can still come after the request,
    // and they must not repeat it.
    if (asked || p.fileBytes < (1u << 20)) return;
    asked = true;
    EXPECT_EQ(s->CanStop(), S_OK);
    EXPECT_EQ(s->StopRecv(), S_OK);
  };
  Transfer(m_source / "dir");
  ExpectCleanEnd();
  ASSERT_TRUE(asked);
  // Just one completion although the folder held two files: the stop ends the request, not only
  // the current file.
  ASSERT_EQ(m_receiverEvents.completes.size(), 1u);
  EXPECT_EQ(m_receiverEvents.completes[0].result, FileXferResult_Stopped);
  ASSERT_EQ(m_senderEvents.completes.size(), 1u);
  EXPECT_EQ(m_senderEvents.completes[0].result, FileXferResult_Stopped);
  // The second file was never started, so it does not exist even as an empty one.
  EXPECT_FALSE(fs::exists(m_download / "dir" / "b.bin"));
  EXPECT_LT(fs::file_size(m_download / "dir" / "a.bin"), 16u << 20);
}

// A host may close the session from inside a progress report: the receiver ends there,
// the sender hears the peer go (a reset of the connection, or its close).
TEST_F(FileXferSession, ClosingFromAProgressReportEndsBothSides) {
  WriteFile(m_source / "c.bin", RandomBytes(4u << 20, 12));
  // Waits for some data, so the session is closed in the middle of a file and not before it.
  m_receiverEvents.onProgress = [](IFileXferSession* s, const FileXferProgress& p) {
    if (p.fileBytes > 0) s->Close();
  };
  Transfer(m_source / "c.bin");
  // Closing is the host's own choice and so no error on its side. The sender did not ask for it
  // and therefore gets one.
  EXPECT_EQ(m_receiverEvents.errorCategory, -1);
  // The cut file is reported as complete on neither side, not even as stopped.
  EXPECT_TRUE(m_receiverEvents.completes.empty());
  EXPECT_NE(m_senderEvents.errorCategory, -1);
  EXPECT_TRUE(m_senderEvents.completes.empty());
}

TEST_F(FileXferSession, FoldersKeepTheirShapeAndNames) {
  const fs::path dir = m_source / "tree";
  // Covers an empty file, an odd size past 64 KiB, nested folders, and names with two-byte and
  // three-byte UTF-8 characters.
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"top.txt", RandomBytes(33, 1)},
      {"empty.bin", {}},
      {"sub/odd.bin", RandomBytes(70001, 2)},
      {"sub/deeper/caf\xc3\xa9.txt", RandomBytes(10, 3)},
      {"sub/\xe6\x97\xa5\xe6\x9c\xac.txt", RandomBytes(11, 4)},
  };
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  // The link is made before the file it points to, which the next line writes. By the time of the
  // offer it leads to a real file, so it is left out for being a link and not for being broken.
  fs::create_symlink(m_root / "outside.txt", dir / "link.txt");
  WriteFile(m_root / "outside.txt", RandomBytes(12, 5));
  // A folder without files gives nothing to transfer and must not disturb the count at the end.
  fs::create_directories(dir / "nothing");
  // Offers the folder through a slash-star pattern; the files still arrive under the folder's own
  // name.
  Transfer(U16(dir) + u"/*");
  ExpectCleanEnd();
  for (const auto& [name, bytes] : files)
    EXPECT_TRUE(ReadFile(m_download / "tree" / name) == bytes) << name;
  EXPECT_FALSE(fs::exists(m_download / "tree" / "link.txt")) << "links are not offered";
  // One completion for each listed file, so neither the link nor the empty folder produced one.
  EXPECT_EQ(m_receiverEvents.completes.size(), files.size());
}

TEST_F(FileXferSession, AFolderWithoutFilesCannotBeOffered) {
  // Folders alone, however deep, do not make an offer. A path that does not exist fails with a
  // different code, so a host can tell the two apart.
  fs::create_directories(m_source / "void" / "inner");
  EXPECT_EQ(Offer(m_source / "void"), E_FAIL);
  EXPECT_EQ(Offer(m_source / "missing"), E_ACCESSDENIED);
}

TEST_F(FileXferSession, Pft2RefusesFilesOfFourGigabytes) {
  const fs::path sparse = m_source / "huge.bin";
  { std::ofstream(sparse).put('x'); }
  // 4294967296 bytes, one more than the largest 32-bit value. Extending the file leaves a hole, so
  // on common file systems it takes hardly any disk space.
  fs::resize_file(sparse, 1ull << 32);
  Transfer(sparse, 1, 1);
  EXPECT_EQ(m_senderEvents.errorCategory, ErrorCategory_Rendezvous);
  EXPECT_EQ(m_senderEvents.code, 1);
  // The sender detects this and reports it with its own subcode, so the receiver never creates the
  // file.
  EXPECT_EQ(m_senderEvents.subcode, XferError_TooLarge);
  EXPECT_FALSE(fs::exists(m_download / "huge.bin"));
}

TEST_F(FileXferSession, AnUnwritableTargetFailsWithSubcodeThree) {
  WriteFile(m_source / "f.bin", RandomBytes(100, 1));
  // A regular file standing where the target path needs a folder, so the path below it cannot be
  // created.
  WriteFile(m_root / "plain", RandomBytes(1, 1));
  ASSERT_EQ(Offer(m_source / "f.bin"), S_OK);
  ASSERT_TRUE(Receive());
  // Accepting still succeeds; the bad target shows only later, as the error the session ends with.
  ASSERT_EQ(m_receiver->AcceptSend(U16(m_root / "plain" / "f.bin").c_str()), S_OK);
  ASSERT_TRUE(BothEnded());
  EXPECT_EQ(m_receiverEvents.errorCategory, ErrorCategory_Rendezvous);
  EXPECT_EQ(m_receiverEvents.code, 1);
  EXPECT_EQ(m_receiverEvents.subcode, XferError_TargetUnwritable);
}

TEST_F(FileXferSession, AReceiveProposalOfAnotherServiceIsRefused) {
  KVET::CComPtr<IProposal> proposal;
  // Bob's channel can create a proposal for any service; the agent has to look at which one it is.
  ASSERT_EQ(m_bob.channel->CreateProposal(RVID_FileSharing, &proposal), S_OK);
  KVET::CComPtr<IFileXferSession> session;
  EXPECT_EQ(m_bobAgent->ReceiveProposal(proposal, &session), E_FAIL);
  // A missing proposal is told apart from a wrong one by its error code.
  EXPECT_EQ(m_bobAgent->ReceiveProposal(nullptr, &session), E_UNEXPECTED);
}

// A receiver whose host never answers a collision leaves both sides waiting: the
// receiver for its host, the sender for the receiver's answer. Whichever side has the
// wait limit ends with a time-out once it passes, and not before; the other hears the
// connection go.
TEST_F(FileXferSession, AnUnansweredCollisionEndsTheSessionAtTheWaitLimit) {
  constexpr int32_t kLimitMs = 5000;
  // Runs the same deadlock twice, each time with the limit on the other side.
  for (const bool senderWaits : {false, true}) {
    SCOPED_TRACE(senderWaits ? "the sender's limit" : "the receiver's limit");
    WriteFile(m_source / "f.bin", RandomBytes(5000, 1));
    // Not recorded as partial, so it leads to a collision, which the listener merely notes because
    // no hook is set.
    WriteFile(m_download / "f.bin", RandomBytes(6000, 2));
    ASSERT_EQ(Offer(m_source / "f.bin"), S_OK);
    ASSERT_TRUE(Receive());
    IFileXferSession* limited = senderWaits ? m_sender.Get() : m_receiver.Get();
    IFileXferSession* other = senderWaits ? m_receiver.Get() : m_sender.Get();
    for (IFileXferSession* s : {limited, other}) {
      KVET::CComPtr<IFileXferSessionInternal> internal;
      ASSERT_EQ(s->QueryInterface(IID_IFileXferSessionInternal, reinterpret_cast<void**>(&internal)),
                S_OK);
      // A negative limit is refused and must be told apart from 0.
      EXPECT_EQ(internal->SetWaitLimit(-1), E_INVALIDARG);
      // 0 switches the limit off, so only the chosen side can time out and the other one's error
      // can come only from the closed connection.
      ASSERT_EQ(internal->SetWaitLimit(s == limited ? kLimitMs : 0), S_OK);
    }
    ASSERT_EQ(m_receiver->AcceptSend(nullptr), S_OK);
    // Both sides are waiting once the collision has been reported, so the clock is moved only
    // after that.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_receiverEvents.collisions.empty(); }));
    // The test moves the timers itself and need not really wait: 4500 ms is short of the limit,
    // and the next step to 5500 ms passes it.
    m_timers->Advance(kLimitMs - 500);
    EXPECT_FALSE(m_senderEvents.ended || m_receiverEvents.ended);
    m_timers->Advance(1000);
    ASSERT_TRUE(BothEnded());
    const TXferListener& timedOut = senderWaits ? m_senderEvents : m_receiverEvents;
    const TXferListener& left = senderWaits ? m_receiverEvents : m_senderEvents;
    EXPECT_EQ(timedOut.errorCategory, ErrorCategory_Rendezvous);
    EXPECT_EQ(timedOut.code, RendezvousError_Timeout);
    EXPECT_EQ(left.errorCategory, ErrorCategory_Rendezvous);
    // The side without a limit sees only that the connection went away, not why.
    EXPECT_EQ(left.code, RendezvousError_UnexpectedClose);
    // Clears the old proposal and both listeners, so that the second round starts from its own
    // offer.
    ForgetSessions();
  }
}

}  // namespace
}  // namespace XferTest
