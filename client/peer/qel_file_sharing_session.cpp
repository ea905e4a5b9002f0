/*
 * Runs a browse as a state machine held in m_mode. An outgoing session starts in AwaitingRoot,
 * where QRequestListing and QRequestXfer only store requests in two maps; the first
 * FileXferSessionComplete makes it Idle, QService has StartNext start one request, and each later
 * completion returns to Idle and pumps again. A serving session stays in Serving, where QService
 * starts nothing and OnAccessCheck does the work. Items enter m_items through GetItemByIndex, and
 * a request can start only for a path found there. CleanUp ends the transfer session, detaches the
 * items and drops both queues.
 */
#include "client/peer/qel_file_sharing_session.h"

#include <utility>

#include "client/peer/qel_file_sharing_item.h"
#include "client/peer/qel_file_xfer_session.h"
#include "client/session/qel_context.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_file_xfer.h"
#include "interfaces/qel_prefs.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// More queued requests than this in one pump run are left for the next completion.
constexpr int kSharingPumpLimit = 1024;
// Property ids up to this one are the session's transfer's.
constexpr int32_t kLastXferPropertyId = 998;

// A null string and an empty one give the same key, so map lookups need no null check of their
// own.
std::u16string SharingKey(const QUIB::TBstr& path) {
  return std::u16string(path.GetString() ? path.GetString() : u"");
}

// The next id of the process-wide counter when the caller wants one, else 0.
int32_t SharingTakeId(int32_t* id) {
  if (!id) return 0;
  *id = TQelContext::GetNextTransId();
  return *id;
}

}  // namespace

// Builds the object and wires it through Init. *out is written only after Init succeeds, and the
// caller then owns the single reference.
HRESULT TQelFileSharingSession::Create(TQelSession* session, IFileXferSession* core,
                                       bool outgoing, IUser* proposer,
                                       const char16_t* remoteUserName,
                                       const char16_t* invitation, TQelFileSharingSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!core) return E_POINTER;
  auto made = TQelPtr<TQelFileSharingSession>::Adopt(new TQelFileSharingSession());
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Init(session, core, outgoing, proposer, remoteUserName, invitation);
  if (FAILED(hr)) {
    // Init can fail after the transfer session already exists and has been given this object.
    // CleanUp ends and detaches that session before the last reference here goes away.
    made->CleanUp();
    return hr;
  }
  *out = made.Detach();
  return S_OK;
}

// Works once per object: a second call finds a core or transfer session and returns E_UNEXPECTED.
// On failure it leaves the members set so far as they are, and Create cleans up.
HRESULT TQelFileSharingSession::Init(TQelSession* session, IFileXferSession* core, bool outgoing,
                                     IUser* proposer, const char16_t* remoteUserName,
                                     const char16_t* invitation) {
  if (m_coreSession || m_xferSession) return E_UNEXPECTED;
  if (!session) return E_UNEXPECTED;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  m_coreSession.Assign(core);
  // Browsing begins in AwaitingRoot, not Idle, so requests made before the root listing has come
  // wait in their maps.
  m_mode = outgoing ? QelFileSharingMode_AwaitingRoot : QelFileSharingMode_Serving;
  if (!outgoing) {
    // Hooked up before the transfer session is created, so the core can already ask OnAccessCheck
    // when serving begins.
    hr = core->SetAccessControl(this);
    if (FAILED(hr)) return hr;
  }
  // The direction flag is inverted: a browse we start brings files in, so outgoing true is passed
  // on as false, while serving passes true.
  hr = TQelFileXferSession::Create(session, this, core, !outgoing, proposer, remoteUserName,
                                   invitation, m_xferSession.Out());
  if (FAILED(hr)) return hr;
  hr = Handle()->Secondary().RegisterSecondarySession(this);
  if (FAILED(hr)) return hr;
  // Remembered so that FinalRelease unregisters only what was really registered; an object whose
  // Init failed earlier skips that step.
  m_registered = true;
  return S_OK;
}

TQelFileSharingSession::~TQelFileSharingSession() = default;

// Runs CleanUp even when the host has already ended the session, so CleanUp has to tolerate being
// repeated.
void TQelFileSharingSession::FinalRelease() {
  CleanUp();
  TQelSessionHandle* session = Handle();
  if (session && m_registered) session->Secondary().UnregisterSecondarySession(this);
  m_registered = false;
}

HRESULT TQelFileSharingSession::GetPermissions(TQelSessionHandle* session, bool buddy,
                                               QelPermissions* out) {
  if (!out) return E_POINTER;
  return session ? session->Secondary().ReadPermissions(u"qelos.fileSharing", buddy, out)
                 : E_UNEXPECTED;
}

// All four accepted ids get the same IQelFileSharingSession pointer. The access control base is
// not offered here; the core receives it directly in Init.
HRESULT TQelFileSharingSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelSecondarySession &&
      iid != IID_IQelFileSharingSession)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelFileSharingSession*>(this);
  return S_OK;
}

// --- Properties -------------------------------------------------------------------------

HRESULT TQelFileSharingSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_FileSharing;
  return S_OK;
}

// Ids the switch does not name go to the transfer session when they are at most 998; an unnamed
// 999 gives E_INVALIDARG. The VARIANT is cleared before anything else, so callers initialise it
// first, as GetDownloadDir does.
HRESULT TQelFileSharingSession::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    switch (id) {
      case QelSecondarySessionProp_ServiceId:
        out->vt = VT_I4;
        out->lVal = QelSecondarySessionServiceId_FileSharing;
        return S_OK;
      case QelFileSharingSessionProp_CanStop:
        if (!m_coreSession) return E_UNEXPECTED;
        out->vt = VT_BOOL;
        // Compared with S_OK exactly, because S_FALSE is a success code too and must read as
        // false.
        out->boolVal = m_coreSession->CanStop() == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case QelFileSharingSessionProp_FileXferSession:
        out->vt = VT_DISPATCH;
        out->pdispVal = static_cast<IQelFileXferSession*>(m_xferSession.Get());
        // The caller's VARIANT owns a reference of its own. With no transfer session the result is
        // still VT_DISPATCH, holding null.
        if (out->pdispVal) out->pdispVal->AddRef();
        return S_OK;
      case QelFileSharingSessionProp_RootItemCount: {
        int32_t count = 0;
        HRESULT hr = GetItemCount(QUIB::TBstr(u""), &count);
        if (FAILED(hr)) return hr;
        out->vt = VT_I4;
        out->lVal = count;
        return S_OK;
      }
      case QelFileSharingSessionProp_CurrentItem:
        // StartNext sets m_currentItem for listings as well, so the mode is tested too: during a
        // listing this property gives E_UNEXPECTED.
        if (m_mode != QelFileSharingMode_Downloading || !m_currentItem) return E_UNEXPECTED;
        out->vt = VT_DISPATCH;
        out->pdispVal = static_cast<IQelFileSharingItem*>(m_currentItem.Get());
        out->pdispVal->AddRef();
        return S_OK;
      case QelFileSharingSessionProp_AccessControlHook:
        out->vt = VT_UNKNOWN;
        out->punkVal = m_accessControlHook.Get();
        if (out->punkVal) out->punkVal->AddRef();
        return S_OK;
    }
    if (id > kLastXferPropertyId) return E_INVALIDARG;
    if (!m_xferSession) return E_UNEXPECTED;
    return m_xferSession->get_Property(id, out);
  });
}

// VT_EMPTY removes the hook. An object must offer IQelAccessControlHook, and since the member is
// replaced only after that query succeeds, a rejected value leaves the former hook in force.
HRESULT TQelFileSharingSession::SetHook(const VARIANT& value) {
  if (value.vt == VT_EMPTY) {
    m_accessControlHook.Reset();
    return S_OK;
  }
  IUnknown* object = nullptr;
  if (value.vt == VT_UNKNOWN)
    object = value.punkVal;
  else if (value.vt == VT_DISPATCH)
    object = value.pdispVal;
  else
    return E_INVALIDARG;
  if (!object) return E_POINTER;
  TQelPtr<IQelAccessControlHook> hook;
  HRESULT hr = object->QueryInterface(IID_IQelAccessControlHook, hook.OutVoid());
  if (FAILED(hr)) return hr;
  m_accessControlHook = std::move(hook);
  return S_OK;
}

// The hook is the only one of the session's own properties that can be written. Other ids up to
// 998 are passed to the transfer session and higher ones are refused.
HRESULT TQelFileSharingSession::put_Property(int32_t id, VARIANT value) {
  return QelGuard([&]() -> HRESULT {
    if (id == QelFileSharingSessionProp_AccessControlHook) return SetHook(value);
    if (id > kLastXferPropertyId) return E_INVALIDARG;
    if (!m_xferSession) return E_UNEXPECTED;
    return m_xferSession->put_Property(id, value);
  });
}

HRESULT TQelFileSharingSession::get_Property_(int32_t id, VARIANT* out) {
  return get_Property(id, out);
}

HRESULT TQelFileSharingSession::put_Property_(int32_t id, VARIANT value) {
  return put_Property(id, value);
}

// --- Host operations --------------------------------------------------------------------

HRESULT TQelFileSharingSession::Accept() {
  if (!m_coreSession) return E_UNEXPECTED;
  return QelGuard([&]() { return m_coreSession->AcceptGet(); });
}

// Cleans up only when the transfer session accepted the rejection; on failure the session, its
// items and its queues stay usable. The local reference keeps the object alive until CleanUp has
// returned.
HRESULT TQelFileSharingSession::Reject(int32_t reason) {
  if (!m_xferSession) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    TQelPtr<TQelFileSharingSession> alive;
    alive.Assign(this);
    HRESULT hr = m_xferSession->Reject(reason);
    if (FAILED(hr)) return hr;
    return CleanUp();
  });
}

HRESULT TQelFileSharingSession::Invite(const char16_t*, const char16_t*, int32_t*) {
  return QEL_E_NOT_SUPPORTED;
}

// The name is ignored, since cancelling here simply ends the whole session.
HRESULT TQelFileSharingSession::CancelProposal(const char16_t*) { return EndSession(); }

HRESULT TQelFileSharingSession::Eject(const char16_t*, const char16_t*, int32_t*) {
  return E_NOTIMPL;
}

HRESULT TQelFileSharingSession::EndSession() {
  return QelGuard([&]() { return CleanUp(); });
}

// Returns the result of ending the transfer session, but detaches items and empties the queues
// whatever that result is. m_xferSession and m_coreSession stay set, so a later call passes
// through the same steps with empty maps.
HRESULT TQelFileSharingSession::CleanUp() {
  TQelPtr<TQelFileSharingSession> alive;
  alive.Assign(this);
  HRESULT hr = S_OK;
  if (m_xferSession) {
    hr = m_xferSession->EndSession();
    m_xferSession->DetachSharingSession();
  }
  // The loop below walks a local map, so a RemoveItem call made while an item is being detached
  // cannot invalidate the iterator. The clear is needed because a moved-from map has no guaranteed
  // content.
  std::map<std::u16string, TQelFileSharingItem*> items = std::move(m_items);
  m_items.clear();
  for (auto& entry : items) entry.second->SetSession(nullptr);
  m_currentItem.Reset();
  m_listingRequests.clear();
  m_xferRequests.clear();
  return hr;
}

// Drops the queued requests only once the core has agreed to stop. The mode and current item are
// left alone, so the running request still ends through FileXferSessionComplete.
HRESULT TQelFileSharingSession::StopRecv() {
  if (!m_coreSession) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = m_coreSession->StopRecv();
    if (FAILED(hr)) return hr;
    m_listingRequests.clear();
    m_xferRequests.clear();
    return S_OK;
  });
}

// --- Items ------------------------------------------------------------------------------

HRESULT TQelFileSharingSession::GetItemByIndex(int32_t index, IQelFileSharingItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_xferSession) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    QUIB::TBstr root;
    HRESULT hr = m_xferSession->GetRootListingPath(&root);
    TQelFileSharingItem* found = nullptr;
    if (SUCCEEDED(hr)) hr = GetItemByIndex(root, index, &found);
    if (SUCCEEDED(hr)) *out = found;
    return hr;
  });
}

// Returns the one item object kept for a path, creating it on first request. The path is built
// from parent and entry name, with a closing slash for folders: parent "docs/" gives "docs/a.txt"
// for a file and "docs/art/" for a folder.
HRESULT TQelFileSharingSession::GetItemByIndex(const QUIB::TBstr& parentPath, int32_t index,
                                               TQelFileSharingItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_coreSession) return E_UNEXPECTED;
  char16_t* rawName = nullptr;
  FileXferEntryInfo entry{};
  HRESULT hr = m_coreSession->GetEntry(parentPath.GetString() ? parentPath.GetString() : u"",
                                       index, &rawName, &entry);
  // Handed over before hr is tested, so the raw text is taken care of on the failure path as well.
  const QUIB::TBstr name = QelTakeText(rawName);
  if (FAILED(hr)) return hr;
  std::u16string path = SharingKey(parentPath);
  if (!path.empty() && path.back() != u'/') path += u'/';
  path += SharingKey(name);
  if (entry.kind & FileXferEntryKind_Folder) path += u'/';
  auto known = m_items.find(path);
  if (known != m_items.end()) {
    // The map holds no reference, so one is added for the caller. The existing item is returned as
    // it is; the entry just read is not copied into it.
    known->second->AddRef();
    *out = known->second;
    return S_OK;
  }
  // Looks up parentPath exactly as given. Folder keys end in a slash, so a folder parent is found
  // only when its path has one; otherwise the item is created with a null parent.
  auto parent = m_items.find(SharingKey(parentPath));
  TQelFileSharingItem* parentItem = parent == m_items.end() ? nullptr : parent->second;
  hr = TQelFileSharingItem::Create(this, parentItem, path.c_str(), entry, out);
  if (FAILED(hr)) return hr;
  // A raw pointer without a reference. The entry must be removed through RemoveItem before the
  // item is destroyed, or later lookups would use a dead object.
  m_items[path] = *out;
  return S_OK;
}

void TQelFileSharingSession::RemoveItem(const QUIB::TBstr& remotePath) {
  m_items.erase(SharingKey(remotePath));
}

HRESULT TQelFileSharingSession::GetItemCount(const QUIB::TBstr& path, int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_coreSession) return E_UNEXPECTED;
  return m_coreSession->GetNumEntries(path.GetString() ? path.GetString() : u"", out);
}

HRESULT TQelFileSharingSession::GetDownloadDir(QUIB::TBstr* out) {
  if (!out) return E_POINTER;
  if (!m_xferSession) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = m_xferSession->get_Property(QelFileXferSessionProp_DownloadDirectory, &value);
  // Converts in place, so value still owns the string. It is copied into out before DwemVarClear,
  // which every path from here on reaches.
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BSTR);
  if (SUCCEEDED(hr) && !out->TryAssign(value.bstrVal)) hr = E_OUTOFMEMORY;
  DwemVarClear(&value);
  return FAILED(hr) ? hr : S_OK;
}

// Reading resets the id, so a second call for the same download gives 0.
HRESULT TQelFileSharingSession::PopXferTransId(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_pendingXferId;
  m_pendingXferId = 0;
  return S_OK;
}

// --- Requests ---------------------------------------------------------------------------

HRESULT TQelFileSharingSession::QRequestListing(const QUIB::TBstr& remotePath, int32_t* id) {
  const std::u16string key = SharingKey(remotePath);
  if (m_listingRequests.count(key)) return QEL_E_ALREADY_EXISTS;
  m_listingRequests[key] = SharingTakeId(id);
  return QService();
}

HRESULT TQelFileSharingSession::QRequestXfer(const QUIB::TBstr& remotePath,
                                             const QUIB::TBstr& localPath, int32_t* id) {
  const std::u16string key = SharingKey(remotePath);
  if (m_xferRequests.count(key)) return QEL_E_ALREADY_EXISTS;
  SXferReq request;
  request.localPath = localPath;
  request.id = SharingTakeId(id);
  m_xferRequests[key] = std::move(request);
  return QService();
}

// Starts requests until one is running. A successful start leaves Idle and ends the loop, while a
// failed one moves on to the next. With two queued requests, the first without an item and the
// second good, two rounds run and the second's result is returned.
HRESULT TQelFileSharingSession::QService() {
  if (!m_coreSession) return E_UNEXPECTED;
  if (m_mode != QelFileSharingMode_Idle) return S_OK;
  HRESULT result = S_OK;
  for (int round = 0; round < kSharingPumpLimit && m_mode == QelFileSharingMode_Idle; ++round) {
    if (m_listingRequests.empty() && m_xferRequests.empty()) break;
    result = StartNext();
    if (FAILED(result)) {
      // StartNext may have set the mode and item before the core refused. Without this reset no
      // completion would follow and the queue would stay blocked.
      m_mode = QelFileSharingMode_Idle;
      m_currentItem.Reset();
    }
  }
  return result;
}

// Takes one queued request (listings first) and starts it.
HRESULT TQelFileSharingSession::StartNext() {
  if (!m_listingRequests.empty()) {
    auto request = m_listingRequests.begin();
    // Copied because erasing the request destroys the key. Requests leave in map order, smallest
    // path first, not in the order they were queued.
    const std::u16string path = request->first;
    const int32_t id = request->second;
    m_listingRequests.erase(request);
    auto item = m_items.find(path);
    if (item == m_items.end()) return E_UNEXPECTED;
    // Takes a reference, so the item outlives a host that lets go of it while the request runs.
    m_currentItem.Assign(item->second);
    m_pendingListingId = id;
    // Mode, item and id are set before the core is called, so a completion arriving inside that
    // call finds them ready.
    m_mode = QelFileSharingMode_Listing;
    return m_coreSession->RequestListing(path.c_str());
  }
  auto request = m_xferRequests.begin();
  const std::u16string path = request->first;
  const SXferReq xfer = request->second;
  m_xferRequests.erase(request);
  auto item = m_items.find(path);
  if (item == m_items.end()) return E_UNEXPECTED;
  m_currentItem.Assign(item->second);
  m_pendingXferId = xfer.id;
  m_mode = QelFileSharingMode_Downloading;
  return m_coreSession->RequestFile(path.c_str(), xfer.localPath.GetString());
}

HRESULT TQelFileSharingSession::FireRequestComplete() {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  TQelEventArgs args;
  args.AddDispatch(static_cast<IQelFileSharingSession*>(this));
  args.AddDispatch(static_cast<IQelFileSharingItem*>(m_currentItem.Get()));
  args.AddI4(m_pendingListingId);
  args.AddI4(S_OK);
  session->Events().FireEvent(QelEvent_OnFileSharingRequestComplete, args);
  return S_OK;
}

// Closes the running step according to the mode, then pumps the queue. The local reference covers
// event handlers that release the session.
HRESULT TQelFileSharingSession::FileXferSessionComplete() {
  if (!m_xferSession) return E_UNEXPECTED;
  TQelPtr<TQelFileSharingSession> alive;
  alive.Assign(this);
  switch (m_mode) {
    case QelFileSharingMode_Serving:
      return S_OK;
    case QelFileSharingMode_AwaitingRoot:
      m_mode = QelFileSharingMode_Idle;
      break;
    case QelFileSharingMode_Listing: {
      // Fired while the mode is still Listing and the item still set, since the event carries both
      // item and id. A request queued by a handler therefore waits for the QService call below.
      HRESULT hr = FireRequestComplete();
      m_currentItem.Reset();
      m_pendingListingId = 0;
      m_mode = QelFileSharingMode_Idle;
      if (FAILED(hr)) return hr;
      break;
    }
    case QelFileSharingMode_Downloading:
      m_currentItem.Reset();
      // Idle is set before the transfer session reports the end, so a request queued during that
      // report can start at once.
      m_mode = QelFileSharingMode_Idle;
      m_xferSession->FireXferSessionComplete();
      break;
  }
  return QService();
}

// --- Access -----------------------------------------------------------------------------

HRESULT TQelFileSharingSession::OnAccessCheck(IFileXferSession*, const char16_t*,
                                              const char16_t* localPath) {
  TQelSessionHandle* session = Handle();
  if (!m_xferSession || !session || !m_coreSession) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    char16_t* raw = nullptr;
    HRESULT hr = m_coreSession->GetRemoteName(&raw);
    const QUIB::TBstr peer = QelTakeText(raw);
    if (FAILED(hr)) return hr;
    const bool buddy = session->IsUserTrustedAsBuddy(peer.GetString()) == S_OK;
    QelPermissions permission = QelPermissions_Ask;
    hr = GetPermissions(session, buddy, &permission);
    if (FAILED(hr)) return hr;
    if (permission == QelPermissions_Allow) return S_OK;
    // Only Ask goes on to the hook. Allow has already returned, and every other value refuses the
    // item.
    if (permission != QelPermissions_Ask) return E_UNEXPECTED;
    if (!m_accessControlHook) return S_OK;
    VARIANT item;
    DwemVarInit(&item);
    item.vt = VT_BSTR;
    item.bstrVal = QuibAllocString(localPath ? localPath : u"");
    if (!item.bstrVal) return E_OUTOFMEMORY;
    VARIANT_BOOL allowed = VARIANT_TRUE;
    // A hook whose call fails refuses the item: nothing it said can be trusted.
    hr =
        m_accessControlHook->CheckAccess(session->AsQelSession(), peer.GetString(), item, &allowed);
    DwemVarClear(&item);
    return SUCCEEDED(hr) && allowed != VARIANT_FALSE ? S_OK : E_FAIL;
  });
}

}  // namespace QELOS
