// TQelSession's session states: the core's states forwarded to the host (with the
// client's own 400, 550, 210 and 211), the set-up of each connection that starts up,
// the tear-down when a connection or the session goes offline, and the SecurID timer.
#include <limits.h>

#include "client/peer/qel_file_sharing_manager.h"
#include "client/io/qel_device_manager.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_idle_monitor.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_nat_detect.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_service.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"
#include "runtime/memory.h"

namespace QELOS {

namespace {

// These groups decide what a connection sets up in OnConnectionStartup and what its loss takes
// down in OnConnectionOffline. One connection may carry several, so each is tested separately.
constexpr int32_t kLocateGroup = 0x02;
constexpr int32_t kTolvGroup = 0x04;
constexpr int32_t kStowbinGroup = 0x13;
constexpr int32_t kAlertGroup = 0x18;
// The display capabilities given to the alert service: kind 1, the widest 16-bit value.
constexpr AlertDisplayCapabilities kAlertDisplayKind = 1;
constexpr uint16_t kAlertDisplayWidth = 0xFFFF;
constexpr uint32_t kChannelFlags = 0xD8;
constexpr uint32_t kChannelFlagStoredIms = 0x100;
constexpr int32_t kMaxMessageLength = 8000;

// Compares with S_OK exactly: S_FALSE is also a success code, and a SUCCEEDED test would take it
// for a yes. Errors count as not present.
bool Carries(IConnection* connection, int32_t group) {
  return connection->IsGroupPresent(group) == S_OK;
}

}  // namespace

// Holds the session while a call that fires host events runs on: a host may release its
// last reference inside an event.
TQelSession::TKeepAlive::TKeepAlive(TQelSession* session) : m_session(session) {
  m_session->AddRef();
}
TQelSession::TKeepAlive::~TKeepAlive() { m_session->Release(); }

namespace {

}  // namespace

// Sends the state and result to the host. If the arguments cannot be built, the event is dropped
// and the caller is not told.
void TQelSession::ChangeState(int32_t state, HRESULT result) {
  TQelEventArgs args;
  if (!args.AddI4(state) || !args.AddI4(result)) return;
  m_events.FireEvent(QelEvent_OnStateChange, args);
}

HRESULT TQelSession::OnStateChange(ISession*, ConnectionState state, IError* error) {
  TKeepAlive alive(this);
  if (state == ConnectionState_Online && !m_noAlert) ConnectAlertService();
  // The tear-down comes before the event, so a host that reacts to the offline state finds the
  // parent session, host authorizer and pending commits already gone.
  if (state == ConnectionState_Offline) HandleOffline(false);
  const bool requireList = ReadBoolOr(u"qelos.connect.requireBuddyList", false);
  // When the required list is missing, the host sees only the end of this sign-on: signing off and
  // offline are both reported as offline with the list error, and other states are withheld.
  // Otherwise states pass through, except RatesReceived.
  if (requireList && m_stowbinMode == EStowbinMode::Missing) {
    if (state == ConnectionState_Offline || state == ConnectionState_SigningOff)
      ChangeState(QelSessionState_Offline, QEL_E_BUDDY_LIST_REQUIRED);
  } else if (state != ConnectionState_RatesReceived) {
    ChangeState(state, error ? ZoltToQelError(error, 0, 0) : S_OK);
  }
  // The mode belongs to one sign-on: a mode left from this one must not hide the next
  // sign-on's states.
  if (state == ConnectionState_Offline) m_stowbinMode = EStowbinMode::None;
  return S_OK;
}

HRESULT TQelSession::GetAlertManager(TQelPtr<IAlertManager>& out) {
  IManager* manager = m_coreManagers[kAlertManager];
  if (!manager || FAILED(manager->QueryInterface(IID_IAlertManager, out.OutVoid())) || !out)
    return E_UNEXPECTED;
  return S_OK;
}

void TQelSession::ConnectAlertService() {
  TQelPtr<IAlertManager> alerts;
  if (SUCCEEDED(GetAlertManager(alerts))) alerts->Connect();
}

void TQelSession::PublishAlertCapabilities() {
  TQelPtr<IAlertManager> alerts;
  if (FAILED(GetAlertManager(alerts))) return;
  TQelPtr<IUuidSet> shown;
  // Without the set of alert kinds, only that step is skipped; the display capabilities below are
  // still sent.
  if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, shown.OutVoid())) && shown) {
    shown->AddUuid(ALID_Mail);
    shown->AddUuid(ALID_Pictures);
    shown->AddUuid(ALID_Rendered);
    if (ReadBoolOr(u"qelos.alerts.callAlertCapable", false)) shown->AddUuid(RVID_Eqa2);
    alerts->SetNotificationCapabilities(shown.Get());
  }
  alerts->SetDisplayCapabilities(kAlertDisplayKind, kAlertDisplayWidth, 0, 0, 0);
}

// Connection start-up.

HRESULT TQelSession::OnConnectionStartup(ISession*, IConnection* connection) {
  if (!connection) return E_POINTER;
  TKeepAlive alive(this);
  const bool locate = Carries(connection, kLocateGroup);
  if (locate) {
    HRESULT hr = StartOwnUser();
    if (FAILED(hr)) return hr;
  }
  if (Carries(connection, kTolvGroup)) {
    SetChannelParams();
    StartImChannel();
  }
  if (connection->IsPrimaryConnection() == S_OK) {
    bool stop = false;
    HRESULT hr = StartPrimaryConnection(connection, stop);
    // stop ends the start-up with a success code, because the sign-off it stands for has already
    // been requested.
    if (FAILED(hr) || stop) return hr;
  }
  // The idle state is applied only by a connection that carries all three groups; separate
  // connections with one group each do not trigger it.
  if (m_idleMonitor && locate && Carries(connection, kTolvGroup) &&
      Carries(connection, kStowbinGroup))
    ApplyStartupIdleState();
  if (Carries(connection, kAlertGroup)) PublishAlertCapabilities();
  if (ReadBoolOr(u"qelos.connect.discloseNatInfo", true)) {
    HRESULT hr = StartNatDetector();
    if (FAILED(hr)) return hr;
  }
  if (locate) {
    ChangeState(QelSessionState_Starting, S_OK);
    if (m_stowbinMode == EStowbinMode::InUse) {
      Commit();
      TQelPtr<IStowbinManager> stowbin;
      IManager* manager = m_coreManagers[kStowbinManager];
      if (manager && SUCCEEDED(manager->QueryInterface(IID_IStowbinManager, stowbin.OutVoid())) &&
          stowbin)
        stowbin->UseStowbin();
    }
  }
  return S_OK;
}

HRESULT TQelSession::StartOwnUser() {
  if (!m_securityManager) return E_UNEXPECTED;
  TQelPtr<IUser> self;
  HRESULT hr = m_coreSession->GetUserInfo(self.Out());
  if (FAILED(hr)) return hr;
  hr = m_users.MakeOwnUser(self.Get());
  if (FAILED(hr)) return hr;
  // Empties the result of an earlier start-up first. It also sets m_instanceCount to 0, which the
  // filling loop below relies on for its positions.
  ReleaseInstances();
  int32_t count = 0;
  if (FAILED(m_coreSession->GetNumInstances(&count)) || count < 0) count = 0;
  // Instance 0 is kept in m_ownInstance, so the array needs one place less. With a count of 3 it
  // has two places: index 1 goes to place 0 and index 2 to place 1. A count of 0 or 1 needs no
  // array.
  if (count > 1) {
    m_instances = static_cast<TQelInstance**>(
        QuibMemAlloc(sizeof(TQelInstance*) * static_cast<size_t>(count - 1)));
    if (!m_instances) return E_OUTOFMEMORY;
  }
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IUser> record;
    TQelInstance* instance = nullptr;
    hr = m_coreSession->GetInstanceInfo(i, record.Out());
    if (SUCCEEDED(hr)) hr = TQelInstance::Create(this, record.Get(), &instance);
    // Instances made before a failure are already stored and counted, so ReleaseInstances can
    // still free exactly those.
    if (FAILED(hr)) return hr;
    if (i == 0)
      m_ownInstance = instance;
    else
      m_instances[m_instanceCount++] = instance;
  }
  // Each start step of a feature is its own: one that fails does not stop the others.
  if (TQelFileSharingManager* sharing = m_secondary.FileSharingManager()) sharing->Startup();
  if (m_pluginManager) m_pluginManager->Startup2();
  if (m_deviceManager) m_deviceManager->RescanDevices();
  if (m_capabilitiesManager) m_capabilitiesManager->RefreshCapabilities();
  m_securityManager->RefreshCerts();
  SetProfileFromPrefs();
  RepublishAwayMessage();
  if (m_appearOffline) AssertAppearOffline(true);
  return S_OK;
}

void TQelSession::SetChannelParams() {
  TQelPtr<ITolvManager> tolv;
  if (FAILED(GetTolvManager(tolv.Out()))) return;
  TolvChannelParams params = {kChannelFlags, kMaxMessageLength, 0};
  // The stored-message flag is added to the fixed ones: 0xD8 | 0x100 gives 0x1D8.
  if (ReadBoolOr(u"qelos.im.standard.storedImAware", false)) params.flags |= kChannelFlagStoredIms;
  tolv->SetChannelParams(0, &params);
}

HRESULT TQelSession::StartPrimaryConnection(IConnection* connection, bool& stop) {
  // Set before anything else, because the SignOff below leads to states that OnStateChange judges
  // by this mode. Without Missing in place, the host would get a plain offline state instead of
  // the list error.
  m_stowbinMode =
      Carries(connection, kStowbinGroup) ? EStowbinMode::InUse : EStowbinMode::Missing;
  if (m_stowbinMode == EStowbinMode::Missing) {
    if (ReadBoolOr(u"qelos.connect.requireBuddyList", false)) {
      stop = true;
      SignOff();
    }
    return S_OK;
  }
  CreateBuddyList();
  if (!ReadBoolOr(u"qelos.privacy.ignoredUsersPersist", false)) {
    if (!m_prefs) return E_UNEXPECTED;
    // An ignore list that cannot be cleared yet (the stored list not at hand) does not
    // stop the start-up.
    m_prefs->Reset(u"qelos.privacy.ignoredUsers.");
  }
  return S_OK;
}

void TQelSession::ApplyStartupIdleState() {
  VARIANT idle, seconds;
  DwemVarInit(&idle);
  DwemVarInit(&seconds);
  bool isIdle = SUCCEEDED(m_idleMonitor->get_Property(QelIdleMonitorProp_Idle, &idle)) &&
                idle.vt == VT_BOOL && idle.boolVal != VARIANT_FALSE;
  int32_t inactive = 0;
  // The unsigned seconds are capped before the conversion: 3000000000 becomes INT_MAX, 2147483647,
  // instead of a negative number. A value of another type leaves 0, and then nothing is reported.
  if (SUCCEEDED(m_idleMonitor->get_Property(QelIdleMonitorProp_InactivityTime, &seconds)) &&
      seconds.vt == VT_UI4)
    inactive = seconds.ulVal > static_cast<uint32_t>(INT_MAX) ? INT_MAX
                                                              : static_cast<int32_t>(seconds.ulVal);
  if (isIdle && inactive != 0) OnIdleStateChanged(inactive);
}

// One probe per sign-on, only when the core names the interface it uses. A probe that
// cannot start does not stop the start-up; one that cannot be made does.
HRESULT TQelSession::StartNatDetector() {
  char16_t* address = nullptr;
  if (FAILED(m_coreSession->GetActualNetworkInterface(&address))) return S_OK;
  HRESULT hr = S_OK;
  // A detector that already exists is kept, so further connections of the same sign-on start no
  // second probe. ReleaseNatDetector removes it when the sign-on ends.
  if (!m_natDetect) {
    hr = TQelNatDetect::Create(this, m_natDetect.Out());
    if (SUCCEEDED(hr)) m_natDetect->Start(u"", address);
  }
  QuibFreeString(address);
  return hr;
}

void TQelSession::ReleaseNatDetector() {
  if (m_natDetect) m_natDetect->Stop();
  m_natDetect.Reset();
}

// Going offline.

HRESULT TQelSession::OnConnectionOffline(ISession*, IConnection* connection) {
  if (!connection) return E_POINTER;
  // Only the loss of the connection that carried the list resets the mode; the users and instances
  // depend on the locate group in the same way.
  if (Carries(connection, kStowbinGroup)) m_stowbinMode = EStowbinMode::None;
  if (Carries(connection, kLocateGroup)) {
    m_stowbin.ReleaseBuddyList();
    ReleaseInstances();
    m_users.Release();
  }
  return S_OK;
}

void TQelSession::ReleaseInstances() {
  for (int32_t i = 0; i < m_instanceCount; ++i) m_instances[i]->Release();
  QuibMemFree(m_instances);
  // Pointers and count are reset so that a later call, from the next start-up or a lost
  // connection, does not release the same instances again.
  m_instances = nullptr;
  m_instanceCount = 0;
  if (m_ownInstance) m_ownInstance->Release();
  m_ownInstance = nullptr;
}

// Runs in two stages. SignOffInternal calls it with keep true, which ends the sign-on's own parts;
// the core's offline state later calls it with false, which repeats those and also takes down the
// rest. If the connection drops unasked, only the second call happens.
void TQelSession::HandleOffline(bool keep) {
  EndConversationsOffline(keep);
  // Pending commits are dropped with the sign-on.
  m_stowbin.DropPendingCommit();
  // A parent serves one sign-on.
  m_parentSession.Reset();
  m_hostAuthorizer.Reset();
  ReleaseNatDetector();
  if (keep) return;
  m_users.ClearTempBuddies();
  // The state comes from the overload of OnStateChange below that records it; both limits are
  // exclusive.
  if (m_alertState > 50 && m_alertState < 500) DisconnectAlertService();
  if (m_pluginManager) m_pluginManager->Shutdown();
  m_hostObjects[0].Reset();
}

void TQelSession::DisconnectAlertService() {
  TQelPtr<ISessionInternal> internal;
  IServiceInternal* service = nullptr;
  IManager* manager = nullptr;
  // The service and manager arrive with a reference each, which this method has to release. Only
  // S_OK is accepted, so another success code also ends here.
  if (FAILED(m_coreSession->QueryInterface(IID_ISessionInternal, internal.OutVoid())) || !internal ||
      internal->GetServiceAndManager(0x18, &service, &manager) != S_OK)
    return;
  if (service) {
    service->Disconnect();
    service->Release();
  }
  if (manager) manager->Release();
}

// The alert service.

HRESULT TQelSession::OnStateChange(ConnectionState state, IError*) {
  // Only records the state for HandleOffline; it fires no event, so these states do not reach the
  // host from here.
  m_alertState = state;
  return S_OK;
}

// SecurID codes.

HRESULT TQelSession::OnTokenKeyRequired(ISession*, const char16_t*, uint32_t flags) {
  TKeepAlive alive(this);
  // Bit 0 of the flags tells a request for the next code from one for the first.
  ChangeState((flags & 1) ? QelSessionState_SecurIdNextCodeRequired
                          : QelSessionState_SecurIdCodeRequired,
              S_OK);
  return StartSecurIdTimer();
}

HRESULT TQelSession::StartSecurIdTimer() {
  TQelPtr<IAuthorizer> authorizer;
  TQelPtr<IYutAuthorizer> yut;
  // Only an authorizer with the Yut interface has a time limit to ask for. For others the method
  // succeeds without a timer.
  if (FAILED(m_coreSession->GetAuthorizer(authorizer.Out())) || !authorizer ||
      FAILED(authorizer->QueryInterface(IID_IYutAuthorizer, yut.OutVoid())) || !yut)
    return S_OK;
  // The timer is created once and reused for later codes; SetSecurIdKey stops it but does not
  // release it.
  if (!m_securIdTimer) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, m_securIdTimer.OutVoid());
    if (FAILED(hr)) return hr;
    if (!m_securIdTimer) return E_OUTOFMEMORY;
    m_securIdTimer->SetOwner(this);
  }
  uint32_t seconds = 0;
  HRESULT hr = yut->GetParameter(YutAuthorizerParameter_SecurIdTimeout, &seconds);
  if (FAILED(hr) || seconds == 0) return hr;
  // Keeps the milliseconds within a signed 32-bit value. The limit is 2147483 seconds, so a
  // request for 3000000 starts with 2147483000 instead of 3000000000, which would turn negative.
  const uint32_t limit = static_cast<uint32_t>(INT_MAX) / 1000;
  return m_securIdTimer->Start(static_cast<int32_t>((seconds > limit ? limit : seconds) * 1000), false);
}

HRESULT TQelSession::OnTimer(ITimer* timer) {
  // The timeout event may let the host drop its last reference, and m_stowbin is still used
  // afterwards.
  TKeepAlive alive(this);
  if (timer && timer == m_securIdTimer.Get()) ChangeState(QelSessionState_Offline, QEL_E_TIMEOUT);
  if (m_stowbin.IsCommitTimer(timer)) m_stowbin.OnCommitTimer();
  return S_OK;
}

}  // namespace QELOS
