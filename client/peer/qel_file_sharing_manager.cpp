/*
 * Keeps the core agent's list of shared folders in step with numbered preferences, and wraps the
 * agent's transfer sessions in session objects for both directions. Shares are rebuilt as a whole:
 * the old ones are removed, then the preferences are read in index order. Outgoing sessions are
 * started on the agent and returned to the host, while incoming proposals are wrapped first and
 * then rejected or put through the peer permissions. Each of these paths obtains the agent through
 * EnsureAgent before using it.
 */
#include "client/peer/qel_file_sharing_manager.h"

#include <string>

#include "client/peer/qel_file_sharing_session.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_api.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/file.h"
#include "runtime/file_info.h"

namespace QELOS {

namespace {

// Serves both as the stem of the numbered keys and as the prefix that OnPreferenceChange watches,
// so the two stay in agreement.
constexpr char16_t kSharedItemsKey[] = u"qelos.fileSharing.sharedItems";
// Bounds the scan to indexes 0 to 255, even if every key can be read.
constexpr int kSharedItemsLimit = 256;

// Index 12 gives qelos.fileSharing.sharedItems.12. The digits are ASCII, so widening them one by
// one is enough.
std::u16string SharedItemKey(int index) {
  std::u16string key(kSharedItemsKey);
  key += u'.';
  for (char digit : std::to_string(index)) key += static_cast<char16_t>(digit);
  return key;
}

// The text of a string preference; false when it cannot be read.
bool ReadSharedItem(TQelSessionHandle* session, const char16_t* key, QUIB::TBstr* out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(key, &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BSTR);
  if (SUCCEEDED(hr) && !out->TryAssign(value.bstrVal)) hr = E_OUTOFMEMORY;
  DwemVarClear(&value);
  return SUCCEEDED(hr);
}

// True only when both an encryption and a signing certificate are present; a call that succeeds
// with one of them null does not count.
bool HasOwnCerts(TQelSessionHandle* session) {
  TQelSecurityManager* security = session->SecurityManager();
  if (!security) return false;
  TQelPtr<IX509Certificate> encryption;
  TQelPtr<IX509Certificate> signing;
  return SUCCEEDED(security->GetCerts(encryption.Out(), signing.Out(), nullptr)) && encryption &&
         signing;
}

}  // namespace

HRESULT TQelFileSharingManager::Create(TQelSession* session, TQelFileSharingManager** out) {
  return Adopt(new TQelFileSharingManager(), session, out);
}

// The preferences link is tried only after the subscriber link succeeds, and the first error is
// returned.
HRESULT TQelFileSharingManager::InitManager(TQelSession* session) {
  HRESULT hr = TQelSessionSubscriber::Init(session);
  return SUCCEEDED(hr) ? TQelPreferencesListener::Init(session) : hr;
}

HRESULT TQelFileSharingManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelFileSharingManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelFileSharingManager*>(this);
  return S_OK;
}

// --- Shares -----------------------------------------------------------------------------

HRESULT TQelFileSharingManager::RemoveAllShares() {
  // The agent lists shares by name but removes them by folder, so each name is mapped to its
  // folder first. The first error ends the loop, and shares removed up to then stay removed.
  TQelPtr<IStringList> names;
  HRESULT hr = m_agent->GetAllShareNames(names.Out());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  hr = names->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* name = nullptr;
    hr = names->GetString(i, &name);
    const QUIB::TBstr shareName = QelTakeText(name);
    char16_t* path = nullptr;
    if (SUCCEEDED(hr)) hr = m_agent->MapShareSpec(shareName.GetString(), &path);
    const QUIB::TBstr folder = QelTakeText(path);
    if (SUCCEEDED(hr)) hr = m_agent->RemoveShare(folder.GetString());
  }
  return FAILED(hr) ? hr : S_OK;
}

// The host receives the key first and the error code second, so it can tell which numbered entry
// failed.
void TQelFileSharingManager::FireMissingFolder(const char16_t* key) {
  TQelEventArgs args;
  args.AddBstr(key);
  args.AddI4(QEL_E_FILE_NOT_FOUND);
  Handle()->Events().FireEvent(QelEvent_OnPreferenceError, args);
}

HRESULT TQelFileSharingManager::RefreshShares() {
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    // Removal comes first so that folders dropped from the preferences do not stay published. If
    // it fails, nothing is added.
    hr = RemoveAllShares();
    if (FAILED(hr)) return hr;
    TQelSessionHandle* session = Handle();
    for (int index = 0; index < kSharedItemsLimit; ++index) {
      const std::u16string key = SharedItemKey(index);
      QUIB::TBstr folder;
      // The first key that cannot be read ends the list: if index 2 fails, index 3 is not looked
      // at. Entries therefore have to be numbered from 0 without gaps.
      if (!ReadSharedItem(session, key.c_str(), &folder)) break;
      QUIB::TFileInfo info;
      // An empty text or a path that is not found is reported and skipped, and the scan goes on to
      // the next index.
      if (!folder.IsEmpty() && QUIB::TFile::GetInfo(folder.GetString(), info))
        m_agent->AddShare(folder.GetString(), nullptr);
      else
        FireMissingFolder(key.c_str());
    }
    // Success means the list was gone through, not that every folder in it was published.
    return S_OK;
  });
}

HRESULT TQelFileSharingManager::OnPreferenceChange(IQelSession*, const char16_t* key,
                                                   int32_t result) {
  // One changed entry rebuilds all shares, and failed preference changes are ignored. The outcome
  // of the rebuild is not passed to the notifier.
  if (result == S_OK && key && QelStringHasPrefix(key, kSharedItemsKey)) RefreshShares();
  return S_OK;
}

// --- Sessions ---------------------------------------------------------------------------

HRESULT TQelFileSharingManager::CreateSession(const char16_t* userName,
                                              const char16_t* invitation, int32_t,
                                              IQelFileSharingSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    TQelSessionHandle* session = Handle();
    // Without both certificates the session is started with no security; with them, security is
    // used if possible.
    const RendezvousSecurity security =
        HasOwnCerts(session) ? RendezvousSecurity_IfPossible : RendezvousSecurity_None;
    TQelPtr<IFileXferSession> core;
    hr = m_agent->StartSession(userName, nullptr, invitation, session->Language().GetString(),
                               security, core.Out(), -1);
    if (FAILED(hr)) return hr;
    TQelFileSharingSession* made = nullptr;
    // The true marks a session started on this side; Receive passes false and the proposer instead
    // of null.
    hr = TQelFileSharingSession::Create(session->Session(), core.Get(), true, nullptr, userName,
                                        invitation, &made);
    // The core session is already running at this point, so it is closed explicitly before the
    // error goes back.
    if (FAILED(hr)) {
      core->Close();
      return hr;
    }
    *out = made;
    return S_OK;
  });
}

HRESULT TQelFileSharingManager::Receive(IProposal* proposal, IUser* proposer) {
  if (!proposal) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    TQelSessionHandle* session = Handle();
    TQelPtr<IFileXferSession> core;
    // The agent turns the proposal into a core session before the permissions are looked at, so
    // each later refusal has a session to act on.
    hr = m_agent->ReceiveProposal(proposal, core.Out());
    if (FAILED(hr)) return hr;
    char16_t* raw = nullptr;
    // A proposer name or invitation that cannot be read does not stop the proposal; it is passed
    // on as missing text.
    const QUIB::TBstr name =
        QelTakeText(SUCCEEDED(proposal->GetProposerName(&raw)) ? raw : nullptr);
    raw = nullptr;
    const QUIB::TBstr invitation =
        QelTakeText(SUCCEEDED(proposal->GetInvitation(&raw)) ? raw : nullptr);
    TQelFileSharingSession* made = nullptr;
    hr = TQelFileSharingSession::Create(session->Session(), core.Get(), false, proposer,
                                        name.GetString(), invitation.GetString(), &made);
    if (FAILED(hr)) {
      core->Close();
      return hr;
    }
    // Takes over the reference from Create, so this function's hold on the session ends on each
    // return below.
    auto sharing = TQelPtr<TQelFileSharingSession>::Adopt(made);
    VARIANT secure;
    DwemVarInit(&secure);
    // Security is demanded only when the preference can be read, converts to a boolean and is
    // true. A failure at any of these steps counts as not required.
    const bool required = SUCCEEDED(session->GetPref(u"qelos.fileSharing.secure", &secure)) &&
                          SUCCEEDED(DwemVarChangeType(&secure, &secure, VT_BOOL)) &&
                          secure.boolVal != VARIANT_FALSE;
    DwemVarClear(&secure);
    bool proposalSecure = false;
    // When security is required, a flag that cannot be read is treated like an insecure proposal,
    // and both are rejected. Otherwise the flag is not read at all.
    if (required && (FAILED(proposal->GetSecureFlag(&proposalSecure)) || !proposalSecure))
      return sharing->Reject(QEL_E_SECURITY_MISMATCH);
    // Permissions are applied last, so a proposal rejected for its security never reaches them.
    return session->Secondary().ApplyPeerPermissions(sharing.Get(), u"qelos.fileSharing",
                                                     name.GetString(), false);
  });
}

}  // namespace QELOS
