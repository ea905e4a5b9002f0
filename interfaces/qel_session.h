/* The session's host interface IQelSession, the host message IQelMessage, and the ids
 * of the objects QelCreateObject makes. Usable from C (p->lpVtbl->Op(p, ...)) and C++.
 *
 * Threads: a session and every object it hands out belong to the thread that created
 * the session; call them on that thread only. Ownership: an out-pointer receives a new
 * reference (interfaces) or a new allocated string (BSTR, freed with QelStringFree)
 * that the caller owns; VARIANT outputs are the caller's to clear (QelVarClear). Inputs
 * stay the caller's. */
#ifndef INTERFACES_QEL_SESSION_H
#define INTERFACES_QEL_SESSION_H

#include "interfaces/connection_point.h"
#include "interfaces/dispatch.h"
#include "interfaces/qel_events.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(CLSID_QelSession, 0xA87C8E3B, 0xB442, 0x4AF0, 0x81, 0x1B, 0x75, 0xED, 0x58, 0x10,
                0x8D, 0x82)
QEL_DEFINE_GUID(IID_IQelSession, 0x466C30D0, 0xBB36, 0x43B7, 0xA9, 0x6E, 0x88, 0x83, 0xF6, 0xE9,
                0x4E, 0x9E)
QEL_DEFINE_GUID(IID_IQelMessage, 0x0A23C590, 0x2A80, 0x4EE4, 0x9A, 0x3D, 0xED, 0x6A, 0x9D, 0x7C,
                0x69, 0x15)
QEL_DEFINE_GUID(IID_IQelStats, 0xBB5CFCFA, 0x9884, 0x4B88, 0x82, 0xA7, 0x9A, 0xC9, 0x24, 0x93,
                0xEF, 0xFF)
/* The internal identity of the library's request contexts (never answered to hosts'
 * objects). */
QEL_DEFINE_GUID(IID_TQelContext, 0xD1257237, 0xC829, 0x4D21, 0x93, 0xC5, 0x1B, 0x8B, 0x6E, 0x88,
                0x0E, 0xC4)
QEL_DEFINE_GUID(IID_IQelImageReference, 0xDE86A43A, 0x935F, 0x46D5, 0xA1, 0x8A, 0xE4, 0x63, 0x70,
                0x33, 0xAC, 0x74)

/* Host objects the session hands out; each is declared with its own interface. */
#ifdef __cplusplus
struct IQelClientInfo;
struct IQelPreferencesHook;
struct IQelBuddyList;
struct IQelSecurityManager;
struct IQelPluginManager;
struct IQelPreferences;
struct IQelGroup;
struct IQelUser;
struct IQelImSession;
struct IQelCustomSession;
struct IQelIm;
struct IQelPixoItem;
struct IQelDirEntry;
struct IQelStream;
#else
typedef struct IQelClientInfo IQelClientInfo;
typedef struct IQelPreferencesHook IQelPreferencesHook;
typedef struct IQelBuddyList IQelBuddyList;
typedef struct IQelSecurityManager IQelSecurityManager;
typedef struct IQelPluginManager IQelPluginManager;
typedef struct IQelPreferences IQelPreferences;
typedef struct IQelGroup IQelGroup;
typedef struct IQelUser IQelUser;
typedef struct IQelImSession IQelImSession;
typedef struct IQelCustomSession IQelCustomSession;
typedef struct IQelIm IQelIm;
typedef struct IQelPixoItem IQelPixoItem;
typedef struct IQelDirEntry IQelDirEntry;
typedef struct IQelStream IQelStream;
#endif

/* The session's state as the host sees it (event 100 and get_State). get_State
 * answers the core's state, so never 210, 211 or 550. */
typedef int32_t QelSessionState;
enum {
  QelSessionState_Offline = 0,
  QelSessionState_ReconnectPending = 50,
  QelSessionState_FetchingConfiguration = 75,
  QelSessionState_Authorizing = 100,
  QelSessionState_Connected = 200,
  QelSessionState_SecurIdCodeRequired = 210,
  QelSessionState_SecurIdNextCodeRequired = 211,
  QelSessionState_TicketReceived = 300,
  QelSessionState_HostOnline = 350,
  QelSessionState_Starting = 400, /* the client's own set-up of the connection is done */
  QelSessionState_Online = 500,
  QelSessionState_SignOffRequested = 550,
  QelSessionState_SigningOff = 600,
  QelSessionState_Paused = 700
};

/* Session property ids (get_Property / put_Property). Unknown ids, gets of put-only
 * ids and puts of get-only ids answer E_INVALIDARG; a get needs the session's core
 * (E_UNEXPECTED) and a VARIANT (E_POINTER). */
typedef enum QelSessionProp {
  QelSessionProp_Identity = 0,
  QelSessionProp_LinkedAccounts = 1,
  QelSessionProp_InstanceId = 2,
  QelSessionProp_OnlineTime = 3,
  QelSessionProp_RealIpAddress = 4,
  QelSessionProp_RealIpAddressValue = 5,
  QelSessionProp_Profile = 6,
  QelSessionProp_AwayMessage = 7,
  QelSessionProp_Capabilities = 8,
  QelSessionProp_AppearOffline = 9,
  QelSessionProp_ImfAllowed = 10,
  QelSessionProp_ImfActive = 11,
  QelSessionProp_IdleThreshold = 12,    /* seconds of inactivity before idle (VT_UI4) */
  QelSessionProp_InactivityTime = 13,   /* seconds; put 0 to report activity */
  QelSessionProp_UserActivity = 14,     /* put 0 to report activity; get E_NOTIMPL */
  QelSessionProp_SecondsUntilIdle = 15, /* put: no idle state before that many seconds */
  QelSessionProp_Idle = 16,             /* VT_BOOL */
  QelSessionProp_UpgradeInfoType2 = 17, /* IQelUpgradeInfo of a recommended upgrade */
  QelSessionProp_UpgradeInfoType3 = 18, /* IQelUpgradeInfo of a required upgrade */
  QelSessionProp_UpgradeRecommended = 19, /* VT_BOOL */
  QelSessionProp_HostTime = 20,         /* VT_DATE: the server's clock */
  QelSessionProp_PasswordChangeUrl = 21,
  QelSessionProp_AccountFlags = 22,     /* the account flags given at login (VT_UI4), get only */
  QelSessionProp_InstanceFlags = 23,
  QelSessionProp_ParentalControls = 24, /* the own user's parental controls (VT_UI4), get only */
  QelSessionProp_Subscriptions = 25,    /* VT_UI4 */
  QelSessionProp_MaxProfileLength = 26,
  QelSessionProp_MaxAwayMessageLength = 27,
  QelSessionProp_Reserved28 = 28,       /* always 30 */
  QelSessionProp_Reserved29 = 29,       /* always 800 */
  QelSessionProp_MaxGroupInfoRequests = 30,
  QelSessionProp_ParentSession = 31,    /* put: an IQelSession of this library; the next
                                           sign-on goes through it; let go offline */
  QelSessionProp_MaxChatRooms = 32,
  QelSessionProp_MaxPermitEntries = 33,
  QelSessionProp_MaxDenyEntries = 34,
  QelSessionProp_NetworkInterface = 35, /* the local address of the primary connection */
  QelSessionProp_MaxLocations = 36,
  /* put only, while offline: VT_EMPTY, VT_NULL or an empty VT_ARRAY|VT_VARIANT runs the
   * session without plug-ins (no folder scan) */
  QelSessionProp_InstalledPlugins = 37,
  QelSessionProp_StoredImManager = 38,  /* IQelStoredImManager, made on first use */
  QelSessionProp_PhoneNumber = 39,      /* VT_BSTR from the own location item (10010);
                                           QEL_E_NOT_FOUND without one */
  QelSessionProp_SignOffForResume = 40, /* put any value: sign off, keeping the session */
  QelSessionProp_Credentials = 41,      /* put a VT_ARRAY|VT_UI1 ticket for the next sign-on */
  QelSessionProp_PixoCacheManager = 42, /* VT_DISPATCH: IQelPixoCacheManager, get only */
  /* get: the buddy-feed manager (VT_DISPATCH answering IQelBuddyFeedManager) */
  QelSessionProp_BuddyFeedManager = 43,
  QelSessionProp_MaxTempBuddies = 48,
  /* 10000 + t (t below 4096): the own buddy-art item of type t (VT_DISPATCH,
   * IQelPixoItem); put an item object, a text, bytes (VT_ARRAY|VT_UI1) or a stream, or
   * VT_EMPTY for the type's empty item. */
  QelSessionProp_PixoItemBase = 10000,
  /* Private: an IDispatch object kept for the host. */
  QelSessionProp_PrivateObject = 0x70000000,
  /* Private: the host authorizer (an IUnknown answering the authorizer interface, a
   * name "VonkAuthorizer", "YutAuthorizer", "WoxAuthorizer", "OpenAuthorizer",
   * "TicketAuthorizer", or VT_EMPTY / "" for the default); put only. */
  QelSessionProp_PrivateAuthorizer = 0x70000001,
  /* Private: a value kept whole (its 8-byte value field), read back as type 29. */
  QelSessionProp_PrivateValue = 0x70000002,
  /* Private: the process's confidante hook (IQelConfidante) or VT_EMPTY; put only. */
  QelSessionProp_PrivateConfidante = 0x70000003,
  QelSessionProp_PrivateAlert = 0x70000004,           /* put: an alert buffer to handle */
  QelSessionProp_PrivateNoAlertService = 0x70000005,  /* put: never connect the alert service */
  QelSessionProp_PrivateHostObject1 = 0x70000006,     /* released when the session goes offline */
  QelSessionProp_PrivateHostObject2 = 0x70000007,
  QelSessionProp_PrivateOverrideIpAddress = 0x70000008,
  /* Private: a statistics record made by QelCreateObject (IQelStats) sent to the
   * statistics service; 1 while the service cannot be reached; put only. */
  QelSessionProp_PrivateStats = 0x70000009,
  QelSessionProp_PrivateCallAlertHook = 0x7000000A, /* put: IQelCallAlertControlHook or
                                                       VT_EMPTY; get: always VT_EMPTY */
  QelSessionProp_PrivateInteractions1 = 0x7000000B,   /* put: names the user interacted with */
  QelSessionProp_PrivateInteractions2 = 0x7000000C
} QelSessionProp;

/* The idle monitor's properties behind session properties 12 to 16. */
typedef enum QelIdleMonitorProp {
  QelIdleMonitorProp_Threshold = 0,
  QelIdleMonitorProp_InactivityTime = 1,
  QelIdleMonitorProp_UserActivity = 2,
  QelIdleMonitorProp_SecondsUntilIdle = 3,
  QelIdleMonitorProp_Idle = 4
} QelIdleMonitorProp;

/* IQelSession: one account. Dual interface: the four IDispatch operations answer
 * E_NOTIMPL (call the table). The session also answers IConnectionPointContainer
 * (its one point is DIID_DQelEvents), IProvideClassInfo2 and ISupportErrorInfo (0 for
 * IID_IQelSession). Operations not built in this release answer E_NOTIMPL.
 * - get_ClientInfo(out), get_BuddyList, get_SecurityManager, get_PluginManager,
 *   get_Prefs: the session's object with a reference; E_POINTER for a null out;
 *   E_FAIL when the session has none.
 * - put_PrefsHook(hook): replaces the host's preference hook (null allowed).
 * - put_Identity(name), get_Identity(out string), SignOn(password),
 *   SetSecurIdKey(code), SignOff(), get_State(out), get_OtherInstances(out VARIANT).
 * - get_Property(id, out), put_Property(id, value): numbered session properties.
 * - GetSecondaryManager(kind, out): 2 audio/video, 3 file transfer, 4 file sharing,
 *   5 buddy sharing; another kind E_NOTIMPL; E_POINTER for a null out.
 * - GetSecondarySessions(kind, out VARIANT array); Create* make new host objects.
 * - CreateUser(name, out): the session's one user object of that screen name (an
 *   empty or null name: the own user), made when there is none: 0 made, 1 existing;
 *   E_POINTER for a null out.
 * - LookupUsers, SearchDirectory, SendInviteMail, RequestService, ConfirmAccount:
 *   asynchronous requests; *id receives the transaction id reported with the answer.
 * - CancelEvent(): called by a sink inside an event: the sinks after it do not get
 *   that event. 0.
 * - AddCapabilities(value), RemoveCapabilities(value), VerifyPassword(text, out). */
#define ZOLT_SELF IQelSession
ZOLT_INTERFACE_(IQelSession, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_ClientInfo)(ZOLT_THIS_ IQelClientInfo** out) ZOLT_PURE;
  ZOLT_METHOD(put_PrefsHook)(ZOLT_THIS_ IQelPreferencesHook* hook) ZOLT_PURE;
  ZOLT_METHOD(put_Identity)(ZOLT_THIS_ const char16_t* identity) ZOLT_PURE;
  ZOLT_METHOD(SignOn)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(SetSecurIdKey)(ZOLT_THIS_ const char16_t* code) ZOLT_PURE;
  ZOLT_METHOD(SignOff)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(get_State)(ZOLT_THIS_ QelSessionState* out) ZOLT_PURE;
  ZOLT_METHOD(get_Identity)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_OtherInstances)(ZOLT_THIS_ VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(get_BuddyList)(ZOLT_THIS_ IQelBuddyList** out) ZOLT_PURE;
  ZOLT_METHOD(get_SecurityManager)(ZOLT_THIS_ IQelSecurityManager** out) ZOLT_PURE;
  ZOLT_METHOD(get_PluginManager)(ZOLT_THIS_ IQelPluginManager** out) ZOLT_PURE;
  ZOLT_METHOD(get_Prefs)(ZOLT_THIS_ IQelPreferences** out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ int32_t property, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ int32_t property, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(GetSecondaryManager)(ZOLT_THIS_ int32_t kind, IUnknown** out) ZOLT_PURE;
  ZOLT_METHOD(GetSecondarySessions)(ZOLT_THIS_ int32_t kind, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(CreateGroup)(ZOLT_THIS_ const char16_t* name, IQelGroup** out) ZOLT_PURE;
  ZOLT_METHOD(CreateUser)(ZOLT_THIS_ const char16_t* name, IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(CreateImSession)(ZOLT_THIS_ const char16_t* peer, int32_t type, IQelImSession** out)
      ZOLT_PURE;
  ZOLT_METHOD(CreateChatSession)(ZOLT_THIS_ const char16_t* room, int32_t exchange,
                                 int32_t instance, IQelImSession** out) ZOLT_PURE;
  ZOLT_METHOD(CreateCustomSession)(ZOLT_THIS_ const char16_t* serviceId, IQelCustomSession** out)
      ZOLT_PURE;
  ZOLT_METHOD(CreateIm)(ZOLT_THIS_ const char16_t* text, const char16_t* mimeType, IQelIm** out)
      ZOLT_PURE;
  ZOLT_METHOD(CreatePixoItem)(ZOLT_THIS_ int32_t type, const char16_t* text, IQelPixoItem** out)
      ZOLT_PURE;
  ZOLT_METHOD(CreateDirEntry)(ZOLT_THIS_ IQelDirEntry** out) ZOLT_PURE;
  ZOLT_METHOD(CreateStream)(ZOLT_THIS_ const char16_t* url, IQelStream** out) ZOLT_PURE;
  ZOLT_METHOD(LookupUsers)(ZOLT_THIS_ VARIANT names, int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(SearchDirectory)(ZOLT_THIS_ VARIANT query, int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(SendInviteMail)(ZOLT_THIS_ const char16_t* address, const char16_t* text,
                              int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(RequestService)(ZOLT_THIS_ const char16_t* service, VARIANT data, int32_t* id)
      ZOLT_PURE;
  ZOLT_METHOD(ConfirmAccount)(ZOLT_THIS_ int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(CancelEvent)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(AddCapabilities)(ZOLT_THIS_ VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(RemoveCapabilities)(ZOLT_THIS_ VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(VerifyPassword)(ZOLT_THIS_ const char16_t* password, VARIANT_BOOL* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelConfidante: an in-process host hook told of sign-ons; one per process, held
 * without a reference (the host keeps it alive until it unregisters it or the library
 * stops). The library calls three operations: OnSessionReleased(session) when a session
 * goes, OnSignOnPassword(session, password) at a sign-on whose authorizer needs no
 * password from the session (while gEnableCleartextVUBPassword is not 0; the password
 * is lent for the call and must not be kept or logged), and OnSignOn(session) at the
 * start of every sign-on (a failure ends the sign-on with that result). The others are
 * reserved and never called. Session thread. */
QEL_DEFINE_GUID(IID_IQelConfidante, 0xF4CF0EF9, 0xBEEA, 0x4ED8, 0x84, 0xE0, 0xBD, 0x9A, 0x93, 0x17,
                0x2A, 0xC0)
#define ZOLT_SELF IQelConfidante
ZOLT_INTERFACE_(IQelConfidante, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSessionReleased)(ZOLT_THIS_ IQelSession* session) ZOLT_PURE;
  ZOLT_METHOD(Reserved2)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnSignOnPassword)(ZOLT_THIS_ IQelSession* session, const char16_t* password)
      ZOLT_PURE;
  ZOLT_METHOD(Reserved4)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Reserved5)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnSignOn)(ZOLT_THIS_ IQelSession* session) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelMessage: a host's work item for QelPostMessage. Execute() runs on the target
 * queue's thread when the message is dispatched (its result is ignored); the library
 * then releases the reference it took, so the count may change on two threads. */
#define ZOLT_SELF IQelMessage
ZOLT_INTERFACE_(IQelMessage, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Execute)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_SESSION_H */
