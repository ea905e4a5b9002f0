/*
 * Works out the set of capability ids that the session announces, and keeps it current. Preference
 * changes, device changes and changes to the host's own ids lead to RefreshCapabilities while the
 * session is online. That builds a fresh set from fixed ids, permissions, parental controls, media
 * devices and custom ids, and hands it to the session only if it differs from the last one. Init
 * must have succeeded first, since it ties the object to the session and registers both listeners.
 */
#include "client/session/qel_capabilities_manager.h"

#include "client/conversations/qel_im_session.h"
#include "client/peer/qel_file_sharing_session.h"
#include "client/peer/qel_file_xfer_session.h"
#include "client/peer/qel_share_buddies_session.h"
#include "client/session/qel_session.h"
#include "client/media/qel_av_manager.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// Up to this many custom ids are copied out on the stack.
constexpr int32_t kStackIds = 16;

// Listed among the built-in ids so that a host cannot add the all-zero id as a custom capability.
const GUID kNullGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The ids a host may not add, filled on first use and kept for the process.
const GUID* const* BuiltInIds() {
  // kBuiltInCount must equal the number of entries. A larger count would leave null pointers at
  // the end, which ValidateCustomCapability would dereference.
  static const GUID* const ids[TQelCapabilitiesManager::kBuiltInCount] = {
      &RVID_ShortCaps,      &RVID_SecureIm,         &RVID_XhtmlIm,
      &RVID_Video,          &RVID_RtcVideo,         &RVID_HasCamera,
      &RVID_HasMicrophone,  &RVID_RtcAudio,         &RVID_AvailableForCall,
      &RVID_Eqa,            &RVID_MultiAudio,       &RVID_MultiVideo,
      &RVID_Eqa2,           &RVID_HostStatusTextAware,
      &RVID_SmartCaps,      &RVID_Kestrin,          &RVID_Talk,
      &RVID_DirectPlay,     &RVID_FileXfer,         &RVID_VyxDirectConnect,
      &RVID_DirectIm,       &RVID_BuddyIcon,        &RVID_Games,
      &RVID_FileSharing,    &RVID_VyxServerRelay,   &RVID_ChatRobots,
      &RVID_ShareBuddies,   &RVID_Unification,      &RVID_Chat,
      &kNullGuid};
  return ids;
}

// The preferences whose change alters the set.
const char16_t* const kWatchedPrefixes[] = {
    u"qelos.fileSharing.permissions", u"qelos.fileSharing.sharedItems",
    u"qelos.fileXfer.permissions",    u"qelos.im.chat.permissions",
    u"qelos.im.direct.permissions",   u"qelos.im.standard.permissions",
    u"qelos.av.video.permissions",    u"qelos.av.audio.permissions",
    u"qelos.sharebuddies.permissions"};

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// The test for the end of text makes a text shorter than the prefix fail. Keys that go on after
// the prefix match, so a watched entry covers the keys below it too.
bool StartsWithNoCase(const char16_t* text, const char16_t* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (!*text || LowerAscii(*text) != LowerAscii(*prefix)) return false;
  return true;
}

// Readers of the conversation kinds and of the secondary-session kinds.
HRESULT GetChatPermissions(TQelSession* session, bool buddies, QelPermissions& out) {
  // These readers share one signature so that IsIncomingSessionPermitted can take any of them as
  // its argument.
  return TQelImSession::GetPermissions(session, QelImSessionType_Chat, buddies, &out);
}
HRESULT GetDimPermissions(TQelSession* session, bool buddies, QelPermissions& out) {
  return TQelImSession::GetPermissions(session, QelImSessionType_Direct, buddies, &out);
}
HRESULT GetFileXferPermissions(TQelSession* session, bool buddies, QelPermissions& out) {
  return TQelFileXferSession::GetPermissions(session->Handle(), buddies, &out);
}
HRESULT GetFileSharingPermissions(TQelSession* session, bool buddies, QelPermissions& out) {
  return TQelFileSharingSession::GetPermissions(session->Handle(), buddies, &out);
}
HRESULT GetShareBuddiesPermissions(TQelSession* session, bool buddies, QelPermissions& out) {
  return TQelShareBuddiesSession::GetPermissions(session->Handle(), buddies, &out);
}

// One reader for the whole process, used by every manager. While it is null, the session answers
// for itself.
TQelParentalReader g_parentalReader = nullptr;

}  // namespace

// Passing null returns parental checks to the session's own HasParentalControl.
void TQelCapabilitiesManager::SetParentalReader(TQelParentalReader reader) {
  g_parentalReader = reader;
}

HRESULT TQelCapabilitiesManager::Create(TQelSession* session, TQelCapabilitiesManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelCapabilitiesManager* manager = new TQelCapabilitiesManager();
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->Init(session);
  // A manager whose Init failed partway is disposed of by Release, so each step of the teardown
  // must cope with members that were never set.
  if (FAILED(hr)) {
    manager->Release();
    return hr;
  }
  *out = manager;
  return S_OK;
}

// The order is needed: the session tie comes first because the other methods reach the session
// through it, and the device manager must be there before a listener can be added. The first
// failure skips the rest.
HRESULT TQelCapabilitiesManager::Init(TQelSession* session) {
  if (!session) return E_POINTER;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (SUCCEEDED(hr)) hr = session->GetDeviceManager(m_devices.Out());
  if (SUCCEEDED(hr)) hr = m_devices->AddListener(this);
  if (SUCCEEDED(hr)) hr = TQelPreferencesListener::Init(session);
  return hr;
}

void TQelCapabilitiesManager::FinalRelease() {
  // m_devices is null if Init stopped before obtaining it. The listener is removed while the
  // device manager is still held, so that it keeps no pointer to this object afterwards.
  if (m_devices) m_devices->RemoveListener(this);
  m_devices.Reset();
}

HRESULT TQelCapabilitiesManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

bool TQelCapabilitiesManager::IsOnline() const {
  TQelSession* session = GetSession();
  QelSessionState state = QelSessionState_Offline;
  // A missing session or a failed state read counts as offline.
  return session && session->get_State(&state) == S_OK && state == QelSessionState_Online;
}

// A failing read counts as no bits set.
bool TQelCapabilitiesManager::HasParentalControl(uint32_t bits) const {
  return IsParentalControlSet(GetSession(), bits);
}

bool TQelCapabilitiesManager::IsParentalControlSet(TQelSession* session, uint32_t bits) {
  if (!session) return false;
  if (!g_parentalReader) return session->HasParentalControl(bits) == S_OK;
  uint32_t value = 0;
  // All requested bits must be set, not just one: with bits 6 and value 2, value & bits is 2 and
  // the answer is false.
  return SUCCEEDED(g_parentalReader(session, &value)) && (value & bits) == bits;
}

// Asks about buddies first and about everyone else only if buddies are denied, so S_FALSE means
// both are denied. QelPermissions_Ask counts as permitted. Callers must compare with S_OK, because
// S_FALSE is a success code too.
HRESULT TQelCapabilitiesManager::IsIncomingSessionPermitted(TQelPermissionReader reader) {
  QelPermissions permissions = QelPermissions_Ask;
  HRESULT hr = reader(GetSession(), true, permissions);
  if (SUCCEEDED(hr) && permissions == QelPermissions_Deny)
    hr = reader(GetSession(), false, permissions);
  if (FAILED(hr)) return hr;
  return permissions == QelPermissions_Deny ? S_FALSE : S_OK;
}

// S_OK means at least one shared item and S_FALSE an empty array. A value that is not an array of
// VARIANTs gives E_UNEXPECTED.
HRESULT TQelCapabilitiesManager::IsAnythingShared() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(u"qelos.fileSharing.sharedItems", &value);
  if (SUCCEEDED(hr) && (value.vt != (VT_ARRAY | VT_VARIANT) || !value.parray)) hr = E_UNEXPECTED;
  int32_t lower = 0, upper = -1;
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetLBound(value.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(value.parray, 1, &upper);
  // The bounds are inclusive, so a single item has upper equal to lower.
  if (SUCCEEDED(hr)) hr = upper >= lower ? S_OK : S_FALSE;
  DwemVarClear(&value);
  return hr;
}

HRESULT TQelCapabilitiesManager::IsSecurityEnabled() {
  TQelSession* session = GetSession();
  return session ? session->IsSecurityEnabled(false) : E_UNEXPECTED;
}

// Builds a separate set instead of editing the current one, so that a failure partway leaves
// m_current as it was and the session is not told.
HRESULT TQelCapabilitiesManager::RefreshCapabilities() {
  if (!GetSession()) return E_UNEXPECTED;
  TQelPtr<IUuidSet> set;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, set.OutVoid());
  if (SUCCEEDED(hr) && !set) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = BuildSet(set.Get());
  if (FAILED(hr)) return hr;
  // Many triggers change nothing in the end; an equal set is discarded here without notifying the
  // session.
  if (m_current && m_current->IsEqual(set.Get()) == S_OK) return S_OK;
  // Stored before the session is told, so that the pointer passed on is owned by the manager, and
  // a refresh started from within that call compares against the new set.
  m_current = std::move(set);
  GetSession()->OnCapabilitiesChange(m_current.Get());
  return S_OK;
}

// Relies on RefreshCapabilities having checked the session, which is used here without a test. Any
// failing step ends the build, and the partial set is then dropped.
HRESULT TQelCapabilitiesManager::BuildSet(IUuidSet* set) {
  HRESULT hr = set->AddUuid(RVID_SmartCaps);
  if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_Unification);
  if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_HostStatusTextAware);
  if (SUCCEEDED(hr)) hr = AddPermitted(set);
  // The audio and video manager may be absent; its ids are then left out without an error.
  TQelAvManager* av = GetSession()->SecondarySessions().AvManager();
  if (SUCCEEDED(hr) && av) hr = av->AddCapabilities(set);
  if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_BuddyIcon);
  if (SUCCEEDED(hr) && IsSecurityEnabled() == S_OK) hr = set->AddUuid(RVID_SecureIm);
  if (SUCCEEDED(hr)) hr = AddDevices(set);
  if (SUCCEEDED(hr)) hr = AddCustom(set);
  return hr;
}

// The ids of the incoming-session kinds the permissions and parental bits allow.
HRESULT TQelCapabilitiesManager::AddPermitted(IUuidSet* set) {
  HRESULT hr = S_OK;
  // A failed permission read only leaves the ids out, because its result is not kept in hr. Only a
  // failing AddUuid ends the build.
  if (IsIncomingSessionPermitted(GetChatPermissions) == S_OK &&
      !HasParentalControl(kParentalChat)) {
    hr = set->AddUuid(RVID_Chat);
    if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_ChatRobots);
  }
  if (SUCCEEDED(hr) && IsIncomingSessionPermitted(GetDimPermissions) == S_OK &&
      !HasParentalControl(kParentalDirectIm))
    hr = set->AddUuid(RVID_DirectIm);
  // One parental control governs both file transfer and file sharing.
  const bool files = !HasParentalControl(kParentalFiles);
  if (SUCCEEDED(hr) && files && IsIncomingSessionPermitted(GetFileXferPermissions) == S_OK)
    hr = set->AddUuid(RVID_FileXfer);
  // Sharing has to be permitted and also have something to offer; with no shared items the id is
  // not announced.
  if (SUCCEEDED(hr) && files && IsIncomingSessionPermitted(GetFileSharingPermissions) == S_OK &&
      IsAnythingShared() == S_OK)
    hr = set->AddUuid(RVID_FileSharing);
  if (SUCCEEDED(hr) && IsIncomingSessionPermitted(GetShareBuddiesPermissions) == S_OK)
    hr = set->AddUuid(RVID_ShareBuddies);
  return hr;
}

HRESULT TQelCapabilitiesManager::AddDevices(IUuidSet* set) {
  HRESULT hr = S_OK;
  if (m_devices && m_devices->IsCameraPresent() == S_OK) hr = set->AddUuid(RVID_HasCamera);
  if (SUCCEEDED(hr) && m_devices && m_devices->IsMicrophonePresent() == S_OK)
    hr = set->AddUuid(RVID_HasMicrophone);
  return hr;
}

HRESULT TQelCapabilitiesManager::AddCustom(IUuidSet* set) {
  if (!m_custom) return S_OK;
  int32_t count = 0;
  HRESULT hr = m_custom->GetCount(&count);
  // An empty set returns the success code of GetCount, and no buffer is needed.
  if (FAILED(hr) || count <= 0) return hr;
  GUID onStack[kStackIds];
  GUID* ids = onStack;
  // 16 ids still fit on the stack; from 17 on a heap block is used.
  if (count > kStackIds) {
    ids = static_cast<GUID*>(QuibMemAlloc(sizeof(GUID) * static_cast<size_t>(count)));
    if (!ids) return E_OUTOFMEMORY;
  }
  hr = m_custom->GetUuids(count, ids);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) hr = set->AddUuid(ids[i]);
  // Reached after a failed GetUuids or AddUuid as well, so the heap block is freed on those paths
  // too.
  if (ids != onStack) QuibMemFree(ids);
  return hr;
}

HRESULT TQelCapabilitiesManager::ValidateCustomCapability(const GUID& id) {
  const GUID* const* ids = BuiltInIds();
  for (int32_t i = 0; i < kBuiltInCount; ++i)
    if (*ids[i] == id) return E_FAIL;
  return S_OK;
}

HRESULT TQelCapabilitiesManager::AddCustomCapabilities(const VARIANT& ids) {
  // Created on the first add and then kept, so a null m_custom means that no host has tried to add
  // an id yet.
  if (!m_custom) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, m_custom.OutVoid());
    if (SUCCEEDED(hr) && !m_custom) hr = E_FAIL;
    if (FAILED(hr)) return hr;
  }
  return AfterCustomChange(ActOnCustomCapabilities(ids, kAdd));
}

HRESULT TQelCapabilitiesManager::RemoveCustomCapabilities(const VARIANT& ids) {
  if (!m_custom) return E_UNEXPECTED;
  return AfterCustomChange(ActOnCustomCapabilities(ids, kRemove));
}

// Offline, a successful change only stays in m_custom and takes effect when the set is next built.
// Online, the result of the refresh becomes the caller's result.
HRESULT TQelCapabilitiesManager::AfterCustomChange(HRESULT result) {
  if (FAILED(result) || !IsOnline()) return FAILED(result) ? result : S_OK;
  return RefreshCapabilities();
}

HRESULT TQelCapabilitiesManager::ActOnCustomCapabilities(const VARIANT& ids, EOperation operation) {
  if (ids.vt == VT_BSTR) return ActOnCustomCapability(ids.bstrVal, operation);
  if (ids.vt == (VT_ARRAY | VT_VARIANT)) return ActOnCustomCapabilities(ids.parray, operation);
  return E_INVALIDARG;
}

// The first failing element ends the walk. Elements handled before it stay added or removed;
// nothing is rolled back.
HRESULT TQelCapabilitiesManager::ActOnCustomCapabilities(SAFEARRAY* ids, EOperation operation) {
  if (!ids) return E_POINTER;
  if (DwemSafeArrayGetDim(ids) != 1) return E_INVALIDARG;
  int32_t lower = 0, upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(ids, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(ids, 1, &upper);
  // The loop uses pointers into the array's own storage, and the lock keeps that storage in place
  // meanwhile. It is the last step that can fail before the loop, so the early return never leaves
  // a lock behind.
  if (SUCCEEDED(hr)) hr = DwemSafeArrayLock(ids);
  if (FAILED(hr)) return hr;
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    VARIANT* element = nullptr;
    hr = DwemSafeArrayPtrOfIndex(ids, &i, reinterpret_cast<void**>(&element));
    VARIANT text;
    DwemVarInit(&text);
    // A VT_EMPTY element is not skipped: it goes on as an allocated empty string, the same text
    // that ActOnCustomCapability uses for a null pointer.
    if (SUCCEEDED(hr) && element->vt == VT_EMPTY) {
      text.vt = VT_BSTR;
      text.bstrVal = QuibAllocString(u"");
      if (!text.bstrVal) hr = E_OUTOFMEMORY;
    } else if (SUCCEEDED(hr)) {
      hr = DwemVarChangeType(&text, element, VT_BSTR);
    }
    if (SUCCEEDED(hr)) hr = ActOnCustomCapability(text.bstrVal, operation);
    // Each turn frees its own converted string, also when the conversion or the action failed.
    DwemVarClear(&text);
  }
  DwemSafeArrayUnlock(ids);
  return hr;
}

HRESULT TQelCapabilitiesManager::ActOnCustomCapability(const char16_t* text, EOperation operation) {
  GUID id;
  HRESULT hr = DwemCLSIDFromString(text ? text : u"", &id);
  if (FAILED(hr)) return hr;
  return operation == kAdd ? AddCustomCapability(id) : RemoveCustomCapability(id);
}

HRESULT TQelCapabilitiesManager::AddCustomCapability(const GUID& id) {
  HRESULT hr = ValidateCustomCapability(id);
  if (SUCCEEDED(hr)) hr = m_custom->AddUuid(id);
  // Any success code of AddUuid becomes S_OK, so callers need not tell them apart.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelCapabilitiesManager::RemoveCustomCapability(const GUID& id) {
  HRESULT hr = m_custom->RemoveUuid(id);
  if (FAILED(hr)) return hr;
  // Stricter than adding: a success code other than S_OK is turned into E_FAIL, which also ends
  // the walk over an array.
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT TQelCapabilitiesManager::OnPreferenceChange(IQelSession*, const char16_t* key,
                                                    int32_t result) {
  // A change that reports a non-zero result is ignored, as is any change while offline.
  if (result != 0 || !key || !IsOnline()) return S_OK;
  for (const char16_t* prefix : kWatchedPrefixes) {
    if (StartsWithNoCase(key, prefix)) {
      RefreshCapabilities();
      // One refresh covers the whole set, so further prefixes need no test.
      break;
    }
  }
  return S_OK;
}

HRESULT TQelCapabilitiesManager::OnDeviceChange(IQelSession*, QelMediaDevice) {
  // The kind of device does not matter, because the refresh asks about camera and microphone
  // again. Its result is not passed to the notifier.
  if (IsOnline()) RefreshCapabilities();
  return S_OK;
}

}  // namespace QELOS
