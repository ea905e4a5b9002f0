// File transfers of the host API over a double of the core file-transfer agent:
// incoming transfers under the permissions, the state and per-file events, the end
// result, collisions and their "all" answers, the security choice of Send, the
// properties, and the names an incoming transfer may be saved under.
#include <string>
#include <vector>

#include "client/peer/qel_file_xfer_manager.h"
#include "client/peer/qel_file_xfer_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/qel_file_xfer.h"
#include "tests/client/peer/peer_xfer_fixture.h"

namespace XferTest {
namespace {

using ImTest::TakeText;

// Several expected paths below spell this folder out in full, so a change here has to be repeated
// in those literals.
constexpr char16_t kDownloads[] = u"/tmp/qel-downloads";

// Each test starts with m_alice signed on and her download folder set. The helpers that return an
// interface hand over a reference, which the test has to release.
class FileXferTest : public PeerXferFixture {
 protected:
  // ASSERT_NO_FATAL_FAILURE leaves SetUp at once when the sign-on fails, so the preference is put
  // only for a user who is signed on.
  void SetUp() override {
    PeerXferFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
    Put(m_alice, u"qelos.folders.downloads", kDownloads);
  }

  // Fetches the manager in two steps, first as IUnknown and then by its own interface. The caller
  // owns the returned reference. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value; the null checks then carry a failure through to a null result.
  IQelFileXferManager* Manager() {
    IUnknown* raw = nullptr;
    EXPECT_EQ(m_alice.session->GetSecondaryManager(QelSecondarySessionServiceId_FileXfer, &raw),
              S_OK);
    IQelFileXferManager* manager = nullptr;
    if (raw) raw->QueryInterface(IID_IQelFileXferManager, reinterpret_cast<void**>(&manager));
    // QueryInterface took its own reference for manager, so the first one is given back here
    // whether or not the query succeeded.
    if (raw) raw->Release();
    return manager;
  }
  // An incoming transfer from Bob that asks the host; null when none was announced.
  IQelFileXferSession* Incoming() {
    // The value "0" makes a proposal wait for the host, whereas "2" accepts it and "1" rejects it
    // without asking. It is put before Propose because the permission decides what happens as the
    // proposal comes in.
    PutPermissions(m_alice, u"qelos.fileXfer", u"0");
    if (!Propose(RVID_FileXfer, u"Bob", u"take this")) return nullptr;
    return Announced<IQelFileXferSession>(m_alice, IID_IQelFileXferSession);
  }
  // Events of one number with their arguments after the transfer.
  std::vector<const QelTest::SEvent*> Events(DISPID id) const { return m_alice.Events(id); }

  // Reads a property as text. A failed call, a value of another type and an empty string all give
  // u"", so a test that must tell them apart passes result.
  static std::u16string Text(IQelFileXferSession* session, int32_t id, HRESULT* result = nullptr) {
    VARIANT value;
    DwemVarInit(&value);
    const HRESULT hr = session->get_Property(id, &value);
    if (result) *result = hr;
    // The text is copied before DwemVarClear releases the string that the variant holds.
    std::u16string text = value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"";
    DwemVarClear(&value);
    return text;
  }
  // Writes a text property. With a null text the variant stays as DwemVarInit left it, which is
  // how the tests drop a value set by the host and get the default back.
  static HRESULT PutText(IQelFileXferSession* session, int32_t id, const char16_t* text) {
    VARIANT value;
    DwemVarInit(&value);
    if (text) {
      value.vt = VT_BSTR;
      value.bstrVal = QuibAllocString(text);
    }
    const HRESULT hr = session->put_Property(id, value);
    // The variant owns the allocated string, so it is cleared after the call whatever the result
    // was.
    DwemVarClear(&value);
    return hr;
  }
  static std::u16string FileText(IDispatch* object, QelFileXferProp id) {
    IQelFileXfer* file = nullptr;
    if (!object || object->QueryInterface(IID_IQelFileXfer, reinterpret_cast<void**>(&file)) != S_OK)
      return u"<none>";
    VARIANT value;
    DwemVarInit(&value);
    file->get_Property(id, &value);
    std::u16string text = value.vt == VT_BSTR ? value.bstrVal : u"<not text>";
    DwemVarClear(&value);
    file->Release();
    return text;
  }
  // The braces zero the fields that are not set here, so two records built from the same numbers
  // are equal in all their fields.
  static FileXferProgress Record(uint64_t bytes, uint64_t size) {
    FileXferProgress record{};
    record.fileBytes = bytes;
    record.fileSize = size;
    return record;
  }
};

// With Ask, a proposal from Bob is announced (500, 501 with 50) and waits; Accept saves
// under the preference's folder joined with the offered name. The core's states give
// 100 and 500; the first callback of a file gives 700, equal progress records one 701,
// completion 703 and the end 704 with 0.
TEST_F(FileXferTest, AnIncomingTransferAskedAcceptedAndCompleted) {
  IQelFileXferSession* transfer = Incoming();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);
  EXPECT_EQ(StateValues(m_alice), std::vector<int32_t>{50});
  EXPECT_EQ(Text(transfer, QelSecondarySessionProp_RemoteUserName), u"Bob");
  EXPECT_EQ(Text(transfer, QelSecondarySessionProp_Invitation), u"take this");
  EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelSecondarySessionProp_ServiceId), 3);
  // The double behind the announced transfer, through which the test plays the core's side. It is
  // a borrowed pointer, and it is still read after EndSession, so the agent double has to keep its
  // sessions that long.
  TFakeXferSession* core = m_xferAgent.Last();
  ASSERT_NE(core, nullptr);

  ASSERT_EQ(transfer->Accept(), S_OK);
  EXPECT_EQ(core->accepted, std::vector<std::u16string>{u"/tmp/qel-downloads/report.txt"});
  core->State(RendezvousState_Connecting);
  core->State(RendezvousState_Connected);
  // Three states in all: 50 from the proposal, then 100 and 500 from the two core calls. Accept
  // therefore adds no state event of its own.
  EXPECT_EQ(StateValues(m_alice), (std::vector<int32_t>{50, 100, 500}));
  for (const SState& state : States(m_alice)) EXPECT_EQ(state.result, S_OK);

  const char16_t* local = u"/tmp/qel-downloads/report.txt";
  core->Progress(u"report.txt", local, Record(10, 20));
  core->Progress(u"report.txt", local, Record(10, 20));
  core->Progress(u"report.txt", u"", Record(15, 20));  // a listing: ignored
  core->Complete(u"report.txt", local, FileXferResult_Done);
  // The end comes after the file's completion because the session result is worked out from the
  // per-file results gathered so far.
  core->SessionComplete();
  // ASSERT rather than EXPECT, since the next lines index the first event and must not run on an
  // empty list.
  ASSERT_EQ(Events(QelEvent_OnFileXferStart).size(), 1u);
  EXPECT_EQ(FileText(Events(QelEvent_OnFileXferStart)[0]->args[1].pdispVal, QelFileXferProp_Name),
            u"report.txt");
  EXPECT_EQ(FileText(Events(QelEvent_OnFileXferStart)[0]->args[1].pdispVal,
                     QelFileXferProp_LocalPath),
            local);
  // One event for three Progress calls: the two equal records of 10 out of 20 yield one between
  // them, and the record of 15 adds none although its byte count differs, because its local path
  // is empty.
  EXPECT_EQ(Events(QelEvent_OnFileXferProgress).size(), 1u);
  ASSERT_EQ(Events(QelEvent_OnFileXferComplete).size(), 1u);
  EXPECT_EQ(Events(QelEvent_OnFileXferComplete)[0]->args[2].lVal, S_OK);
  ASSERT_EQ(Events(QelEvent_OnFileXferSessionComplete).size(), 1u);
  EXPECT_EQ(Events(QelEvent_OnFileXferSessionComplete)[0]->args[1].lVal, S_OK);

  // Ending after the completion reports state 0 with S_OK, closes the core session once and takes
  // the listener off it.
  EXPECT_EQ(transfer->EndSession(), S_OK);
  EXPECT_EQ(States(m_alice).back().state, 0);
  EXPECT_EQ(States(m_alice).back().result, S_OK);
  EXPECT_EQ(core->closed, 1);
  EXPECT_TRUE(core->listeners.empty());
  // The count is taken after the first EndSession, so any event fired by the second one shows as a
  // difference.
  const size_t events = m_alice.sink.events.size();
  EXPECT_EQ(transfer->EndSession(), S_OK);
  EXPECT_EQ(m_alice.sink.events.size(), events) << "a second EndSession fires nothing";
  transfer->Release();
}

// The end result (704) over the per-file results (703) against the file count; the
// 703 results are the mapped core results.
TEST_F(FileXferTest, TheSessionResultCountsTheFiles) {
  // Each row gives the core's per-file results, the announced file count and the expected end
  // result. Files done or already present give S_OK when their number matches, a skipped one
  // lowers that to S_FALSE, and a stopped or mismatched one gives E_FAIL. The last row has no
  // failed file, but one result for two announced files is E_FAIL as well.
  const struct {
    std::vector<FileXferResult> results;
    int32_t files;
    HRESULT ended;
  } cases[] = {
      {{FileXferResult_Done, FileXferResult_AlreadyPresent}, 2, S_OK},
      {{FileXferResult_Done, FileXferResult_Skipped}, 2, S_FALSE},
      {{FileXferResult_Done, FileXferResult_Stopped}, 2, E_FAIL},
      {{FileXferResult_Done, FileXferResult_ChecksumMismatch}, 2, E_FAIL},
      {{FileXferResult_Done}, 2, E_FAIL},
  };
  for (const auto& c : cases) {
    // The double's next settings have to be in place before Incoming, because the proposal made
    // there is what uses them.
    m_xferAgent.next.totalFiles = c.files;
    m_alice.sink.Clear();
    IQelFileXferSession* transfer = Incoming();
    ASSERT_NE(transfer, nullptr);
    TFakeXferSession* core = m_xferAgent.Last();
    ASSERT_EQ(transfer->Accept(), S_OK);
    core->State(RendezvousState_Connected);
    for (size_t i = 0; i < c.results.size(); ++i) {
      // Names run f0, f1 and so on; the single digit is enough for up to ten results in a row of
      // the table.
      const std::u16string name = u"f" + std::u16string(1, u'0' + i);
      const std::u16string local = std::u16string(kDownloads) + u"/" + name;
      core->Complete(name.c_str(), local.c_str(), c.results[i]);
    }
    core->SessionComplete();
    auto completed = Events(QelEvent_OnFileXferComplete);
    ASSERT_EQ(completed.size(), c.results.size());
    // The expected value comes from the same mapping function, so this checks that each result
    // reaches its own event in order, not the values of the mapping itself.
    for (size_t i = 0; i < c.results.size(); ++i)
      EXPECT_EQ(completed[i]->args[2].lVal, QELOS::ZoltToQelFileXferResult(c.results[i]));
    // No Progress call was made here, so this also shows that a completion alone first fires the
    // start event for its file.
    EXPECT_EQ(Events(QelEvent_OnFileXferStart).size(), c.results.size());
    ASSERT_EQ(Events(QelEvent_OnFileXferSessionComplete).size(), 1u);
    EXPECT_EQ(Events(QelEvent_OnFileXferSessionComplete)[0]->args[1].lVal, c.ended)
        << c.results.size() << " files of " << c.files;
    transfer->EndSession();
    transfer->Release();
  }
}

// Permissions of an incoming transfer: Allow accepts at once, Deny rejects with
// QEL_E_DECLINED, and an away user with "qelos.away.autoReject" rejects with
// QEL_E_DECLINED_AWAY without a state event.
TEST_F(FileXferTest, IncomingTransfersFollowThePermissions) {
  PutPermissions(m_alice, u"qelos.fileXfer", u"2");
  ASSERT_NE(Propose(RVID_FileXfer), nullptr);
  ASSERT_EQ(m_xferAgent.sessions.size(), 1u);
  // No host call stands between the proposal and this check; the path is built from the preference
  // and the offered name just as in an explicit Accept. The new session is still announced.
  EXPECT_EQ(m_xferAgent.Last()->accepted,
            std::vector<std::u16string>{u"/tmp/qel-downloads/report.txt"});
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 1u);
  m_alice.sink.Clear();

  PutPermissions(m_alice, u"qelos.fileXfer", u"1");
  ASSERT_NE(Propose(RVID_FileXfer), nullptr);
  // A denied proposal reaches the core as a reject with the mapped reason and its session is
  // closed, while the host is never told of a new session.
  EXPECT_EQ(m_xferAgent.Last()->rejected,
            std::vector<RejectReason>{QELOS::QelToZoltRejectReason(QEL_E_DECLINED)});
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_EQ(m_xferAgent.Last()->closed, 1);
  m_alice.sink.Clear();

  // Back to asking, so that the reject below can come only from the away preference and not from
  // the Deny set above.
  PutPermissions(m_alice, u"qelos.fileXfer", u"0");
  Put(m_alice, u"qelos.away.autoReject", u"1");
  ASSERT_NO_FATAL_FAILURE(SetAway(m_alice));
  // Clears whatever going away may have recorded, so the zero counts below speak for the proposal
  // alone.
  m_alice.sink.Clear();
  ASSERT_NE(Propose(RVID_FileXfer), nullptr);
  EXPECT_EQ(m_xferAgent.Last()->rejected,
            std::vector<RejectReason>{QELOS::QelToZoltRejectReason(QEL_E_DECLINED_AWAY)});
  EXPECT_EQ(m_alice.Count(QelEvent_OnNewSecondarySession), 0u);
  EXPECT_EQ(m_alice.Count(QelEvent_OnSecondarySessionStateChange), 0u);
}

// Collisions: 702 asks the host; SaveAs renames the current file and passes the path;
// SkipAll and ProceedAll answer the later collisions themselves without 702.
TEST_F(FileXferTest, CollisionsAndTheirAllAnswers) {
  for (const auto action :
       {QelFileXferSessionCollisionAction_SkipAll, QelFileXferSessionCollisionAction_ProceedAll}) {
    m_alice.sink.Clear();
    // Three files, one each for the SaveAs answer, the "all" answer given by the host and the
    // collision that it settles.
    m_xferAgent.next.totalFiles = 3;
    IQelFileXferSession* transfer = Incoming();
    ASSERT_NE(transfer, nullptr);
    TFakeXferSession* core = m_xferAgent.Last();
    ASSERT_EQ(transfer->Accept(), S_OK);
    core->State(RendezvousState_Connected);

    core->Collision(u"a.txt", u"/tmp/qel-downloads/a.txt");
    ASSERT_EQ(Events(QelEvent_OnFileXferCollision).size(), 1u);
    EXPECT_EQ(transfer->ResolveCollision(QelFileXferSessionCollisionAction_SaveAs,
                                         u"/tmp/elsewhere/b.txt"),
              S_OK);
    VARIANT value;
    DwemVarInit(&value);
    ASSERT_EQ(transfer->get_Property(QelFileXferSessionProp_CurrentFile, &value), S_OK);
    // The SaveAs path is split for the current file: b.txt becomes Name and /tmp/elsewhere becomes
    // LocalPath. A file started by a progress call reports its full path in LocalPath instead.
    EXPECT_EQ(FileText(value.pdispVal, QelFileXferProp_Name), u"b.txt");
    EXPECT_EQ(FileText(value.pdispVal, QelFileXferProp_LocalPath), u"/tmp/elsewhere");
    DwemVarClear(&value);
    core->Complete(u"a.txt", u"/tmp/elsewhere/b.txt", FileXferResult_Done);

    core->Collision(u"c.txt", u"/tmp/qel-downloads/c.txt");
    ASSERT_EQ(Events(QelEvent_OnFileXferCollision).size(), 2u);
    // Only SaveAs needs a path, so null is accepted here; the same null with SaveAs gives
    // E_INVALIDARG in the Properties test.
    EXPECT_EQ(transfer->ResolveCollision(action, nullptr), S_OK);
    core->Complete(u"c.txt", u"/tmp/qel-downloads/c.txt", FileXferResult_Done);
    // The third collision leaves the event count at two, as the answer kept from c.txt is used for
    // d.txt.
    core->Collision(u"d.txt", u"/tmp/qel-downloads/d.txt");
    EXPECT_EQ(Events(QelEvent_OnFileXferCollision).size(), 2u) << "answered without the host";

    const bool goOn = action == QelFileXferSessionCollisionAction_ProceedAll;
    // What the core was told, in order: go on under the new path, then the host's "all" answer,
    // then the same answer given without asking. With SkipAll the last two are false, with
    // ProceedAll true, and both carry an empty path.
    EXPECT_EQ(core->resolved, (std::vector<std::pair<bool, std::u16string>>{
                                  {true, u"/tmp/elsewhere/b.txt"}, {goOn, u""}, {goOn, u""}}));
    transfer->EndSession();
    transfer->Release();
  }
}

// Send: the peer's capabilities, the flags and the own certificates choose the
// outcome and the security mode.
TEST_F(FileXferTest, SendChoosesTheSecurityMode) {
  // Carol is known to support only another service and Dave supports file transfer. Nothing is set
  // for Erin, which makes her the unknown peer of the last row.
  ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, u"Carol", &RVID_DirectIm));
  ASSERT_NO_FATAL_FAILURE(SetCapabilities(m_alice, u"Dave", &RVID_FileXfer));
  IQelFileXferManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  // The mode is compared only in rows that expect S_OK, so the 0 in the failing rows is a filler.
  // Without own certificates, Dave's transfer fails when Secure is demanded but goes out unsecured
  // when no flag is given.
  const struct {
    const char16_t* peer;
    int32_t flags;
    HRESULT result;
    RendezvousSecurity mode;
  } cases[] = {
      {u"Carol", 0, QEL_E_NOT_SUPPORTED_BY_PEER, 0},
      {u"Dave", QelFileXferFlags_Secure, E_FAIL, 0},  // no own certificates
      {u"Dave", QelFileXferFlags_Insecure, S_OK, RendezvousSecurity_None},
      {u"Dave", 0, S_OK, RendezvousSecurity_None},
      {u"Erin", 1, S_OK, RendezvousSecurity_None},  // unknown peer: capable
  };
  for (const auto& c : cases) {
    // A refused Send must not reach the agent, so the list of sent transfers may grow by one only
    // in the rows that expect S_OK.
    const size_t before = m_xferAgent.sent.size();
    IQelFileXferSession* transfer = nullptr;
    EXPECT_EQ(manager->Send(c.peer, u"/tmp/some/file.bin", u"for you", c.flags, &transfer),
              c.result)
        << std::string(c.peer, c.peer + 4) << " flags " << c.flags;
    ASSERT_EQ(m_xferAgent.sent.size(), before + (c.result == S_OK ? 1 : 0));
    if (c.result != S_OK) {
      EXPECT_EQ(transfer, nullptr);
      continue;
    }
    ASSERT_NE(transfer, nullptr);
    const auto& sent = m_xferAgent.sent.back();
    EXPECT_EQ(sent.peer, c.peer);
    EXPECT_EQ(sent.path, u"/tmp/some/file.bin");
    EXPECT_EQ(sent.invitation, u"for you");
    EXPECT_EQ(sent.security, c.mode);
    EXPECT_EQ(sent.timeout, -1);
    // An outgoing transfer starts at 75, where an incoming one waits at 50.
    EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelSecondarySessionProp_State), 75);
    VARIANT sender;
    DwemVarInit(&sender);
    EXPECT_EQ(transfer->get_Property(QelFileXferSessionProp_IsSender, &sender), S_OK);
    EXPECT_EQ(sender.boolVal, VARIANT_TRUE);
    IQelSecondarySession* found = nullptr;
    EXPECT_EQ(Own(m_alice.session)
                  ->SecondarySessions()
                  .FindSecondarySession(QelSecondarySessionServiceId_FileXfer, c.peer, &found),
              S_OK);
    // Send also enters the transfer in the session's own list, and the search by service and peer
    // gives back the very same object, not a second wrapper.
    EXPECT_EQ(found, static_cast<IQelSecondarySession*>(transfer));
    // The search handed out a reference too. It has to go first, or the Release below would not be
    // the last one and the core session would stay open.
    if (found) found->Release();
    transfer->Release();
    EXPECT_EQ(m_xferAgent.Last()->closed, 1) << "the last release ends the transfer";
  }
  // The transfers to Dave were released in the loop, so the list must no longer find one: it
  // neither keeps a transfer alive nor holds on to an ended one.
  IQelSecondarySession* gone = nullptr;
  EXPECT_EQ(Own(m_alice.session)
                ->SecondarySessions()
                .FindSecondarySession(QelSecondarySessionServiceId_FileXfer, u"Dave", &gone),
            E_FAIL);
  EXPECT_EQ(manager->Send(u"Dave", u"/x", u"", 0, nullptr), E_POINTER);
  manager->Release();
}

// Properties: sizes as currency, the files left, the texts that refill from their
// defaults, and the calls with wrong ids or values.
TEST_F(FileXferTest, Properties) {
  m_xferAgent.next.totalFiles = 3;
  m_xferAgent.next.totalSize = 1500;
  m_xferAgent.next.type = FileXferType_Folder;
  m_xferAgent.next.fileName = u"photos";
  IQelFileXferSession* transfer = Incoming();
  ASSERT_NE(transfer, nullptr);
  TFakeXferSession* core = m_xferAgent.Last();

  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(transfer->get_Property(QelFileXferSessionProp_TotalSize, &value), S_OK);
  EXPECT_EQ(value.vt, VT_CY);
  // The currency type stores a value times 10000, so a size of 1500 is held as 15000000.
  EXPECT_EQ(value.cyVal.int64, 15000000);
  // The files left are the count less the current file: 3 - 2 = 1. With the current file at 4 the
  // difference would be -1, and the property fails instead of returning it.
  core->currentFile = 2;
  EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelFileXferSessionProp_FilesLeft), 1);
  EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelFileXferSessionProp_FileCount), 3);
  core->currentFile = 4;
  HRESULT hr = S_OK;
  ImTest::IntPropertyOf(transfer, QelFileXferSessionProp_FilesLeft, &hr);
  EXPECT_EQ(hr, E_FAIL);
  ASSERT_EQ(transfer->get_Property(QelFileXferSessionProp_IsFolder, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);

  EXPECT_EQ(Text(transfer, QelFileXferSessionProp_DownloadDirectory), kDownloads);
  EXPECT_EQ(Text(transfer, QelFileXferSessionProp_FileName), u"photos");
  // Values set by the host take the place of the preference's folder and the offered name. Writing
  // null removes them again, so the reads that follow return to both defaults.
  ASSERT_EQ(PutText(transfer, QelFileXferSessionProp_DownloadDirectory, u"/tmp/other"), S_OK);
  ASSERT_EQ(PutText(transfer, QelFileXferSessionProp_FileName, u"pics"), S_OK);
  EXPECT_EQ(Text(transfer, QelFileXferSessionProp_FileName), u"pics");
  ASSERT_EQ(PutText(transfer, QelFileXferSessionProp_DownloadDirectory, nullptr), S_OK);
  ASSERT_EQ(PutText(transfer, QelFileXferSessionProp_FileName, nullptr), S_OK);
  EXPECT_EQ(Text(transfer, QelFileXferSessionProp_DownloadDirectory), kDownloads);
  EXPECT_EQ(Text(transfer, QelFileXferSessionProp_FileName), u"photos");

  // Before any file has started the call succeeds with an object type and a null pointer, so a
  // host has to check the pointer as well as the result.
  ASSERT_EQ(transfer->get_Property(QelFileXferSessionProp_CurrentFile, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DISPATCH);
  EXPECT_EQ(value.pdispVal, nullptr);
  EXPECT_EQ(transfer->get_Property(QelFileXferSessionProp_FileSharingSession, &value),
            E_UNEXPECTED);
  for (int32_t id : {5, 999, 1011, -2}) EXPECT_EQ(transfer->get_Property(id, &value), E_INVALIDARG);
  EXPECT_EQ(transfer->get_Property(QelSecondarySessionProp_State, nullptr), E_POINTER);
  // The file count and the invitation can be read but not written, and the refusal is
  // E_INVALIDARG, the same as for an unknown id.
  EXPECT_EQ(PutText(transfer, QelFileXferSessionProp_FileCount, u"7"), E_INVALIDARG);
  EXPECT_EQ(PutText(transfer, QelSecondarySessionProp_Invitation, u"x"), E_INVALIDARG);
  VARIANT unknown;
  DwemVarInit(&unknown);
  // An object type cannot stand for a file name. The test asks only for some failure, not for a
  // particular code.
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = nullptr;
  EXPECT_TRUE(FAILED(transfer->put_Property(QelFileXferSessionProp_FileName, unknown)));
  // Bad arguments are refused even though no collision is pending, and nothing is passed on to the
  // core, as the empty resolved list shows below.
  EXPECT_EQ(transfer->ResolveCollision(static_cast<QelFileXferSessionCollisionAction>(5), u"/x"),
            E_INVALIDARG);
  EXPECT_EQ(transfer->ResolveCollision(QelFileXferSessionCollisionAction_SaveAs, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(transfer->Invite(u"x", u"y", nullptr), QEL_E_NOT_SUPPORTED);
  EXPECT_EQ(transfer->Eject(u"x", u"y", nullptr), E_NOTIMPL);
  EXPECT_TRUE(core->resolved.empty());
  DwemVarClear(&value);

  EXPECT_EQ(transfer->EndSession(), S_OK);
  // Once the transfer has ended, calls that were valid before give E_UNEXPECTED, which sets them
  // apart from the argument errors above.
  EXPECT_EQ(transfer->Accept(), E_UNEXPECTED);
  EXPECT_EQ(transfer->ResolveCollision(QelFileXferSessionCollisionAction_Skip, nullptr),
            E_UNEXPECTED);
  transfer->Release();
}

// The offered name is the peer's: a name that is not a plain file name is refused by
// Accept (E_FAIL, nothing accepted, still waiting at 50); once the host names the file
// the transfer is accepted under that name.
TEST_F(FileXferTest, AcceptTakesOnlyAPlainName) {
  // The names cover the empty one, the two directory names, relative paths with a separator and an
  // absolute path. Joined to the download folder, u"../up" would point outside it.
  for (const char16_t* offered : {u"", u".", u"..", u"a/b", u"../up", u"/etc/passwd"}) {
    m_xferAgent.next.fileName = offered;
    IQelFileXferSession* transfer = Incoming();
    ASSERT_NE(transfer, nullptr);
    TFakeXferSession* core = m_xferAgent.Last();
    EXPECT_EQ(transfer->Accept(), E_FAIL) << std::string(offered, offered + 2);
    EXPECT_TRUE(core->accepted.empty());
    EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelSecondarySessionProp_State), 50);
    // The refused Accept left the transfer usable: a name from the host replaces the offered one,
    // and a second Accept succeeds with it under the same download folder.
    ASSERT_EQ(PutText(transfer, QelFileXferSessionProp_FileName, u"ok.txt"), S_OK);
    EXPECT_EQ(transfer->Accept(), S_OK);
    EXPECT_EQ(core->accepted, std::vector<std::u16string>{u"/tmp/qel-downloads/ok.txt"});
    transfer->EndSession();
    transfer->Release();
  }
}

// A failed end reports the mapped error; a reject while away ends silently; a local
// end or reject reports 0.
TEST_F(FileXferTest, EndsAndTheirResults) {
  IQelFileXferSession* transfer = Incoming();
  ASSERT_NE(transfer, nullptr);
  TFakeXferSession* core = m_xferAgent.Last();
  ASSERT_EQ(transfer->Accept(), S_OK);
  core->State(RendezvousState_Connected);
  QelTest::TFakeError error(10, 1, 1);
  core->State(RendezvousState_Closed, &error);
  ASSERT_FALSE(States(m_alice).empty());
  EXPECT_EQ(States(m_alice).back().state, 0);
  // The expectation uses the same mapping as the code under test, so the next check makes sure
  // that this error does not map to S_OK, which would hide a lost result.
  EXPECT_EQ(States(m_alice).back().result, QELOS::ZoltToQelError(&error, 0, 0));
  EXPECT_NE(States(m_alice).back().result, S_OK);
  transfer->EndSession();
  transfer->Release();

  m_alice.sink.Clear();
  transfer = Incoming();
  ASSERT_NE(transfer, nullptr);
  // Taken after the announcement, which has already recorded state 50, so an equal count means the
  // reject itself fired no state event.
  const size_t states = States(m_alice).size();
  EXPECT_EQ(transfer->Reject(QEL_E_DECLINED_AWAY), S_OK);
  EXPECT_EQ(States(m_alice).size(), states);
  // Silence concerns the event only: the state still moves to 0, and a second Reject is therefore
  // refused.
  EXPECT_EQ(ImTest::IntPropertyOf(transfer, QelSecondarySessionProp_State), 0);
  EXPECT_EQ(transfer->Reject(QEL_E_DECLINED_AWAY), E_UNEXPECTED);
  transfer->Release();

  m_alice.sink.Clear();
  transfer = Incoming();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->Reject(QEL_E_DECLINED), S_OK);
  // With an ordinary decline the state event does fire, and it carries S_OK, not the reason passed
  // to Reject. The comparison includes the session pointer, so it is made before the Release.
  EXPECT_EQ(States(m_alice).back(), (SState{transfer, 0, S_OK}));
  transfer->Release();
}

}  // namespace
}  // namespace XferTest
