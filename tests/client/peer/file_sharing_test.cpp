// File sharing of the host API over a double of the core file-sharing agent: the
// shares published from the preferences, a browse of a peer's shares (states, the
// request queue and its events, items and where downloads go), and the access checks
// of a serving session under the permissions and the host's hook.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/peer/qel_file_sharing_manager.h"
#include "client/session/qel_context.h"
#include "interfaces/qel_file_sharing.h"
#include "interfaces/qel_file_xfer.h"
#include "tests/client/peer/peer_xfer_fixture.h"

namespace XferTest {
namespace {

constexpr char16_t kSharingDownloads[] = u"/tmp/qel-sharing-downloads";

// Widens byte by byte, which is right for ASCII only. The temporary folder's path and the names
// used with it are ASCII.
std::u16string SharingWide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The braces zero all other fields, so an entry differs from the others only in its kind and size.
// Folders and shares leave the size at 0.
FileXferEntryInfo SharingEntry(uint32_t kind, uint64_t size = 0) {
  FileXferEntryInfo entry{};
  entry.kind = kind;
  entry.size = size;
  return entry;
}

// The host's access hook: answers `allowed` with `result`, and records what it saw.
class TSharingHook : public IQelAccessControlHook {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQelAccessControlHook) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelAccessControlHook*>(this);
    return S_OK;
  }
  // The count does not control the hook's life, as the hook is a local variable of the test. It is
  // there so that the test can check at the end that the session gave back all its references.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT CheckAccess(IQelSession*, const char16_t* peer, VARIANT item,
                      VARIANT_BOOL* out) override {
    ++asked;
    lastPeer = peer ? peer : u"";
    // A variant that holds no string is recorded as "<not text>", so a wrong type fails the
    // comparison visibly and not as an empty path.
    lastItem = item.vt == VT_BSTR && item.bstrVal ? item.bstrVal : u"<not text>";
    // The answer is written only when the call succeeds. In the failure case the caller's variable
    // stays as it was, so the caller has to go by the result.
    if (SUCCEEDED(result)) *out = allowed ? VARIANT_TRUE : VARIANT_FALSE;
    return result;
  }
  bool allowed = true;
  HRESULT result = S_OK;
  int asked = 0;
  std::u16string lastPeer;
  std::u16string lastItem;
  int refs = 0;
};

// Adds a real folder tree for the shares to the fixture, together with helpers that bring a browse
// or a serving session to a known point by playing the core's side.
class FileSharingTest : public PeerXferFixture {
 protected:
  void SetUp() override {
    PeerXferFixture::SetUp();
    // mkdtemp writes the folder's name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-sharing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    // Three folders exist to be shared. The name "gone", used by a test below, must stay out of
    // this list, as that test needs a missing folder.
    for (const char* name : {"music", "photos", "more"})
      std::filesystem::create_directory(m_folder / name);
    ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
    Put(m_alice, u"qelos.folders.downloads", kSharingDownloads);
  }
  // The folder is deleted after the base has taken down the sessions that may share from it. The
  // error_code form keeps a failed deletion from throwing out of TearDown.
  void TearDown() override {
    PeerXferFixture::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  std::u16string Folder(const char* name) const { return SharingWide((m_folder / name).string()); }
  QELOS::TQelFileSharingManager* Manager() {
    return Own(m_alice.session)->SecondarySessions().FileSharingManager();
  }

  // A browse of Bob's shares whose root listing (entries) has arrived and whose core
  // session has finished that first exchange when `finishRoot` is set.
  IQelFileSharingSession* Browse(bool finishRoot = true) {
    IQelFileSharingSession* session = nullptr;
    EXPECT_EQ(Manager()->CreateSession(u"Bob", u"", 0, &session), S_OK);
    // The agent's newest session is the core side of the browse just created, so this must be read
    // before another one is made.
    m_core = m_sharingAgent.Last();
    if (!session || !m_core) return session;
    // Keys are remote paths with a closing slash, and the root is empty. Tests address entries by
    // position: {0} is music, {1} and {2} are the dot names, {0, 0} is a.mp3 and {0, 1, 0} is
    // music, then live, then b.mp3. Inserting or sorting entries here breaks them.
    m_core->entries[u""] = {{u"music", SharingEntry(FileXferEntryKind_Share)},
                            {u"..", SharingEntry(FileXferEntryKind_File)},
                            {u".", SharingEntry(FileXferEntryKind_File)}};
    m_core->entries[u"music/"] = {{u"a.mp3", SharingEntry(FileXferEntryKind_File, 5)},
                                  {u"live", SharingEntry(FileXferEntryKind_Folder)}};
    m_core->entries[u"music/live/"] = {{u"b.mp3", SharingEntry(FileXferEntryKind_File, 7)}};
    m_core->State(RendezvousState_Connected);
    // Empty paths stand for the root listing. The entries are filled in beforehand because they
    // have to be there when its arrival is reported.
    m_core->Complete(u"", u"", FileXferResult_Done);
    // Without this the root's exchange still counts as running, so requests stay queued. Tests of
    // the queue pass false and call SessionComplete themselves.
    if (finishRoot) m_core->SessionComplete();
    return session;
  }
  // The item at path of indices below the root.
  static IQelFileSharingItem* Item(IQelFileSharingSession* session, std::vector<int32_t> path) {
    // Walks down one index at a time and releases each parent once its child is fetched, so the
    // caller owns just the item returned. Any failing step gives null. The path needs at least one
    // index, as path[0] is read unconditionally.
    IQelFileSharingItem* item = nullptr;
    if (session->GetItemByIndex(path[0], &item) != S_OK) return nullptr;
    for (size_t i = 1; i < path.size() && item; ++i) {
      IQelFileSharingItem* child = nullptr;
      item->GetItemByIndex(path[i], &child);
      item->Release();
      item = child;
    }
    return item;
  }
  static std::u16string ItemText(IQelFileSharingItem* item, QelFileSharingItemProp id) {
    VARIANT value;
    DwemVarInit(&value);
    item->get_Property(id, &value);
    std::u16string text = value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"<none>";
    DwemVarClear(&value);
    return text;
  }
  // A serving session of Bob's browse of ours, announced to the host (permission 0).
  IQelFileSharingSession* Serving() {
    // The permission must be in place before Bob's proposal arrives, because it decides what
    // happens to the proposal. With "0" the session is announced to the host, and Announced can
    // then find it.
    PutPermissions(m_alice, u"qelos.fileSharing", u"0");
    if (!Propose(RVID_FileSharing, u"Bob")) return nullptr;
    m_core = m_sharingAgent.Last();
    return Announced<IQelFileSharingSession>(m_alice, IID_IQelFileSharingSession);
  }

  std::filesystem::path m_folder;
  // The core double behind the latest Browse or Serving, null before either. The fixture does not
  // release it.
  TFakeXferSession* m_core = nullptr;
};

// Indices 0, 1 and 3 are set. Reading stops at the gap at 2, so "more" is not shared even though
// its folder exists, and the gap is not an error. The share "old", there beforehand, must be gone,
// as a refresh replaces the whole set.
TEST_F(FileSharingTest, PublishesTheSharedItemsUpToTheFirstUnsetIndex) {
  m_sharingAgent.shares[u"old"] = u"/tmp/old";
  Put(m_alice, u"qelos.fileSharing.sharedItems.0", Folder("music"));
  Put(m_alice, u"qelos.fileSharing.sharedItems.1", Folder("photos"));
  Put(m_alice, u"qelos.fileSharing.sharedItems.3", Folder("more"));
  ASSERT_EQ(Manager()->RefreshShares(), S_OK);
  std::vector<std::u16string> names;
  for (const auto& share : m_sharingAgent.shares) names.push_back(share.first);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"music", u"photos"}));
  EXPECT_TRUE(m_alice.Events(QelEvent_OnPreferenceError).empty());
}

// A missing folder differs from an unset index: it is reported under its own key and skipped, and
// reading goes on with the next index.
TEST_F(FileSharingTest, AMissingFolderFiresItsKeyAndTheOthersArePublished) {
  Put(m_alice, u"qelos.fileSharing.sharedItems.0", Folder("gone"));
  Put(m_alice, u"qelos.fileSharing.sharedItems.1", Folder("photos"));
  ASSERT_EQ(Manager()->RefreshShares(), S_OK);
  auto errors = m_alice.Events(QelEvent_OnPreferenceError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::u16string(errors[0]->args[0].bstrVal), u"qelos.fileSharing.sharedItems.0");
  EXPECT_EQ(errors[0]->args[1].lVal, QEL_E_FILE_NOT_FOUND);
  EXPECT_EQ(m_sharingAgent.shares.count(u"photos"), 1u);
  EXPECT_EQ(m_sharingAgent.shares.size(), 1u);
}

TEST_F(FileSharingTest, ChangingASharedItemRepublishes) {
  IQelPreferences* prefs = nullptr;
  ASSERT_EQ(m_alice.session->get_Prefs(&prefs), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(Folder("photos").c_str());
  // No RefreshShares call follows: the change of the preference alone must publish the folder
  // before SetValue returns.
  ASSERT_EQ(prefs->SetValue(u"qelos.fileSharing.sharedItems.0", value), S_OK);
  DwemVarClear(&value);
  EXPECT_EQ(m_sharingAgent.shares.count(u"photos"), 1u);
  // Emptied by hand so that any publishing after the next change would show. The shared item is
  // still set, so a refresh would bring "photos" back.
  m_sharingAgent.shares.clear();
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"ignored");
  ASSERT_EQ(prefs->SetValue(u"qelos.other", value), S_OK);
  DwemVarClear(&value);
  EXPECT_TRUE(m_sharingAgent.shares.empty()) << "another key publishes nothing";
  prefs->Release();
}

// The browse proposes (75), waits at 100 after connecting and reports 500 only once
// the root listing arrived; its state events name the sharing session.
TEST_F(FileSharingTest, ABrowseReportsOnlineOnlyAfterTheRootListing) {
  // Browse is not used here because it runs through the states in one go, and this test looks at
  // the events between connecting and the listing.
  IQelFileSharingSession* session = nullptr;
  ASSERT_EQ(Manager()->CreateSession(u"Bob", u"", 0, &session), S_OK);
  TFakeXferSession* core = m_sharingAgent.Last();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(ImTest::IntPropertyOf(session, QelSecondarySessionProp_State), 75);
  core->State(RendezvousState_Connected);
  EXPECT_EQ(States(m_alice), (std::vector<SState>{{session, 100, S_OK}}));
  // No entries were given to the double, so an empty root listing is enough to bring the session
  // online.
  core->Complete(u"", u"", FileXferResult_Done);
  EXPECT_EQ(States(m_alice), (std::vector<SState>{{session, 100, S_OK}, {session, 500, S_OK}}));
  EXPECT_EQ(core->accessControl, nullptr) << "a browse checks no access";
  // The recorded events hold references to the session, so they are dropped before it is ended and
  // released.
  m_alice.sink.Clear();
  session->EndSession();
  session->Release();
}

// Listings queue while the root listing runs; the same path twice is refused, a
// request without an id carries 0 and takes no id; each completion fires 800 and
// starts the next request.
TEST_F(FileSharingTest, ListingRequestsQueueAndCompleteWithTheirIds) {
  IQelFileSharingSession* session = Browse(false);
  ASSERT_NE(session, nullptr);
  IQelFileSharingItem* music = Item(session, {0});
  ASSERT_NE(music, nullptr);
  EXPECT_EQ(ItemText(music, QelFileSharingItemProp_RemotePath), u"music/");
  IQelFileSharingItem* live = Item(session, {0, 1});
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(ItemText(live, QelFileSharingItemProp_RemotePath), u"music/live/");

  int32_t id = 0;
  ASSERT_EQ(music->RequestListing(&id), S_OK);
  EXPECT_GT(id, 0);
  int32_t again = 0;
  EXPECT_EQ(music->RequestListing(&again), QEL_E_ALREADY_EXISTS);
  // Reading the counter itself takes an id, so the next read gives before + 1 only if nothing took
  // one in between. The request without an id must therefore not have used one.
  const int32_t before = QELOS::TQelContext::GetNextTransId();
  ASSERT_EQ(live->RequestListing(nullptr), S_OK);
  EXPECT_EQ(QELOS::TQelContext::GetNextTransId(), before + 1) << "the counter did not move";
  EXPECT_TRUE(m_core->listingRequests.empty()) << "nothing starts before the root listing";

  // Each SessionComplete ends the running exchange and starts one queued request. The first ends
  // the root listing and starts a request, the second completes that one and starts the other, and
  // the third completes the last.
  m_core->SessionComplete();  // the root listing's exchange
  ASSERT_EQ(m_core->listingRequests.size(), 1u);
  m_core->SessionComplete();
  ASSERT_EQ(m_core->listingRequests.size(), 2u);
  m_core->SessionComplete();
  auto done = m_alice.Events(QelEvent_OnFileSharingRequestComplete);
  ASSERT_EQ(done.size(), 2u);
  for (size_t i = 0; i < done.size(); ++i) {
    // The order in which the two queued listings run is not assumed. The double's record of paths
    // says which item each event must name.
    const bool isMusic = m_core->listingRequests[i] == u"music/";
    EXPECT_EQ(done[i]->args[0].pdispVal, static_cast<IDispatch*>(session));
    EXPECT_EQ(done[i]->args[1].pdispVal,
              static_cast<IDispatch*>(isMusic ? music : live));
    EXPECT_EQ(done[i]->args[2].lVal, isMusic ? id : 0);
    EXPECT_EQ(done[i]->args[3].lVal, S_OK);
  }
  // Once started, the same listing can be queued again.
  EXPECT_EQ(music->RequestListing(nullptr), S_OK);
  // The browse is idle by now, so this request is not held in the queue but reaches the core at
  // once.
  EXPECT_EQ(m_core->listingRequests.size(), 3u);
  m_alice.sink.Clear();
  music->Release();
  live->Release();
  session->EndSession();
  session->Release();
}

// A download goes to the download folder under the item's own name (remote folders
// are not recreated), reports 801 with its id when its file starts and 704 at its end.
TEST_F(FileSharingTest, ADownloadFiresItsStartThenItsEnd) {
  IQelFileSharingSession* session = Browse();
  ASSERT_NE(session, nullptr);
  // Music, then live, then b.mp3: an item two folders deep, so a local path that repeated the
  // remote folders would be noticed.
  IQelFileSharingItem* song = Item(session, {0, 1, 0});
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(ItemText(song, QelFileSharingItemProp_LocalPath),
            std::u16string(kSharingDownloads) + u"/b.mp3");
  int32_t id = 0;
  ASSERT_EQ(song->RequestXfer(&id), S_OK);
  // The root's exchange is finished, so the request starts straight away and can be checked
  // without a further completion.
  ASSERT_EQ(m_core->fileRequests.size(), 1u);
  EXPECT_EQ(m_core->fileRequests[0].first, u"music/live/b.mp3");
  EXPECT_EQ(m_core->fileRequests[0].second, std::u16string(kSharingDownloads) + u"/b.mp3");

  m_core->totalFiles = 1;
  FileXferProgress record{};
  // Stands for the beginning of the file, the point at which the start event with the request's id
  // fires. The end event has to wait for SessionComplete, after the file's own completion.
  m_core->Progress(u"music/live/b.mp3", m_core->fileRequests[0].second.c_str(), record);
  m_core->Complete(u"music/live/b.mp3", m_core->fileRequests[0].second.c_str(),
                   FileXferResult_Done);
  m_core->SessionComplete();
  std::vector<DISPID> order;
  // Only the two events of interest are picked out, so state or progress events in between do not
  // disturb the check of their order.
  for (const QelTest::SEvent& event : m_alice.sink.events)
    if (event.id == QelEvent_OnFileSharingXferStart ||
        event.id == QelEvent_OnFileXferSessionComplete)
      order.push_back(event.id);
  EXPECT_EQ(order, (std::vector<DISPID>{QelEvent_OnFileSharingXferStart,
                                        QelEvent_OnFileXferSessionComplete}));
  auto start = m_alice.Events(QelEvent_OnFileSharingXferStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]->args[0].pdispVal, static_cast<IDispatch*>(session));
  EXPECT_EQ(start[0]->args[2].lVal, id);
  auto end = m_alice.Events(QelEvent_OnFileXferSessionComplete);
  EXPECT_EQ(end[0]->args[1].lVal, S_OK);
  m_alice.sink.Clear();
  song->Release();
  session->EndSession();
  session->Release();
}

// Listing names come from the peer: ".", ".." and the like give no file name, so the
// download is refused before anything is queued.
TEST_F(FileSharingTest, AnEntryThatIsNoFileNameCannotBeDownloaded) {
  IQelFileSharingSession* session = Browse();
  ASSERT_NE(session, nullptr);
  // Positions 1 and 2 of the root listing are ".." and ".". Used as a local name, they would lead
  // to a folder and not to a file in the download folder.
  for (int32_t index : {1, 2}) {
    IQelFileSharingItem* item = Item(session, {index});
    ASSERT_NE(item, nullptr);
    int32_t id = 0;
    EXPECT_EQ(item->RequestXfer(&id), E_FAIL) << "entry " << index;
    item->Release();
  }
  EXPECT_TRUE(m_core->fileRequests.empty());
  session->EndSession();
  session->Release();
}

TEST_F(FileSharingTest, AnItemFetchedTwiceIsOneObjectAndEndingDetachesIt) {
  IQelFileSharingSession* session = Browse();
  ASSERT_NE(session, nullptr);
  IQelFileSharingItem* first = Item(session, {0});
  IQelFileSharingItem* second = Item(session, {0});
  ASSERT_NE(first, nullptr);
  // Pointer equality shows that the session hands out one object per entry, yet each fetch adds a
  // reference that must be released. The parent read from the child is that same object too.
  EXPECT_EQ(first, second);
  IQelFileSharingItem* child = nullptr;
  ASSERT_EQ(first->GetItemByIndex(0, &child), S_OK);
  VARIANT parent;
  DwemVarInit(&parent);
  ASSERT_EQ(child->get_Property(QelFileSharingItemProp_Parent, &parent), S_OK);
  EXPECT_EQ(parent.pdispVal, static_cast<IDispatch*>(first));
  DwemVarClear(&parent);
  second->Release();
  session->EndSession();
  int32_t id = 0;
  // The host still holds the item, so the object stays valid, but it has lost its session:
  // requests and properties that need one now fail.
  EXPECT_EQ(first->RequestListing(&id), E_UNEXPECTED);
  VARIANT count;
  DwemVarInit(&count);
  EXPECT_EQ(first->get_Property(QelFileSharingItemProp_ItemCount, &count), E_FAIL);
  child->Release();
  first->Release();
  session->Release();
}

// The host may keep the browse's transfer after the browse is gone; it then names no
// sharing session.
TEST_F(FileSharingTest, ATransferKeptByTheHostOutlivesItsBrowse) {
  IQelFileSharingSession* session = Browse();
  ASSERT_NE(session, nullptr);
  VARIANT transfer;
  DwemVarInit(&transfer);
  ASSERT_EQ(session->get_Property(QelFileSharingSessionProp_FileXferSession, &transfer), S_OK);
  ASSERT_EQ(transfer.vt, VT_DISPATCH);
  // The events recorded so far may hold the browse. They go first so that the release below can
  // really end it while the transfer lives on in the variant.
  m_alice.sink.Clear();
  session->EndSession();
  session->Release();
  IQelFileXferSession* xfer = nullptr;
  ASSERT_EQ(transfer.pdispVal->QueryInterface(IID_IQelFileXferSession,
                                              reinterpret_cast<void**>(&xfer)),
            S_OK);
  VARIANT sharing;
  DwemVarInit(&sharing);
  // The transfer still answers calls but has no browse to name, so it reports an error and does
  // not hand out a stale object.
  EXPECT_EQ(xfer->get_Property(QelFileXferSessionProp_FileSharingSession, &sharing),
            E_UNEXPECTED);
  xfer->Release();
  DwemVarClear(&transfer);
}

// A request the core refuses to start leaves the browse idle, and the next one starts.
TEST_F(FileSharingTest, ARequestThatFailsToStartLetsTheNextOneRun) {
  IQelFileSharingSession* session = Browse(false);
  ASSERT_NE(session, nullptr);
  IQelFileSharingItem* music = Item(session, {0});
  IQelFileSharingItem* song = Item(session, {0, 0});
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(music->RequestListing(nullptr), S_OK);
  ASSERT_EQ(song->RequestXfer(nullptr), S_OK);
  m_core->requestResult = E_FAIL;
  // Ending the root's exchange tries the first request. As the core refuses it, the other is tried
  // at once, so both appear in the double's records although neither is running.
  m_core->SessionComplete();
  EXPECT_EQ(m_core->listingRequests.size(), 1u);
  EXPECT_EQ(m_core->fileRequests.size(), 1u);
  m_core->requestResult = S_OK;
  // This listing starts without another SessionComplete, which is possible only if the browse does
  // not take the refused requests for running ones.
  ASSERT_EQ(music->RequestListing(nullptr), S_OK);
  EXPECT_EQ(m_core->listingRequests.size(), 2u) << "the browse stayed idle";
  song->Release();
  music->Release();
  session->EndSession();
  session->Release();
}

TEST_F(FileSharingTest, ItemAndSessionProperties) {
  IQelFileSharingSession* session = Browse();
  ASSERT_NE(session, nullptr);
  IQelFileSharingItem* music = Item(session, {0});
  IQelFileSharingItem* song = Item(session, {0, 0});
  ASSERT_NE(song, nullptr);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(music->get_Property(QelFileSharingItemProp_IsFolder, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  ASSERT_EQ(song->get_Property(QelFileSharingItemProp_IsFolder, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_FALSE);
  ASSERT_EQ(song->get_Property(QelFileSharingItemProp_Size, &value), S_OK);
  EXPECT_EQ(value.vt, VT_CY);
  // The size comes as a currency value, an integer scaled by 10000, so 5 bytes read as 5 * 10000 =
  // 50000.
  EXPECT_EQ(value.cyVal.int64, 5 * 10000);
  ASSERT_EQ(music->get_Property(QelFileSharingItemProp_ItemCount, &value), S_OK);
  EXPECT_EQ(value.lVal, 2);
  EXPECT_EQ(ItemText(music, QelFileSharingItemProp_Name), u"music");
  EXPECT_EQ(song->get_Property(static_cast<QelFileSharingItemProp>(13), &value), E_INVALIDARG);
  EXPECT_EQ(song->put_Property(QelFileSharingItemProp_Name, value), E_FAIL);
  // A local path the host sets is where the download goes.
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"/tmp/elsewhere.mp3");
  ASSERT_EQ(song->put_Property(QelFileSharingItemProp_LocalPath, value), S_OK);
  // The caller's string is freed before the download is requested, so the item must have kept a
  // copy of the path.
  DwemVarClear(&value);
  ASSERT_EQ(song->RequestXfer(nullptr), S_OK);
  ASSERT_EQ(m_core->fileRequests.size(), 1u);
  EXPECT_EQ(m_core->fileRequests[0].second, u"/tmp/elsewhere.mp3");

  EXPECT_EQ(ImTest::IntPropertyOf(session, QelSecondarySessionProp_ServiceId), 4);
  ASSERT_EQ(session->get_Property(QelFileSharingSessionProp_RootItemCount, &value), S_OK);
  // The count is of the entries as listed: music, ".." and "." make 3, though the last two cannot
  // be downloaded.
  EXPECT_EQ(value.lVal, 3);
  // The download requested above is still running, which makes the song the current item. After
  // SessionComplete below there is none, and the same read fails.
  ASSERT_EQ(session->get_Property(QelFileSharingSessionProp_CurrentItem, &value), S_OK);
  EXPECT_EQ(value.pdispVal, static_cast<IDispatch*>(song));
  DwemVarClear(&value);
  EXPECT_EQ(session->get_Property(1005, &value), E_INVALIDARG);
  value.vt = VT_I4;
  value.lVal = 1;
  // The hook property takes an interface or an empty variant; a number is neither.
  EXPECT_EQ(session->put_Property(QelFileSharingSessionProp_AccessControlHook, value),
            E_INVALIDARG);
  int32_t id = 0;
  EXPECT_EQ(session->Invite(u"Carol", u"", &id), QEL_E_NOT_SUPPORTED);
  EXPECT_EQ(session->Eject(u"Bob", u"", &id), E_NOTIMPL);
  m_core->SessionComplete();
  DwemVarInit(&value);
  EXPECT_EQ(session->get_Property(QelFileSharingSessionProp_CurrentItem, &value), E_UNEXPECTED);
  m_alice.sink.Clear();
  song->Release();
  music->Release();
  session->EndSession();
  session->Release();
}

TEST_F(FileSharingTest, StopRecvDropsBothQueues) {
  // The root's exchange is left running so that both requests are still queued when StopRecv is
  // called. One of each kind is used, since listings and downloads are queued separately.
  IQelFileSharingSession* session = Browse(false);
  ASSERT_NE(session, nullptr);
  IQelFileSharingItem* music = Item(session, {0});
  IQelFileSharingItem* song = Item(session, {0, 0});
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(music->RequestListing(nullptr), S_OK);
  ASSERT_EQ(song->RequestXfer(nullptr), S_OK);
  ASSERT_EQ(session->StopRecv(), S_OK);
  EXPECT_EQ(m_core->stopped, 1);
  // This would have started the first queued request. Empty records show that the queues were
  // dropped and not just held back.
  m_core->SessionComplete();
  EXPECT_TRUE(m_core->listingRequests.empty());
  EXPECT_TRUE(m_core->fileRequests.empty());
  song->Release();
  music->Release();
  session->EndSession();
  session->Release();
}

// A serving session asks the permission of each item; "ask" consults the host's
// hook, whose refusal or failure refuses the item.
TEST_F(FileSharingTest, AccessChecksFollowThePermissionAndTheHook) {
  struct SCase {
    const char16_t* permission;
    bool withHook;
    bool allowed;
    HRESULT hookResult;
    HRESULT expected;
    int asked;
  };
  // With "0" an item passes if there is no hook; otherwise the hook decides, and its refusal and
  // its failure both give E_FAIL. With "2" the item passes and with "1" it is refused with
  // E_UNEXPECTED, in both cases without asking the hook, whatever it would have said.
  const SCase cases[] = {
      {u"0", false, true, S_OK, S_OK, 0},
      {u"0", true, true, S_OK, S_OK, 1},
      {u"0", true, false, S_OK, E_FAIL, 1},
      {u"0", true, true, E_UNEXPECTED, E_FAIL, 1},
      {u"2", true, false, S_OK, S_OK, 0},
      {u"1", true, true, S_OK, E_UNEXPECTED, 0},
  };
  IQelFileSharingSession* session = Serving();
  ASSERT_NE(session, nullptr);
  ASSERT_NE(m_core->accessControl, nullptr);
  ASSERT_EQ(session->Accept(), S_OK);
  EXPECT_EQ(m_core->acceptedGets, 1);
  TSharingHook hook;
  for (const SCase& c : cases) {
    hook.allowed = c.allowed;
    hook.result = c.hookResult;
    // One hook serves all rows, so its counter starts again for each; otherwise a row that expects
    // 0 would see earlier calls.
    hook.asked = 0;
    VARIANT value;
    DwemVarInit(&value);
    // A row without a hook passes an empty variant, which removes whatever hook the session has.
    // Each row thus sets its own condition and does not depend on the one before.
    if (c.withHook) {
      value.vt = VT_UNKNOWN;
      value.punkVal = &hook;
    }
    ASSERT_EQ(session->put_Property(QelFileSharingSessionProp_AccessControlHook, value), S_OK);
    // Changed while the session is already accepted, so the permission has to be read at each
    // check and not remembered from the start.
    PutPermissions(m_alice, u"qelos.fileSharing", c.permission);
    // The check gets a shared path and a local one. The hook is shown the local path together with
    // the name of the browsing peer.
    EXPECT_EQ(m_core->accessControl->OnAccessCheck(m_core, u"music/a.mp3", u"/srv/music/a.mp3"),
              c.expected)
        << "permission " << static_cast<char>(c.permission[0]) << " hook " << c.withHook;
    EXPECT_EQ(hook.asked, c.asked);
    if (hook.asked) {
      EXPECT_EQ(hook.lastPeer, u"Bob");
      EXPECT_EQ(hook.lastItem, u"/srv/music/a.mp3");
    }
  }
  VARIANT none;
  DwemVarInit(&none);
  // Takes the hook away while it still exists, as the local variable ends before the fixture is
  // torn down. The count of 0 confirms that the session kept no reference.
  session->put_Property(QelFileSharingSessionProp_AccessControlHook, none);
  EXPECT_EQ(hook.refs, 0);
  m_alice.sink.Clear();
  session->EndSession();
  session->Release();
}

// Permission "2" lets items through without asking, so the rejection here can only come from the
// security requirement. It must happen before the host is told of any session.
TEST_F(FileSharingTest, AnInsecureBrowseIsRejectedWhenSecurityIsRequired) {
  Put(m_alice, u"qelos.fileSharing.secure", u"1");
  PutPermissions(m_alice, u"qelos.fileSharing", u"2");
  ASSERT_NE(Propose(RVID_FileSharing, u"Bob"), nullptr);
  TFakeXferSession* core = m_sharingAgent.Last();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->rejected.size(), 1u);
  EXPECT_EQ(core->acceptedGets, 0);
  EXPECT_TRUE(m_alice.Events(QelEvent_OnNewSecondarySession).empty());
}

}  // namespace
}  // namespace XferTest
