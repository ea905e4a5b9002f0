/* The sign-on session: its states (ConnectionState, shared with connections and
 * services), its flags (SessionFlags), ISession (what hosts and managers use) and
 * ISessionInternal (what the session's own connections, services and authorizers use),
 * the buddy-art update record and the buddy-feed push requestor. The session class is
 * CLSID_Session (interfaces/class_ids.h). Usable from C.
 *
 * Threads: a session is used only on the thread that created it (the one whose message
 * loop serves it); every operation below is called there, and every callback it makes
 * comes there. Its reference count is not atomic.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) that the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller; arguments are borrowed for the call unless an operation says it keeps them
 * (then it takes its own reference). Results: 0 success, 1 success meaning no or not
 * done, negative failure. */
#ifndef INTERFACES_SESSION_SESSION_H
#define INTERFACES_SESSION_SESSION_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_lists.h"
#include "interfaces/session_user.h"
#include "interfaces/session_values.h"
#include "interfaces/signon_ticket.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_ISession, 0xE5D08BAD, 0x6321, 0x410D, 0x97, 0xAA, 0x0C, 0xB2, 0x4D, 0x15,
                 0xE6, 0x8A)
ZOLT_DEFINE_GUID(IID_ISessionInternal, 0x958B42E4, 0x81CA, 0x4F6E, 0x89, 0x5B, 0x6F, 0x21, 0x0D,
                 0x1A, 0x39, 0x14)
ZOLT_DEFINE_GUID(IID_IFoodgroupMapper, 0x6E4EA39C, 0xBE5D, 0x41BA, 0x98, 0x38, 0x7A, 0x84, 0x95,
                 0x6B, 0x54, 0x74)
ZOLT_DEFINE_GUID(IID_IBuddyFeedPushRequestor, 0x88BC61F3, 0x03EB, 0x46E2, 0x8E, 0x88, 0xF7,
                 0x3E, 0xED, 0x65, 0x27, 0x44)

/* States of a session, a connection and a service (a 32-bit value on every interface).
 * A connection passes 0, 100, 200, 350, 400, 500 (50 while it reconnects); a service
 * reports 300 for the first three; the session adds 75, 150, 600 and 700. */
typedef enum ConnectionState {
  ConnectionState_Offline = 0,
  ConnectionState_ReconnectPending = 50,
  ConnectionState_FetchingConfiguration = 75,
  ConnectionState_Authorizing = 100, /* a connection: its stream is connecting */
  ConnectionState_TokenKeyRequired = 150,
  ConnectionState_Connected = 200, /* a connection: the peer's sign-on frame came */
  ConnectionState_TicketReceived = 300,
  ConnectionState_HostOnline = 350,
  ConnectionState_RatesReceived = 400,
  ConnectionState_Online = 500,
  ConnectionState_SigningOff = 600,
  ConnectionState_Paused = 700
} ConnectionState;

/* Bits of the session flags. Bits without a name here are read by the authorizers or
 * give the multi-connection level of the sign-on data. */
typedef enum SessionFlags {
  SessionFlags_ConnectionExtra = 0x1, /* handed to every connection's Init */
  SessionFlags_AutoReconnect = 0x2,
  SessionFlags_MultiConnection1 = 0x8,
  SessionFlags_NoRateLimiting = 0x10,
  SessionFlags_MultiConnectionHigh = 0x20,
  SessionFlags_Ssl = 0x400,
  SessionFlags_MultiConnection2 = 0x800,
  SessionFlags_EnterpriseConfiguration = 0x4000,
  SessionFlags_ClientRateMonitors = 0x8000,
  SessionFlags_EnterpriseFailover = 0x10000
} SessionFlags;

/* Argument of SignOff. */
typedef enum SignOffFlags {
  SignOffFlags_None = 0,
  SignOffFlags_KeepForResume = 1
} SignOffFlags;

/* Result codes of services and sessions. */
#define ZOLT_E_LIMIT_REACHED QUIB_HR(0x80040200u)  /* a list or count is at its maximum */
#define ZOLT_E_TOO_LARGE QUIB_HR(0x80040201u)      /* a value is longer than allowed */
#define ZOLT_E_ALREADY_EXISTS QUIB_HR(0x80040202u) /* the item or slot is already taken */
#define ZOLT_E_NOT_FOUND QUIB_HR(0x80040203u)      /* no such item or value */
#define ZOLT_E_RATE_LIMITED QUIB_HR(0x80040210u)  /* the command's rate class is limited */
#define ZOLT_E_SERVICE_NO_CONNECTION QUIB_HR(0x80040211u) /* no connection could start */
#define ZOLT_E_NO_CLIENT_NAME QUIB_HR(0x80040212u) /* the client identification has no name */

/* Instance number of this client before the server has told it. */
#define kInvalidInstanceNumber (-1)

#ifdef __cplusplus
struct IConnection;
struct IConnectionInternal;
struct IServiceInternal;
struct IManager;
struct IFoodgroupMapper;
struct IPixoQueryRequestor;
struct IEnterpriseConfigAgent;
struct IBuddyFeedPushRequestor;
#else
typedef struct IConnection IConnection;
typedef struct IConnectionInternal IConnectionInternal;
typedef struct IServiceInternal IServiceInternal;
typedef struct IManager IManager;
typedef struct IFoodgroupMapper IFoodgroupMapper;
typedef struct IPixoQueryRequestor IPixoQueryRequestor;
typedef struct IEnterpriseConfigAgent IEnterpriseConfigAgent;
typedef struct IBuddyFeedPushRequestor IBuddyFeedPushRequestor;
#endif

/* One buddy-art update of the own account: the item (null when the server only offers
 * a candidate), a status (0 unchanged, 1 and 3 server codes 7 and 6, 2 the server holds
 * another item) and that other item. The records are lent for the call they come in. */
typedef struct SPixoUpdate {
  IPixoItem* item;
  int32_t status;
  IPixoItem* otherItem;
} SPixoUpdate;

/* IBuddyFeedPushRequestor: the answer to a buddy-feed push, once, on the session's
 * thread; name and error are lent for the call.
 * - OnBuddyFeedPushComplete(name, context): the server took the feed.
 * - OnBuddyFeedPushError(name, error, context): it refused (error category 7, code 1,
 *   subcode the server's code). */
#define ZOLT_SELF IBuddyFeedPushRequestor
ZOLT_INTERFACE_(IBuddyFeedPushRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnBuddyFeedPushComplete)(ZOLT_THIS_ const char16_t* name, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(OnBuddyFeedPushError)(ZOLT_THIS_ const char16_t* name, IError* error,
                                    IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IFoodgroupMapper: a host-supplied override of the manager class of a group.
 * GetManagerClassId(group, out): the class id to create for the group's manager. The
 * session keeps the mapper with a reference and calls it on its own thread. */
#define ZOLT_SELF IFoodgroupMapper
ZOLT_INTERFACE_(IFoodgroupMapper, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetManagerClassId)(ZOLT_THIS_ int32_t group, GUID* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISession, in slot order. Unless a line says otherwise a null out-parameter gives
 * E_POINTER; "optional" outs may be null and are then skipped.
 *  1 SignOn(name, password), 2 SignOnWithStoredPassword(name, stored),
 *  3 SignOnEx(authorizer or null for the kept one), 5 SignOff(flags): the sign-on
 *    life cycle; 4 SetTokenKey(key): to the authorizer's IStandardAuthorizer; always 0.
 *  6 GetState(out).
 *  7 GetManager(group, qualifiers, iid, out): the group's manager queried for iid.
 *  8 GetHostTime(out): the server's clock in seconds.
 *  9 GetScreenName(out): the own screen name; 0 also when none is known (out untouched).
 * 10 GetNumInstances(out): other signed-on instances plus this one.
 * 11 GetInstanceInfo(index, out): 0 this instance, n the n-th other; E_INVALIDARG when
 *    there is no such instance.
 * 12 UpdateInstanceInfo(user): merged into what this instance asserts (and sent when
 *    online); E_INVALIDARG for null, E_UNEXPECTED while offline.
 * 13 GetUserInfo(out): a copy of the account's own information.
 * 14 QueryPixoItems(requestor, count, items, context): asks for buddy-art items.
 * 15 SetConfiguration(host, port, proxy, flags) / 16 GetConfiguration(optional outs):
 *    where to sign on; the setter gives E_FAIL unless offline.
 * 17 SetDomainConfigServerConfig(host, port, url, proxy) / 18 Get... (optional outs; the
 *    proxy out is left untouched): the enterprise settings service.
 * 19 SetLocale(language, country, third) / 20 GetLocale(optional outs).
 * 21 SetClientIdentity(name of 4 or more characters, id, major, minor, point, build,
 *    distribution) / 22 GetClientIdentity(7 outs, all required).
 * 23 SetFoodgroupMapper(mapper or null) / 24 GetFoodgroupMapper(out, may give null).
 * 25 RequestExternalService(service id, data, requestor, context),
 * 26 RequestNamedService(name, tlvs, requestor, context): tickets for other services.
 * 27 GetPrimaryConnection(out, may give null).
 * 28 IsUpgradeRecommended(): 0 yes, 1 no, E_UNEXPECTED outside states 300..500.
 * 29 GetUpgradeInfo(type, out): types 2, 3: the kept notice and 0, or 1; type 1: 1;
 *    others E_INVALIDARG.
 * 30 SetAuthorizer / 31 GetAuthorizer(out, may give null).
 * 32 SetProxy(proxy) (E_FAIL unless offline) / 33 GetProxy(out).
 * 34 SetFlags(flags) (E_UNEXPECTED unless offline, or for 0x4000 with 0x10000) /
 * 35 GetFlags(out).
 * 36 SetNetworkInterface(name) / 37 GetNetworkInterface(out; empty gives null).
 * 38 GetActualNetworkInterface(out): the primary connection's local address.
 * 39 GetStringParameter(id, out), 40 GetIntegerParameter(id, out),
 * 41 GetBooleanParameter(id) (0 yes, 1 no): the primary connection's server
 *    parameters; E_UNEXPECTED without a primary connection.
 * 42 GetPasswordChangeUrl, 43 GetAccountFlags, 44 GetAccountTypes, 45 GetEmailAddress:
 *    what the ticket said.
 * 46 SetKeepAliveInterval(seconds above 5, else E_FAIL) / 47 GetKeepAliveInterval.
 * 48 SetRetryTimeout(seconds): the reconnect schedule's overall limit.
 * 49 CreateLinkedSessions(names, out): a session per linked account.
 * 50 SetOverrideIpAddress(text, not null) / 51 GetOverrideIpAddress(out).
 * 52 GetEnterpriseConfigAgent(out, may give null). */
#define ZOLT_ISESSION_METHODS                                                                  \
  ZOLT_METHOD(SignOn)(ZOLT_THIS_ const char16_t* name, const char16_t* password) ZOLT_PURE;    \
  ZOLT_METHOD(SignOnWithStoredPassword)(ZOLT_THIS_ const char16_t* name,                       \
                                        const char16_t* storedPassword) ZOLT_PURE;             \
  ZOLT_METHOD(SignOnEx)(ZOLT_THIS_ IAuthorizer* authorizer) ZOLT_PURE;                         \
  ZOLT_METHOD(SetTokenKey)(ZOLT_THIS_ const char16_t* key) ZOLT_PURE;                          \
  ZOLT_METHOD(SignOff)(ZOLT_THIS_ SignOffFlags flags) ZOLT_PURE;                               \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ ConnectionState* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetManager)(ZOLT_THIS_ int32_t group, IBuffer* qualifiers, ZOLT_REF(GUID) iid,  \
                          void** out) ZOLT_PURE;                                               \
  ZOLT_METHOD(GetHostTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                 \
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetNumInstances)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetInstanceInfo)(ZOLT_THIS_ int32_t index, IUser** out) ZOLT_PURE;               \
  ZOLT_METHOD(UpdateInstanceInfo)(ZOLT_THIS_ IUser* user) ZOLT_PURE;                           \
  ZOLT_METHOD(GetUserInfo)(ZOLT_THIS_ IUser** out) ZOLT_PURE;                                  \
  ZOLT_METHOD(QueryPixoItems)(ZOLT_THIS_ IPixoQueryRequestor* requestor, int32_t count,        \
                              IPixoItem** items, IUnknown* context) ZOLT_PURE;                 \
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ const char16_t* host, int32_t port,                 \
                                IProxyDescriptor* proxy, uint32_t flags) ZOLT_PURE;            \
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ char16_t** host, int32_t* port,                     \
                                IProxyDescriptor** proxy, uint32_t* flags) ZOLT_PURE;          \
  ZOLT_METHOD(SetDomainConfigServerConfig)(ZOLT_THIS_ const char16_t* host, int32_t port,      \
                                           const char16_t* url, IProxyDescriptor* proxy)       \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(GetDomainConfigServerConfig)(ZOLT_THIS_ char16_t** host, int32_t* port,          \
                                           char16_t** url, IProxyDescriptor** proxy)           \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(SetLocale)(ZOLT_THIS_ const char16_t* language, const char16_t* country,         \
                         const char16_t* third) ZOLT_PURE;                                     \
  ZOLT_METHOD(GetLocale)(ZOLT_THIS_ char16_t** language, char16_t** country,                   \
                         char16_t** third) ZOLT_PURE;                                          \
  ZOLT_METHOD(SetClientIdentity)(ZOLT_THIS_ const char16_t* name, int32_t clientId,            \
                                 int32_t major, int32_t minor, int32_t point, int32_t build,   \
                                 uint32_t distribution) ZOLT_PURE;                             \
  ZOLT_METHOD(GetClientIdentity)(ZOLT_THIS_ char16_t** name, int32_t* clientId,                \
                                 int32_t* major, int32_t* minor, int32_t* point,               \
                                 int32_t* build, uint32_t* distribution) ZOLT_PURE;            \
  ZOLT_METHOD(SetFoodgroupMapper)(ZOLT_THIS_ IFoodgroupMapper* mapper) ZOLT_PURE;              \
  ZOLT_METHOD(GetFoodgroupMapper)(ZOLT_THIS_ IFoodgroupMapper** out) ZOLT_PURE;                \
  ZOLT_METHOD(RequestExternalService)(ZOLT_THIS_ ZOLT_REF(GUID) serviceId, IBuffer* data,      \
                                      ITicketRequestor* requestor, IUnknown* context)          \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(RequestNamedService)(ZOLT_THIS_ const char16_t* name, ITlvBlock* tlvs,           \
                                   ITicketRequestor* requestor, IUnknown* context) ZOLT_PURE;  \
  ZOLT_METHOD(GetPrimaryConnection)(ZOLT_THIS_ IConnection** out) ZOLT_PURE;                   \
  ZOLT_METHOD(IsUpgradeRecommended)(ZOLT_THIS) ZOLT_PURE;                                      \
  ZOLT_METHOD(GetUpgradeInfo)(ZOLT_THIS_ UpgradeType type, IUpgradeInfo** out) ZOLT_PURE;      \
  ZOLT_METHOD(SetAuthorizer)(ZOLT_THIS_ IAuthorizer* authorizer) ZOLT_PURE;                    \
  ZOLT_METHOD(GetAuthorizer)(ZOLT_THIS_ IAuthorizer** out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;                         \
  ZOLT_METHOD(GetProxy)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;                                  \
  ZOLT_METHOD(GetFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                                   \
  ZOLT_METHOD(SetNetworkInterface)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                 \
  ZOLT_METHOD(GetNetworkInterface)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                       \
  ZOLT_METHOD(GetActualNetworkInterface)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                 \
  ZOLT_METHOD(GetStringParameter)(ZOLT_THIS_ int32_t id, char16_t** out) ZOLT_PURE;            \
  ZOLT_METHOD(GetIntegerParameter)(ZOLT_THIS_ int32_t id, int32_t* out) ZOLT_PURE;             \
  ZOLT_METHOD(GetBooleanParameter)(ZOLT_THIS_ int32_t id) ZOLT_PURE;                           \
  ZOLT_METHOD(GetPasswordChangeUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetAccountFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetAccountTypes)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetEmailAddress)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(SetKeepAliveInterval)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;                     \
  ZOLT_METHOD(GetKeepAliveInterval)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                        \
  ZOLT_METHOD(SetRetryTimeout)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;                          \
  ZOLT_METHOD(CreateLinkedSessions)(ZOLT_THIS_ IStringList* names, IObjectList** out)          \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(SetOverrideIpAddress)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;                \
  ZOLT_METHOD(GetOverrideIpAddress)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetEnterpriseConfigAgent)(ZOLT_THIS_ IEnterpriseConfigAgent** out) ZOLT_PURE;

#define ZOLT_SELF ISession
ZOLT_INTERFACE_(ISession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISESSION_METHODS
};
#undef ZOLT_SELF

/* ISessionInternal: ISession plus what the session's connections (C), services (S) and
 * authorizers (A) call, in slot order after ISession's 52.
 * 53 OnStateChange(connection, state, error) (C): a connection's state changed.
 * 54 GetServiceAndManager(group, service out, manager out): the kept pair; 1 when the
 *    group has none.
 * 55 CreateServiceAndManager(group, keep, service out, manager out): a new pair, kept
 *    as the group's when keep.
 * 56 MigrateServices(connection, count, services, ticket) (C, S): moves services to a
 *    new connection made from the ticket.
 * 57 OnDestroy(service) (S): the service is going; the session forgets it.
 * 58 RequestInternalService(group, qualifiers, requestor, context) (S): a reservation.
 * 59 UpdateUserInfo(connection, data, unsolicited) (C): own user information.
 * 60 OnConnectionOffline, 61 OnConnectionStartup1, 62 OnConnectionStartup2,
 * 63 OnConnectionOnline, 64 OnConnectionShutdown (C): steps of a connection's life.
 * 65 OnWarning(percent, warner or null) (C).
 * 66 OnPixoUpdate(count, records, context) (C): buddy-art answers, records lent.
 * 67 AssertUpgradeRecommended() (A); 68 SetUpgradeInfo(type, notice or null) (A): types
 *    2 and 3 kept, others ignored.
 * 69 IsRateLimitingEnabled(): 0 yes, 1 no (flag 0x10).
 * 70 DumpClientInfo(buffer, form) (C, A): form 0 the sign-on TLVs, form 1 the YUT
 *    client-information record; E_UNEXPECTED for a null buffer, E_NOTIMPL other forms.
 * 71 SetConfigurationInternal(host, port, proxy, flags, tell authorizer).
 * 72 SetQelVersion(major, minor, point, build): E_UNEXPECTED for major or build 0.
 * 73 PushBuddyFeed(requestor, feed, context): through the primary connection. */
#define ZOLT_ISESSIONINTERNAL_METHODS                                                          \
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IConnectionInternal* connection,                       \
                             ConnectionState state, IError* error) ZOLT_PURE;                  \
  ZOLT_METHOD(GetServiceAndManager)(ZOLT_THIS_ int32_t group, IServiceInternal** service,     \
                                    IManager** manager) ZOLT_PURE;                             \
  ZOLT_METHOD(CreateServiceAndManager)(ZOLT_THIS_ int32_t group, bool keep,                    \
                                       IServiceInternal** service, IManager** manager)         \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(MigrateServices)(ZOLT_THIS_ IConnectionInternal* connection, int32_t count,      \
                               IServiceInternal** services, ITicket* ticket) ZOLT_PURE;        \
  ZOLT_METHOD(OnDestroy)(ZOLT_THIS_ IServiceInternal* service) ZOLT_PURE;                      \
  ZOLT_METHOD(RequestInternalService)(ZOLT_THIS_ int32_t group, IBuffer* data,                 \
                                      ITicketRequestor* requestor, IUnknown* context)          \
      ZOLT_PURE;                                                                               \
  ZOLT_METHOD(UpdateUserInfo)(ZOLT_THIS_ IConnectionInternal* connection, IBuffer* data,       \
                              bool unsolicited) ZOLT_PURE;                                     \
  ZOLT_METHOD(OnConnectionOffline)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;      \
  ZOLT_METHOD(OnConnectionStartup1)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;     \
  ZOLT_METHOD(OnConnectionStartup2)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;     \
  ZOLT_METHOD(OnConnectionOnline)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;       \
  ZOLT_METHOD(OnConnectionShutdown)(ZOLT_THIS_ IConnectionInternal* connection) ZOLT_PURE;     \
  ZOLT_METHOD(OnWarning)(ZOLT_THIS_ int32_t percent, IUser* warner) ZOLT_PURE;                 \
  ZOLT_METHOD(OnPixoUpdate)(ZOLT_THIS_ int32_t count, const SPixoUpdate* records,             \
                            IUnknown* context) ZOLT_PURE;                                      \
  ZOLT_METHOD(AssertUpgradeRecommended)(ZOLT_THIS) ZOLT_PURE;                                  \
  ZOLT_METHOD(SetUpgradeInfo)(ZOLT_THIS_ UpgradeType type, IUpgradeInfo* info) ZOLT_PURE;      \
  ZOLT_METHOD(IsRateLimitingEnabled)(ZOLT_THIS) ZOLT_PURE;                                     \
  ZOLT_METHOD(DumpClientInfo)(ZOLT_THIS_ IBuffer* buffer, int32_t form) ZOLT_PURE;             \
  ZOLT_METHOD(SetConfigurationInternal)(ZOLT_THIS_ const char16_t* host, int32_t port,         \
                                        IProxyDescriptor* proxy, uint32_t flags,               \
                                        bool tellAuthorizer) ZOLT_PURE;                        \
  ZOLT_METHOD(SetQelVersion)(ZOLT_THIS_ int32_t major, int32_t minor, int32_t point,           \
                             int32_t build) ZOLT_PURE;                                         \
  ZOLT_METHOD(PushBuddyFeed)(ZOLT_THIS_ IBuddyFeedPushRequestor* requestor, IBuddyFeed* feed,  \
                             IUnknown* context) ZOLT_PURE;

#define ZOLT_SELF ISessionInternal
ZOLT_INTERFACE_(ISessionInternal, ISession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISESSION_METHODS)
  ZOLT_ISESSIONINTERNAL_METHODS
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_SESSION_H */
