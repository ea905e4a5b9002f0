// ZOLT::TConnection as the manager and owner of group 1, the generic service: start-up
// to online, connection-wide commands, reservations, own user information, buddy art.
#include "core/session/connection.h"
#include "core/session/connection_internal.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/auto_retry.h"
#include "core/net/kemo.h"
#include "core/session/host_based_rate_monitor.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

using namespace connection_detail;

// ---------------------------------------------------------------------------------
// Group 1: manager and owner

HRESULT TConnection::Init(ISession* /*session*/, IService* service) {
  // The link keeps a reference to its own service and registers itself as that service's owner, so
  // the group-1 events below come back to this object.
  m_genericService = service;
  if (!service || FAILED(service->SetOwner(static_cast<IServiceOwner*>(this)))) return E_FAIL;
  return S_OK;
}

// Both branches return S_FALSE, the answer that StartServices counts as still pending. A primary
// link completes only when HandleSelfInfo sees the first own-user information; another link has
// nothing to wait for and reports completion at once.
HRESULT TConnection::OnStartup(IService* /*service*/, bool /*migrating*/) {
  if (IsPrimaryConnection() == S_OK) {
    m_selfInfoReceived = false;
    // This empty buffer goes out as the request's context, not as its payload. HandleSelfInfo
    // tells the session whether the context was null, which separates the answer to this query
    // from information the host sent unasked.
    KVET::CComPtr<IBuffer> context;
    if (FAILED(NewPayload(&context))) return E_FAIL;
    SendGeneric(kGenericSelfInfoQuery, nullptr, context, true);
    return S_FALSE;
  }
  m_selfInfoReceived = true;
  m_genericService->StartupComplete();
  return S_FALSE;
}

HRESULT TConnection::OnFinalStartup(IService*, bool) { return S_OK; }
HRESULT TConnection::OnShutdown(IService*) { return S_OK; }
HRESULT TConnection::OnStateChange(IService*, ConnectionState, IError*) { return S_OK; }
// Group 1 lives and ends with its connection: its service never asks for a connection of
// its own (a send after the link dropped it fails instead).
HRESULT TConnection::OnConnect() { return E_FAIL; }

HRESULT TConnection::GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) {
  if (!lowest || !highest) return E_POINTER;
  *lowest = kGenericLowestVersion;
  *highest = kGenericHighestVersion;
  return S_OK;
}

HRESULT TConnection::UseProtocolVersion(int32_t version) {
  m_group1Version = version;
  return S_OK;
}

HRESULT TConnection::GetImplementationInfo(int32_t* toolId, int32_t* toolVersion) {
  if (!toolId || !toolVersion) return E_POINTER;
  *toolId = kGenericToolId;
  *toolVersion = kGenericToolVersion;
  return S_OK;
}

HRESULT TConnection::OnTimeout(IService* service, uint16_t requestId, IUnknown* context) {
  // The request id is matched against the group-1 subtypes in HandleErrorObject, so a timed-out
  // request ends on the same path as one the host refused.
  if (service != m_genericService.Get()) return S_OK;
  KVET::CComPtr<IError> error = ServiceError(kServiceErrorTimeout);
  HandleErrorObject(error, requestId, context);
  return S_OK;
}

HRESULT TConnection::OnKemoArrival(IService* /*service*/, uint16_t subtype, IBuffer* command,
                                   uint16_t requestId, IUnknown* context, bool /*more*/) {
  // A handler may disconnect the link, and others may then drop their references to it. This one
  // keeps the object alive until the switch has returned.
  KVET::CComPtr<IConnectionInternal> self = this;
  switch (subtype) {
    case kGenericError: HandleError(command, requestId, context); break;
    case kGenericHostOnline: HandleHostOnline(command); break;
    case kGenericServiceResponse: HandleServiceResponse(command, context); break;
    case kGenericRateReply: HandleRateReply(command); break;
    case kGenericRateChange: HandleRateChange(command, context); break;
    case kGenericPause: HandlePause(); break;
    case kGenericResume: HandleResume(); break;
    case kGenericSelfInfo: HandleSelfInfo(command, context); break;
    case kGenericWarning: HandleWarning(command); break;
    case kGenericMigrate: HandleMigrate(command); break;
    case kGenericMessageOfTheDay: HandleMessageOfTheDay(command); break;
    case kGenericHostVersions: HandleHostVersions(command); break;
    case kGenericPixoReply:
    case kGenericPixoUpload: HandlePixoAnswer(subtype, command, context); break;
    case kGenericBuddyFeedReply: HandleBuddyFeedReply(command, context); break;
    // Unknown subtypes are ignored and still answered with S_OK, so a host may send commands this
    // client does not know.
    default: break;
  }
  return S_OK;
}

// Each restart grants a full new period instead of sharing one over the whole start-up. If host
// online arrives 20 s after the previous restart, the next step may run until 45 s after it.
void TConnection::RestartStartupLimit() {
  m_startupTimer->Stop();
  m_startupTimer->Start(kStartupTimeoutMs, false);
}

HRESULT TConnection::OnTimer(ITimer* /*timer*/) {
  // Only the start-up of the current link is limited; a late expiry is ignored.
  KVET::CComPtr<IConnectionInternal> self = this;
  // Up to host online the link waits for the server, so an expiry ends it. With the rates received
  // it waits only for its own services, and it can go online without the slow ones. In the other
  // states the expiry means nothing.
  switch (m_state) {
    case ConnectionState_Authorizing:
    case ConnectionState_Connected:
    case ConnectionState_HostOnline: {
      // The server has said nothing for a whole step of its start-up.
      KVET::CComPtr<IError> error;
      KemoMakeError(ErrorCategory_Socket, SocketStatus_HostTimeout, &error);
      DisconnectWithErrorObject(false, error);
      return S_OK;
    }
    case ConnectionState_RatesReceived:
      break;
    default:
      return S_OK;
  }
  // A service that completes from here on counts down from -1 and cannot reach zero, so
  // StartupComplete does not call GoOnline a second time. This matters because m_state stays at
  // RatesReceived through the first part of GoOnline.
  m_startupsPending = -1;
  bool genericLate = false;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    // Only a plain S_FALSE marks a service as late; an error code from the question does not.
    if (services[i]->IsStartupComplete() != S_FALSE) continue;
    // The cleared flag is what GoOnline's call of NukeUnsupportedServices acts on.
    services[i]->SetSupportedFlag(false);
    int32_t group = 0;
    services[i]->GetGroup(&group);
    // Other groups can be given up one by one, but without group 1 the connection has no way to
    // run its own commands, so its lateness ends the whole link.
    if (group == kGenericGroup) genericLate = true;
  }
  if (genericLate)
    DisconnectWithErrorCode(ConnectionError_StartupFailure);
  else
    GoOnline();
  return S_OK;
}

HRESULT TConnection::OnStateChange(IRateMonitor* /*monitor*/, RateState state) {
  // HandleRateReply registers this listener while the link is still starting. A limit reached
  // before the link was first online ends it; after GoOnline has set m_hasBeenOnline, the same
  // state is left to the monitors.
  if (!m_hasBeenOnline && state == RateStateLimited) {
    DisconnectWithErrorCode(ConnectionError_StartupRateLimited);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Group 1: sending

HRESULT TConnection::NewPayload(IBuffer** out) {
  HRESULT hr = CreateKemoPayload(out);
  // A success code with a null buffer is turned into a failure, so callers may use the buffer
  // after checking the result alone.
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TConnection::SendGeneric(uint16_t subtype, IBuffer* payload, IUnknown* context,
                                 bool bypass) {
  if (!m_genericService) return E_UNEXPECTED;
  // The context is what the answer, error or timeout handlers get back for this request. Start-up
  // commands and the pause acknowledgement pass bypass as true, while reservations, art queries
  // and feed pushes pass false.
  return m_genericService->SendKemoEx(subtype, payload, context, false, bypass);
}

HRESULT TConnection::SendClientVersions() {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return E_OUTOFMEMORY;
  TServiceSnapshot services(m_services);
  // A snapshot that could not be taken is reported as a failure instead of being sent as an empty
  // version list. HandleHostOnline then ends the link.
  if (!services.Taken()) return E_OUTOFMEMORY;
  for (int i = 0; i < services.Count(); ++i) {
    int32_t group = 0, lowest = 0, highest = 0;
    services[i]->GetGroup(&group);
    services[i]->GetSupportedProtocolVersions(&lowest, &highest);
    // Each group is sent as a pair of its number and its highest version. The lowest version is
    // not sent; HandleHostVersions applies it to the host's answer.
    if (FAILED(payload->PutU16(static_cast<uint16_t>(group))) ||
        FAILED(payload->PutU16(static_cast<uint16_t>(highest)))) {
      return E_OUTOFMEMORY;
    }
  }
  return SendGeneric(kGenericClientVersions, payload, nullptr, true);
}

void TConnection::SendClientOnline() {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return;
  const bool primary = IsPrimaryConnection() == S_OK;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    int32_t group = 0, toolId = 0, version = 0, toolVersion = 0;
    services[i]->GetGroup(&group);
    // A service that cannot name its versions is left out of the list, and the others are still
    // announced.
    if (FAILED(services[i]->GetVersions(&toolId, &version, &toolVersion))) continue;
    // The low byte carries the tool id and, on the primary connection only, the high byte carries
    // the platform. A tool id of 0x0110 on platform 2 gives 0x0210 there and 0x0010 on another
    // link.
    uint16_t tool = static_cast<uint16_t>(toolId & 0xFF);
    if (primary) tool = static_cast<uint16_t>(tool | (KemoGetPlatformId() << 8));
    payload->PutU16(static_cast<uint16_t>(group));
    payload->PutU16(static_cast<uint16_t>(version));
    payload->PutU16(tool);
    payload->PutU16(static_cast<uint16_t>(toolVersion));
  }
  // If the host answers this with an error, HandleErrorObject disconnects the link.
  SendGeneric(kGenericClientOnline, payload, nullptr, true);
}

HRESULT TConnection::MakeReservation(int32_t group, IBuffer* qualifiers,
                                     ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_INVALIDARG;
  // Reservations need an online link; they are neither queued nor held back during start-up.
  if (m_state != ConnectionState_Online) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(payload->PutU16(static_cast<uint16_t>(group)))) {
    return E_FAIL;
  }
  if (qualifiers && FAILED(payload->AppendBuffer(qualifiers))) return E_FAIL;
  // The request object holds the requestor and its context until the answer. HandleServiceResponse
  // or HandleErrorObject gets it back as the command's context and calls the requestor from it.
  KVET::CComPtr<SServiceRequest> request = new SServiceRequest(requestor, context);
  if (!request) return E_OUTOFMEMORY;
  HRESULT hr = SendGeneric(kGenericServiceRequest, payload, request, false);
  if (FAILED(hr)) return E_FAIL;
  // Progress is reported only once the send has succeeded. On a failure the return value is the
  // sole notice, and the requestor is not called.
  requestor->OnTicketProgress(context, TicketProgress_Exchanging);
  return S_OK;
}

HRESULT TConnection::AssertUserInfo(IUser* user) {
  if (!user) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(KemoDumpObject(user, payload, 0, nullptr))) {
    return E_FAIL;
  }
  SendGeneric(kGenericOwnUserInfo, payload, nullptr, true);
  int32_t idle = 0;
  // The idle time travels as a command of its own, and only if the user object has one. The field
  // is invalidated afterwards even if the payload could not be built, and the method still returns
  // S_OK.
  if (SUCCEEDED(user->GetIdleTime(&idle))) {
    KVET::CComPtr<IBuffer> idlePayload;
    if (SUCCEEDED(NewPayload(&idlePayload)) &&
        SUCCEEDED(idlePayload->PutU32(static_cast<uint32_t>(idle)))) {
      SendGeneric(kGenericIdleTime, idlePayload, nullptr, false);
    }
    user->InvalidateFields(kUserFieldIdleTime);
  }
  return S_OK;
}

HRESULT TConnection::QueryPixoItems(int32_t count, IPixoItem** items, IUnknown* context) {
  // An empty query is answered with S_FALSE before the array is looked at, so a null array is
  // accepted with a count of zero.
  if (count < 1) return S_FALSE;
  if (!items) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    // Null entries are skipped, but one item that cannot be written abandons the whole query
    // before anything is sent.
    if (items[i] && FAILED(KemoDumpObject(items[i], payload, 0, nullptr))) return E_FAIL;
  }
  return SendGeneric(kGenericPixoQuery, payload, context, false);
}

// The requestor argument is not used. HandleBuddyFeedReply asks the context for
// IBuddyFeedPushRequestor, so the context must implement that interface or the reply is dropped.
HRESULT TConnection::PushBuddyFeed(IBuddyFeedPushRequestor* /*requestor*/, IBuddyFeed* feed,
                                   IUnknown* context) {
  if (!feed) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(&payload)) || FAILED(KemoDumpObject(feed, payload, 0, nullptr))) {
    return E_FAIL;
  }
  return SendGeneric(kGenericBuddyFeedPush, payload, context, false);
}

// ---------------------------------------------------------------------------------
// Group 1: start-up

void TConnection::HandleHostOnline(IBuffer* command) {
  RestartStartupLimit();
  ChangeState(ConnectionState_HostOnline, nullptr);
  TServiceSnapshot attached(m_services);
  // The flags work as mark and sweep: all are cleared, the listed groups are set again, and what
  // stays cleared is handed to NukeUnsupportedServices. With groups 1, 2 and 3 attached and only 1
  // and 2 listed, group 3 goes.
  for (int i = 0; i < attached.Count(); ++i) attached[i]->SetSupportedFlag(false);
  uint16_t group = 0;
  while (command->AtEndOfBuffer() == S_FALSE && SUCCEEDED(command->GetU16(&group))) {
    // A group for which no service can be made is passed over, so the host may list more groups
    // than this client has.
    if (IServiceInternal* service = CreateService(group)) service->SetSupportedFlag(true);
  }
  NukeUnsupportedServices(ConnectionError_UnsupportedGroup);
  // Nothing limits the wait for the host's answer: a link that cannot ask ends.
  if (FAILED(SendClientVersions())) {
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
  }
}

void TConnection::HandleHostVersions(IBuffer* command) {
  uint16_t group = 0, hostVersion = 0;
  while (command->AtEndOfBuffer() == S_FALSE && SUCCEEDED(command->GetU16(&group)) &&
         SUCCEEDED(command->GetU16(&hostVersion))) {
    IServiceInternal* service = FindService(group);
    if (!service) continue;
    int32_t lowest = 0, highest = 0;
    service->GetSupportedProtocolVersions(&lowest, &highest);
    // One group whose host version is below the client's lowest ends the whole link, not just that
    // service.
    if (hostVersion < lowest) {
      DisconnectWithErrorCode(ConnectionError_HostObsolete);
      return;
    }
    // The lower of the two highest versions is used. With a local highest of 4, a host at 6 gives
    // 4 and a host at 3 gives 3.
    service->UseProtocolVersion(hostVersion > highest ? highest : hostVersion);
  }
  // The rates are asked for only after the versions are settled; HandleRateReply carries the
  // start-up on from there.
  if (FAILED(SendGeneric(kGenericRateQuery, nullptr, nullptr, true))) {
    DisconnectWithErrorObject(false, ServiceError(kServiceErrorGeneric));
  }
}

HRESULT TConnection::MakeRateMonitor(IRateMonitorInternal** out) {
  uint32_t flags = 0;
  m_session->GetFlags(&flags);
  // Host-based monitors are the default, and the session flag switches to the registered rate
  // monitor class.
  if (!(flags & SessionFlags_ClientRateMonitors)) return THostBasedRateMonitor::Create(out);
  HRESULT hr = DwemCreateSimpleInstance(CLSID_RateMonitor, IID_IRateMonitorInternal,
                                        reinterpret_cast<void**>(out));
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TConnection::StoreRateMonitor(uint16_t classId, IRateMonitorInternal* monitor) {
  if (classId < m_rateMonitors.GetCount()) {
    m_rateMonitors.SetAt(classId, monitor);
    return S_OK;
  }
  // The array is indexed by class id, so growing it to a high id can leave null entries in
  // between. Code that looks up an id from a command therefore tests both the range and the entry.
  return m_rateMonitors.SetAtGrow(classId, monitor) ? S_OK : E_OUTOFMEMORY;
}

// The reply holds a count, then that many parameter records, then that many class sections that
// map commands to classes. All monitors are made in the first pass, so a section can refer to any
// class of the reply.
void TConnection::HandleRateReply(IBuffer* command) {
  uint16_t count = 0;
  // Without a count the state does not advance, and the start-up timer, still running for this
  // step, ends the link.
  if (FAILED(command->GetU16(&count))) return;
  m_rateClassCount = 0;
  for (uint16_t i = 0; i < count; ++i) {
    SRateParams params = {};
    if (!ReadRateParameters(command, &params)) {
      DisconnectWithErrorCode(ConnectionError_StartupFailure);
      return;
    }
    // Ids past the limit are not recorded. Their monitors are still made and updated, but the
    // listener and subscription loops below do not cover them.
    if (m_rateClassCount < kMaxRateClasses) m_rateClasses[m_rateClassCount++] = params.classId;
    IRateMonitorInternal* existing =
        params.classId < m_rateMonitors.GetCount() ? m_rateMonitors[params.classId] : nullptr;
    // A monitor already held for this class is updated in place, so services that point to it keep
    // a valid object.
    if (existing) {
      existing->Update(params, RateUpdateReply, 0);
      continue;
    }
    KVET::CComPtr<IRateMonitorInternal> monitor;
    if (FAILED(MakeRateMonitor(&monitor)) || FAILED(monitor->Init(params)) ||
        FAILED(StoreRateMonitor(params.classId, monitor))) {
      DisconnectWithErrorCode(ConnectionError_StartupFailure);
      return;
    }
  }
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t classId = 0;
    // Missing sections are tolerated and leave the remaining classes without assignments, whereas
    // an unreadable parameter record above ends the link.
    if (FAILED(command->GetU16(&classId))) break;
    IRateMonitorInternal* classMonitor =
        classId < m_rateMonitors.GetCount() ? m_rateMonitors[classId] : nullptr;
    AssignClassMonitors(command, classMonitor);
  }
  // Listening starts only now because AssignClassMonitors may have put an older monitor in a
  // class's slot. Registering earlier would leave the listener on the replaced one.
  for (int32_t i = 0; i < m_rateClassCount; ++i) {
    IRateMonitorInternal* monitor = m_rateMonitors[m_rateClasses[i]];
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(static_cast<IUnknown*>(monitor));
    if (listenable) {
      listenable->RegisterListener(IID_IRateMonitorListener,
                                   static_cast<IRateMonitorListener*>(this));
    }
  }
  if (count != 0) {
    KVET::CComPtr<IBuffer> payload;
    if (SUCCEEDED(NewPayload(&payload))) {
      for (int32_t i = 0; i < m_rateClassCount; ++i) payload->PutU16(m_rateClasses[i]);
      SendGeneric(kGenericRateSubscription, payload, nullptr, true);
    }
  }
  // The state has to change first: StartupComplete refuses calls in any other state, so services
  // completing at once would not be counted.
  ChangeState(ConnectionState_RatesReceived, nullptr);
  StartServices();
}

// One class section: U16 pair count, then (group, subtype) pairs. A monitor that a
// service kept from an earlier connection takes over the class (so its history stays);
// then every attached group's service gets the class monitor for its subtypes.
void TConnection::AssignClassMonitors(IBuffer* command, IRateMonitorInternal* classMonitor) {
  uint16_t pairs = 0;
  int32_t start = 0;
  if (FAILED(command->GetU16(&pairs)) || FAILED(command->GetPosition(&start))) return;
  // Replacing the array entry below can release the array's reference, so a local one keeps the
  // current monitor alive.
  KVET::CComPtr<IRateMonitorInternal> monitor = classMonitor;
  for (uint16_t p = 0; p < pairs && monitor; ++p) {
    uint16_t group = 0, subtype = 0;
    if (FAILED(command->GetU16(&group)) || FAILED(command->GetU16(&subtype))) return;
    IServiceInternal* service = FindService(group);
    KVET::CComPtr<IRateMonitor> older;
    if (!service || FAILED(service->GetRateMonitor(subtype, &older)) || !older) continue;
    KVET::CComQIPtr<IRateMonitorInternal, &IID_IRateMonitorInternal> olderInternal(
        static_cast<IUnknown*>(older.Get()));
    // A service that already uses this very monitor needs no takeover.
    if (!olderInternal || olderInternal.Get() == monitor.Get()) continue;
    SRateParams params = {};
    monitor->GetParameters(&params);
    SRateParams current = {};
    olderInternal->GetParameters(&current);
    // The older monitor gets the new limits but keeps its own class id.
    params.classId = current.classId;
    olderInternal->Update(params, RateUpdateReply, 0);
    for (int i = 0; i < m_rateMonitors.GetCount(); ++i) {
      if (m_rateMonitors[i] == monitor.Get()) m_rateMonitors.SetAt(i, olderInternal);
    }
    // A later pair can bring another older monitor, which then takes over from this one. If the
    // first pair's service holds A and the second's holds B, A takes the class, then B replaces A,
    // and the second pass gives B to both.
    monitor = olderInternal;
  }
  // The pairs are read twice, since the final monitor is known only after the first pass. The
  // second pass also runs without a monitor, because it has to leave the buffer at the start of
  // the next class section.
  command->SetPosition(start);
  for (uint16_t p = 0; p < pairs; ++p) {
    uint16_t group = 0, subtype = 0;
    if (FAILED(command->GetU16(&group)) || FAILED(command->GetU16(&subtype))) return;
    IServiceInternal* service = FindService(group);
    if (service && monitor) service->SetRateMonitor(subtype, monitor);
  }
}

void TConnection::StartServices() {
  // The count starts at 1 for this loop itself, so services that complete inside Startup cannot
  // bring it to zero early. With one service done at once (S_OK), one completing inside Startup
  // and one completing later, it stands at 2 after the loop, 1 after the call below, and 0 when
  // the last reports.
  m_startupsPending = 1;
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) {
    ++m_startupsPending;
    HRESULT hr = services[i]->Startup(m_migrating);
    if (hr == S_FALSE) continue;
    --m_startupsPending;
    // E_NOTIMPL means there is nothing to start and the service stays. Any other failure clears
    // its flag, and GoOnline drops it.
    if (hr != S_OK && hr != E_NOTIMPL) services[i]->SetSupportedFlag(false);
  }
  // The timer is restarted before the loop's own count is given back. That call may go online and
  // stop the timer, and in the other order it would be left running.
  RestartStartupLimit();
  StartupComplete();
}

HRESULT TConnection::StartupComplete() {
  // Completions that arrive outside the services' start-up, such as after the link has gone online
  // or ended, are refused and leave the count alone.
  if (m_state != ConnectionState_RatesReceived) return E_UNEXPECTED;
  if (--m_startupsPending == 0) {
    m_startupTimer->Stop();
    GoOnline();
  }
  return S_OK;
}

void TConnection::GoOnline() {
  KVET::CComPtr<IConnectionInternal> self = this;
  // Services that failed or were late go before the snapshot is taken, so none of the steps below
  // reaches them.
  NukeUnsupportedServices(ConnectionError_StartupFailure);
  m_session->OnConnectionStartup1(this);
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) services[i]->FinalStartup(m_migrating);
  m_session->OnConnectionStartup2(this);
  // The host is told only after every service has had its final start-up, and sending is resumed
  // after that, so the client's online command is issued before the services are released.
  SendClientOnline();
  for (int i = 0; i < services.Count(); ++i) services[i]->Resume();
  // The state is set by hand first so that services and session calling back from the next steps
  // already find the link online, as MakeReservation requires. ChangeState follows at the end,
  // when m_hasBeenOnline and m_migrating have their new values.
  m_state = ConnectionState_Online;
  for (int i = 0; i < services.Count(); ++i) services[i]->SetState(ConnectionState_Online);
  m_session->OnConnectionOnline(this);
  m_hasBeenOnline = true;
  m_migrating = false;
  ChangeState(ConnectionState_Online, nullptr);
}

// ---------------------------------------------------------------------------------
// Group 1: connection-wide commands

void TConnection::HandleRateChange(IBuffer* command, IUnknown* context) {
  uint16_t code = 0;
  if (FAILED(command->GetU16(&code))) return;
  RateUpdateType kind = code == 1 ? RateUpdateLimitsChanged : RateUpdateNotice;
  uint32_t requestId = 0;
  KVET::CComQIPtr<ITlvBlock, &IID_ITlvBlock> header(context);
  // Only a change with a code other than 1 can belong to a request. Code 2 with request id 57 in
  // the header becomes RateUpdateForRequest with 57, while code 1 is a change of limits with id 0
  // whatever the header holds.
  if (code != 1 && header && SUCCEEDED(header->GetValueAsUnsignedInteger(kTlvRateRequestId,
                                                                         &requestId))) {
    kind = RateUpdateForRequest;
  }
  SRateParams params = {};
  while (command->AtEndOfBuffer() == S_FALSE && ReadRateParameters(command, &params)) {
    // Classes without a monitor are skipped; only the rate reply creates monitors.
    if (params.classId >= m_rateMonitors.GetCount()) continue;
    if (IRateMonitorInternal* monitor = m_rateMonitors[params.classId]) {
      monitor->Update(params, kind, requestId);
    }
  }
}

void TConnection::HandlePause() {
  KVET::CComPtr<IBuffer> payload;
  TServiceSnapshot services(m_services);
  // Without a payload the services are still paused, and only the acknowledgement is left out.
  const bool ack = SUCCEEDED(NewPayload(&payload));
  for (int i = 0; i < services.Count(); ++i) {
    services[i]->Pause();
    int32_t group = 0;
    services[i]->GetGroup(&group);
    if (ack) payload->PutU16(static_cast<uint16_t>(group));
  }
  // This follows the pausing of all listed services, group 1's own among them, which is why it
  // passes bypass as true.
  if (ack) SendGeneric(kGenericPauseAck, payload, nullptr, true);
}

void TConnection::HandleResume() {
  TServiceSnapshot services(m_services);
  for (int i = 0; i < services.Count(); ++i) services[i]->Resume();
}

void TConnection::HandleSelfInfo(IBuffer* command, IUnknown* context) {
  m_session->UpdateUserInfo(this, command, context == nullptr);
  if (!m_selfInfoReceived) {
    // Set before the call, which may take the link online. Any own-user information completes the
    // start-up, asked for or not, and later arrivals only update the user.
    m_selfInfoReceived = true;
    m_genericService->StartupComplete();
  }
}

void TConnection::HandleWarning(IBuffer* command) {
  uint16_t value = 0;
  if (FAILED(command->GetU16(&value))) return;
  // The value comes in tenths and is rounded to the nearest whole: 994 gives 99 and 995 gives 100.
  const int32_t level = (static_cast<int32_t>(value) + 5) / 10;
  KVET::CComPtr<IUser> warner;
  // The warner is optional. With nothing left in the command the session gets null, but a user
  // that is present and unreadable drops the whole warning.
  if (command->AtEndOfBuffer() == S_FALSE && FAILED(KemoMakeUser(command, &warner))) return;
  m_session->OnWarning(level, warner);
}

void TConnection::HandleMigrate(IBuffer* command) {
  uint16_t count = 0;
  if (FAILED(command->GetU16(&count))) return;
  const bool wasMigrating = m_migrating;
  QUIB::TTypedComPtrArray<IServiceInternal*> taken;
  bool listed = true;
  // A count of zero means every group but the generic one. Otherwise the listed groups move, and a
  // group named twice is skipped the second time because it has already left the map.
  if (count > 0) {
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t group = 0;
      if (FAILED(command->GetU16(&group))) {
        // A list cut short is not acted on in part; the groups taken so far are put back below.
        listed = false;
        break;
      }
      IServiceInternal* service = group == kGenericGroup ? nullptr : FindService(group);
      if (!service) continue;  // not carried here, or this link's own group: stays
      taken.Add(service);
      m_services.RemoveKey(group);
    }
  } else {
    // The loop removes entries from the map, so it walks a snapshot.
    TServiceSnapshot services(m_services);
    for (int i = 0; i < services.Count(); ++i) {
      int32_t group = 0;
      services[i]->GetGroup(&group);
      if (group == kGenericGroup) continue;
      taken.Add(services[i]);
      m_services.RemoveKey(group);
    }
  }
  // With a single service left, normally the generic one, the whole link counts as migrating.
  if (m_services.GetCount() == 1) m_migrating = true;
  KVET::CComPtr<IBuffer> rest;
  KVET::CComPtr<ITicket> ticket;
  KVET::CComPtr<IError> error;
  int32_t remaining = 0;
  command->GetRemainingBytes(&remaining);
  // What follows the group list is the ticket for the new host. Any result other than S_OK from
  // MakeTicket leads to the restore below.
  if (listed && SUCCEEDED(command->GetBuffer(remaining, &rest)) &&
      MakeTicket(rest, m_ticketPort, &ticket, &error) == S_OK) {
    if (taken.GetCount() > 0)
      m_session->MigrateServices(this, taken.GetCount(), taken.GetData(), ticket);
    return;
  }
  // Nowhere to move them: the groups stay on this connection, which then still tells
  // them of its states and hands them their commands.
  for (int i = 0; i < taken.GetCount(); ++i) {
    int32_t group = 0;
    taken[i]->GetGroup(&group);
    // A group that has gained a service in the meantime keeps it; the taken one does not overwrite
    // it.
    if (!FindService(group)) m_services.SetAt(group, taken[i]);
  }
  m_migrating = wasMigrating;
}

void TConnection::HandleMessageOfTheDay(IBuffer* command) {
  uint16_t type = 0;
  if (FAILED(command->GetU16(&type)) || type != kMotdServerParameters) return;
  KVET::CComPtr<ITlvBlock> block;
  // The earlier parameters are replaced only if the new block could be read.
  if (SUCCEEDED(command->GetTlvBlock(&block))) m_serverParameters = block;
}

void TConnection::HandleServiceResponse(IBuffer* command, IUnknown* context) {
  // Only a context made by MakeReservation names someone to answer; a response with any other is
  // dropped.
  SServiceRequest* request = AsServiceRequest(context);
  if (!request) return;
  KVET::CComPtr<ITicket> ticket;
  KVET::CComPtr<IError> error;
  HRESULT hr = MakeTicket(command, m_ticketPort, &ticket, &error);
  // A failure without an error object gets a generic one, so the requestor has something to
  // report. The ticket is handed on only for a plain S_OK.
  if (FAILED(hr) && !error) error.Attach(ServiceError(kServiceErrorGeneric).Detach());
  if (error || hr != S_OK)
    request->m_requestor->OnTicketError(request->m_context, error);
  else
    request->m_requestor->OnTicketReply(request->m_context, ticket);
}

void TConnection::HandleError(IBuffer* command, uint16_t requestId, IUnknown* context) {
  KVET::CComPtr<IError> error;
  KemoMakeError(command, &error);
  HandleErrorObject(error, requestId, context);
}

void TConnection::HandleErrorObject(IError* error, uint16_t requestId, IUnknown* context) {
  // The ids compared here are the subtypes of the commands that were sent. Requests not listed,
  // such as a feed push, end without notice to their caller.
  switch (requestId) {
    case kGenericClientOnline:
      DisconnectWithErrorCode(ConnectionError_Error);
      break;
    case kGenericServiceRequest:
      if (SServiceRequest* request = AsServiceRequest(context)) {
        request->m_requestor->OnTicketError(request->m_context, error);
      }
      break;
    case kGenericPixoQuery:
      // An update with no records tells whoever holds this context that the query is over.
      m_session->OnPixoUpdate(0, nullptr, context);
      break;
    default:
      break;
  }
}

// The update records of one buddy-art answer, in order, each holding references to its
// items; released with it.
namespace {
// The object owns its array and one reference for each stored pointer, so it must not be copied:
// two destructors would release the same items.
class TPixoUpdates {
 public:
  ~TPixoUpdates() {
    for (int32_t i = 0; i < m_count; ++i) {
      if (m_records[i].item) m_records[i].item->Release();
      if (m_records[i].otherItem) m_records[i].otherItem->Release();
    }
    QuibMemFree(m_records);
  }
  bool Add(IPixoItem* item, int32_t status, IPixoItem* other) {
    if (m_count == m_capacity) {
      const int32_t capacity = m_capacity ? m_capacity * 2 : 4;
      // The result goes to a separate pointer, so after a failure the old block is still there for
      // the destructor. The capacity runs 4, 8, 16 and so on.
      void* grown = QuibMemRealloc(m_records, sizeof(SPixoUpdate) * capacity);
      if (!grown) return false;
      m_records = static_cast<SPixoUpdate*>(grown);
      m_capacity = capacity;
    }
    // References are taken only once there is room, so a failed Add leaves nothing to undo.
    if (item) item->AddRef();
    if (other) other->AddRef();
    m_records[m_count++] = SPixoUpdate{item, status, other};
    return true;
  }
  int32_t Count() const { return m_count; }
  const SPixoUpdate* Data() const { return m_records; }

 private:
  SPixoUpdate* m_records = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
};
}  // namespace

// An upload record holds an item, a code byte and a second item to compare. A reply record holds
// only an item, and its code is derived from the item's flags, so that both kinds share the status
// choice below.
void TConnection::HandlePixoAnswer(uint16_t subtype, IBuffer* command, IUnknown* context) {
  TPixoUpdates updates;
  while (command->AtEndOfBuffer() == S_FALSE) {
    KVET::CComPtr<IPixoItem> item;
    if (FAILED(KemoMakeObject(CLSID_PixoItem, command, 0, IID_IPixoItem,
                              reinterpret_cast<void**>(&item)))) {
      // The answer is taken whole or not at all: a broken record returns before the session is
      // told, and the records gathered so far are released.
      return;
    }
    IPixoItem* recordItem = item;
    KVET::CComPtr<IPixoItem> candidate;
    uint8_t code = 0;
    if (subtype == kGenericPixoUpload) {
      if (FAILED(command->GetU08(&code)) ||
          FAILED(KemoMakeObject(CLSID_PixoItem, command, 0, IID_IPixoItem,
                                reinterpret_cast<void**>(&candidate)))) {
        return;
      }
    } else {
      uint32_t flags = 0;
      item->GetFlags(&flags);
      const bool keep = (flags & kPixoFlagKeep) != 0, offer = (flags & kPixoFlagOffer) != 0;
      if (keep && offer)
        code = 6;
      else if (keep)
        code = 7;
      else if (offer) {
        // An item that is only offered is not reported as the current one. It moves to the
        // candidate and is compared with null below; if they differ, the record has status 2 and
        // the item in its second place.
        recordItem = nullptr;
        candidate = item;
      }
    }
    int32_t status = 0;
    IPixoItem* other = nullptr;
    if (code == 6) {
      status = 3;
    } else if (code == 7) {
      // Codes 6 and 7 decide the status without a comparison. For other codes a differing
      // candidate gives 2, and an equal or absent one leaves 0.
      status = 1;
    } else if (candidate && candidate->IsEqual(recordItem) == S_FALSE) {
      status = 2;
      other = candidate;
    }
    if (!updates.Add(recordItem, status, other)) return;
  }
  // The records and their references belong to the local object, so the session must take its own
  // references to items it keeps. An answer without records passes a count of zero and a null
  // array.
  m_session->OnPixoUpdate(updates.Count(), updates.Data(), context);
}

void TConnection::HandleBuddyFeedReply(IBuffer* command, IUnknown* context) {
  KVET::CComQIPtr<IBuddyFeedPushRequestor, &IID_IBuddyFeedPushRequestor> requestor(context);
  if (!requestor) return;
  uint16_t code = 0;
  QUIB::TBstr name;
  // The name is read before the code is judged because both outcomes report it.
  if (FAILED(command->GetU16(&code)) || FAILED(command->GetUtf8String(name.GetBstrPtr()))) return;
  if (code == 0) {
    requestor->OnBuddyFeedPushComplete(name.GetString(), context);
    return;
  }
  // The host's code travels inside the error object, so the requestor can tell refusals apart.
  KVET::CComPtr<IError> error = ServiceError(kServiceErrorGeneric, code);
  requestor->OnBuddyFeedPushError(name.GetString(), error, context);
}

}  // namespace ZOLT
