/*
 * Runs the life of a client session: it ties one core session to the managers, caches and
 * host-facing objects around it and takes them apart again. After construction one of the Init
 * overloads must succeed; both go through InitInternal. The managers are built when put_Identity
 * sets a new identity, and the old set is destroyed first, because the user caches lie in folders
 * named after the identity. Changes of preferences, certificates and capabilities come in as
 * callbacks and are passed on to the core. FinalRelease undoes everything in an order that keeps
 * each object alive while others still need it.
 */
#include "client/session/qel_session.h"

#include <new>

#include "client/conversations/qel_buddy_feed_manager.h"
#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_pixo_cache_manager.h"
#include "client/conversations/qel_pixo_manager.h"
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_stored_im_manager.h"
#include "client/conversations/qel_user.h"
#include "client/peer/qel_custom_session.h"
#include "client/io/qel_device_manager.h"
#include "client/io/qel_stream_on_file.h"
#include "client/session/qel_enum.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_library.h"
#include "client/session/qel_nat_detect.h"
#include "client/session/qel_session_list.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/message_queue.h"

namespace QELOS {

// Indexed by manager slot: GetCoreManagers stores the manager of entry n in slot n, so the order
// here must follow EQelManagerSlot.
const int32_t kQelManagerGroups[kManagerSlots] = {0x03, 0x13, 0x04, 0x02, 0x06, 0x10, 0x18,
                                                  0x07, 0x16, 0x22, 0x0A, 0x0B, 0x0D};

namespace {

// The client API's version, sent to the service at sign-on.
constexpr int32_t kQelVersion[4] = {1, 6, 8, 2051};
// The managers the session listens to, in registration order.
constexpr EQelManagerSlot kListenedManagers[] = {kBuddyManager, kStowbinManager, kAlertManager};
// Caches CreateManagers sets up.
constexpr uint32_t kManagerCaches = kCachePixo | kCacheIcons | kCacheLocate;
constexpr uint32_t kBuddyCaps = 3;
constexpr uint32_t kStowbinCaps = 125;
// A file opened for reading, as CreateStream opens it.
constexpr uint32_t kStreamReadFlags = 17;

// A null source, or one that is not listenable, gives E_FAIL. Unregistering must pass the same
// GUID and the same listener pointer as registering did.
HRESULT Listen(IUnknown* source, IUnknown* listener, bool on) {
  TQelPtr<IListenable> listenable;
  if (!source || FAILED(source->QueryInterface(IID_IListenable, listenable.OutVoid())) ||
      !listenable)
    return E_FAIL;
  return on ? listenable->RegisterListener(GUID_NULL, listener)
            : listenable->UnregisterListener(GUID_NULL, listener);
}

// A folder name made from an identity must stay one step under its parent.
bool IsFolderName(const QUIB::TBstr& name) {
  // "ann" passes; "a/b", "." and ".." do not, as they would lead out of the parent folder or name
  // the parent itself.
  if (name.IsEmpty() || name.Find(u'/') >= 0) return false;
  return name.Compare(u".") != 0 && name.Compare(u"..") != 0;
}

}  // namespace

// The new object is not usable yet: one of the Init overloads has to be called and its result
// checked.
HRESULT TQelSession::CreateInstance(TQelSession** out) {
  if (!out) return E_POINTER;
  *out = new TQelSession();
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A constructor has no result, so that of LibraryStart is kept: Init answers E_FAIL when it
// failed, and the destructor calls LibraryStop only to balance a start that succeeded.
TQelSession::TQelSession()
    : m_startResult(LibraryStart()),
      m_ownerQueue(QuibGetMessageQueue()),
      m_events(this),
      m_handle(this),
      m_secondary(&m_handle),
      m_users(this),
      m_stowbin(this) {}

TQelSession::~TQelSession() {
  ReleaseLocateManager();
  if (SUCCEEDED(m_startResult)) LibraryStop();
}

// Makes a core session of its own and sets no identity, so there are no managers until
// put_Identity is called.
HRESULT TQelSession::Init() {
  if (FAILED(m_startResult)) return E_FAIL;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, m_coreSession.OutVoid())) ||
      !m_coreSession)
    return E_FAIL;
  return InitInternal();
}

// Works over a core session made elsewhere. The identity comes last because put_Identity builds
// the managers and needs the core session and the client objects for that.
HRESULT TQelSession::Init(ISession* coreSession, const char16_t* identity) {
  if (!coreSession || !identity) return E_POINTER;
  if (FAILED(m_startResult)) return E_FAIL;
  m_coreSession.Assign(coreSession);
  HRESULT hr = InitInternal();
  if (FAILED(hr)) return hr;
  return put_Identity(identity);
}

// A failure leaves the earlier steps in place. FinalRelease can still undo them, since m_listening
// and m_prefsListening tell which registrations were made.
HRESULT TQelSession::InitInternal() {
  TQelSessionList* list = TQelSessionList::Get();
  HRESULT hr = list ? list->Add(this) : E_UNEXPECTED;
  if (FAILED(hr)) return hr;
  hr = m_users.Init();
  if (FAILED(hr)) return hr;
  hr = RegisterCoreListener();
  if (FAILED(hr)) return hr;
  hr = CreateClientObjects();
  if (FAILED(hr)) return hr;
  TQelPtr<ISessionInternal> internal;
  if (FAILED(m_coreSession->QueryInterface(IID_ISessionInternal, internal.OutVoid())) || !internal)
    return E_UNEXPECTED;
  return internal->SetQelVersion(kQelVersion[0], kQelVersion[1], kQelVersion[2], kQelVersion[3]);
}

HRESULT TQelSession::RegisterCoreListener() {
  if (FAILED(Listen(m_coreSession.Get(), static_cast<ISessionListener*>(this), true))) return E_FAIL;
  m_listening = true;
  return S_OK;
}

// The preferences must be made first: the security manager listens to them from its creation on.
HRESULT TQelSession::CreateClientObjects() {
  if (FAILED(TQelPreferences::Create(this, m_prefs.Out())) ||
      FAILED(TQelSecurityManager::Create(this, m_securityManager.Out())) ||
      FAILED(TQelIdleMonitor::Create(this, m_idleMonitor.Out())))
    return E_FAIL;
  HRESULT hr = m_prefs->AddListener(this);
  m_prefsListening = SUCCEEDED(hr);
  return hr;
}

// Each slot owns a reference that DestroyManagers gives back. The loop stops at the first failure,
// so a failure at slot 4 leaves slots 0 to 3 filled for the caller to release.
HRESULT TQelSession::GetCoreManagers() {
  for (int32_t slot = 0; slot < kManagerSlots; ++slot) {
    HRESULT hr = m_coreSession->GetManager(kQelManagerGroups[slot], nullptr, IID_IManager,
                                           reinterpret_cast<void**>(&m_coreManagers[slot]));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TQelSession::RegisterManagerListeners() {
  for (EQelManagerSlot slot : kListenedManagers) {
    if (!m_coreManagers[slot]) return E_POINTER;
    // The session has several interface bases, so the cast picks which one stands for it as
    // IUnknown. UnregisterManagerListeners uses the same one, or the manager could not match the
    // listener.
    HRESULT hr = Listen(m_coreManagers[slot], static_cast<ISessionListener*>(this), true);
    if (FAILED(hr)) return hr;
    // Noted slot by slot, so that after a failure halfway only the registrations that were made
    // are taken back.
    m_managerListening[slot] = true;
  }
  return S_OK;
}

HRESULT TQelSession::CreateClientManagers() {
  HRESULT hr = TQelDeviceManager::Create(this, m_deviceManager.Out());
  if (SUCCEEDED(hr)) hr = TQelCapabilitiesManager::Create(this, m_capabilitiesManager.Out());
  if (SUCCEEDED(hr)) hr = TQelPluginManager::Create(this, m_pluginManager.Out());
  if (SUCCEEDED(hr)) hr = TQelPixoManager::Create(this, m_pixoManager.Out());
  if (SUCCEEDED(hr)) hr = m_secondary.CreateManagers();
  return hr;
}

// The steps stop at the first failure and nothing is undone here: the caller has to call
// DestroyManagers, as put_Identity does. The core managers come before the listeners because
// registration reads their slots. The identity must already be set, since InitCaches builds the
// user folder from it.
HRESULT TQelSession::CreateManagers() {
  if (!m_securityManager) return E_UNEXPECTED;
  if (!m_coreSession) return E_UNEXPECTED;
  // A store that cannot be opened keeps its failure as the manager's start-up result,
  // which the host operations and secure sign-ons report.
  m_securityManager->Startup();
  HRESULT hr = GetCoreManagers();
  if (SUCCEEDED(hr)) hr = m_secondary.AcquireAgents();
  if (SUCCEEDED(hr)) hr = RegisterManagerListeners();
  if (SUCCEEDED(hr)) SetManagerCaps();
  if (SUCCEEDED(hr)) hr = InitCaches(kManagerCaches);
  if (SUCCEEDED(hr)) hr = m_secondary.ConfigureAgents();
  if (SUCCEEDED(hr)) hr = CreateClientManagers();
  return hr;
}

// The presence manager's ready notice and the stored list's features; managers that
// take no flags (stand-ins) are left as they are.
void TQelSession::SetManagerCaps() {
  TQelPtr<IBuddyManager> buddies;
  TQelPtr<IStowbinManager> stowbin;
  if (SUCCEEDED(GetBuddyManager(buddies.Out()))) buddies->SetCapsFlags(kBuddyCaps);
  if (SUCCEEDED(GetStowbinManager(stowbin.Out()))) stowbin->SetCapsFlags(kStowbinCaps);
}

// With the cache folder "/c" and an identity that normalizes to "ann", folder becomes
// "/c/users/ann". Whenever the answer is false, folder is empty.
bool TQelSession::UserCacheFolder(const char16_t* cacheFolder, const char16_t* identity,
                                  QUIB::TBstr& folder) {
  folder.Empty();
  QUIB::TBstr name(identity ? identity : u"");
  // Normalized before the check, so that IsFolderName judges the very name that goes into the
  // path.
  name.Normalize();
  if (!cacheFolder || !*cacheFolder || !IsFolderName(name)) return false;
  QUIB::TBstr users = QUIB::TFile::AppendFileNameToSpec(cacheFolder, u"users");
  if (users.IsEmpty()) return false;  // a relative folder would land in the working one
  folder = QUIB::TFile::AppendFileNameToSpec(users.GetString(), name.GetString());
  return !folder.IsEmpty();
}

// Sets up the caches named by the bits of set. Only a failure to read the cache folder or to turn
// it into text is returned; a cache that cannot be set up is passed over, so it does not keep the
// managers from being made.
HRESULT TQelSession::InitCaches(uint32_t set) {
  if (!m_prefs) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = m_prefs->GetValue(u"qelos.folders.cache", &value);
  if (FAILED(hr)) return hr;
  // Converted in place, because bstrVal may be read below only once the variant really holds a
  // string.
  hr = DwemVarChangeType(&value, &value, VT_BSTR);
  if (FAILED(hr)) {
    DwemVarClear(&value);
    return hr;
  }
  QUIB::TBstr userFolder;
  // An identity that cannot name a folder gets no user caches, as when the folder
  // cannot be made.
  if ((set & kCachePixo) && value.bstrVal && *value.bstrVal) {
    // This cache lies directly under the cache folder, so all identities share it, unlike the ones
    // below.
    TQelPtr<IPixoManager> pixo;
    QUIB::TBstr folder = QUIB::TFile::AppendFileNameToSpec(value.bstrVal, u"pixo");
    if (!folder.IsEmpty() && SUCCEEDED(GetPixoManager(pixo.Out())))
      pixo->InitCache(nullptr, folder.GetString());
  }
  if (UserCacheFolder(value.bstrVal, m_identity.GetString(), userFolder)) {
    QUIB::TFile::CreatePath(userFolder.GetString());
    // Not among kManagerCaches, so CreateManagers leaves this one alone; it is set up by a call
    // that asks for it.
    if (set & kCacheStowbin) {
      TQelPtr<IStowbinManager> stowbin;
      QUIB::TBstr path = QUIB::TFile::AppendFileNameToSpec(userFolder.GetString(), u"stowbin");
      if (!path.IsEmpty() && SUCCEEDED(GetStowbinManager(stowbin.Out())))
        stowbin->InitStowbin(nullptr, path.GetString());
    }
    if (set & kCacheIcons) {
      QUIB::TBstr icons = QUIB::TFile::AppendFileNameToSpec(userFolder.GetString(), u"buddyicon");
      if (!icons.IsEmpty()) TQelBuddyIconCache::Create(this, icons.GetString(), m_iconCache.Out());
    }
  }
  // The paths above are built from bstrVal, so the string may be freed only now.
  DwemVarClear(&value);
  return S_OK;
}

// Releases in the reverse order of CreateClientManagers, with the NAT detector in between, so that
// later managers go before the ones made ahead of them.
void TQelSession::ReleaseClientManagers() {
  m_secondary.ReleaseManagers();
  m_pixoManager.Reset();
  ReleaseNatDetector();
  m_pluginManager.Reset();
  m_capabilitiesManager.Reset();
  m_deviceManager.Reset();
}

void TQelSession::UnregisterManagerListeners() {
  // The index is signed because the loop ends when it falls to -1; an unsigned one would never be
  // below 0. With three entries it runs 2, 1, 0.
  for (int32_t i = static_cast<int32_t>(sizeof kListenedManagers / sizeof kListenedManagers[0]) - 1;
       i >= 0; --i) {
    EQelManagerSlot slot = kListenedManagers[i];
    if (!m_managerListening[slot]) continue;
    Listen(m_coreManagers[slot], static_cast<ISessionListener*>(this), false);
    m_managerListening[slot] = false;
  }
}

// Also runs before the first managers exist and after a CreateManagers that failed halfway, so
// each step must cope with things that were never made. Listeners are taken off before the core
// managers are released, since that needs the pointers in the slots. The security manager is only
// shut down, not dropped, so the next CreateManagers can start it again.
void TQelSession::DestroyManagers() {
  StopImChannel();
  ReleaseClientManagers();
  UnregisterManagerListeners();
  m_secondary.ReleaseAgents();
  // A reference to the slot, so that setting it to null empties the array and a second run
  // releases nothing twice.
  for (IManager*& manager : m_coreManagers) {
    if (manager) manager->Release();
    manager = nullptr;
  }
  m_iconCache.Reset();
  m_pixoCacheManager.Reset();
  if (m_securityManager) m_securityManager->Shutdown();
}

HRESULT TQelSession::GetCoreManager(EQelManagerSlot slot, IManager** out) {
  if (slot < 0 || slot >= kManagerSlots) return E_INVALIDARG;
  return QelAssignPtr(m_coreManagers[slot], out);
}

// Takes the session apart while its members are still usable. Conversations and other users of the
// managers go before DestroyManagers, the security manager before the preferences it listens to,
// and the core session after everything that calls it.
void TQelSession::FinalRelease() {
  TellConfidanteReleased();
  ReleaseLocateManager();
  m_stowbin.ReleaseBuddyList();
  m_stowbin.Free();
  m_users.Free();
  if (m_securIdTimer) {
    m_securIdTimer->Stop();
    // Someone else may still hold the timer, so its link back to the session is cut as well as the
    // session's own reference.
    m_securIdTimer->SetOwner(nullptr);
    m_securIdTimer.Reset();
  }
  ReleaseInstances();
  m_hostAuthorizer.Reset();
  ReleaseConversations();
  m_buddyFeedManager.Reset();
  DestroyManagers();
  ConnectionState state = ConnectionState_Offline;
  // Any state but offline is signed off, a connection still being made included. The session is
  // still registered as a listener here, so notices of the sign-off can reach it.
  if (m_coreSession && SUCCEEDED(m_coreSession->GetState(&state)) &&
      state != ConnectionState_Offline)
    m_coreSession->SignOff(SignOffFlags_None);
  m_prefsHook.Reset();
  m_clientInfo.Reset();
  // The flag is set only after a successful AddListener, so m_prefs cannot be null here.
  if (m_prefsListening) m_prefs->RemoveListener(this);
  m_prefsListening = false;
  m_idleMonitor.Reset();
  m_securityManager.Reset();
  m_prefs.Reset();
  // Needs the core session's pointer, so it must come before the Reset below.
  if (m_listening) Listen(m_coreSession.Get(), static_cast<ISessionListener*>(this), false);
  m_listening = false;
  m_coreSession.Reset();
  if (TQelSessionList* list = TQelSessionList::Get()) list->Remove(this);
  ClearSubscribers();
  m_events.Disconnect();
}

void TQelSession::ClearSubscribers() {
  std::unordered_set<TQelSessionSubscriber*> subscribers;
  // Swapped into a local set because ClearSession may lead back to RemoveSubscriber. That call
  // then finds an empty m_subscribers and answers S_FALSE, instead of erasing from the set this
  // loop walks.
  subscribers.swap(m_subscribers);
  for (TQelSessionSubscriber* subscriber : subscribers) subscriber->ClearSession();
}

// The set holds plain pointers without a reference, so a subscriber has to remove itself before it
// dies. Adding one twice changes nothing and gives S_FALSE.
HRESULT TQelSession::AddSubscriber(TQelSessionSubscriber* subscriber) {
  if (!subscriber) return E_POINTER;
  try {
    return m_subscribers.insert(subscriber).second ? S_OK : S_FALSE;
  } catch (const std::bad_alloc&) {
    // The insertion may allocate; an exception must not leave a method that reports by HRESULT.
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelSession::RemoveSubscriber(TQelSessionSubscriber* subscriber) {
  if (!subscriber) return E_POINTER;
  return m_subscribers.erase(subscriber) != 0 ? S_OK : S_FALSE;
}

// IUnknown

HRESULT TQelSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Each base has its own address within the object, so each interface needs its own cast.
  // IUnknown always gets the IQelSession face, because COM clients compare IUnknown pointers to
  // tell whether two objects are the same.
  IUnknown* face = nullptr;
  if (iid == IID_IUnknown || iid == IID_IQelSession || iid == IID_IDispatch)
    face = static_cast<IQelSession*>(this);
  else if (iid == IID_IConnectionPointContainer)
    face = static_cast<IConnectionPointContainer*>(this);
  else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
    face = static_cast<IProvideClassInfo2*>(this);
  else if (iid == IID_ISupportErrorInfo)
    face = static_cast<ISupportErrorInfo*>(this);
  else if (iid == IID_ISessionListener)
    face = static_cast<ISessionListener*>(this);
  else if (iid == IID_ITimerOwner)
    face = static_cast<ITimerOwner*>(this);
  else if (iid == IID_IAlertManagerListener)
    face = static_cast<IAlertManagerListener*>(this);
  else if (iid == IID_IBuddyFeedPushRequestor)
    face = static_cast<IBuddyFeedPushRequestor*>(this);
  else if (iid == IID_IBuddyManagerListener)
    face = static_cast<IBuddyManagerListener*>(this);
  else if (iid == IID_IStowbinManagerListener)
    face = static_cast<IStowbinManagerListener*>(this);
  else if (iid == IID_IMessageQueueOwner)
    face = static_cast<IMessageQueueOwner*>(this);
  else if (iid == IID_ILocateInfoRequestor)
    face = static_cast<ILocateInfoRequestor*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

uint32_t TQelSession::Release() { return ReleaseCount(); }

// IDispatch

// IQelSession

HRESULT TQelSession::get_ClientInfo(IQelClientInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Made at the first request and kept until FinalRelease, so later calls give the same object.
  if (!m_clientInfo) {
    HRESULT hr = TQelClientInfo::Create(this, m_clientInfo.Out());
    if (FAILED(hr)) return hr;
  }
  m_clientInfo->AddRef();
  *out = m_clientInfo.Get();
  return S_OK;
}

// Replaces the earlier hook; null takes it away, after which GetPrefsHook answers E_FAIL.
HRESULT TQelSession::put_PrefsHook(IQelPreferencesHook* hook) {
  m_prefsHook.Assign(hook);
  return S_OK;
}

HRESULT TQelSession::GetPrefsHook(IQelPreferencesHook** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_prefsHook) return E_FAIL;
  return QelAssignPtr(m_prefsHook.Get(), out);
}

HRESULT TQelSession::GetDeviceManager(TQelDeviceManager** out) {
  return QelAssignPtr(m_deviceManager.Get(), out);
}

HRESULT TQelSession::GetPref(const char16_t* key, VARIANT* out) {
  return m_prefs ? m_prefs->GetValue(key, out) : E_UNEXPECTED;
}

// A change of the auto-reconnect preference while online goes to the core session at
// once; the core takes new flags only while offline, and its refusal is not reported
// (every sign-on computes its flags anew).
HRESULT TQelSession::OnPreferenceChange(IQelSession*, const char16_t* key, int32_t) {
  if (!key || !m_coreSession) return S_OK;
  ConnectionState state = ConnectionState_Offline;
  // A locally kept profile is published again whenever it changes while online.
  if (QUIB::TBstr(key).CompareNoCase(u"qelos.general.profile") == 0) {
    // Compared with S_FALSE itself, so that a failure of IsHostBasedProfile does not count as a
    // locally kept profile.
    if (IsHostBasedProfile() == S_FALSE && SUCCEEDED(m_coreSession->GetState(&state)) &&
        state == ConnectionState_Online)
      SetProfileFromPrefs();
    return S_OK;
  }
  if (QUIB::TBstr(key).CompareNoCase(u"qelos.connect.autoReconnect") != 0) return S_OK;
  uint32_t flags = 0;
  if (FAILED(m_coreSession->GetState(&state)) || state != ConnectionState_Online ||
      FAILED(m_coreSession->GetFlags(&flags)))
    return S_OK;
  const uint32_t autoReconnect = SessionFlags_AutoReconnect;
  // Changes this one flag and keeps the others as the core gave them. A preference that cannot be
  // read counts as true.
  flags = ReadBoolOr(u"qelos.connect.autoReconnect", true) ? flags | autoReconnect
                                                            : flags & ~autoReconnect;
  m_coreSession->SetFlags(flags);
  return S_OK;
}

void TQelSession::OnIdleStateChange(int32_t seconds) {
  TQelEventArgs args;
  if (args.AddI4(seconds)) m_events.FireEvent(QelEvent_OnIdleStateChange, args);
}

// Before the core managers are made the locate slot is null and the blob is not published; the
// agents are configured in either case.
void TQelSession::OnCertificatesChange(ICertificateBlob* blob) {
  TQelPtr<ILocateManager> locate;
  IManager* manager = m_coreManagers[kLocateManager];
  if (manager && SUCCEEDED(manager->QueryInterface(IID_ILocateManager, locate.OutVoid())) && locate)
    locate->SetUserInfo(LocateInfoType_Certificate, blob, 0);
  // Peer sessions made from now on use the new certificates.
  m_secondary.ConfigureAgents();
}

// The locate manager keeps (and completes) what it is given: it gets a copy, so the
// capabilities manager's set stays as computed.
void TQelSession::OnCapabilitiesChange(IUuidSet* set) {
  TQelPtr<ILocateManager> locate;
  TQelPtr<IUuidSet> copy;
  IManager* manager = m_coreManagers[kLocateManager];
  if (set && manager && SUCCEEDED(manager->QueryInterface(IID_ILocateManager, locate.OutVoid())) &&
      locate && SUCCEEDED(set->Clone(copy.Out())))
    locate->SetUserInfo(LocateInfoType_Capabilities, copy.Get(), 0);
}

// Allowed only while offline, since it tears down the managers a connection would be using. The
// same identity again gives S_FALSE and leaves them untouched.
HRESULT TQelSession::put_Identity(const char16_t* identity) {
  if (!m_coreSession) return E_UNEXPECTED;
  ConnectionState state = ConnectionState_Offline;
  HRESULT hr = m_coreSession->GetState(&state);
  if (FAILED(hr)) return hr;
  if (state != ConnectionState_Offline) return E_FAIL;
  const char16_t* name = identity ? identity : u"";
  // Case counts in this comparison: "Ann" after "ann" is a new identity and rebuilds everything.
  if (m_identity.Compare(name) == 0) return S_FALSE;
  DestroyManagers();
  // Between the two manager calls on purpose: the old set goes while its own identity still holds,
  // and CreateManagers reads the new one.
  if (!m_identity.TryAssign(name)) return E_OUTOFMEMORY;
  hr = CreateManagers();
  // Clears away a half-built set, so that the session has either all its managers or none.
  if (FAILED(hr)) DestroyManagers();
  return hr;
}


HRESULT TQelSession::get_State(QelSessionState* out) {
  if (!out) return E_POINTER;
  if (!m_coreSession) return E_UNEXPECTED;
  ConnectionState state = ConnectionState_Offline;
  HRESULT hr = m_coreSession->GetState(&state);
  // A plain cast, so the values of QelSessionState must stay equal to those of ConnectionState. On
  // failure out is left as it was.
  if (SUCCEEDED(hr)) *out = static_cast<QelSessionState>(state);
  return hr;
}

HRESULT TQelSession::get_Identity(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_coreSession) return E_UNEXPECTED;
  ConnectionState state = ConnectionState_Offline;
  // Online, the name comes from the core session; in other states it is the identity as the host
  // set it.
  if (SUCCEEDED(m_coreSession->GetState(&state)) && state == ConnectionState_Online)
    return m_coreSession->GetScreenName(out);
  if (m_identity.IsEmpty()) return QEL_E_INVALID_ACCOUNT;
  *out = m_identity.Copy();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelSession::get_SecurityManager(IQelSecurityManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_securityManager) return E_FAIL;
  m_securityManager->AddRef();
  *out = m_securityManager.Get();
  return S_OK;
}
HRESULT TQelSession::get_PluginManager(IQelPluginManager** out) {
  // The type is named because the two arguments would suggest different ones, the class and its
  // interface.
  return QelAssignPtr<IQelPluginManager>(m_pluginManager.Get(), out);
}
HRESULT TQelSession::get_Prefs(IQelPreferences** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_prefs) return E_FAIL;
  m_prefs->AddRef();
  *out = m_prefs.Get();
  return S_OK;
}

HRESULT TQelSession::GetSecondaryManager(int32_t kind, IUnknown** out) {
  return m_secondary.GetManager(kind, out);
}

HRESULT TQelSession::CreateCustomSession(const char16_t* serviceId, IQelCustomSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Create fills a pointer to the class, which cannot be passed as a pointer to an interface
  // pointer; the assignment below converts it properly.
  TQelCustomSession* made = nullptr;
  HRESULT hr = TQelCustomSession::Create(this, serviceId, nullptr, &made);
  if (FAILED(hr)) return hr;
  *out = made;
  return S_OK;
}
HRESULT TQelSession::CreateDirEntry(IQelDirEntry**) { return E_NOTIMPL; }
// A read-only stream over a local file named by a "file:" URL.
HRESULT TQelSession::CreateStream(const char16_t* url, IQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr text(url ? url : u"");
  const int32_t colon = text.Find(u':');
  if (colon < 0 || text.Left(colon).Compare(u"file") != 0) return E_INVALIDARG;
  QUIB::TBstr path = QUIB::TFile::SpecFromUrl(text.GetString());
  // Tried only when the plain reading gives no path.
  if (path.IsEmpty()) path = QUIB::TFile::SpecFromEncodedUrl(text.GetString());
  if (path.IsEmpty()) return E_INVALIDARG;
  TQelStream* stream = nullptr;
  HRESULT hr = TQelStreamOnFile::Create(path.GetString(), kStreamReadFlags, false, -1, -1, nullptr,
                                        &stream);
  if (FAILED(hr)) return hr;
  *out = stream;
  return S_OK;
}

HRESULT TQelSession::CancelEvent() {
  m_events.CancelFiring();
  return S_OK;
}

HRESULT TQelSession::AddCapabilities(VARIANT value) {
  // The capabilities manager exists only while managers do, so the host has to set an identity
  // first.
  if (!m_capabilitiesManager) return E_UNEXPECTED;
  return m_capabilitiesManager->AddCustomCapabilities(value);
}

HRESULT TQelSession::RemoveCapabilities(VARIANT value) {
  if (!m_capabilitiesManager) return E_UNEXPECTED;
  return m_capabilitiesManager->RemoveCustomCapabilities(value);
}

// IConnectionPointContainer

HRESULT TQelSession::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  // The session has a single connection point, its event source, so the enumeration has one entry.
  IConnectionPoint* point = &m_events;
  *out = TQelPointEnum::Create(&point, 1);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelSession::FindConnectionPoint(const GUID& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID_DQelEvents) return CONNECT_E_NOCONNECTION;
  m_events.AddRef();
  *out = &m_events;
  return S_OK;
}

// IProvideClassInfo2

HRESULT TQelSession::GetClassInfo(ITypeInfo** out) {
  // The out pointer is optional here, but one that is given must not keep an old value after the
  // failure.
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// A host that knows only the object asks here which event interface to connect to; the answer is
// the one FindConnectionPoint accepts.
HRESULT TQelSession::GetGUID(uint32_t kind, GUID* out) {
  if (!out) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
  *out = DIID_DQelEvents;
  return S_OK;
}

// ISupportErrorInfo

HRESULT TQelSession::InterfaceSupportsErrorInfo(const GUID& iid) {
  return iid == IID_IQelSession ? S_OK : S_FALSE;
}

}  // namespace QELOS
