/*
 * Runs one file transfer between a core session, which reports through listener callbacks, and a
 * host, which works through properties, method calls and events. Init must link the session,
 * subscribe to the core and set the starting state before either side uses the object. After that,
 * core callbacks change the state through SetState, and a current-file object is made at a file's
 * first callback and dropped when the file completes. Results are tallied per file and turned into
 * one overall result at the end. CleanUp is the shared way out: it unsubscribes, closes the core
 * and leaves the object alive but without a core, so code that needs the core tests for it first.
 */
#include "client/peer/qel_file_xfer_session.h"

#include <utility>

#include "client/conversations/qel_user.h"
#include "client/peer/qel_file_sharing_session.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_prefs.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

// Read by FillDownloadDirectory when the host has set no folder of its own.
constexpr char16_t kDownloadsKey[] = u"qelos.folders.downloads";
// Must equal the size of m_results in the header, because OnFileComplete uses it as the bound for
// indexing that array.
constexpr int32_t kResultCount = 5;

// Two internal states share Connecting, so a move from kConnecting to kAwaitingListing is
// invisible to the host: SetState compares the external values and fires nothing. Any state
// without a case here reads as Offline.
int32_t ExternalStateOf(int32_t internal) {
  switch (internal) {
    case TQelFileXferSession::kSentProposal:
      return QelSecondarySessionState_SentProposal;
    case TQelFileXferSession::kReceivedProposal:
      return QelSecondarySessionState_ReceivedProposal;
    case TQelFileXferSession::kConnecting:
    case TQelFileXferSession::kAwaitingListing:
      return QelSecondarySessionState_Connecting;
    case TQelFileXferSession::kOnline:
      return QelSecondarySessionState_Online;
  }
  return QelSecondarySessionState_Offline;
}

// A null string is returned as an empty BSTR, so the host gets VT_BSTR either way. On
// E_OUTOFMEMORY out is not touched.
HRESULT PutText(const QUIB::TBstr& text, VARIANT* out) {
  BSTR copy = QuibAllocString(text.GetString() ? text.GetString() : u"");
  if (!copy) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

HRESULT PutI4(int32_t value, VARIANT* out) {
  out->vt = VT_I4;
  out->lVal = value;
  return S_OK;
}

HRESULT PutBool(bool value, VARIANT* out) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The added reference belongs to the VARIANT and is released when the caller clears it. A null
// object gives VT_DISPATCH with a null pointer, not an error.
HRESULT PutDispatch(IDispatch* object, VARIANT* out) {
  if (object) object->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = object;
  return S_OK;
}

// The getter is passed as a member pointer so that the 64-bit totals share one path. They travel
// as VT_CY because VT_I4, used for the other numbers, holds only 32 bits.
HRESULT PutCount(IFileXferSession* core, HRESULT (IFileXferSession::*read)(uint64_t*),
                 VARIANT* out) {
  uint64_t count = 0;
  HRESULT hr = (core->*read)(&count);
  if (FAILED(hr)) return hr;
  out->vt = VT_CY;
  out->cyVal = QelCurrencyFromCount(count);
  return S_OK;
}

// A text value as the stored string: VT_EMPTY empties it.
HRESULT StoreText(const VARIANT& value, QUIB::TBstr& target) {
  if (value.vt == VT_EMPTY) {
    target.Empty();
    return S_OK;
  }
  VARIANT text;
  DwemVarInit(&text);
  // The conversion goes into a local VARIANT, so a value that cannot become text leaves target as
  // it was. The local is cleared on success and failure alike.
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (SUCCEEDED(hr) && !target.TryAssign(text.bstrVal)) hr = E_OUTOFMEMORY;
  DwemVarClear(&text);
  return FAILED(hr) ? hr : S_OK;
}

// A name the transfer may create directly inside a folder: no separator, not "." or "..".
bool IsPlainLeaf(const QUIB::TBstr& name) {
  if (name.IsEmpty() || name.Find(QUIB::TFile::kDirectorySeparator) >= 0) return false;
  return name.Compare(u".") != 0 && name.Compare(u"..") != 0;
}

}  // namespace

// Registration comes last, so the session never lists a transfer whose Init failed. On any failure
// CleanUp detaches the listener and closes the core before the last reference goes.
HRESULT TQelFileXferSession::Create(TQelSession* session, IFileXferSession* core, bool isSender,
                                    IUser* proposer, const char16_t* remoteUserName,
                                    const char16_t* invitation, TQelFileXferSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto made = TQelPtr<TQelFileXferSession>::Adopt(new TQelFileXferSession());
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Init(session, core, isSender, proposer, remoteUserName, invitation);
  if (SUCCEEDED(hr)) hr = made->Handle()->Secondary().RegisterSecondarySession(made.Get());
  if (FAILED(hr)) {
    made->CleanUp();
    return hr;
  }
  *out = made.Detach();
  return S_OK;
}

HRESULT TQelFileXferSession::Create(TQelSession* session, TQelFileSharingSession* sharing,
                                    IFileXferSession* core, bool isSender, IUser* proposer,
                                    const char16_t* remoteUserName, const char16_t* invitation,
                                    TQelFileXferSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!sharing) return E_POINTER;
  auto made = TQelPtr<TQelFileXferSession>::Adopt(new TQelFileXferSession());
  if (!made) return E_OUTOFMEMORY;
  // Both fields must be set before Init, which picks the starting state from m_sharingSession.
  // m_ofSharing stays true after DetachSharingSession clears the pointer, so FinalRelease still
  // knows that this transfer was never registered.
  made->m_sharingSession = sharing;
  made->m_ofSharing = true;
  HRESULT hr = made->Init(session, core, isSender, proposer, remoteUserName, invitation);
  if (FAILED(hr)) {
    made->CleanUp();
    return hr;
  }
  *out = made.Detach();
  return S_OK;
}

HRESULT TQelFileXferSession::Init(TQelSession* session, IFileXferSession* core, bool isSender,
                                  IUser* proposer, const char16_t* remoteUserName,
                                  const char16_t* invitation) {
  if (!core) return E_POINTER;
  if (!session) return E_UNEXPECTED;
  // The link comes first because Handle(), used just below to make the user, depends on it.
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  m_coreSession.Assign(core);
  m_isSender = isSender;
  if (proposer) {
    hr = Handle()->CreateUser(proposer, false, m_user.Out());
    if (FAILED(hr)) return hr;
  }
  if (!m_remoteUserName.TryAssign(remoteUserName)) return E_OUTOFMEMORY;
  if (!m_invitation.TryAssign(invitation)) return E_OUTOFMEMORY;
  hr = QelListen(core, static_cast<IFileXferSessionListener*>(this), true);
  if (FAILED(hr)) {
    // With no core held, the CleanUp that Create runs next neither unsubscribes a listener that
    // was not accepted nor closes the core.
    m_coreSession.Reset();
    return hr;
  }
  // This count is what GetFilesLeft subtracts from and what SessionResult compares the finished
  // files with. A sharing transfer reads it again for each file.
  hr = core->GetTotalNumFiles(&m_fileCount);
  if (FAILED(hr)) return hr;
  // The side that proposed starts at 75: the sender of a plain transfer, the browsing
  // side (not the sender) of a sharing transfer.
  const bool proposed = m_sharingSession ? !m_isSender : m_isSender;
  // The state is written directly instead of through SetState, so making a transfer raises no
  // state event.
  m_internalState = proposed ? kSentProposal : kReceivedProposal;
  m_externalState = ExternalStateOf(m_internalState);
  // From here on SetState fires its events at once; before this it hands them over as deferred
  // ones.
  m_initialised = true;
  return S_OK;
}

// Defined here because the header only forward-declares TQelUser, and destroying m_user needs the
// complete type.
TQelFileXferSession::~TQelFileXferSession() = default;

// The last release ends a running transfer silently: an event would hand the host an
// object that is being destroyed.
void TQelFileXferSession::FinalRelease() {
  // Setting the external state first makes the SetState call inside EndSession find no change, and
  // so it returns before building an event.
  m_externalState = QelSecondarySessionState_Offline;
  EndSession();
  TQelSessionHandle* session = Handle();
  if (session && !m_ofSharing) session->Secondary().UnregisterSecondarySession(this);
}

HRESULT TQelFileXferSession::GetRootListingPath(QUIB::TBstr* out) const {
  if (!out) return E_POINTER;
  *out = m_rootListingPath;
  return S_OK;
}

HRESULT TQelFileXferSession::GetPermissions(TQelSessionHandle* session, bool buddy,
                                            QelPermissions* out) {
  if (!out) return E_POINTER;
  return session ? session->Secondary().ReadPermissions(u"qelos.fileXfer", buddy, out)
                 : E_UNEXPECTED;
}

HRESULT TQelFileXferSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // IUnknown and IDispatch are answered through the same base as the transfer interface, so a
  // caller comparing IUnknown pointers sees one identity. The listener is a separate base and
  // needs its own cast.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelSecondarySession ||
      iid == IID_IQelFileXferSession)
    face = static_cast<IQelFileXferSession*>(this);
  else if (iid == IID_IFileXferSessionListener)
    face = static_cast<IFileXferSessionListener*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

HRESULT TQelFileXferSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_FileXfer;
  return S_OK;
}

// --- Properties -------------------------------------------------------------------------

HRESULT TQelFileXferSession::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  // The old content is released, not just overwritten, so callers must pass an initialised
  // VARIANT. It also means that a failed read leaves VT_EMPTY behind.
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    // The split relies on the numbering: ids common to all secondary sessions lie below
    // CurrentFile, the transfer's own ids start there.
    return id < QelFileXferSessionProp_CurrentFile ? GetSessionProperty(id, out)
                                                   : GetTransferProperty(id, out);
  });
}

HRESULT TQelFileXferSession::GetSessionProperty(int32_t id, VARIANT* out) {
  switch (id) {
    case QelSecondarySessionProp_Session:
      return GetSessionDispatch(out);
    case QelSecondarySessionProp_ServiceId:
      return PutI4(QelSecondarySessionServiceId_FileXfer, out);
    case QelSecondarySessionProp_State:
      return PutI4(m_externalState, out);
    case QelSecondarySessionProp_Invitation:
      return PutText(m_invitation, out);
    case QelSecondarySessionProp_Secure:
      // Anything but S_OK, a failure code included, reads as not secure, and so does a transfer
      // whose core is already gone.
      return PutBool(m_coreSession && m_coreSession->IsSecure() == S_OK, out);
    case QelSecondarySessionProp_RemoteUserName:
      if (m_remoteUserName.IsEmpty()) return E_FAIL;
      return PutText(m_remoteUserName, out);
  }
  return E_INVALIDARG;
}

HRESULT TQelFileXferSession::GetTransferProperty(int32_t id, VARIANT* out) {
  HRESULT hr = S_OK;
  switch (id) {
    case QelFileXferSessionProp_CurrentFile:
      // Between files this is a null object, since OnFileComplete drops the current file.
      return PutDispatch(m_currentFile.Get(), out);
    case QelFileXferSessionProp_DownloadDirectory:
      // Reading the property stores the preference as the transfer's folder, so a later change of
      // the preference no longer affects it.
      hr = FillDownloadDirectory();
      return FAILED(hr) ? hr : PutText(m_downloadDirectory, out);
    case QelFileXferSessionProp_FileSharingSession:
      // True of a plain transfer and also of a sharing transfer after DetachSharingSession.
      if (!m_sharingSession) return E_UNEXPECTED;
      return PutDispatch(static_cast<IQelFileSharingSession*>(m_sharingSession), out);
    case QelFileXferSessionProp_FileName:
      hr = FillFileName();
      return FAILED(hr) ? hr : PutText(m_fileName, out);
    case QelFileXferSessionProp_IsSender:
      return PutBool(m_isSender, out);
    case QelFileXferSessionProp_FileCount:
      return PutI4(m_fileCount, out);
    default:
      break;
  }
  // Unknown ids are refused before the core is tested, so they give E_INVALIDARG even on an ended
  // transfer. The last switch answers whatever is left in the range as FilesLeft, so a new id
  // within it needs a case of its own.
  if (id < QelFileXferSessionProp_CurrentFile || id > QelFileXferSessionProp_FilesLeft)
    return E_INVALIDARG;
  // The values below are read live from the core and fail once it is closed, unlike the stored
  // ones above.
  if (!m_coreSession) return E_UNEXPECTED;
  switch (id) {
    case QelFileXferSessionProp_IsFolder: {
      FileXferType type = 0;
      hr = m_coreSession->GetType(&type);
      return FAILED(hr) ? hr : PutBool(type == FileXferType_Folder, out);
    }
    case QelFileXferSessionProp_Speed: {
      int32_t speed = 0;
      hr = m_coreSession->GetSpeed(&speed);
      return FAILED(hr) ? hr : PutI4(speed, out);
    }
    case QelFileXferSessionProp_TotalSize:
      return PutCount(m_coreSession.Get(), &IFileXferSession::GetTotalSize, out);
    case QelFileXferSessionProp_TotalBytes:
      return PutCount(m_coreSession.Get(), &IFileXferSession::GetTotalBytes, out);
    default:
      return GetFilesLeft(out);
  }
}

// With 5 files and current number 2 the answer is 3. A current number of -1 or 6 lies outside 0 to
// 5 and gives E_FAIL instead of a nonsensical count.
HRESULT TQelFileXferSession::GetFilesLeft(VARIANT* out) {
  int32_t current = 0;
  HRESULT hr = m_coreSession->GetCurrentFileNum(&current);
  if (FAILED(hr)) return hr;
  if (current < 0 || current > m_fileCount) return E_FAIL;
  return PutI4(m_fileCount - current, out);
}

HRESULT TQelFileXferSession::put_Property(int32_t id, VARIANT value) {
  return QelGuard([&]() -> HRESULT {
    // Storing VT_EMPTY clears the text, which makes the next FillDownloadDirectory or FillFileName
    // fetch the default again. The name is not checked here but in SafeTargetPath, when the host
    // accepts.
    if (id == QelFileXferSessionProp_DownloadDirectory) return StoreText(value, m_downloadDirectory);
    if (id == QelFileXferSessionProp_FileName) return StoreText(value, m_fileName);
    return E_INVALIDARG;
  });
}

HRESULT TQelFileXferSession::get_Property_(QelFileXferSessionProp id, VARIANT* out) {
  return get_Property(id, out);
}

HRESULT TQelFileXferSession::put_Property_(QelFileXferSessionProp id, VARIANT value) {
  return put_Property(id, value);
}

HRESULT TQelFileXferSession::FillDownloadDirectory() {
  // A folder set by the host, or one fetched earlier, wins over the preference.
  if (!m_downloadDirectory.IsEmpty()) return S_OK;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(kDownloadsKey, &value);
  if (SUCCEEDED(hr)) hr = StoreText(value, m_downloadDirectory);
  DwemVarClear(&value);
  return hr;
}

// Falls back to the name the core reports only while none is stored, so a name set by the host
// before Accept replaces the offered one.
HRESULT TQelFileXferSession::FillFileName() {
  if (!m_fileName.IsEmpty()) return S_OK;
  if (!m_coreSession) return E_UNEXPECTED;
  char16_t* name = nullptr;
  HRESULT hr = m_coreSession->GetFileName(&name);
  if (SUCCEEDED(hr) && !m_fileName.TryAssign(name)) hr = E_OUTOFMEMORY;
  QuibFreeString(name);
  return FAILED(hr) ? hr : S_OK;
}

// --- Host operations --------------------------------------------------------------------

// The offered name comes from the peer: only a plain name is joined to the download
// folder, and the joined path must stay inside that folder.
HRESULT TQelFileXferSession::SafeTargetPath(QUIB::TBstr* out) const {
  // The test applies to whatever name is stored, so one the host has set must be plain too.
  if (!IsPlainLeaf(m_fileName)) return E_FAIL;
  // The trailing separator is removed first so that the folder gives the same root whether or not
  // it was written with one.
  const QUIB::TBstr root = QUIB::TFile::CanonicalizeSpec(
      QUIB::TFile::RemoveTrailingSeparator(m_downloadDirectory.GetString()).GetString());
  QUIB::TBstr joined, prefix;
  HRESULT hr = QUIB::TFile::AppendFileNameToSpec(m_downloadDirectory.GetString(),
                                                 m_fileName.GetString(), joined);
  const QUIB::TBstr path = QUIB::TFile::CanonicalizeSpec(joined.GetString());
  if (SUCCEEDED(hr)) hr = QUIB::TFile::AddTrailingSeparator(root.GetString(), prefix);
  if (FAILED(hr)) return hr;
  // An empty root would leave no real folder to compare with, so it is refused before the prefix
  // test.
  if (root.IsEmpty() || path.IsEmpty()) return E_FAIL;
  // With "/" as separator, folder "/dl" gives the prefix "/dl/" of 4 characters: "/dl/a.txt"
  // passes, while "/dl2/a.txt" fails because the comparison includes the separator. Requiring a
  // longer path than the prefix refuses the folder itself.
  if (path.GetLength() <= prefix.GetLength() ||
      path.Left(prefix.GetLength()).Compare(prefix.GetString()) != 0)
    return E_FAIL;
  *out = joined;
  return S_OK;
}

// The folder and name must be filled before SafeTargetPath, which reads only the stored texts.
// Accepting does not change the state here; that follows when the core reports connecting or
// connected to OnStateChange.
HRESULT TQelFileXferSession::Accept() {
  return QelGuard([&]() -> HRESULT {
    if (!m_coreSession) return E_UNEXPECTED;
    HRESULT hr = FillDownloadDirectory();
    if (SUCCEEDED(hr)) hr = FillFileName();
    QUIB::TBstr path;
    if (SUCCEEDED(hr)) hr = SafeTargetPath(&path);
    if (FAILED(hr)) return hr;
    return m_coreSession->AcceptSend(path.GetString());
  });
}

HRESULT TQelFileXferSession::Reject(int32_t reason) {
  return QelGuard([&]() -> HRESULT {
    if (!m_coreSession) return E_UNEXPECTED;
    // Keeps the object alive to the end of the call, even if the host lets go of its reference
    // while an event is handled.
    TQelPtr<TQelFileXferSession> alive;
    alive.Assign(this);
    // Makes OnStateChange report a close as S_OK, whatever error the core gives with it.
    m_endedLocally = true;
    // Declined while away: the end that follows is not reported.
    if (reason == QEL_E_DECLINED_AWAY) m_externalState = QelSecondarySessionState_Offline;
    // The core rejects before CleanUp unsubscribes, so a state it reports during this call still
    // reaches OnStateChange. If it refuses, the core session stays in place.
    HRESULT hr = m_coreSession->Reject(QelToZoltRejectReason(reason));
    if (FAILED(hr)) return hr;
    return CleanUp();
  });
}

HRESULT TQelFileXferSession::Invite(const char16_t*, const char16_t*, int32_t*) {
  return QEL_E_NOT_SUPPORTED;
}

// The name is ignored: a transfer has a single remote user, so cancelling the proposal ends the
// whole transfer.
HRESULT TQelFileXferSession::CancelProposal(const char16_t*) { return EndSession(); }

HRESULT TQelFileXferSession::Eject(const char16_t*, const char16_t*, int32_t*) {
  return E_NOTIMPL;
}

// May be called again after the end: CleanUp then has no core to close and SetState sees no
// change, so the result is S_OK without a second event.
HRESULT TQelFileXferSession::EndSession() {
  return QelGuard([&]() -> HRESULT {
    TQelPtr<TQelFileXferSession> alive;
    alive.Assign(this);
    m_endedLocally = true;
    HRESULT hr = CleanUp();
    return FAILED(hr) ? hr : SetState(kOffline, S_OK);
  });
}

HRESULT TQelFileXferSession::CleanUp() {
  HRESULT hr = S_OK;
  if (m_coreSession) {
    // Moving the core out of the member first means that a nested call finds none and cannot close
    // it twice.
    TQelPtr<IFileXferSession> core = std::move(m_coreSession);
    // Unsubscribing before Close keeps the core's closing callbacks from coming back into this
    // object, so EndSession sets the final state itself.
    QelListen(core.Get(), static_cast<IFileXferSessionListener*>(this), false);
    hr = core->Close();
  }
  m_currentFile.Reset();
  return hr;
}

HRESULT TQelFileXferSession::ResolveCollision(QelFileXferSessionCollisionAction action,
                                              const char16_t* path) {
  return QelGuard([&]() -> HRESULT {
    // The range test relies on SaveAs being the lowest action and ProceedAll the highest. Only
    // SaveAs needs a path.
    if (action < QelFileXferSessionCollisionAction_SaveAs ||
        action > QelFileXferSessionCollisionAction_ProceedAll ||
        (action == QelFileXferSessionCollisionAction_SaveAs && !path))
      return E_INVALIDARG;
    if (!m_coreSession) return E_UNEXPECTED;
    // The file object takes the new path before the core goes on, so events fired during the core
    // call already show where the file is saved.
    if (action == QelFileXferSessionCollisionAction_SaveAs && m_currentFile)
      m_currentFile->SetLocalFilePath(path);
    const bool goOn = action == QelFileXferSessionCollisionAction_SaveAs ||
                      action == QelFileXferSessionCollisionAction_Proceed ||
                      action == QelFileXferSessionCollisionAction_ProceedAll;
    // Kept for later files: SkipAll and ProceedAll make OnFileCollision answer without asking the
    // host. It is stored before the core is called, so a collision reported during that call
    // already finds it.
    m_collisionAction = action;
    return m_coreSession->ResolveFileCollision(goOn, path);
  });
}

// --- States and events ------------------------------------------------------------------

IDispatch* TQelFileXferSession::StateSource() {
  // The host knows a sharing transfer's state through the sharing session, so that object is named
  // as the event's source until it is detached.
  if (m_sharingSession) return static_cast<IQelFileSharingSession*>(m_sharingSession);
  return static_cast<IQelFileXferSession*>(this);
}

HRESULT TQelFileXferSession::SetState(int32_t state, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  if (state < 0) return E_INVALIDARG;
  // The internal state is stored even when the external one stays the same and no event follows.
  m_internalState = state;
  const int32_t external = ExternalStateOf(state);
  if (external == m_externalState) return S_OK;
  // Stored before the event fires, so a handler that reads the State property gets the new value.
  m_externalState = external;
  TQelEventArgs args;
  args.AddDispatch(StateSource());
  args.AddI4(external);
  args.AddI4(result);
  if (!m_initialised)
    return session->Events().FireEventDeferred(QelEvent_OnSecondarySessionStateChange, args);
  session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, args);
  return S_OK;
}

HRESULT TQelFileXferSession::FireFileEvent(DISPID id, bool withResult, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  TQelEventArgs args;
  args.AddDispatch(static_cast<IQelFileXferSession*>(this));
  // The session-complete event concerns the whole transfer and carries no file; the other events
  // name the current one.
  if (id != QelEvent_OnFileXferSessionComplete) args.AddDispatch(m_currentFile.Get());
  if (withResult) args.AddI4(result);
  session->Events().FireEvent(id, args);
  return S_OK;
}

HRESULT TQelFileXferSession::OnStateChange(IFileXferSession*, RendezvousState state,
                                           IError* error) {
  return QelGuard([&]() -> HRESULT {
    TQelPtr<TQelFileXferSession> alive;
    alive.Assign(this);
    if (state == RendezvousState_Closed) {
      // An error counts only when the close was not started on this side; after a local end, or
      // without an error object, the result is S_OK.
      const HRESULT result = m_endedLocally || !error ? S_OK : ZoltToQelError(error, 0, 0);
      SetState(kOffline, result);
    } else if (state == RendezvousState_Connecting) {
      SetState(kConnecting, S_OK);
    } else if (state == RendezvousState_Connected) {
      char16_t* name = nullptr;
      // A name that cannot be kept leaves the one given when the session was made.
      if (m_coreSession && SUCCEEDED(m_coreSession->GetRemoteName(&name)) && name) {
        QUIB::TBstr remote;
        if (remote.TryAssign(name)) m_remoteUserName = std::move(remote);
      }
      QuibFreeString(name);
      // Only the browsing side waits. If the listing arrived before the connected state, it goes
      // straight to kOnline.
      const bool awaitsListing = m_sharingSession && !m_isSender && !m_listingReceived;
      SetState(awaitsListing ? kAwaitingListing : kOnline, S_OK);
    }
    return S_OK;
  });
}

// Called from each per-file callback, since progress, collision or completion may be the first to
// mention a file. While a current file exists it does nothing, so the start event is not repeated
// for later callbacks.
HRESULT TQelFileXferSession::EstablishCurrentFile(const char16_t* name, const char16_t* localPath) {
  if (m_currentFile) return S_OK;
  if (!name || !localPath) return E_POINTER;
  if (!GetSession()) return E_UNEXPECTED;
  HRESULT hr = TQelFileXfer::Create(name, localPath, m_currentFile.Out());
  if (FAILED(hr)) return hr;
  if (!m_sharingSession) return FireFileEvent(QelEvent_OnFileXferStart, false, S_OK);
  // A sharing transfer's file count changes with each requested file.
  if (m_coreSession) {
    hr = m_coreSession->GetTotalNumFiles(&m_fileCount);
    if (FAILED(hr)) return hr;
  }
  // The side that serves the shares gets no start event and takes no transaction id.
  if (m_isSender) return S_OK;
  int32_t transactionId = 0;
  // Each file that starts on the browsing side takes one id from the sharing session, and the
  // start event passes it on so the host can match the file to its request.
  hr = m_sharingSession->PopXferTransId(&transactionId);
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  args.AddDispatch(static_cast<IQelFileSharingSession*>(m_sharingSession));
  args.AddDispatch(static_cast<IQelFileXferSession*>(this));
  args.AddI4(transactionId);
  args.AddDispatch(m_currentFile.Get());
  Handle()->Events().FireEvent(QelEvent_OnFileSharingXferStart, args);
  return S_OK;
}

HRESULT TQelFileXferSession::OnFileProgress(IFileXferSession*, const char16_t* name,
                                            const char16_t* localPath,
                                            const FileXferProgress* progress) {
  if (!progress) return E_POINTER;
  if (!GetSession()) return E_UNEXPECTED;
  // No local path means the root listing, which OnFileComplete handles. Returning here keeps it
  // from becoming a current file and using up a transaction id.
  if (!localPath || !*localPath) return S_OK;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = EstablishCurrentFile(name, localPath);
    if (FAILED(hr)) return hr;
    // S_FALSE from SetProgress suppresses the progress event for this report.
    if (m_currentFile->SetProgress(*progress) == S_FALSE) return S_OK;
    return FireFileEvent(QelEvent_OnFileXferProgress, false, S_OK);
  });
}

HRESULT TQelFileXferSession::OnFileCollision(IFileXferSession*, const char16_t* name,
                                             const char16_t* localPath) {
  if (!GetSession() || !m_coreSession) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = EstablishCurrentFile(name, localPath);
    if (FAILED(hr)) return hr;
    // An earlier "all" answer from the host settles this collision at once, with no event and no
    // new path. Otherwise the file waits for the host to call ResolveCollision.
    if (m_collisionAction == QelFileXferSessionCollisionAction_SkipAll ||
        m_collisionAction == QelFileXferSessionCollisionAction_ProceedAll)
      return m_coreSession->ResolveFileCollision(
          m_collisionAction == QelFileXferSessionCollisionAction_ProceedAll, nullptr);
    return FireFileEvent(QelEvent_OnFileXferCollision, false, S_OK);
  });
}

HRESULT TQelFileXferSession::OnFileComplete(IFileXferSession*, const char16_t* name,
                                            const char16_t* localPath, FileXferResult result) {
  if (!GetSession()) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    TQelPtr<TQelFileXferSession> alive;
    alive.Assign(this);
    if (!localPath || !*localPath) {
      // Only the first listing on the browsing side counts, and its path arrives in name.
      // Receiving it is what ends kAwaitingListing; later ones are ignored.
      if (m_sharingSession && !m_isSender && !m_listingReceived && name) {
        if (!m_rootListingPath.TryAssign(name)) return E_OUTOFMEMORY;
        m_listingReceived = true;
        SetState(kOnline, S_OK);
      }
      return S_OK;
    }
    HRESULT hr = EstablishCurrentFile(name, localPath);
    if (FAILED(hr)) return hr;
    // A result outside 0 to 4 is not counted, which keeps the index in bounds. Its file is then
    // missing from the tally, so SessionResult gives E_FAIL.
    if (result >= 0 && result < kResultCount) ++m_results[result];
    hr = FireFileEvent(QelEvent_OnFileXferComplete, true, ZoltToQelFileXferResult(result));
    // Dropped only after the event, which still has to name the file. The empty member lets the
    // next callback start a new file.
    m_currentFile.Reset();
    return hr;
  });
}

// Every file ended done, present or skipped: 0, or 1 when one was skipped. Otherwise
// (a file stopped or failed its checksum, or the counts miss files) E_FAIL.
HRESULT TQelFileXferSession::SessionResult() const {
  if (!m_coreSession) return E_UNEXPECTED;
  const int32_t skipped = m_results[FileXferResult_Skipped];
  const int32_t finished =
      m_results[FileXferResult_Done] + m_results[FileXferResult_AlreadyPresent] + skipped;
  // With 3 files, 2 done and 1 skipped make 3 and give S_FALSE; 2 done and 1 stopped make only 2
  // and give E_FAIL.
  if (finished != m_fileCount) return E_FAIL;
  return skipped > 0 ? S_FALSE : S_OK;
}

HRESULT TQelFileXferSession::OnSessionComplete(IFileXferSession*, bool) {
  return QelGuard([&]() -> HRESULT {
    TQelPtr<TQelFileXferSession> alive;
    alive.Assign(this);
    m_currentFile.Reset();
    // A sharing transfer hands the end to its sharing session instead of firing the event
    // directly, because one connection can serve several requested downloads.
    if (m_sharingSession) return m_sharingSession->FileXferSessionComplete();
    return FireXferSessionComplete();
  });
}

HRESULT TQelFileXferSession::FireXferSessionComplete() {
  // The result is worked out before the counts are cleared. Clearing them lets the next download
  // on the same transfer start from zero.
  HRESULT hr = FireFileEvent(QelEvent_OnFileXferSessionComplete, true, SessionResult());
  for (int32_t& count : m_results) count = 0;
  return hr;
}

}  // namespace QELOS
