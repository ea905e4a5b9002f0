/* The service frame: one service per protocol group (IService, IServiceInternal; class
 * CLSID_Service) carries the group's commands between a connection and the group's
 * manager (IManager, IServiceOwner). Usable from C.
 *
 * Threads: services, managers and connections belong to the session's thread; every
 * operation is called and every notice is made there. An owner may send commands from
 * inside any notice.
 * Ownership: a service holds its session strongly, its owner raw, and its manager raw
 * (with an extra reference while a connection is set); a manager holds its session and
 * service strongly. Interfaces handed out carry one reference for the caller; buffers
 * and contexts passed in are borrowed (the service takes its own references to what it
 * keeps). A null out-parameter gives E_POINTER. Yes/no operations answer 0 yes, 1 no. */
#ifndef INTERFACES_SESSION_SERVICE_H
#define INTERFACES_SESSION_SERVICE_H

#include "interfaces/session_rate.h"
#include "interfaces/session_session.h"

ZOLT_DEFINE_GUID(IID_IService, 0x05BE0A10, 0x0F85, 0x11D3, 0xA6, 0x35, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IServiceInternal, 0x31DF1B40, 0x0F85, 0x11D3, 0xA6, 0x35, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IServiceOwner, 0x292FA490, 0x11CC, 0x11D3, 0xA6, 0x35, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IManager, 0xC0865650, 0x0F83, 0x11D3, 0xA6, 0x35, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)

#ifdef __cplusplus
struct IService;
struct IServiceOwner;
#else
typedef struct IService IService;
typedef struct IServiceOwner IServiceOwner;
#endif

/* IService, in slot order.
 *  1 GetGroup(out). 2 GetConnection(out, may give null). 3 GetSession(out).
 *  4 SetOwner(owner or null, kept raw). 5 GetOwner(out; E_UNEXPECTED when none).
 *  6 GetMaxKemoSize(out): the largest payload after the 10-byte header.
 *  7 SendKemo(subtype, payload, context) = SendKemoEx(..., false, false).
 *  8 SendKemoEx(subtype, payload or null, context or null, more, bypass): writes the
 *    header into payload (taken with a reference when queued) and sends it; 1 when it
 *    was queued (no connection yet, or paused without bypass); ZOLT_E_RATE_LIMITED when its rate
 *    class is limited; ZOLT_E_SERVICE_NO_CONNECTION when no connection could be
 *    started. A context is
 *    kept until the reply or its time-out.
 *  9 StartupComplete(), 10 ShutdownComplete(): the owner finished what it answered 1
 *    to; E_UNEXPECTED when nothing is pending.
 * 11 Connect(): asks for a connection of the group's own. 12 Disconnect().
 * 13 GetState(out).
 * 14 GetRateMonitor(subtype, out; null when none): E_INVALIDARG beyond the table.
 * 15 SetRequestTimeoutPeriod(seconds) / 16 GetRequestTimeoutPeriod(out).
 * 17 IsMigrating(): 1 without a connection.
 * 18 IsPossibleToSend(count, subtype, delay out): the monitor's answer; E_FAIL
 *    when the subtype has no monitor.
 * 19 SetReconnect(enabled) / 20 ReconnectEnabled(): 0 when enabled. */
#define ZOLT_ISERVICE_METHODS                                                                   \
  ZOLT_METHOD(GetGroup)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                     \
  ZOLT_METHOD(GetConnection)(ZOLT_THIS_ IConnection** out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetSession)(ZOLT_THIS_ ISession** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IServiceOwner* owner) ZOLT_PURE;                             \
  ZOLT_METHOD(GetOwner)(ZOLT_THIS_ IServiceOwner** out) ZOLT_PURE;                              \
  ZOLT_METHOD(GetMaxKemoSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                               \
  ZOLT_METHOD(SendKemo)(ZOLT_THIS_ uint16_t subtype, IBuffer* payload, IUnknown* context)       \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(SendKemoEx)(ZOLT_THIS_ uint16_t subtype, IBuffer* payload, IUnknown* context,     \
                          bool more, bool bypassQueue) ZOLT_PURE;                               \
  ZOLT_METHOD(StartupComplete)(ZOLT_THIS) ZOLT_PURE;                                            \
  ZOLT_METHOD(ShutdownComplete)(ZOLT_THIS) ZOLT_PURE;                                           \
  ZOLT_METHOD(Connect)(ZOLT_THIS) ZOLT_PURE;                                                    \
  ZOLT_METHOD(Disconnect)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ ConnectionState* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetRateMonitor)(ZOLT_THIS_ uint16_t subtype, IRateMonitor** out) ZOLT_PURE;       \
  ZOLT_METHOD(SetRequestTimeoutPeriod)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;                   \
  ZOLT_METHOD(GetRequestTimeoutPeriod)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                      \
  ZOLT_METHOD(IsMigrating)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(IsPossibleToSend)(ZOLT_THIS_ int32_t count, uint16_t subtype, int32_t* delay)     \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(SetReconnect)(ZOLT_THIS_ bool enabled) ZOLT_PURE;                                 \
  ZOLT_METHOD(ReconnectEnabled)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IService
ZOLT_INTERFACE_(IService, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISERVICE_METHODS
};
#undef ZOLT_SELF

/* IServiceInternal: what the session and the connection use, after IService's 20.
 * 21 Init(session, manager, group): session kept strongly, manager raw.
 * 22 GetManager(out; E_UNEXPECTED when none). 23 SetQualifiers(buffer or null) /
 * 24 GetQualifiers(out; null and 1 when none).
 * 25 SetConnection(connection or null): E_UNEXPECTED without a manager.
 * 26 Startup(migrating), 27 FinalStartup(migrating), 28 Shutdown(): the owner's
 *    answers (0 done, 1 pending); 0 (FinalStartup: 1) without an owner.
 * 29 GetSupportedProtocolVersions(lowest, highest), 30 UseProtocolVersion(version),
 * 31 GetVersions(tool id, version, tool version): version negotiation.
 * 32 ProcessData(command): an incoming command of the group, cursor at 0.
 * 33 SetState(state): silently. 34 ChangeState(state, error or null): reported to the
 *    owner by the rules of the frame.
 * 35 Pause(), 36 Resume(): queue commands / send the queue.
 * 37 SetSupportedFlag, 38 GetSupportedFlag: the host announced the group.
 * 39 SetRateMonitor(subtype, monitor or null): kept with a reference.
 * 40 IsStartupComplete(): 0 yes, 1 a start-up is pending. */
#define ZOLT_ISERVICEINTERNAL_METHODS                                                           \
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISessionInternal* session, IManager* manager, int32_t group)     \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(GetManager)(ZOLT_THIS_ IManager** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetQualifiers)(ZOLT_THIS_ IBuffer* qualifiers) ZOLT_PURE;                         \
  ZOLT_METHOD(GetQualifiers)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                               \
  ZOLT_METHOD(SetConnection)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;             \
  ZOLT_METHOD(Startup)(ZOLT_THIS_ bool migrating) ZOLT_PURE;                                    \
  ZOLT_METHOD(FinalStartup)(ZOLT_THIS_ bool migrating) ZOLT_PURE;                               \
  ZOLT_METHOD(Shutdown)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(GetSupportedProtocolVersions)(ZOLT_THIS_ int32_t* lowest, int32_t* highest)       \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(UseProtocolVersion)(ZOLT_THIS_ int32_t version) ZOLT_PURE;                        \
  ZOLT_METHOD(GetVersions)(ZOLT_THIS_ int32_t* toolId, int32_t* version, int32_t* toolVersion)  \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(ProcessData)(ZOLT_THIS_ IBuffer* command) ZOLT_PURE;                              \
  ZOLT_METHOD(SetState)(ZOLT_THIS_ ConnectionState state) ZOLT_PURE;                            \
  ZOLT_METHOD(ChangeState)(ZOLT_THIS_ ConnectionState state, IError* error) ZOLT_PURE;          \
  ZOLT_METHOD(Pause)(ZOLT_THIS) ZOLT_PURE;                                                      \
  ZOLT_METHOD(Resume)(ZOLT_THIS) ZOLT_PURE;                                                     \
  ZOLT_METHOD(SetSupportedFlag)(ZOLT_THIS_ bool supported) ZOLT_PURE;                           \
  ZOLT_METHOD(GetSupportedFlag)(ZOLT_THIS_ bool* out) ZOLT_PURE;                                \
  ZOLT_METHOD(SetRateMonitor)(ZOLT_THIS_ uint16_t subtype, IRateMonitorInternal* monitor)       \
      ZOLT_PURE;                                                                                \
  ZOLT_METHOD(IsStartupComplete)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IServiceInternal
ZOLT_INTERFACE_(IServiceInternal, IService) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISERVICE_METHODS)
  ZOLT_ISERVICEINTERNAL_METHODS
};
#undef ZOLT_SELF

/* IServiceOwner: what each manager implements, in slot order.
 *  1 OnStartup(service, migrating): 0 done, 1 pending (StartupComplete later),
 *    E_NOTIMPL not applicable, another failure drops the group.
 *  2 OnFinalStartup(service, migrating): all groups started; answer ignored.
 *  3 OnShutdown(service): 0 done, 1 pending (ShutdownComplete later).
 *  4 OnKemoArrival(service, subtype, command, request id, context, more): a command of
 *    the group, its cursor after the header; command and context lent for the call.
 *  5 OnTimeout(service, request id, context): a request expired or was purged.
 *  6 OnStateChange(service, state, error or null).
 *  7 GetSupportedProtocolVersions(lowest, highest), 8 UseProtocolVersion(version),
 *  9 GetImplementationInfo(tool id, tool version): E_NOTIMPL lets the service use 14
 *    and 1.
 * 10 OnConnect(): the service is about to ask for its own connection; a failure stops
 *    it. */
#define ZOLT_SELF IServiceOwner
ZOLT_INTERFACE_(IServiceOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStartup)(ZOLT_THIS_ IService* service, bool migrating) ZOLT_PURE;
  ZOLT_METHOD(OnFinalStartup)(ZOLT_THIS_ IService* service, bool migrating) ZOLT_PURE;
  ZOLT_METHOD(OnShutdown)(ZOLT_THIS_ IService* service) ZOLT_PURE;
  ZOLT_METHOD(OnKemoArrival)(ZOLT_THIS_ IService* service, uint16_t subtype, IBuffer* command,
                             uint16_t requestId, IUnknown* context, bool more) ZOLT_PURE;
  ZOLT_METHOD(OnTimeout)(ZOLT_THIS_ IService* service, uint16_t requestId, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IService* service, ConnectionState state, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(GetSupportedProtocolVersions)(ZOLT_THIS_ int32_t* lowest, int32_t* highest)
      ZOLT_PURE;
  ZOLT_METHOD(UseProtocolVersion)(ZOLT_THIS_ int32_t version) ZOLT_PURE;
  ZOLT_METHOD(GetImplementationInfo)(ZOLT_THIS_ int32_t* toolId, int32_t* toolVersion)
      ZOLT_PURE;
  ZOLT_METHOD(OnConnect)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IManager: Init(session, service), once, right after the service's Init; the manager
 * keeps both strongly and sets itself as the service's owner (that result). */
#define ZOLT_SELF IManager
ZOLT_INTERFACE_(IManager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_SERVICE_H */
