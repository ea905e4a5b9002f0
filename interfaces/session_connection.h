/* A server connection (IConnection, IConnectionInternal; class CLSID_Connection): one
 * framed link to a host of the service and the carrier of the groups that host serves.
 * The connection is itself the manager of group 1 (the generic service). Usable from C.
 *
 * Threads: the session's thread only; the stream, timer, retry and rate-monitor events
 * arrive there as queued messages.
 * Ownership: a connection holds its session, its attached services (one reference
 * each), its stream and its rate monitors. Interfaces handed out carry one reference
 * for the caller; strings handed out are allocated strings freed with QuibFreeString;
 * arguments are borrowed unless kept (then referenced). A null out-parameter gives
 * E_POINTER. Yes/no operations answer 0 yes, 1 no. */
#ifndef INTERFACES_SESSION_CONNECTION_H
#define INTERFACES_SESSION_CONNECTION_H

#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IConnection, 0x7BFF5AE0, 0x2A38, 0x11D3, 0xA6, 0x38, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IConnectionInternal, 0x8A7DC4AA, 0xEAD2, 0x11D3, 0xAA, 0x3D, 0x00, 0x10,
                 0x83, 0x34, 0x2C, 0x04)

/* Codes of the errors of category 6 (ErrorCategory_Connection) a connection makes. */
typedef enum ConnectionError {
  ConnectionError_Error = 1,            /* the host refused client online */
  ConnectionError_HostObsolete = 3,     /* the host's version of a group is too old */
  ConnectionError_UnsupportedGroup = 4, /* the host does not serve the group */
  ConnectionError_StartupFailure = 5,   /* a group did not start (in 25 seconds) */
  ConnectionError_StartupRateLimited = 6 /* a rate class was limited before online */
} ConnectionError;

/* IConnection, in slot order.
 * 1 IsPrimaryConnection(): 0 when it is the session's primary connection, 1 when not.
 * 2 IsGroupPresent(group): 0 when a service of the group is attached.
 * 3 GetService(group, out): E_FAIL when none is attached.
 * 4 GetManager(group, iid, out): the group's manager queried for iid; E_FAIL when
 *   there is no service or manager.
 * 5 GetSession(out). */
#define ZOLT_ICONNECTION_METHODS                                                             \
  ZOLT_METHOD(IsPrimaryConnection)(ZOLT_THIS) ZOLT_PURE;                                     \
  ZOLT_METHOD(IsGroupPresent)(ZOLT_THIS_ int32_t group) ZOLT_PURE;                           \
  ZOLT_METHOD(GetService)(ZOLT_THIS_ int32_t group, IService** out) ZOLT_PURE;               \
  ZOLT_METHOD(GetManager)(ZOLT_THIS_ int32_t group, ZOLT_REF(GUID) iid, void** out)         \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetSession)(ZOLT_THIS_ ISession** out) ZOLT_PURE;

#define ZOLT_SELF IConnection
ZOLT_INTERFACE_(IConnection, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ICONNECTION_METHODS
};
#undef ZOLT_SELF

/* IConnectionInternal: what the session and the services use, after IConnection's 5.
 *  6 Init(session, migrating, extra): session kept strongly.
 *  7 Connect(ticket, proxy or null, extra sign-on TLVs or null): opens the link;
 *    E_INVALIDARG for a null ticket; the state is 100 on success.
 *  8 Disconnect(): ends the link for good, one sign-off frame when signed on.
 *  9 Shutdown(unused): shuts every service down, then ends the link.
 * 10 MakeReservation(group, qualifiers, requestor, context): asks the host for another
 *    host for a group; the requestor hears progress 400, then reply or error once.
 * 11 AttachServices(count, services): services taken with a reference each.
 * 12 AssertUserInfo(user): sends the own user information (and idle time).
 * 13 QueryPixoItems(count, items, context): buddy-art query; 1 for a count below 1.
 * 14 GetState(out). 15 GetMaxSendSize(out), 16 SendData(command): through the stream;
 *    E_FAIL without one.
 * 17 StartupComplete(), 18 ShutdownComplete(): a service finished a pending step.
 * 19 InitiateShutdown() = Shutdown(false). 20 IsMigrating().
 * 21 GetStringParameter(tag, out), 22 GetIntegerParameter(tag, out),
 * 23 GetBooleanParameter(tag): the host's server parameters; E_UNEXPECTED when none.
 * 24 GetLocalAddress(host out, port out), 25 GetRemoteAddress(...): the stream's;
 *    E_UNEXPECTED without a stream; either out optional.
 * 26 ReconnectFailed(error): a reconnect attempt failed.
 * 27 PushBuddyFeed(unused, feed, context answering IBuddyFeedPushRequestor). */
#define ZOLT_ICONNECTIONINTERNAL_METHODS                                                      \
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISessionInternal* session, bool migrating, bool extra)         \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(Connect)(ZOLT_THIS_ ITicket* ticket, IProxyDescriptor* proxy,                   \
                       ITlvBlock* extraSignOnData) ZOLT_PURE;                                 \
  ZOLT_METHOD(Disconnect)(ZOLT_THIS) ZOLT_PURE;                                               \
  ZOLT_METHOD(Shutdown)(ZOLT_THIS_ bool unused) ZOLT_PURE;                                    \
  ZOLT_METHOD(MakeReservation)(ZOLT_THIS_ int32_t group, IBuffer* qualifiers,                 \
                               ITicketRequestor* requestor, IUnknown* context) ZOLT_PURE;     \
  ZOLT_METHOD(AttachServices)(ZOLT_THIS_ int32_t count, IServiceInternal** services)          \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(AssertUserInfo)(ZOLT_THIS_ IUser* user) ZOLT_PURE;                              \
  ZOLT_METHOD(QueryPixoItems)(ZOLT_THIS_ int32_t count, IPixoItem** items, IUnknown* context) \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(GetState)(ZOLT_THIS_ ConnectionState* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetMaxSendSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(SendData)(ZOLT_THIS_ IBuffer* command) ZOLT_PURE;                               \
  ZOLT_METHOD(StartupComplete)(ZOLT_THIS) ZOLT_PURE;                                          \
  ZOLT_METHOD(ShutdownComplete)(ZOLT_THIS) ZOLT_PURE;                                         \
  ZOLT_METHOD(InitiateShutdown)(ZOLT_THIS) ZOLT_PURE;                                         \
  ZOLT_METHOD(IsMigrating)(ZOLT_THIS) ZOLT_PURE;                                              \
  ZOLT_METHOD(GetStringParameter)(ZOLT_THIS_ int32_t tag, char16_t** out) ZOLT_PURE;          \
  ZOLT_METHOD(GetIntegerParameter)(ZOLT_THIS_ int32_t tag, int32_t* out) ZOLT_PURE;           \
  ZOLT_METHOD(GetBooleanParameter)(ZOLT_THIS_ int32_t tag) ZOLT_PURE;                         \
  ZOLT_METHOD(GetLocalAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;          \
  ZOLT_METHOD(GetRemoteAddress)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;         \
  ZOLT_METHOD(ReconnectFailed)(ZOLT_THIS_ IError* error) ZOLT_PURE;                           \
  ZOLT_METHOD(PushBuddyFeed)(ZOLT_THIS_ IBuddyFeedPushRequestor* requestor, IBuddyFeed* feed, \
                             IUnknown* context) ZOLT_PURE;

#define ZOLT_SELF IConnectionInternal
ZOLT_INTERFACE_(IConnectionInternal, IConnection) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICONNECTION_METHODS)
  ZOLT_ICONNECTIONINTERNAL_METHODS
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_CONNECTION_H */
