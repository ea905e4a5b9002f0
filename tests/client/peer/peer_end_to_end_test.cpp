// Peer sessions between two client sessions signed on to the PELAN test servers, through
// the real core agents: the servers route channel 2 between the sessions, give each
// session its own instance record with its real address and vouch for the proposer's
// address (loopback), so the rendezvous sessions connect directly. A folder transfer
// under the Ask permission, buddy-group sharing, and custom sessions in stream and
// message mode.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "client/conversations/qel_im.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_file_xfer.h"
#include "interfaces/qel_share_buddies.h"
#include "interfaces/qel_stream.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/pelan_codec.h"
#include "tests/support/relay_server.h"
#include "tests/support/rendezvous_codec.h"

namespace ImTest {
namespace {

constexpr char16_t kPeerE2eService[] = u"{5D1E8A2B-3C4F-4A6B-9E7D-0123456789AC}";

// A fresh folder under the system's temporary folder (the test removes it).
std::filesystem::path PeerE2eTempFolder(const char* tag) {
  // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
  // string and a fresh name comes back on each call. When it fails, the returned path is empty,
  // which the folder test checks before writing anything.
  std::string pattern = (std::filesystem::temp_directory_path() / tag).string() + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

void PeerE2eWrite(const std::filesystem::path& path, const std::string& bytes) {
  // An output stream does not create missing folders, so the parents come first. Empty bytes still
  // leave a file behind, which the folder test needs for empty.bin.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
  // before the caller offers the file to a peer.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under root by its relative path, with its content.
std::map<std::string, std::string> PeerE2eTree(const std::filesystem::path& root) {
  // Keys are relative to root and sorted by the map, so trees under different roots compare equal
  // whatever order the folders are walked in. Folders themselves are not recorded, so an empty one
  // would not show up in a comparison.
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    tree[std::filesystem::relative(entry.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return tree;
}

// (name, buddy names) of every group in a VT_ARRAY|VT_VARIANT of IQelGroup objects.
std::vector<std::pair<std::u16string, std::vector<std::u16string>>> PeerE2eGroups(
    const VARIANT& value) {
  std::vector<std::pair<std::u16string, std::vector<std::u16string>>> seen;
  // A value of another type gives an empty list, so the caller's comparison fails with readable
  // output and no array access is tried.
  if (value.vt != (VT_ARRAY | VT_VARIANT)) return seen;
  // The upper bound is inclusive, hence the <= below. Starting from -1 means that a bound left
  // unset gives no rounds at all.
  int32_t upper = -1;
  DwemSafeArrayGetUBound(value.parray, 1, &upper);
  for (int32_t i = 0; i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    DwemSafeArrayGetElement(value.parray, &i, &element);
    IQelGroup* group = nullptr;
    if (element.vt == VT_DISPATCH &&
        element.pdispVal->QueryInterface(IID_IQelGroup, reinterpret_cast<void**>(&group)) == S_OK) {
      BSTR name = nullptr;
      group->get_Name(&name);
      seen.emplace_back(TakeText(name), std::vector<std::u16string>());
      int32_t count = 0;
      group->get_BuddyCount(&count);
      for (int32_t b = 0; b < count; ++b) {
        IQelUser* user = nullptr;
        group->GetBuddyByIndex(b, &user);
        // A buddy that cannot be fetched is left out, so the group's list comes out shorter than
        // expected and the comparison shows it.
        if (!user) continue;
        BSTR buddy = nullptr;
        user->get_Name(&buddy);
        // The entry for this group was appended just above, so back() is the right list even when
        // several groups are read.
        seen.back().second.push_back(TakeText(buddy));
        user->Release();
      }
      group->Release();
    }
    DwemVarClear(&element);
  }
  return seen;
}

// One end of a stream-mode session: writes its bytes and reads the peer's as the
// stream's events say it can go on, counting what it met on the way.
class TPeerE2eStreamEnd : public IQelStreamListener {
 public:
  // The stream pointer is borrowed, while m_bytes holds a reference of its own until the
  // destructor. The outgoing bytes are taken by value, so the test keeps its own string to compare
  // with what the other end received.
  TPeerE2eStreamEnd(IQelStream* stream, std::string outgoing)
      : m_stream(stream), m_outgoing(std::move(outgoing)) {
    stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&m_bytes));
  }
  ~TPeerE2eStreamEnd() {
    if (m_bytes) m_bytes->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQelStreamListener) return E_NOINTERFACE;
    *out = static_cast<IQelStreamListener*>(this);
    return S_OK;
  }
  // The counts are fixed because the object lives on the test's stack and must not be deleted by a
  // Release. QueryInterface can therefore hand out the pointer without AddRef. In return, Stop has
  // to detach the listener before the object goes out of scope.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnDataAvailable(IQelStream*) override {
    ++dataEvents;
    Drain();
    return S_OK;
  }
  HRESULT OnReadyForData(IQelStream*) override {
    ++roomEvents;
    Fill();
    return S_OK;
  }
  HRESULT OnClosed(IQelStream*, int32_t) override {
    ++closedEvents;
    return S_OK;
  }

  // Reading waits for the stream's events; writing starts at once.
  void Start() {
    // The listener is set before the first write, so that the room event after a full stream finds
    // this object. Without that event Fill would not be called again and the rest would stay
    // unsent.
    m_stream->SetAsyncListener(this);
    Fill();
  }
  void Stop() { m_stream->SetAsyncListener(nullptr); }
  // True once the stream has taken every byte, which says nothing about the peer having read them.
  // The test therefore also waits for the received sizes.
  bool Sent() const { return m_offset == m_outgoing.size(); }
  // Writes until the stream has no room (E_PENDING) or all is written.
  void Fill() {
    while (m_bytes && !Sent()) {
      // At most 64 KiB goes into one call. A mebibyte needs 16 calls when each is taken whole, and
      // more when the stream takes less.
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(m_outgoing.size() - m_offset, 65536));
      uint32_t written = 0;
      const HRESULT hr = m_bytes->Write(m_outgoing.data() + m_offset, count, &written);
      // E_PENDING is itself a failure code, so it must be tested before FAILED, or a full stream
      // would be counted as an error. The offset stays where it is, and the next OnReadyForData
      // resumes from there.
      if (hr == E_PENDING) return;
      if (FAILED(hr)) {
        ++failures;
        return;
      }
      // The offset moves by what the stream took, not by what was offered, so a partial write
      // continues at the first byte not yet taken.
      m_offset += written;
    }
  }
  // Reads until nothing is there now.
  void Drain() {
    char chunk[32768];
    while (m_bytes) {
      uint32_t read = 0;
      const HRESULT hr = m_bytes->Read(chunk, sizeof chunk, &read);
      // The bytes are appended before the result is looked at, so data delivered along with
      // E_PENDING or another result is kept. Since read starts at 0, a call that delivers nothing
      // appends nothing.
      received.append(chunk, read);
      // As in Fill, this comes before the FAILED test. The count lets the test check that at least
      // one read found the stream empty for now, not ended.
      if (hr == E_PENDING) {
        ++readPending;
        return;
      }
      if (FAILED(hr)) ++failures;
      // Any result other than S_OK ends the round, as does an S_OK with no bytes, which would
      // otherwise loop forever.
      if (hr != S_OK || read == 0) return;
    }
  }

  std::string received;
  int dataEvents = 0, roomEvents = 0, closedEvents = 0;
  int readPending = 0, failures = 0;

 private:
  IQelStream* m_stream;
  IStream* m_bytes = nullptr;
  std::string m_outgoing;
  size_t m_offset = 0;
};

// The name of the participant an event argument holds ("(none)" when it holds none).
std::u16string PeerE2eName(const VARIANT& value) {
  IQelParticipant* participant = nullptr;
  if (value.vt != VT_DISPATCH || !value.pdispVal ||
      value.pdispVal->QueryInterface(IID_IQelParticipant,
                                     reinterpret_cast<void**>(&participant)) != S_OK)
    return u"(none)";
  BSTR name = nullptr;
  // The name is fetched while the participant is still held. The string belongs to the caller, so
  // releasing the participant before TakeText is fine.
  participant->get_Name(&name);
  participant->Release();
  return TakeText(name);
}

// Whether the party saw name join.
bool PeerE2eJoined(const SParty& party, const std::u16string& name) {
  // This looks through all the events recorded so far, so it can be polled inside RunUntil and a
  // join that came before the first poll still counts.
  for (const QelTest::SEvent* event : party.Events(QelEvent_OnParticipantJoined))
    if (PeerE2eName(event->args[1]) == name) return true;
  return false;
}

// The results of the party's invitations, for failure messages.
std::string PeerE2eInviteResults(const SParty& party) {
  std::string text = "invite results:";
  for (const QelTest::SEvent* event : party.Events(QelEvent_OnInviteResult)) {
    // A space, eight hex digits and the terminator need 10 bytes. A successful invitation adds "
    // 00000000".
    char hex[16];
    snprintf(hex, sizeof hex, " %08x", static_cast<unsigned>(event->args[3].lVal));
    text += hex;
  }
  return text;
}

// Holds one reference for each object the tests keep. A failed ASSERT returns from the test body
// at once, so releasing these objects in TearDown, not at the end of each test, covers that exit
// too.
class PeerEndToEndTest : public ImConversationFixture {
 protected:
  // The announcement is switched on here because the tests sign on in their own bodies, which run
  // after SetUp.
  void SetUp() override {
    ImConversationFixture::SetUp();
    AnnounceOnlineInstances();
  }
  void TearDown() override {
    // The kept objects are released before the base class tears down, so none of these references
    // outlives the sessions' fixture.
    for (IQelCustomSession* session : m_peerE2eSessions) session->Release();
    m_peerE2eSessions.clear();
    for (IQelGroup* group : m_peerE2eGroups) group->Release();
    m_peerE2eGroups.clear();
    for (IQelShareBuddiesSession* share : m_peerE2eShares) share->Release();
    m_peerE2eShares.clear();
    ImConversationFixture::TearDown();
  }
  // Takes over the caller's reference, so the caller must not release the session. Null passes
  // through unrecorded, which lets callers hand in the result of a failed query.
  IQelCustomSession* Keep(IQelCustomSession* session) {
    if (session) m_peerE2eSessions.push_back(session);
    return session;
  }
  IQelCustomSession* AnnouncedCustom(SParty& party) {
    // The latest announcement is used, so callers wait for the event first. The result is null
    // when nothing was announced or when the announced object is not a custom session. Otherwise
    // the reference from QueryInterface goes to Keep.
    auto announced = party.Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    IQelCustomSession* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelCustomSession,
                                                       reinterpret_cast<void**>(&session));
    return Keep(session);
  }
  // Both custom-session tests call this on the host before Invite and then expect the guest to
  // report the same mode without setting it there.
  static HRESULT PutMode(IQelCustomSession* session, int32_t mode) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_I4;
    value.lVal = mode;
    return session->put_Property(QelCustomSessionProp_Mode, value);
  }

  // The party's file-transfer manager (null when it has none).
  static IQelFileXferManager* FileXferManager(SParty& party) {
    IUnknown* raw = nullptr;
    if (party.session->GetSecondaryManager(QelSecondarySessionServiceId_FileXfer, &raw) != S_OK ||
        !raw)
      return nullptr;
    IQelFileXferManager* manager = nullptr;
    raw->QueryInterface(IID_IQelFileXferManager, reinterpret_cast<void**>(&manager));
    // Only the reference to the specific interface is passed on, and the caller has to release it.
    raw->Release();
    return manager;
  }
  // The state and result of every event 501 of the party.
  static std::vector<std::pair<int32_t, HRESULT>> PeerE2eStates(const SParty& party) {
    // The pairs come in the order of the events, so front and back are the first and the latest
    // state. The tests here wait for 500 before they use a session and take 0 as its end.
    std::vector<std::pair<int32_t, HRESULT>> found;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange))
      found.emplace_back(event->args[1].lVal, static_cast<HRESULT>(event->args[2].lVal));
    return found;
  }

  // A detached group of the party's session holding the buddies, in order (kept).
  IQelGroup* PeerE2eGroup(SParty& party, const char16_t* name,
                          const std::vector<std::u16string>& buddies) {
    IQelGroup* group = nullptr;
    // The ASSERT macros work only in functions returning void, so this one uses EXPECT and returns
    // null itself.
    EXPECT_EQ(party.session->CreateGroup(name, &group), S_OK);
    if (!group) return nullptr;
    // The fixture owns the reference from here on, so the returned pointer is borrowed and stays
    // valid until TearDown.
    m_peerE2eGroups.push_back(group);
    for (size_t i = 0; i < buddies.size(); ++i) {
      VARIANT buddy;
      DwemVarInit(&buddy);
      buddy.vt = VT_BSTR;
      buddy.bstrVal = QuibAllocString(buddies[i].c_str());
      IQelUser* user = nullptr;
      // The index is the position in the given list: carol, dave and erin go in at 0, 1 and 2. The
      // order test depends on this.
      EXPECT_EQ(group->InsertBuddy(buddy, static_cast<int32_t>(i), &user), S_OK);
      DwemVarClear(&buddy);
      if (user) user->Release();
    }
    return group;
  }
  static VARIANT PeerE2eArray(const std::vector<IQelGroup*>& groups) {
    // The bound is a count followed by a lower bound of 0, so two groups take the indexes 0 and 1.
    // The caller clears the returned value.
    SAFEARRAYBOUND bound{static_cast<uint32_t>(groups.size()), 0};
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    for (int32_t i = 0; i < static_cast<int32_t>(groups.size()); ++i) {
      VARIANT element;
      DwemVarInit(&element);
      element.vt = VT_DISPATCH;
      // The element only borrows the group. It is deliberately not cleared afterwards, since that
      // would give up a reference that belongs to m_peerE2eGroups.
      element.pdispVal = groups[static_cast<size_t>(i)];
      DwemSafeArrayPutElement(value.parray, &i, &element);
    }
    return value;
  }

  // Alice offers one file to Bob, who takes it into downloads; true when both sides
  // report the session's end, or Alice's does and Bob never heard of it.
  bool PeerE2eOfferFile(const std::filesystem::path& file, const std::filesystem::path& downloads,
                        int32_t flags) {
    // Bob's settings are written before the offer goes out, so they already hold when it reaches
    // him.
    Put(m_bob, u"qelos.folders.downloads", Wide(downloads.string()));
    for (const char16_t* whom : {u"qelos.fileXfer.permissions.buddies",
                                 u"qelos.fileXfer.permissions.nonBuddies"})
      Put(m_bob, whom, u"0");  // ask
    IQelFileXferManager* manager = FileXferManager(m_alice);
    if (!manager) return false;
    IQelFileXferSession* sending = nullptr;
    const HRESULT sent =
        manager->Send(u"Bob", Wide(file.string()).c_str(), u"", flags, &sending);
    manager->Release();
    if (FAILED(sent) || !sending) return false;
    IQelFileXferSession* receiving = nullptr;
    // Accepting happens inside the wait because the transfer cannot finish until Bob answers. Once
    // receiving is set the first branch is skipped, so Accept is called once.
    const bool ended = QuibTest::RunUntil([&] {
      if (!receiving && m_bob.Count(QelEvent_OnNewSecondarySession) > 0) {
        m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[0].pdispVal->QueryInterface(
            IID_IQelFileXferSession, reinterpret_cast<void**>(&receiving));
        if (receiving) receiving->Accept();
      }
      bool aliceDone = m_alice.Count(QelEvent_OnFileXferSessionComplete) >= 1;
      // A transfer that fails may bring no completion event, so a state of 0 counts as the end
      // too. A true result thus means only that the transfer is over, and callers check separately
      // whether it succeeded.
      for (const auto& [state, result] : PeerE2eStates(m_alice)) aliceDone |= state == 0;
      // Bob's completion is required only if he was offered something. With the relay down he
      // hears nothing, and Alice's end alone finishes the wait.
      return aliceDone && (!receiving || m_bob.Count(QelEvent_OnFileXferSessionComplete) >= 1);
    });
    if (receiving) receiving->Release();
    sending->Release();
    return ended;
  }
  // The proposals (first or counter) the party's connection sent, parsed.
  std::vector<RendezvousTest::SChannelData> PeerE2eProposals(size_t connection) {
    std::vector<RendezvousTest::SChannelData> out;
    for (const PelanTest::TTlvList& message : m_servers.m_tolv.MessageTlvs(connection)) {
      const PelanTest::STlv* data = PelanTest::FindTlv(message, 5);
      // Messages without this TLV, and channel data that does not parse, are passed over. An empty
      // result is therefore possible, and a caller that needs a proposal has to check for one.
      if (!data) continue;
      auto parsed = RendezvousTest::ParseChannelData(RendezvousTest::Bytes(data->value.begin(),
                                                                           data->value.end()));
      if (parsed && parsed->kind == 0) out.push_back(*parsed);
    }
    return out;
  }
  // Both parties "relayed only" through the relay at port, signed on.
  void PeerE2eRelayedOnly(int port) {
    // Alice signs on before Bob, and the tests then read the proposals of connection 0. The
    // settings are written before each sign-on so that they hold from the start.
    for (SParty* party : {&m_alice, &m_bob}) {
      Put(*party, u"qelos.connect.rendezvousMode", u"2");
      Put(*party, u"qelos.connect.kuv.address", u"127.0.0.1");
      Put(*party, u"qelos.connect.kuv.port", Wide(std::to_string(port)));
      // A fatal failure here leaves only this helper, so callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop the test as well.
      ASSERT_NO_FATAL_FAILURE(SignOn(*party));
    }
  }

  std::vector<IQelCustomSession*> m_peerE2eSessions;
  std::vector<IQelGroup*> m_peerE2eGroups;
  std::vector<IQelShareBuddiesSession*> m_peerE2eShares;
};

TEST_F(PeerEndToEndTest, FolderSentAskedAcceptedArrivesIdentical) {
  const std::filesystem::path source = PeerE2eTempFolder("qel-e2e-send");
  const std::filesystem::path downloads = PeerE2eTempFolder("qel-e2e-downloads");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(downloads.empty());
  const std::filesystem::path folder = source / "album";
  std::string odd(100001, '\0');
  // The pattern starts 7, 38, 69 and wraps at 256, so lost or shifted bytes change the content.
  // The length of 100001 is no multiple of a power-of-two block, so a short last block is
  // exercised.
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 31 + 7);
  PeerE2eWrite(folder / "top.txt", "at the top\n");
  PeerE2eWrite(folder / "empty.bin", "");
  PeerE2eWrite(folder / "inner" / "deeper" / "odd.bin", odd);
  PeerE2eWrite(folder / "inner" / "note.txt", "inside");

  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  Put(m_bob, u"qelos.folders.downloads", Wide(downloads.string()));
  for (const char16_t* whom : {u"qelos.fileXfer.permissions.buddies",
                               u"qelos.fileXfer.permissions.nonBuddies"})
    Put(m_bob, whom, u"0");  // ask
  IQelFileXferManager* manager = FileXferManager(m_alice);
  ASSERT_NE(manager, nullptr);
  IQelFileXferSession* sending = nullptr;
  const HRESULT sent = manager->Send(u"Bob", Wide(folder.string()).c_str(), u"the album",
                                     QelFileXferFlags_Insecure, &sending);
  manager->Release();
  ASSERT_EQ(sent, S_OK);
  ASSERT_NE(sending, nullptr);

  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  EXPECT_EQ(m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[1].lVal,
            QelSecondarySessionServiceId_FileXfer);
  // The state change is a separate event from the announcement, so it gets its own wait. It must
  // be there before Accept is called, as it reports the session waiting for Bob's answer.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !PeerE2eStates(m_bob).empty(); }));
  EXPECT_EQ(PeerE2eStates(m_bob)[0], std::make_pair(50, S_OK));
  IQelFileXferSession* receiving = nullptr;
  m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[0].pdispVal->QueryInterface(
      IID_IQelFileXferSession, reinterpret_cast<void**>(&receiving));
  ASSERT_NE(receiving, nullptr);
  EXPECT_EQ(receiving->Accept(), S_OK);

  // Each side reports its own completion, and one may come well before the other, so both are
  // awaited.
  const bool done = QuibTest::RunUntil([&] {
    return m_bob.Count(QelEvent_OnFileXferSessionComplete) >= 1 &&
           m_alice.Count(QelEvent_OnFileXferSessionComplete) >= 1;
  });
  // Both references are released before the ASSERT, which would otherwise leave the test without
  // releasing them.
  receiving->Release();
  sending->Release();
  ASSERT_TRUE(done);
  for (const SParty* party : {&m_alice, &m_bob}) {
    SCOPED_TRACE(party->name);
    EXPECT_GE(party->Count(QelEvent_OnFileXferStart), 1u);
    const auto completed = party->Events(QelEvent_OnFileXferComplete);
    // One completion is expected per file, and the empty one counts: top.txt, empty.bin, odd.bin
    // and note.txt.
    EXPECT_EQ(completed.size(), 4u);
    for (const QelTest::SEvent* event : completed) EXPECT_EQ(event->args[2].lVal, S_OK);
    EXPECT_EQ(party->Events(QelEvent_OnFileXferSessionComplete)[0]->args[1].lVal, S_OK);
  }
  EXPECT_EQ(PeerE2eTree(downloads / "album"), PeerE2eTree(folder));
  // Without this count, two empty trees would compare equal and the check above would prove
  // nothing.
  EXPECT_EQ(PeerE2eTree(folder).size(), 4u);
  std::filesystem::remove_all(source);
  std::filesystem::remove_all(downloads);
}

// "Relayed only" on both sides: the proposal carries the relay flag and no address of
// the sender's own, and the file's bytes pass through the configured relay.
TEST_F(PeerEndToEndTest, RelayedOnlyTransfersThroughTheRelay) {
  PeerTest::TRelayServer relay;
  ASSERT_NO_FATAL_FAILURE(PeerE2eRelayedOnly(relay.Port()));
  const std::filesystem::path source = PeerE2eTempFolder("qel-e2e-relay-send");
  const std::filesystem::path downloads = PeerE2eTempFolder("qel-e2e-relay-downloads");
  const std::string content(200000, 'r');
  PeerE2eWrite(source / "relayed.bin", content);
  ASSERT_TRUE(PeerE2eOfferFile(source / "relayed.bin", downloads, QelFileXferFlags_Insecure));
  EXPECT_EQ(m_bob.Events(QelEvent_OnFileXferSessionComplete).at(0)->args[1].lVal, S_OK);
  EXPECT_EQ(PeerE2eTree(downloads), (std::map<std::string, std::string>{{"relayed.bin", content}}));
  // Together with the exact content check, this lower bound of 200000 bytes shows that the file
  // took the relay. It is not an equality, so other traffic through the relay does no harm.
  EXPECT_GE(relay.Piped(), content.size());
  const auto proposals = PeerE2eProposals(0);
  // An empty list would let the loop below pass without checking a proposal.
  ASSERT_FALSE(proposals.empty());
  for (const RendezvousTest::SChannelData& proposal : proposals) {
    EXPECT_NE(proposal.Find(16), nullptr) << "the relay flag";
    // The address may be missing or be four zero bytes, and either form gives nothing away.
    const RendezvousTest::STlv* own = proposal.Find(3);
    EXPECT_TRUE(!own || own->value == RendezvousTest::Bytes(4, 0)) << "no address of its own";
  }
  std::filesystem::remove_all(source);
  std::filesystem::remove_all(downloads);
}

// "Relayed only" with the relay down: the transfer fails and nothing is offered
// directly.
TEST_F(PeerEndToEndTest, RelayedOnlyWithTheRelayDownFails) {
  int port = 0;
  // Listening for a moment obtains a port number that was free, and closing the socket makes
  // connections to it fail.
  close(NetTest::ListenOnLoopback(&port));  // nothing listens there any more
  ASSERT_NO_FATAL_FAILURE(PeerE2eRelayedOnly(port));
  const std::filesystem::path source = PeerE2eTempFolder("qel-e2e-norelay-send");
  const std::filesystem::path downloads = PeerE2eTempFolder("qel-e2e-norelay-downloads");
  PeerE2eWrite(source / "stays.bin", "not sent");
  // True here means that Alice's session ended although Bob never saw one. The checks that follow
  // make sure it ended with a failure.
  ASSERT_TRUE(PeerE2eOfferFile(source / "stays.bin", downloads, QelFileXferFlags_Insecure));
  ASSERT_FALSE(PeerE2eStates(m_alice).empty());
  EXPECT_EQ(PeerE2eStates(m_alice).back().first, 0);
  EXPECT_TRUE(FAILED(PeerE2eStates(m_alice).back().second));
  EXPECT_EQ(m_bob.Count(QelEvent_OnNewSecondarySession), 0u) << "nothing reached Bob";
  EXPECT_TRUE(PeerE2eTree(downloads).empty());
  for (const RendezvousTest::SChannelData& proposal : PeerE2eProposals(0)) {
    EXPECT_NE(proposal.Find(16), nullptr) << "only relayed offers";
    // This TLV 5 sits inside the channel data. It is not the message's TLV 5, which
    // PeerE2eProposals unpacks to get at that data.
    EXPECT_EQ(proposal.Find(5), nullptr) << "no port of its own";
  }
  std::filesystem::remove_all(source);
  std::filesystem::remove_all(downloads);
}

TEST_F(PeerEndToEndTest, StreamSessionCarriesAMebibyteEachWay) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelCustomSession* host = nullptr;
  ASSERT_EQ(m_alice.session->CreateCustomSession(kPeerE2eService, &host), S_OK);
  Keep(host);
  ASSERT_EQ(PutMode(host, QelCustomSessionMode_Stream), S_OK);
  int32_t transaction = 0;
  ASSERT_EQ(host->Invite(u"Bob", u"", &transaction), S_OK);
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelCustomSession* guest = AnnouncedCustom(m_bob);
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(IntPropertyOf(guest, QelCustomSessionProp_Mode), QelCustomSessionMode_Stream);
  ASSERT_EQ(guest->Accept(), S_OK);
  // Both ends have to reach 500 before their streams are asked for, since the two sides get there
  // independently.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return IntPropertyOf(host, QelSecondarySessionProp_State) == 500 &&
           IntPropertyOf(guest, QelSecondarySessionProp_State) == 500;
  })) << PeerE2eInviteResults(m_alice);
  ASSERT_EQ(m_alice.Count(QelEvent_OnInviteResult), 1u);
  EXPECT_EQ(m_alice.Events(QelEvent_OnInviteResult)[0]->args[3].lVal, S_OK);

  constexpr size_t kSize = 1 << 20;
  std::string fromAlice(kSize, '\0'), fromBob(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) {
    // The shift adds one every 2048 bytes: byte 0 is 0 and byte 2048 is 1, so blocks of that size
    // that are swapped or dropped show up. Bob's bytes follow another pattern, so an end that got
    // its own data back would be noticed.
    fromAlice[i] = static_cast<char>(i * 7 + (i >> 11));
    fromBob[i] = static_cast<char>(i * 13 + 5);
  }
  IQelStream* aliceStream = nullptr;
  IQelStream* bobStream = nullptr;
  ASSERT_EQ(host->GetStream(u"", 0, &aliceStream), S_OK);
  ASSERT_EQ(guest->GetStream(u"", 0, &bobStream), S_OK);
  TPeerE2eStreamEnd alice(aliceStream, fromAlice);
  TPeerE2eStreamEnd bob(bobStream, fromBob);
  alice.Start();
  bob.Start();
  const bool through = QuibTest::RunUntil([&] {
    // The sizes are compared with >= so that surplus bytes also end the wait. The content checks
    // below then report them.
    return alice.Sent() && bob.Sent() && alice.received.size() >= kSize &&
           bob.received.size() >= kSize;
  });
  // The listeners are detached while the streams are still held, and before any ASSERT can leave
  // the test, because both listener objects are locals.
  alice.Stop();
  bob.Stop();
  aliceStream->Release();
  bobStream->Release();
  ASSERT_TRUE(through) << "alice got " << alice.received.size() << ", bob got "
                       << bob.received.size();
  // Exactly the other side's bytes: nothing of the connection's own set-up among them.
  EXPECT_TRUE(alice.received == fromBob);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a mebibyte each.
  EXPECT_TRUE(bob.received == fromAlice);
  for (const TPeerE2eStreamEnd* end : {&alice, &bob}) {
    EXPECT_EQ(end->failures, 0);
    // The transfer must have gone through the waiting paths: a read that found nothing yet, a data
    // event and a room event on each end.
    EXPECT_GT(end->readPending, 0);
    EXPECT_GT(end->dataEvents, 0);
    EXPECT_GT(end->roomEvents, 0);
  }
  ASSERT_EQ(host->EndSession(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return IntPropertyOf(guest, QelSecondarySessionProp_State) == 0;
  }));
}

TEST_F(PeerEndToEndTest, MessageSessionHostInvitesAndMessagesTravel) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  IQelCustomSession* host = nullptr;
  ASSERT_EQ(m_alice.session->CreateCustomSession(kPeerE2eService, &host), S_OK);
  Keep(host);
  ASSERT_EQ(PutMode(host, QelCustomSessionMode_Message), S_OK);
  // The host's first state change is awaited before the invitation goes out. The stream test has
  // no such step.
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnSecondarySessionStateChange, 1));
  int32_t transaction = 0;
  ASSERT_EQ(host->Invite(u"Bob", u"join me", &transaction), S_OK);

  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1))
      << PeerE2eInviteResults(m_alice);
  IQelCustomSession* guest = AnnouncedCustom(m_bob);
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(IntPropertyOf(guest, QelCustomSessionProp_Mode), QelCustomSessionMode_Message);
  ASSERT_EQ(guest->Accept(), S_OK);

  // The host sees Bob join and hears the invitation succeed; Bob's session goes online
  // (the host, its proposer, is a participant from the start).
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    return PeerE2eJoined(m_alice, u"Bob") && m_alice.Count(QelEvent_OnInviteResult) >= 1 &&
           IntPropertyOf(guest, QelSecondarySessionProp_State) == 500;
  })) << PeerE2eInviteResults(m_alice);
  auto results = m_alice.Events(QelEvent_OnInviteResult);
  // The result carries the transaction number that Invite returned, which ties it to this
  // invitation.
  EXPECT_EQ(results[0]->args[2].lVal, transaction);
  EXPECT_EQ(results[0]->args[3].lVal, S_OK);

  // Messages both ways, each reported with its sender.
  IQelIm* hello = NewIm(m_alice, u"hallo ✓");
  ASSERT_EQ(host->SendData(u"", 0, hello), S_OK);
  hello->Release();
  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnCustomDataReceived, 1));
  const QelTest::SEvent* atBob = m_bob.Events(QelEvent_OnCustomDataReceived)[0];
  EXPECT_EQ(PeerE2eName(atBob->args[1]), u"Alice");
  // The check mark lies outside ASCII, so this also shows that the text's encoding survives the
  // trip.
  EXPECT_EQ(PlainText(atBob->args[2].pdispVal), u"hallo ✓");

  IQelIm* reply = NewIm(m_bob, u"servus");
  ASSERT_EQ(guest->SendData(u"Alice", 0, reply), S_OK);
  reply->Release();
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnCustomDataReceived, 1));
  const QelTest::SEvent* atAlice = m_alice.Events(QelEvent_OnCustomDataReceived)[0];
  EXPECT_EQ(PeerE2eName(atAlice->args[1]), u"Bob");
  EXPECT_EQ(PlainText(atAlice->args[2].pdispVal), u"servus");

  // The guest leaves: the host sees him go.
  ASSERT_TRUE(SUCCEEDED(guest->EndSession()));
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnParticipantLeft, 1));
  EXPECT_EQ(PeerE2eName(m_alice.Events(QelEvent_OnParticipantLeft)[0]->args[1]), u"Bob");
}

TEST_F(PeerEndToEndTest, SharedBuddyGroupsArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  for (const char16_t* whom : {u"qelos.shareBuddies.permissions.buddies",
                               u"qelos.shareBuddies.permissions.nonBuddies"})
    Put(m_bob, whom, u"0");  // ask
  IUnknown* raw = nullptr;
  ASSERT_EQ(m_alice.session->GetSecondaryManager(QelSecondarySessionServiceId_ShareBuddies, &raw),
            S_OK);
  IQelShareBuddiesManager* manager = nullptr;
  raw->QueryInterface(IID_IQelShareBuddiesManager, reinterpret_cast<void**>(&manager));
  raw->Release();
  ASSERT_NE(manager, nullptr);
  VARIANT groups = PeerE2eArray({PeerE2eGroup(m_alice, u"Friends", {u"carol", u"dave", u"erin"}),
                                 PeerE2eGroup(m_alice, u"Work", {u"frank"})});
  IQelShareBuddiesSession* sending = nullptr;
  const HRESULT sent = manager->Send(u"Bob", groups, 0, &sending);
  // The array is cleared before the ASSERTs so that an early return does not leak it. The groups
  // themselves remain held by the fixture.
  DwemVarClear(&groups);
  manager->Release();
  ASSERT_EQ(sent, S_OK);
  ASSERT_NE(sending, nullptr);
  m_peerE2eShares.push_back(sending);

  ASSERT_TRUE(WaitFor(m_bob, QelEvent_OnNewSecondarySession, 1));
  IQelShareBuddiesSession* received = nullptr;
  m_bob.Events(QelEvent_OnNewSecondarySession)[0]->args[0].pdispVal->QueryInterface(
      IID_IQelShareBuddiesSession, reinterpret_cast<void**>(&received));
  ASSERT_NE(received, nullptr);
  // Bob has not accepted yet, and the groups are already readable at this point, so he can look at
  // them before he decides.
  EXPECT_EQ(IntPropertyOf(received, QelSecondarySessionProp_State), 50);
  VARIANT arrived;
  DwemVarInit(&arrived);
  EXPECT_EQ(received->get_Property(QelShareBuddiesSessionProp_Groups, &arrived), S_OK);
  using TGroups = std::vector<std::pair<std::u16string, std::vector<std::u16string>>>;
  EXPECT_EQ(PeerE2eGroups(arrived),
            (TGroups{{u"Friends", {u"carol", u"dave", u"erin"}}, {u"Work", {u"frank"}}}));
  DwemVarClear(&arrived);
  EXPECT_EQ(received->Accept(), S_OK);
  const bool answered = QuibTest::RunUntil([&] {
    for (const auto& [state, result] : PeerE2eStates(m_alice))
      if (state == 500 || state == 0) return true;
    return false;
  });
  received->Release();
  ASSERT_TRUE(answered);
  // Every state change so far has to carry S_OK, so a session that reached 0 through a refusal or
  // an error fails here even though the wait succeeded.
  for (const auto& [state, result] : PeerE2eStates(m_alice)) EXPECT_EQ(result, S_OK) << state;
}

}  // namespace
}  // namespace ImTest
