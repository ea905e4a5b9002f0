// Doubles of the core file-transfer and buddy-sharing agents and their sessions. The
// agents are registered over their class ids (ZoltTest::TClassOverride) so that a
// session's message-service manager hands them out; each session records what the
// client asks of it and plays the core's callbacks on the test's call.
//
// Threads: the test's thread only. Each agent owns its sessions; they live until the
// agent goes (after the client sessions that used them).
#ifndef TESTS_CLIENT_PEER_XFER_DOUBLES_H
#define TESTS_CLIENT_PEER_XFER_DOUBLES_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/support/fake_object.h"
#include "tests/support/quiet_agent.h"

namespace XferTest {

// Stands in for the core agents of file transfer, file sharing and buddy sharing. An agent answers
// a client's request by making a session through Make, keeps it in its sessions list and hands out
// a referenced pointer; Last gives the test the newest one. From there data runs two ways: client
// calls on a session are recorded in its fields or answered from them, and the test plays core
// callbacks such as State, which run at once on the listeners the client registered. Listeners are
// raw pointers, so a client must unregister before it goes.
inline HRESULT CopyOut(const std::u16string& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Keeps listeners raw, as the core sessions do.
template <class L>
class TListeners : public IListenable {
 public:
  // The GUID is ignored and the listener's own interface decides: one without L's interface is
  // refused with E_NOINTERFACE, as is null. Registering twice adds two entries, and a callback
  // then arrives twice.
  HRESULT RegisterListener(const GUID&, IUnknown* listener) override {
    L* face = nullptr;
    if (!listener || FAILED(listener->QueryInterface(L::Iid(), reinterpret_cast<void**>(&face))))
      return E_NOINTERFACE;
    // Drops the query's reference at once, so the list doesn't keep the listener alive. The owner
    // has to unregister it before destroying it.
    face->Release();
    listeners.push_back(face);
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown* listener) override {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      // The plain pointer comparison comes first and the identity query is the fallback, since one
      // object can be registered through one interface and unregistered through another, with
      // different addresses.
      if (static_cast<IUnknown*>(*it) != listener &&
          !SameObject(static_cast<IUnknown*>(*it), listener))
        continue;
      // Removes the first match alone and returns at once, as the erase makes the iterator
      // unusable.
      listeners.erase(it);
      return S_OK;
    }
    return S_FALSE;
  }
  std::vector<L*> listeners;

 private:
  // By the COM rule, querying an object for IUnknown gives the same pointer whichever interface it
  // is asked through, so equal results mean one object. Two failed queries don't count as equal,
  // because x must be non-null.
  static bool SameObject(IUnknown* a, IUnknown* b) {
    IUnknown* x = nullptr;
    IUnknown* y = nullptr;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y));
    const bool same = x && x == y;
    if (x) x->Release();
    if (y) y->Release();
    return same;
  }
};

// Gives TListeners the interface id by type. TListeners uses the queried pointer as this type, so
// the struct must add no fields and no virtual methods: a listener is only known to implement the
// interface itself.
struct SXferListener : IFileXferSessionListener {
  static const GUID& Iid() { return IID_IFileXferSessionListener; }
};
struct SBuddyListener : IBuddySharingSessionListener {
  static const GUID& Iid() { return IID_IBuddySharingSessionListener; }
};

// Serves both transfer and sharing roles. The test sets the plain fields that the getters return
// and reads the vectors and counters that client calls fill. Accepting calls are just recorded;
// the test plays the state that follows.
class TFakeXferSession : public IFileXferSession, public TListeners<SXferListener> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IFileXferSession, static_cast<IFileXferSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

 public:
  HRESULT GetType(FileXferType* out) override {
    *out = type;
    return S_OK;
  }
  HRESULT GetFileName(char16_t** out) override { return CopyOut(fileName, out); }
  HRESULT GetTotalNumFiles(int32_t* out) override {
    *out = totalFiles;
    return S_OK;
  }
  HRESULT GetTotalSize(uint64_t* out) override {
    *out = totalSize;
    return S_OK;
  }
  HRESULT GetTotalBytes(uint64_t* out) override {
    *out = totalBytes;
    return S_OK;
  }
  HRESULT GetTotalXferredBytes(uint64_t* out) override {
    *out = totalBytes;
    return S_OK;
  }
  HRESULT GetSpeed(int32_t* out) override {
    *out = speed;
    return S_OK;
  }
  HRESULT IsSecure() override { return S_FALSE; }
  HRESULT GetRendezvousMode(RendezvousMode*) override { return E_NOTIMPL; }
  HRESULT GetCurrentFileName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetCurrentFileNum(int32_t* out) override {
    *out = currentFile;
    return S_OK;
  }
  HRESULT GetCurrentFileSize(uint64_t*) override { return E_NOTIMPL; }
  HRESULT GetCurrentFileBytes(uint64_t*) override { return E_NOTIMPL; }
  HRESULT AcceptSend(const char16_t* path) override {
    // The marker keeps a null path apart from an empty one in the recorded list.
    accepted.push_back(path ? path : u"<null>");
    return S_OK;
  }
  HRESULT AcceptGet() override {
    ++acceptedGets;
    return S_OK;
  }
  HRESULT Reject(RejectReason reason) override {
    rejected.push_back(reason);
    // Plays Closed inside the call, so a registered client gets OnStateChange before Reject
    // returns. The reason is recorded first and can already be read from the callback.
    State(RendezvousState_Closed);
    return S_OK;
  }
  HRESULT ResolveFileCollision(bool write, const char16_t* path) override {
    resolved.emplace_back(write, path ? path : u"");
    return S_OK;
  }
  HRESULT SetAccessControl(IFileShareAccessControl* hook) override {
    accessControl = hook;
    return S_OK;
  }
  HRESULT RequestFile(const char16_t* logical, const char16_t* local) override {
    fileRequests.emplace_back(logical ? logical : u"", local ? local : u"");
    return requestResult;
  }
  HRESULT RequestListing(const char16_t* logical) override {
    listingRequests.push_back(logical ? logical : u"");
    return requestResult;
  }
  HRESULT GetNumEntries(const char16_t* folder, int32_t* out) override {
    if (!folder || !out) return E_POINTER;
    auto found = entries.find(folder);
    // A folder missing from the map is an error, whereas one mapped to an empty list succeeds with
    // 0.
    if (found == entries.end()) return E_UNEXPECTED;
    *out = static_cast<int32_t>(found->second.size());
    return S_OK;
  }
  HRESULT GetEntry(const char16_t* folder, int32_t index, char16_t** name,
                   FileXferEntryInfo* info) override {
    if (!folder || !name || !info) return E_POINTER;
    auto found = entries.find(folder);
    if (found == entries.end()) return E_UNEXPECTED;
    // With two entries, indexes 0 and 1 are served and 2 is refused. The info is filled before the
    // name, so it is already set if the name can't be allocated.
    if (index < 0 || index >= static_cast<int32_t>(found->second.size())) return E_INVALIDARG;
    *info = found->second[index].second;
    return CopyOut(found->second[index].first, name);
  }
  HRESULT CanStop() override { return S_FALSE; }
  HRESULT StopRecv() override {
    ++stopped;
    return S_OK;
  }
  HRESULT Close() override {
    // Counts and does nothing else: no Closed state is played and the listeners stay, so a test
    // can see whether the client unregistered by itself.
    ++closed;
    return S_OK;
  }
  HRESULT GetRemoteName(char16_t** out) override { return CopyOut(remoteName, out); }

  // The core's callbacks to every listener.
  void State(RendezvousState state, IError* error = nullptr) {
    // Walks a copy of the list, because a listener may unregister during its callback and the
    // erase would upset a loop over the live vector. One removed before its turn is still called,
    // so it must outlive the round.
    for (auto* l : Snapshot()) l->OnStateChange(this, state, error);
  }
  void Progress(const char16_t* name, const char16_t* local, const FileXferProgress& record) {
    for (auto* l : Snapshot()) l->OnFileProgress(this, name, local, &record);
  }
  void Collision(const char16_t* name, const char16_t* local) {
    for (auto* l : Snapshot()) l->OnFileCollision(this, name, local);
  }
  void Complete(const char16_t* name, const char16_t* local, FileXferResult result) {
    for (auto* l : Snapshot()) l->OnFileComplete(this, name, local, result);
  }
  void SessionComplete() {
    for (auto* l : Snapshot()) l->OnSessionComplete(this, false);
  }

  FileXferType type = FileXferType_File;
  std::u16string fileName = u"report.txt";
  std::u16string remoteName = u"Bob";
  int32_t totalFiles = 1;
  uint64_t totalSize = 0;
  uint64_t totalBytes = 0;
  int32_t speed = 0;
  int32_t currentFile = 0;
  std::vector<std::u16string> accepted;
  std::vector<RejectReason> rejected;
  std::vector<std::pair<bool, std::u16string>> resolved;
  int closed = 0;
  // Sharing roles: the listing entries per folder, what was asked, and the answer of
  // every request.
  std::map<std::u16string, std::vector<std::pair<std::u16string, FileXferEntryInfo>>> entries;
  std::vector<std::u16string> listingRequests;
  std::vector<std::pair<std::u16string, std::u16string>> fileRequests;
  HRESULT requestResult = S_OK;
  IFileShareAccessControl* accessControl = nullptr;  // raw, as the core keeps it
  int acceptedGets = 0;
  int stopped = 0;

 private:
  std::vector<SXferListener*> Snapshot() const { return listeners; }
};

class TFakeXferAgent : public ZoltTest::TQuietAgent<IFileXferAgent> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IFileXferAgent, static_cast<IFileXferAgent*>(this)},
                         {&IID_IAgent, static_cast<IFileXferAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

 public:
  virtual ~TFakeXferAgent() = default;
  HRESULT ReceiveProposal(IProposal* proposal, IFileXferSession** out) override {
    if (!proposal || !out) return E_POINTER;
    return Make(out);
  }
  HRESULT SendFile(const char16_t* peer, const char16_t* path, const char16_t* invitation,
                   const char16_t*, RendezvousSecurity security, uint32_t,
                   IFileXferSession** out, int32_t timeout) override {
    if (!out) return E_POINTER;
    sent.push_back({peer ? peer : u"", path ? path : u"", invitation ? invitation : u"",
                    security, timeout});
    return Make(out);
  }
  HRESULT GetDownloadDirectory(char16_t** out) override { return CopyOut(u"", out); }
  HRESULT SetDownloadDirectory(const char16_t*) override { return S_OK; }

  struct SSend {
    std::u16string peer, path, invitation;
    RendezvousSecurity security;
    int32_t timeout;
  };
  TFakeXferSession* Last() const { return sessions.empty() ? nullptr : sessions.back().get(); }
  // Settings the next session is made with.
  TFakeXferSession next;
  std::vector<SSend> sent;
  std::vector<std::unique_ptr<TFakeXferSession>> sessions;

 private:
  HRESULT Make(IFileXferSession** out) {
    // Copies four settings from next; speed, byte counts, listing entries and the rest start at
    // their defaults and can be set through Last once the session exists.
    auto made = std::make_unique<TFakeXferSession>();
    made->type = next.type;
    made->fileName = next.fileName;
    made->totalFiles = next.totalFiles;
    made->totalSize = next.totalSize;
    // The vector owns sessions through unique_ptr, so their addresses stay the same when it grows
    // and earlier pointers remain usable.
    sessions.push_back(std::move(made));
    *out = sessions.back().get();
    (*out)->AddRef();
    return S_OK;
  }
};

// The file-sharing agent: a share table (name to folder) and browse sessions the test
// drives.
class TFakeSharingAgent : public ZoltTest::TQuietAgent<IFileSharingAgent> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IFileSharingAgent, static_cast<IFileSharingAgent*>(this)},
                         {&IID_IAgent, static_cast<IFileSharingAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

 public:
  virtual ~TFakeSharingAgent() = default;
  HRESULT ReceiveProposal(IProposal* proposal, IFileXferSession** out) override {
    if (!proposal) return E_POINTER;
    return Make(out);
  }
  HRESULT StartSession(const char16_t* peer, const char16_t*, const char16_t*, const char16_t*,
                       RendezvousSecurity, IFileXferSession** out, int32_t) override {
    started.push_back(peer ? peer : u"");
    return Make(out);
  }
  HRESULT GetDownloadDirectory(char16_t** out) override { return CopyOut(u"", out); }
  HRESULT SetDownloadDirectory(const char16_t*) override { return S_OK; }
  // The share's name is the last part of the folder's path, and the folder is kept as given. For
  // "/home/Music/" the trailing slash goes, the last slash is then at 5, and "Music" maps to
  // "/home/Music/". A path with no slash is its own name, and the size check keeps "/" from being
  // stripped to nothing.
  HRESULT AddShare(const char16_t* folder, const char16_t*) override {
    if (!folder) return E_POINTER;
    std::u16string path(folder);
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    const size_t slash = path.rfind(u'/');
    // Assignment through the key means that a second folder with the same last part replaces the
    // first.
    shares[slash == std::u16string::npos ? path : path.substr(slash + 1)] = folder;
    return S_OK;
  }
  HRESULT RemoveShare(const char16_t* folder) override {
    for (auto it = shares.begin(); it != shares.end(); ++it) {
      // Compares with the text given to AddShare, trailing slash included, not with the share's
      // name.
      if (it->second != folder) continue;
      shares.erase(it);
      return S_OK;
    }
    return S_FALSE;
  }
  HRESULT GetAllShareNames(IStringList** out) override {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList,
                                          reinterpret_cast<void**>(out));
    // Names come out in the map's sorted order, not in the order they were added. After a failure
    // the remaining names are skipped and that failure is returned.
    for (const auto& share : shares)
      if (SUCCEEDED(hr)) hr = (*out)->AddString(share.first.c_str());
    return hr;
  }
  HRESULT MapShareSpec(const char16_t* logical, char16_t** out) override {
    // Looks up the whole text as a share name: with a share "Music", that name is found but
    // "Music/a.txt" gives E_FAIL.
    auto found = shares.find(logical ? logical : u"");
    if (found == shares.end()) return E_FAIL;
    return CopyOut(found->second, out);
  }

  TFakeXferSession* Last() const { return sessions.empty() ? nullptr : sessions.back().get(); }
  std::map<std::u16string, std::u16string> shares;  // name to folder
  std::vector<std::u16string> started;
  std::vector<std::unique_ptr<TFakeXferSession>> sessions;

 private:
  HRESULT Make(IFileXferSession** out) {
    if (!out) return E_POINTER;
    sessions.push_back(std::make_unique<TFakeXferSession>());
    sessions.back()->totalFiles = 0;
    *out = sessions.back().get();
    (*out)->AddRef();
    return S_OK;
  }
};

// One group as the core session keeps it: its name and (user name, friendly name)
// records.
struct SSharedGroup {
  std::u16string name;
  std::vector<std::pair<std::u16string, std::u16string>> buddies;
};

// Holds the groups of one share in either direction: the client fills them with AddGroupWithInfo
// when sending, and the agent fills them when a proposal is received. Accept and Close just count,
// so the test plays any state that should follow.
class TFakeBuddySession : public IBuddySharingSession, public TListeners<SBuddyListener> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBuddySharingSession, static_cast<IBuddySharingSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

 public:
  HRESULT AddGroup(const char16_t*, IStringList*) override { return E_NOTIMPL; }
  HRESULT AddGroupWithInfo(const char16_t* name, IObjectList* buddies) override {
    if (!buddies) return E_POINTER;
    // Built aside and added at the end, so a list with a wrong object fails with E_UNEXPECTED and
    // leaves groups unchanged.
    SSharedGroup group{name ? name : u"", {}};
    int32_t count = 0;
    buddies->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      IBuddyShareInfo* info = nullptr;
      if (FAILED(buddies->GetObjectWithInterface(i, IID_IBuddyShareInfo,
                                                 reinterpret_cast<void**>(&info))))
        return E_UNEXPECTED;
      char16_t* user = nullptr;
      char16_t* friendly = nullptr;
      info->GetUserName(&user);
      info->GetFriendlyName(&friendly);
      group.buddies.emplace_back(user ? user : u"", friendly ? friendly : u"");
      QuibFreeString(user);
      QuibFreeString(friendly);
      info->Release();
    }
    groups.push_back(std::move(group));
    return S_OK;
  }
  HRESULT Accept() override {
    ++accepted;
    return S_OK;
  }
  HRESULT Reject(RejectReason reason) override {
    rejected.push_back(reason);
    State(RendezvousState_Closed);
    return S_OK;
  }
  HRESULT GetGroupCount(int32_t* out) override {
    // Counted so that a test can tell whether the client asks again or uses what it already built.
    ++groupCountReads;
    *out = static_cast<int32_t>(groups.size());
    return S_OK;
  }
  HRESULT GetGroup(int32_t, char16_t**, IStringList**) override { return E_NOTIMPL; }
  HRESULT GetGroupWithInfo(int32_t index, char16_t** name, IObjectList** out) override;
  HRESULT Close() override {
    ++closed;
    return S_OK;
  }
  void State(RendezvousState state) {
    // A copy for the same reason as Snapshot: a callback may remove entries from listeners during
    // the loop.
    std::vector<SBuddyListener*> now = listeners;
    for (auto* l : now) l->OnStateChange(this, state, nullptr);
  }

  std::vector<SSharedGroup> groups;
  int accepted = 0;
  int closed = 0;
  int groupCountReads = 0;
  std::vector<RejectReason> rejected;
};

// Outgoing shares go through CreateSession, then AddGroupWithInfo on the session, then SendGroups,
// which records the session and the peer. Incoming ones start in ReceiveProposal with the groups
// the test put in incoming.
class TFakeBuddyAgent : public ZoltTest::TQuietAgent<IBuddySharingAgent> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBuddySharingAgent, static_cast<IBuddySharingAgent*>(this)},
                         {&IID_IAgent, static_cast<IBuddySharingAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

 public:
  virtual ~TFakeBuddyAgent() = default;
  HRESULT CreateSession(IBuddySharingSession** out) override { return Make(out); }
  HRESULT SendGroups(IBuddySharingSession* session, const char16_t* peer) override {
    // The cast relies on the session having come from this agent's Make. The pair holds a pointer
    // and not a copy of the groups, so reading through it shows the session's present content.
    sends.emplace_back(static_cast<TFakeBuddySession*>(session), peer ? peer : u"");
    return S_OK;
  }
  HRESULT ReceiveProposal(IProposal* proposal, IBuddySharingSession** out) override {
    if (!proposal) return E_POINTER;
    HRESULT hr = Make(out);
    // A copy, so changing incoming later affects the next proposal and not this session.
    if (SUCCEEDED(hr)) sessions.back()->groups = incoming;
    return hr;
  }

  TFakeBuddySession* Last() const { return sessions.empty() ? nullptr : sessions.back().get(); }
  std::vector<SSharedGroup> incoming;  // the groups a received proposal carries
  std::vector<std::pair<TFakeBuddySession*, std::u16string>> sends;
  std::vector<std::unique_ptr<TFakeBuddySession>> sessions;

 private:
  HRESULT Make(IBuddySharingSession** out) {
    if (!out) return E_POINTER;
    sessions.push_back(std::make_unique<TFakeBuddySession>());
    *out = sessions.back().get();
    (*out)->AddRef();
    return S_OK;
  }
};

// The group's records as the core hands them out: new real share records in a new list.
inline HRESULT TFakeBuddySession::GetGroupWithInfo(int32_t index, char16_t** name,
                                                   IObjectList** out) {
  if (!name || !out) return E_POINTER;
  if (index < 0 || index >= static_cast<int32_t>(groups.size())) return E_INVALIDARG;
  const SSharedGroup& group = groups[index];
  HRESULT hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList,
                                        reinterpret_cast<void**>(out));
  for (size_t i = 0; SUCCEEDED(hr) && i < group.buddies.size(); ++i) {
    IBuddyShareInfo* info = nullptr;
    hr = DwemCreateSimpleInstance(CLSID_BuddyShareInfo, IID_IBuddyShareInfo,
                                  reinterpret_cast<void**>(&info));
    if (FAILED(hr)) break;
    info->SetUserName(group.buddies[i].first.c_str());
    info->SetFriendlyName(group.buddies[i].second.c_str());
    hr = (*out)->AddObject(info);
    info->Release();
  }
  // The name is handed out last, once the list is complete, so a call that fails earlier gives the
  // caller no string to free.
  if (SUCCEEDED(hr)) hr = CopyOut(group.name, name);
  return hr;
}

}  // namespace XferTest

#endif  // TESTS_CLIENT_PEER_XFER_DOUBLES_H
