// The shared rendezvous helpers: the statistics record and its codes, ticket reading,
// the NAT tests and the logical paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/component/com_ptr.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "runtime/thread.h"
#include "tests/support/core_fixture.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/tolv_switch.h"

namespace {

using KVET::CComPtr;
using RendezvousTest::Bytes;
using ZOLT::SRendezvousSessionStats;

// Copies the text out so that EXPECT_EQ can compare it with a std::u16string.
std::u16string Str(const QUIB::TBstr& text) { return text.GetString(); }

class RendezvousStats : public ZoltTest::TCoreFixture {
 protected:
  // Dumps into a new, empty buffer, so the bytes returned are those of one record and nothing
  // else.
  Bytes DumpOf(const SRendezvousSessionStats& stats) {
    CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(&buffer), S_OK);
    EXPECT_EQ(stats.Dump(buffer), S_OK);
    return ZoltTest::BufferBytes(buffer);
  }
};

TEST_F(RendezvousStats, NeverConnectedGivesUnsetResultsAndZeroDurations) {
  // The clock stands at 5000, but no interval has been started, so none of that time may show up
  // in the durations.
  ZoltTest::TManualTimers timers(5000);
  SRendezvousSessionStats stats;
  stats.originator = 1;
  stats.mode = 2;
  // Too wide for its place in the record: of 0x102 the low byte, 0x02, is written. The flags below
  // keep their low 16 bits in the same way, 0x12 and 0x34.
  stats.sequence = 0x102;
  stats.proposerFlags = 0xABCD1234;
  // The first two bytes give the size of the whole record, 26. Bytes 6 and 7 are the open and
  // close results, 0xFF while unset.
  const Bytes expected = {0, 26, 1, 2, 0x02, 0, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0,  0, 0, 0,    0,    0x12, 0x34};
  EXPECT_EQ(DumpOf(stats), expected);
}

TEST_F(RendezvousStats, DurationsOfClosedAndRunningIntervals) {
  ZoltTest::TManualTimers timers(10000);
  SRendezvousSessionStats stats;
  stats.openResult = 0;
  stats.closeResult = 11;
  stats.proposalReceived = 1000;
  stats.accept = 1250;  // closed: 250 ms
  stats.connectStart = 9000;  // still running: now - start = 1000
  // This start lies 256 ms before the 32-bit clock wraps to 0. With now at 10000 the duration is
  // 10000 + 256 = 10256 ms; measured to the closing time 0x100 it would have been 512.
  stats.connected = 0xFFFFFF00u;
  stats.closed = 0x100;  // end below start: measured to now, across the wrap
  const Bytes dump = DumpOf(stats);
  ASSERT_EQ(dump.size(), 26u);
  EXPECT_EQ(dump[6], 0);
  EXPECT_EQ(dump[7], 11);
  EXPECT_EQ(RendezvousTest::ReadNumber(Bytes(dump.begin() + 12, dump.begin() + 16)), 250u);
  EXPECT_EQ(RendezvousTest::ReadNumber(Bytes(dump.begin() + 16, dump.begin() + 20)), 1000u);
  EXPECT_EQ(RendezvousTest::ReadNumber(Bytes(dump.begin() + 20, dump.begin() + 24)),
            static_cast<uint32_t>(10000u - 0xFFFFFF00u));
  // A start of 0 means the interval never began, so the result is 0 and not the 1234 that has
  // passed on the clock.
  EXPECT_EQ(SRendezvousSessionStats::Duration(0, 0, 1234), 0u);
}

TEST_F(RendezvousStats, OpenAndCloseCodes) {
  struct SCase {
    ErrorCategory category;
    int32_t code;
    int32_t subcode;
    int32_t open;
    int32_t close;
  };
  // Rendezvous code 4 is told apart by its subcode: 1 gives open result 25, 5 gives 23, and the
  // unlisted 9 falls back to 1. Socket code 6 closes with 11 while 2 closes with 1. The Http case
  // shows the fallback of 1 for both results.
  const SCase cases[] = {
      {ErrorCategory_Kemo, 4, 0, 20, 1},        {ErrorCategory_Kemo, 9, 0, 21, 1},
      {ErrorCategory_Kemo, 31, 0, 22, 1},       {ErrorCategory_Kemo, 5, 0, 1, 1},
      {ErrorCategory_Socket, 6, 0, 30, 11},     {ErrorCategory_Socket, 2, 0, 30, 1},
      {ErrorCategory_Rendezvous, 4, 0, 21, 1},  {ErrorCategory_Rendezvous, 4, 1, 25, 1},
      {ErrorCategory_Rendezvous, 4, 4, 30, 1},  {ErrorCategory_Rendezvous, 4, 5, 23, 1},
      {ErrorCategory_Rendezvous, 4, 6, 24, 1},  {ErrorCategory_Rendezvous, 4, 9, 1, 1},
      {ErrorCategory_Rendezvous, 5, 0, 10, 1},  {ErrorCategory_Rendezvous, 20, 0, 1, 10},
      {ErrorCategory_Http, 1, 0, 1, 1},
  };
  for (const SCase& c : cases) {
    CComPtr<IError> error;
    ASSERT_EQ(KemoMakeError(c.category, c.code, c.subcode, nullptr, &error), S_OK);
    EXPECT_EQ(SRendezvousSessionStats::OpenResultOf(error), c.open)
        << c.category << "/" << c.code << "/" << c.subcode;
    EXPECT_EQ(SRendezvousSessionStats::CloseResultOf(error), c.close)
        << c.category << "/" << c.code;
  }
  // No error at all gives 0, which differs from the 1 used for an error without a code of its own.
  EXPECT_EQ(SRendezvousSessionStats::OpenResultOf(nullptr), 0);
  EXPECT_EQ(SRendezvousSessionStats::CloseResultOf(nullptr), 0);
}

TEST_F(RendezvousStats, ParseTicketGivesWhatIsAsked) {
  CComPtr<ITicket> ticket;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
            S_OK);
  // Passed with its length of 4 and no terminator. The two bytes 0xC3 0xA9 are one character in
  // UTF-8, so the text read back has three characters.
  const uint8_t cookie[] = {'k', 0xC3, 0xA9, 'y'};  // "ké y" as UTF-8
  ASSERT_EQ(ticket->Init(u"relay.example", 4443, 4, cookie), S_OK);
  // A missing ticket matters only if something is asked of it: with no outputs the call succeeds,
  // while asking for the port, at the end of this test, gives E_POINTER.
  EXPECT_EQ(ZOLT::ParseTicket(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  char16_t* host = nullptr;
  char16_t* text = nullptr;
  int32_t port = 0;
  ASSERT_EQ(ZOLT::ParseTicket(ticket, &host, &port, &text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(host), u"relay.example");
  EXPECT_EQ(port, 4443);
  EXPECT_EQ(std::u16string(text), u"k\u00e9y");
  QuibFreeString(host);
  QuibFreeString(text);
  CComPtr<ITlvBlock> tlvs;
  EXPECT_EQ(ZOLT::ParseTicket(ticket, nullptr, nullptr, nullptr, &tlvs), E_FAIL);  // no block
  EXPECT_EQ(ZOLT::ParseTicket(nullptr, nullptr, &port, nullptr, nullptr), E_POINTER);
}

TEST(RendezvousNat, AddressTests) {
  struct SCase {
    const char16_t* a;
    const char16_t* b;
    HRESULT nated;
    HRESULT sameNat;
  };
  const SCase cases[] = {
      {u"10.0.0.5", u"10.0.0.5", S_OK, S_OK},           {u"1.2.3.4", u"1.2.3.4", S_FALSE, S_OK},
      {u"1.2.3.4", u"1.2.3.5", S_OK, S_FALSE},          {u"10.0.0.5", u"192.168.1.9", S_OK, S_OK},
      {u"1.2.3.4", u"5.6.7.8", S_OK, S_FALSE},          {u"172.16.0.1", u"172.32.0.1", S_OK, S_FALSE},
      {u"127.0.0.1", u"127.0.0.9", S_OK, S_FALSE},
  };
  for (const SCase& c : cases) {
    // S_FALSE is a success code too, so the results are compared exactly; a SUCCEEDED check could
    // not tell yes from no.
    EXPECT_EQ(ZOLT::IsAddressNated(c.a, c.b), c.nated) << Str(c.a).size() << " " << Str(c.b).size();
    EXPECT_EQ(ZOLT::IsSameNat(c.a, c.b), c.sameNat);
  }
}

TEST(RendezvousPaths, CanonicalizeLogicalSpec) {
  // A ".." removes the part before it but keeps the separator in front, so "x/y/.." becomes "x/".
  // A path that climbs above its start gives an empty result: "../x" is "", not "x".
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"a/./b", u"a/b"},   {u"a/b/../c", u"a/c"}, {u"x/y/..", u"x/"},     {u"a/..", u""},
      {u"/a/..", u"/"},     {u"../x", u""},        {u"/../x", u""},        {u"a//b", u"a/b"},
      {u".hidden/x", u".hidden/x"}, {u"a/.", u"a/"}, {u"./a", u"a"},     {u"a///b", u"a/b"},
      {u"a/b/c/../../d", u"a/d"},   {u"a..b/c", u"a..b/c"},             {u"", u""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Str(ZOLT::CanonicalizeLogicalSpec(in)), std::u16string(out)) << Str(in).size();
  }
}

TEST(RendezvousPaths, TransferAndPhysicalForms) {
  // Byte 1 separates the parts of a transfer path, so a slash inside a part becomes an underscore
  // and adds no level. The literal is split before "file" because f is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(Str(ZOLT::XferToLogicalPath(u"dir\x01we/ird\x01" u"file")), u"dir/we_ird/file");
  // Leading separators are dropped and "top" is cancelled by the ".." after it, which leaves "up".
  EXPECT_EQ(Str(ZOLT::XferToLogicalPath(u"\x01\x01top\x01..\x01up")), u"up");
  EXPECT_EQ(Str(ZOLT::LogicalToXferPath(u"a/b/c")), u"a\x01" u"b\x01" u"c");
  // The leading slashes are removed too, so the result is a relative path.
  EXPECT_EQ(Str(ZOLT::LogicalToPhysicalPath(u"//a/b/../c")), u"a/c");
  EXPECT_EQ(Str(ZOLT::PhysicalToLogicalPath(u"a/b")), u"a/b");
  EXPECT_EQ(Str(ZOLT::AddTrailingLogicalSeparator(u"a")), u"a/");
  EXPECT_EQ(Str(ZOLT::AddTrailingLogicalSeparator(u"a/")), u"a/");
  EXPECT_EQ(Str(ZOLT::AddTrailingLogicalSeparator(u"")), u"");
  EXPECT_EQ(Str(ZOLT::RemoveTrailingLogicalSeparator(u"a//")), u"a");
  // Filled beforehand to show that a path without a separator leaves the directory output as it
  // was. Either output may also be null, as the later calls do.
  QUIB::TBstr directory(u"kept"), name;
  ZOLT::SplitLogicalPath(u"file", &directory, &name);
  EXPECT_EQ(Str(directory), u"kept");
  EXPECT_EQ(Str(name), u"file");
  ZOLT::SplitLogicalPath(u"a/b/file", &directory, nullptr);
  EXPECT_EQ(Str(directory), u"a/b/");
  ZOLT::SplitLogicalPath(u"a/b/", nullptr, &name);
  EXPECT_EQ(Str(name), u"");
}

TEST(RendezvousPaths, IsSafeLogicalPath) {
  // A part is refused only if it is exactly "..", so "..a" and "a/..b" pass. "a/../b" is refused
  // although it would end up below its start.
  const std::pair<const char16_t*, bool> cases[] = {
      {u"a/..b", true}, {u"a/b", true},  {u"..a", true},      {u"", true},
      {u"a/../b", false}, {u"a/..", false}, {u"..", false}, {u"../a", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(ZOLT::IsSafeLogicalPath(path), safe) << Str(path).size();
}

// Whichever one allocation is refused during the check, a step up stays unsafe.
TEST(RendezvousPaths, AStepUpStaysUnsafeWhateverAllocationIsRefused) {
  QuibTest::TAllocationCounter::Reset();
  ASSERT_EQ(DwemInitialize(&QuibTest::TAllocationCounter::Host()), S_OK);
  for (const char16_t* path : {u"../a", u"a/..", u"a/../b", u".."}) {
    // Built before the refusal is armed, so the allocation refused is one the check makes itself.
    const QUIB::TBstr text(path);
    for (long n = 0; n < 4; ++n) {
      QuibTest::TAllocationCounter::FailOnceAfter(n);
      const bool safe = ZOLT::IsSafeLogicalPath(text);
      QuibTest::TAllocationCounter::FailAfter(-1);
      EXPECT_FALSE(safe) << Str(text).size() << " characters, allocation " << n << " refused";
    }
  }
  DwemUninitialize();
}

// Peer names placed under a root: the table of what is refused, over a folder with a
// planted link, a FIFO and a plain file.
TEST(RendezvousPaths, ResolvePeerPath) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/zolt_resolve_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "in" / "sub");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "in" / "link");
  // The link's target "t" does not exist. The name must be refused all the same, though a test
  // that follows links would find nothing there.
  fs::create_symlink(root / "elsewhere" / "t", root / "in" / "leaflink");
  ASSERT_EQ(mkfifo((root / "in" / "fifo").c_str(), 0600), 0);
  std::ofstream(root / "in" / "plain").put('x');
  const QUIB::TBstr base(root.string().append("/in").c_str(), u"utf-8");
  struct SCase {
    const char16_t* relative;
    // What the caller wants at the path. Something already there must be of that kind: "sub" is
    // refused as a file and "plain" as a folder. Names that do not exist yet are accepted, along
    // with missing folders above them.
    bool folder;
    bool ok;
  } cases[] = {
      {u"new.txt", false, true},       {u"sub/new/deeper.txt", false, true},
      {u"plain", false, true},         {u"sub", true, true},
      {u"", false, false},             {u".", false, false},
      {u"..", false, false},           {u"sub/../../x", false, false},
      {u"/etc/passwd", false, false},  {u"sub/", false, false},
      {u"link/x", false, false},       {u"leaflink", false, false},
      {u"fifo", false, false},         {u"plain/x", false, false},
      {u"sub", false, false},          {u"plain", true, false},
      {u"a\u2215b", false, false},
  };
  for (const SCase& c : cases) {
    // Starts with old text to show that a refusal empties the output, so a caller that overlooks
    // the result has no path to use.
    QUIB::TBstr out(u"stale");
    const HRESULT hr = ZOLT::ResolvePeerPath(base, c.relative, c.folder, &out);
    EXPECT_EQ(hr == S_OK, c.ok) << std::string(QUIB::TBstr(c.relative).GetEncodedString(u"utf-8"));
    if (c.ok) EXPECT_EQ(Str(out), Str(base) + u"/" + c.relative);
    else EXPECT_TRUE(out.IsEmpty());
  }
  fs::remove_all(root);
}

// Whichever allocation is refused, a peer's name is placed under the root or refused:
// never a shorter path that starts at the filesystem root or the working folder.
TEST(RendezvousPaths, RefusedAllocationNeverPlacesAPathOutsideTheRoot) {
  QuibTest::TTempHome home;
  using Counter = QuibTest::TAllocationCounter;
  Counter::Reset();
  ASSERT_EQ(DwemInitialize(&Counter::Host()), S_OK);
  const std::u16string root = u"/nonexistent/zolt-downloads";
  const auto resolve = [&](long refused, QUIB::TBstr& out) {
    // Both strings are built before the refusal is armed, which leaves the refusals to
    // ResolvePeerPath. The root ends in a slash here, and the expected path shows that no second
    // one is added.
    const QUIB::TBstr base((root + u"/").c_str()), relative(u"tree/a.txt");
    if (refused >= 0) Counter::FailOnceAfter(refused);
    const HRESULT hr = ZOLT::ResolvePeerPath(base, relative, false, &out);
    Counter::FailAfter(-1);
    return hr;
  };
  QUIB::TBstr out;
  const long before = Counter::Allocations();
  EXPECT_EQ(resolve(-1, out), S_OK);
  EXPECT_EQ(Str(out), root + u"/tree/a.txt");
  // Includes the allocations for the two strings built in resolve, so the last rounds may arm a
  // refusal that the call never reaches. Those rounds succeed and must give the full path.
  const long total = Counter::Allocations() - before;
  for (long refused = 0; refused < total; ++refused) {
    QUIB::TBstr got;
    if (resolve(refused, got) == S_OK) {
      EXPECT_EQ(Str(got), root + u"/tree/a.txt") << "allocation " << refused;
    } else {
      EXPECT_TRUE(got.IsEmpty()) << "allocation " << refused;
    }
  }
  // Emptied before DwemUninitialize, as the string took its memory while the counting host was in
  // place.
  out.Empty();
  DwemUninitialize();
}

}  // namespace
