// TQelSession: the object a host holds for one account (IQelSession). It wraps one core
// session (CLSID_Session), is its listener, creates the core managers of the session
// and the client objects built on them, keeps the subscribers tied to it, and is the
// connection point through which every host event leaves the library.
//
// Life: the constructor starts the library (QelInitialize) and the destructor balances
// it when that succeeded; Init creates the core session and enters the session list;
// put_Identity (re)creates the managers; the last Release tears everything down and
// clears the link of every subscriber still registered.
//
// Threads: a session belongs to the thread that created it; all its operations,
// listener calls and deferred events run there. Its count is a plain counter.
#ifndef CLIENT_SESSION_QEL_SESSION_H
#define CLIENT_SESSION_QEL_SESSION_H

#include <unordered_set>

#include "client/conversations/qel_locate_manager.h"
#include "client/session/qel_capabilities_manager.h"
#include "client/session/qel_events_proxy.h"
#include "client/session/qel_client_info.h"
#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_idle_monitor.h"
#include "client/session/qel_plugin_manager.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session_handle.h"
#include "client/session/qel_stowbin_link.h"
#include "client/session/qel_user_registry.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "interfaces/error_info.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/messaging_services.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/net_lists.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_timer.h"
#include "interfaces/security_services.h"
#include "interfaces/signon_ticket.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_session.h"
#include "interfaces/session_listener.h"
#include "interfaces/session_service.h"
#include "interfaces/session_session.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSessionSubscriber;
class TQelDeviceManager;
class TQelBuddyList;
class TQelGroup;
class TQelUser;
class TQelInstance;
class TQelIm;
class TQelStoredImManager;
struct SQelConnectPrefs;
class TQelImSession;
struct TQelConversations;
class TQelBuddyFeedManager;
class TQelNatDetect;
class TQelPixoManager;
class TQelPixoCacheManager;
class TQelBuddyIconCache;
struct TQelSessionProps;
class TQelRequestor;
class TQelContext;

// The core manager groups the session obtains, in the order it asks for them.
enum EQelManagerSlot : int32_t {
  kBuddyManager,
  kStowbinManager,
  kTolvManager,
  kLocateManager,
  kInviteManager,
  kPixoManager,
  kAlertManager,
  kAdminManager,
  kGatewayManager,
  kPluginServiceManager,
  kUserLookupManager,
  kStatsManager,
  kChatManager,
  kManagerSlots
};
// The group number of each slot.
extern const int32_t kQelManagerGroups[kManagerSlots];

// Bits of InitCaches.
enum EQelCacheSet : uint32_t {
  kCachePixo = 1,
  kCacheIcons = 2,
  kCacheStowbin = 4,
  kCacheLocate = 8,
};

// The stored list of a sign-on: none (offline), missing (the primary connection does not
// carry it) or in use.
enum class EStowbinMode : int32_t { None, Missing, InUse };

class TQelSession : public TQelNoDispatch<IQelSession>,
                    public IConnectionPointContainer,
                    public IProvideClassInfo2,
                    public ISupportErrorInfo,
                    public ISessionListenerImpl,
                    public IQelPreferencesListener,
                    public ITimerOwner,
                    public IAlertManagerListener,
                    public IBuddyFeedPushRequestor,
                    public IBuddyManagerListener,
                    public IStowbinManagerListener,
                    public IMessageQueueOwner,
                    public ILocateInfoRequestor,
                    public IQelLocateRequestor,
                    public TQelRefCounted {
 public:
  // How the password of a sign-on reaches the core: the authorizer needs none from the
  // session, the host gave one, or the stored password (or its hash) is used.
  enum EPasswordMode { kPasswordNone = 0, kPasswordGiven = 1, kPasswordStored = 2 };
  // The authorizer table's size (indexes 0..4; -1 none chosen).
  static constexpr int32_t kAuthorizerCount = 5;

  // A new session with one reference (the caller's); E_POINTER, E_OUTOFMEMORY.
  static HRESULT CreateInstance(TQelSession** out);

  // E_FAIL when the library did not start or the core session cannot be made.
  HRESULT Init();
  // Wraps an existing core session and sets identity (E_POINTER for null arguments).
  HRESULT Init(ISession* coreSession, const char16_t* identity);

  // Subscribers: 0; 1 when already present / absent; E_POINTER for null.
  HRESULT AddSubscriber(TQelSessionSubscriber* subscriber);
  HRESULT RemoveSubscriber(TQelSessionSubscriber* subscriber);

  // The core managers for the current identity (E_UNEXPECTED without a security
  // manager; the first failure otherwise). DestroyManagers tolerates missing ones.
  HRESULT CreateManagers();
  void DestroyManagers();
  HRESULT InitCaches(uint32_t set);
  // The core manager of a slot with a reference; E_FAIL and null when there is none.
  HRESULT GetCoreManager(EQelManagerSlot slot, IManager** out);

  // The preference tree (null once torn down), the host's hook (E_FAIL while none is
  // set), a value read through the tree.
  TQelPreferences* Prefs() const { return m_prefs.Get(); }
  // The core session (borrowed; null once torn down).
  ISession* CoreSession() const { return m_coreSession.Get(); }
  HRESULT GetPrefsHook(IQelPreferencesHook** out);
  // The process's device manager with a reference; E_FAIL and null while the session
  // holds none, E_POINTER for a null out.
  HRESULT GetDeviceManager(TQelDeviceManager** out);
  HRESULT GetPref(const char16_t* key, VARIANT* out);
  // Users (qel_session_users.cpp, over TQelUserRegistry). The registered user of a normalised name, with a
  // reference: E_FAIL when none, E_POINTER for a null out.
  HRESULT GetUser(const char16_t* name, TQelUser** out);
  // Finds or makes the user of name (empty or null: the own identity): 0 made, 1 found.
  HRESULT CreateUser(const char16_t* name, bool watch, TQelUser** out);
  HRESULT CreateUser(IUser* record, bool watch, TQelUser** out);
  // The user map (raw): 1 when another user holds the name; E_POINTER for null.
  HRESULT RegisterUser(TQelUser* user);
  HRESULT UnregisterUser(TQelUser* user);
  // The user of a stored buddy item, made or bound to it, and registered as buddy:
  // 0 made, 1 found (or the rebinding's result).
  HRESULT AddBuddy(IStowerItem* item, TQelUser** out);
  HRESULT GetBuddy(IStowerItem* item, TQelUser** out);
  HRESULT RegisterBuddy(TQelUser* user);
  HRESULT UnregisterBuddy(TQelUser* user);
  void UnregisterAndResetAllBuddies();
  // Queues a start or stop of temporary watching, flushed one dispatch later.
  HRESULT WatchTempBuddy(TQelUser* user, bool watch);
  // 0 when name is on "qelos.privacy.ignoredUsers", else 1.
  HRESULT IsUserIgnored(const char16_t* name);
  // A new list (the caller's) of the names of the registered users who are blocked; the
  // first failure to read a user's blocked state is returned.
  HRESULT GetBlockedUserNames(IStringList** out);
  // A new list (the caller's) of the names of all registered users.
  HRESULT GetUserNames(IStringList** out);
  // The warning percentage of the user of name (made if necessary); 0 when unknown.
  int32_t GetNamedUserWarningPercent(const char16_t* name);
  // Hands a core record change to the user of its name.
  HRESULT HandleUserInfoChange(IUser* before, IUser* after, const UserChangeMask* mask);

  // Stored list (qel_session_stowbin.cpp, over TQelStowbinLink).
  HRESULT CreateBuddyList();
  // The buddy list (borrowed; null while there is none).
  TQelBuddyList* BuddyList() const { return m_stowbin.BuddyList(); }
  // The core managers by interface, with a reference (E_UNEXPECTED when none).
  HRESULT GetStowbinManager(IStowbinManager** out);
  // The core IM channel with a reference; E_UNEXPECTED without one.
  HRESULT GetImChannel(IImChannel** out);
  // The session's language code (empty when the client information names none).
  QUIB::TBstr Language();

  // User flag that makes a user count as a buddy wherever it is.
  static constexpr uint32_t kTrustedUserFlag = 0x2000;
  // 0 when the user of that name (made if needed) has kTrustedUserFlag or is trusted as
  // a buddy by the buddy list; else 1 (also for an empty name).
  HRESULT IsUserTrustedAsBuddy(const char16_t* name);
  HRESULT GetBuddyManager(IBuddyManager** out);
  // 0 dirty, 1 clean; E_UNEXPECTED outside stored-list mode.
  HRESULT IsLocalStowbinDirty();
  // 0 when a commit runs or the list is dirty (marks the dirtiness reported), else 1.
  HRESULT IsStowbinDirty();
  // Schedules a commit: at once when none ran in the last 5 seconds, else by timer.
  HRESULT Commit();
  // Starts a commit now: 1 when one is running.
  HRESULT CommitInternal();
  // Announces a removed buddy one dispatch later.
  HRESULT PostOnBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result);
  // One stored-list update: 210, the buddy list and the preferences, then 211 posted.
  HRESULT HandleStowbinChanges(IStowbinChanges* changes);
  // IQelPreferencesListener: the session's reactions come with their features.
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;

  // The secondary sessions (managers, agents, proposals, permissions, registry) and the
  // narrow handle through which they reach the session.
  TQelSecondarySessions& SecondarySessions() { return m_secondary; }
  TQelSessionHandle* Handle() { return &m_handle; }

  // Conversations (qel_session_conversations.cpp). The registries hold their members
  // raw; members register and unregister themselves.
  // RegisterImSession: E_FAIL when another conversation has the peer (normal form).
  // UnregisterImSession: 1 when the peer has none, E_UNEXPECTED for another one.
  HRESULT RegisterImSession(const char16_t* peer, TQelImSession* conversation);
  HRESULT UnregisterImSession(const char16_t* peer, TQelImSession* conversation);
  // The conversation registered for the peer (borrowed), or null.
  TQelImSession* FindImSession(const char16_t* peer) const;
  // The chat list: 1 when already listed / absent; E_POINTER for null.
  HRESULT RegisterChatSession(TQelImSession* conversation);
  HRESULT UnregisterChatSession(TQelImSession* conversation);
  // Another chat conversation than except on the room (borrowed), or null.
  TQelImSession* FindChatSession(IChatRoom* room, TQelImSession* except) const;
  // Whether incoming sessions are refused while an away message is set.
  bool AutoRejectsWhileAway();
  // 0 when the certificate store is open (and, with needOwnCerts, both own
  // certificates exist); else 1.
  HRESULT IsSecurityEnabled(bool needOwnCerts);
  // Away message (qel_session_away.cpp). VariantToIm: VT_EMPTY, empty texts and empty
  // IMs give no IM (0 and null); keyFormat names the preference of a VT_I4 value.
  HRESULT VariantToIm(const VARIANT& value, TQelIm** out, const char16_t* keyFormat);
  HRESULT SetAwayMessage(const VARIANT& value, bool idleAway, bool keepOnly, bool noPublish);
  HRESULT GetAwayMessage(VARIANT* out);
  // The kept away message with a reference (E_FAIL when none): 0 when conversations
  // answer with it ("qelos.away.autoRespond"), 1 when not.
  HRESULT GetAutoResponse(TQelIm** out);
  bool HasAwayMessage() const;
  void ClearAutoResponses();
  // Publishes (or clears, im null) the own profile (1) or away message (2).
  HRESULT SetLocateMessage(int32_t type, TQelIm* im);

  void* OwnerQueue() const { return m_ownerQueue; }
  // The identity set by the host (empty while none).
  const QUIB::TBstr& StoredIdentity() const { return m_identity; }
  // Posts item to one of the session's private queues (made on first use; the session
  // is its owner).
  HRESULT PostTo(TQelPtr<IMessageQueue>& queue, IUnknown* item);
  IDispatch* AsDispatch() { return static_cast<IQelSession*>(this); }
  TQelEventsProxy& Events() { return m_events; }
  // The session's user cache folder (cache folder / "users" / normalised identity);
  // false when the identity cannot name a folder.
  static bool UserCacheFolder(const char16_t* cacheFolder, const char16_t* identity,
                              QUIB::TBstr& folder);

  // The host's authorizer, or an index into the authorizer table (-1: the default);
  // E_INVALIDARG for both together or an index above 4. The VARIANT form takes an
  // IUnknown answering IAuthorizer, null (clears), a table name (case-insensitive) or
  // an empty string / VT_EMPTY (index -1).
  HRESULT SetAuthorizer(IAuthorizer* authorizer, int32_t index);
  HRESULT SetAuthorizer(const VARIANT& value);
  // The index chosen (-1 none).
  int32_t AuthorizerIndex() const { return m_authorizerIndex; }
  // Host sign-off: flags 0 ends the sign-on, 1 keeps the core session for a resume.
  HRESULT SignOffInternal(uint32_t flags);
  // Releases the per-sign-on state; keep true from a host sign-off (the rest waits for
  // state 0).
  void HandleOffline(bool keep);
  // The stored-list mode (see EStowbinMode).
  EStowbinMode StowbinMode() const { return m_stowbinMode; }
  // Fires OnStateChange(state, result) now.
  void ChangeState(int32_t state, HRESULT result);
  // The security manager and idle monitor (borrowed; null once torn down).
  TQelSecurityManager* SecurityManager() const { return m_securityManager.Get(); }
  TQelIdleMonitor* IdleMonitor() const { return m_idleMonitor.Get(); }
  // The idle monitor's callbacks: before a change becomes final (fires event 102) and
  // after it (the idle time reaches the service with the presence feature).
  void OnIdleStateChange(int32_t seconds);
  void OnIdleStateChanged(int32_t seconds);
  // The security manager's new own certificates (null: none); published with the
  // user-information feature.
  void OnCertificatesChange(ICertificateBlob* blob);
  // A new capability set of the capabilities manager: published as the own
  // capabilities (the set is borrowed).
  void OnCapabilitiesChange(IUuidSet* set);
  // The capabilities manager (borrowed; null when there is none).
  TQelCapabilitiesManager* CapabilitiesManager() const { return m_capabilitiesManager.Get(); }
  // Own presence (qel_session_presence.cpp); the away message is in
  // qel_session_away.cpp.
  HRESULT SetProfile(const VARIANT& value, bool noPublish, bool noPrefEvent);
  // E_PENDING while the own profile is being fetched, QEL_E_NOT_FOUND when none is kept,
  // QEL_E_NOT_ONLINE for a host-based profile while not online, else a copy
  // (VT_DISPATCH, the caller's).
  HRESULT GetProfile(VARIANT* out);
  // 0 host-based (the default), 1 kept in the local preferences.
  HRESULT IsHostBasedProfile();
  HRESULT SetProfileFromPrefs();
  // 1 when unchanged.
  HRESULT SetAppearOffline(bool on);
  HRESULT AssertAppearOffline(bool on);
  HRESULT SetImfActive(bool on);
  // The value as an IM's serialised text (VT_BSTR, the caller's); E_INVALIDARG when it
  // gives no IM. DeserializeIm: a text back into an IM (VT_DISPATCH).
  HRESULT SerializeIm(const VARIANT& value, VARIANT* out);
  HRESULT DeserializeIm(const VARIANT& value, VARIANT* out);
  // Requests (qel_session_requests.cpp). A report or warning about user (report needs
  // an account of the main online service); the answer is event 104.
  HRESULT ReportUser(IQelUser* user, bool report, const char16_t* text, int32_t* id);
  // 0 when the own instance's record has the main online service's class flag, 1 when
  // not; E_UNEXPECTED without an own instance.
  HRESULT IsMainServiceAccount();
  // The core message service manager with a reference; E_UNEXPECTED without one.
  HRESULT GetTolvManager(ITolvManager** out);
  // The plug-in manager (borrowed; null when there is none).
  TQelPluginManager* PluginManager() const { return m_pluginManager.Get(); }
  // Buddy art (qel_session_pixo.cpp). The core buddy-art manager and the icon cache,
  // each with a reference (E_UNEXPECTED / E_FAIL and null when there is none).
  HRESULT GetPixoManager(IPixoManager** out);
  HRESULT GetBuddyIconCache(TQelBuddyIconCache** out);
  // Sets the own item of a type (null: the type's empty item) in a new record and the
  // own instance record, and sends it unless hold (then 1).
  HRESULT SetPixoItem(PixoItemType type, IPixoItem* item, bool hold);
  // The gateway manager (borrowed; null when there is none).
  IManager* GatewayManager() const { return m_coreManagers[kGatewayManager]; }

  // ISessionListener: states, SecurID requests and connection start-up and end; the
  // other calls keep the empty defaults.
  HRESULT OnStateChange(ISession* session, ConnectionState state, IError* error) override;
  HRESULT OnConnectionStartup(ISession* session, IConnection* connection) override;
  HRESULT OnConnectionOffline(ISession* session, IConnection* connection) override;
  HRESULT OnTokenKeyRequired(ISession* session, const char16_t* prompt, uint32_t flags) override;
  // ISessionListener: reports about the own buddy-art items go to the buddy-art manager.
  HRESULT OnPixoUpdate(ISession* session, int32_t count, const SPixoUpdate* records) override;

  // ISessionListener: user and instance records.
  HRESULT OnUserInfoChange(ISession* session, IUser* before, IUser* after,
                           const UserChangeMask* mask) override;
  HRESULT OnInstanceInfoChange(ISession* session, IUser* before, IUser* after,
                               const UserChangeMask* mask) override;

  // ITimerOwner: the SecurID and commit timers.
  HRESULT OnTimer(ITimer* timer) override;

  // IBuddyManagerListener
  HRESULT OnBuddyInfoChange(IBuddyManager* manager, IUser* before, IUser* after,
                            const UserChangeMask* changed) override;
  HRESULT OnBuddyListReady(IBuddyManager* manager) override;

  // IStowbinManagerListener: changes and commit ends; the authorization notices do
  // nothing.
  HRESULT OnStowbinCommitComplete(IStowbin* stowbin) override;
  HRESULT OnStowbinCommitError(IStowbin* stowbin, IStowbinChanges* changes) override;
  HRESULT OnStowbinChange(IStowbin* stowbin, IStowbinChanges* changes) override;
  HRESULT OnPreauthorizationReceived(const char16_t*, const char16_t*, const char16_t*) override {
    return S_OK;
  }
  HRESULT OnAuthorizationRequestReceived(const char16_t*, const char16_t*,
                                         const char16_t*) override {
    return S_OK;
  }
  HRESULT OnAuthorizationRequestAccepted(const char16_t*) override { return S_OK; }
  HRESULT OnAuthorizationRequestRejected(const char16_t*, const char16_t*,
                                         const char16_t*) override {
    return S_OK;
  }
  HRESULT OnSelfAddedToStowbin(const char16_t*, const char16_t*) override { return S_OK; }

  // IMessageQueueOwner: the session's private queues (commit, removed buddies,
  // temporary buddies, locate requests, own-information changes).
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // User information (qel_session_locate.cpp). The embedded locate manager (borrowed;
  // null only when it cannot be made) and the core's, with a reference (E_UNEXPECTED
  // without one).
  TQelLocateManager* LocateManager();
  HRESULT GetLocateManager(ILocateManager** out);
  // A change of the own user's record: the own profile and away message follow it one
  // dispatch later when the profile is kept by the service.
  HRESULT HandleInstanceUserChange(IUser* before, IUser* after, const UserChangeMask* mask);
  // The own profile (type 1) or away message (type 2) requests not answered yet.
  int32_t PendingOwnLocates(uint32_t type) const;
  // 0 when every bit of flags is set in the parental controls (property 24), 1 when
  // not; the property's failure otherwise.
  HRESULT HasParentalControl(uint32_t flags);
  // ILocateInfoRequestor: the core's answers, handed to the locate manager.
  HRESULT OnRequestUserInfoComplete(const char16_t* name, uint32_t types, IUnknown* context,
                                    IUser* record, IUnknown* unused) override;
  HRESULT OnRequestUserInfoError(const char16_t* name, uint32_t types, IUnknown* context,
                                 IError* error) override;
  // IQelLocateRequestor: the own profile or away message fetched again.
  HRESULT OnRequestLocateResult(IQelUser* user, int32_t types, int32_t transactionId,
                                HRESULT result) override;

  // IAlertManagerListener: the alert service's state is recorded (a sign-off while it
  // connects disconnects it); alerts reach the host with the alert feature.
  HRESULT OnStateChange(ConnectionState state, IError* error) override;
  HRESULT OnNotificationReceived(const GUID& alertId,
                                 const SAlertNotification* notification) override;
  HRESULT OnInteractiveAlertNotificationReceived(IBuffer* data, uint16_t value16, uint32_t value32,
                                                 ITlvBlock* attributes, IBuffer* tail) override;
  // Answers an interactive alert through the alert manager (its send's result;
  // E_UNEXPECTED without one).
  HRESULT SendCallAlert(IBuffer* data, uint16_t a, uint32_t value32, uint16_t b,
                        ITlvBlock* attributes, IBuffer* tail);

  // IBuddyFeedPushRequestor: event 122 with the push's transaction id
  // (qel_session_feeds.cpp).
  HRESULT OnBuddyFeedPushComplete(const char16_t* name, IUnknown* context) override;
  HRESULT OnBuddyFeedPushError(const char16_t* name, IError* error, IUnknown* context) override;

  // Statistics (qel_session_stats.cpp): a record of the report type through the
  // statistics manager (its result; E_UNEXPECTED without one).
  HRESULT SendStats(int32_t reportType, IBuffer* record);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override;

  // IDispatch: no type information (E_NOTIMPL).

  // IQelSession
  HRESULT get_ClientInfo(IQelClientInfo** out) override;
  HRESULT put_PrefsHook(IQelPreferencesHook* hook) override;
  HRESULT put_Identity(const char16_t* identity) override;
  HRESULT SignOn(const char16_t* password) override;
  HRESULT SetSecurIdKey(const char16_t* code) override;
  HRESULT SignOff() override;
  HRESULT get_State(QelSessionState* out) override;
  HRESULT get_Identity(BSTR* out) override;
  HRESULT get_OtherInstances(VARIANT* out) override;
  HRESULT get_BuddyList(IQelBuddyList** out) override;
  HRESULT get_SecurityManager(IQelSecurityManager** out) override;
  HRESULT get_PluginManager(IQelPluginManager** out) override;
  HRESULT get_Prefs(IQelPreferences** out) override;
  HRESULT get_Property(int32_t property, VARIANT* out) override;
  HRESULT put_Property(int32_t property, VARIANT value) override;
  HRESULT GetSecondaryManager(int32_t kind, IUnknown** out) override;
  HRESULT GetSecondarySessions(int32_t kind, VARIANT* out) override;
  HRESULT CreateGroup(const char16_t* name, IQelGroup** out) override;
  HRESULT CreateUser(const char16_t* name, IQelUser** out) override;
  HRESULT CreateImSession(const char16_t* peer, int32_t type, IQelImSession** out) override;
  HRESULT CreateChatSession(const char16_t* room, int32_t exchange, int32_t instance,
                            IQelImSession** out) override;
  HRESULT CreateCustomSession(const char16_t* serviceId, IQelCustomSession** out) override;
  HRESULT CreateIm(const char16_t* text, const char16_t* mimeType, IQelIm** out) override;
  HRESULT CreatePixoItem(int32_t type, const char16_t* text, IQelPixoItem** out) override;
  HRESULT CreateDirEntry(IQelDirEntry** out) override;
  HRESULT CreateStream(const char16_t* url, IQelStream** out) override;
  HRESULT LookupUsers(VARIANT names, int32_t* id) override;
  HRESULT SearchDirectory(VARIANT query, int32_t* id) override;
  HRESULT SendInviteMail(const char16_t* address, const char16_t* text, int32_t* id) override;
  HRESULT RequestService(const char16_t* service, VARIANT data, int32_t* id) override;
  HRESULT ConfirmAccount(int32_t* id) override;
  HRESULT CancelEvent() override;
  HRESULT AddCapabilities(VARIANT value) override;
  HRESULT RemoveCapabilities(VARIANT value) override;
  HRESULT VerifyPassword(const char16_t* password, VARIANT_BOOL* out) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** out) override;

  // IProvideClassInfo2: no type information; GetGUID gives DIID_DQelEvents.
  HRESULT GetClassInfo(ITypeInfo** out) override;
  HRESULT GetGUID(uint32_t kind, GUID* out) override;

  // ISupportErrorInfo: 0 for IID_IQelSession, 1 for others.
  HRESULT InterfaceSupportsErrorInfo(const GUID& iid) override;

 private:
  // The session's connection point.
  class TEvents : public TQelEventsProxy {
   public:
    explicit TEvents(TQelSession* owner) : m_owner(owner) {}
    void Disconnect() { ReleaseSinks(); }

   protected:
    IUnknown* EventOwner() override { return static_cast<IQelSession*>(m_owner); }
    IDispatch* EventSession() override { return m_owner->AsDispatch(); }
    IConnectionPointContainer* EventContainer() override { return m_owner; }

   private:
    TQelSession* m_owner;
  };

  TQelSession();
  ~TQelSession() override;

  HRESULT InitInternal();
  // SearchDirectory with an object: the location information matching a location
  // object's record (E_NOTIMPL for null, E_INVALIDARG for another object).
  HRESULT SearchLocations(IUnknown* object, TQelRequestor* requestor, TQelContext* context);
  HRESULT RegisterCoreListener();
  HRESULT CreateClientObjects();
  HRESULT GetCoreManagers();
  HRESULT RegisterManagerListeners();
  HRESULT CreateClientManagers();
  void SetManagerCaps();
  void ReleaseClientManagers();
  void UnregisterManagerListeners();
  void FinalRelease() override;
  void ClearSubscribers();

  // A reference held for a scope.
  class TKeepAlive {
   public:
    explicit TKeepAlive(TQelSession* session);
    ~TKeepAlive();
    TKeepAlive(const TKeepAlive&) = delete;
    TKeepAlive& operator=(const TKeepAlive&) = delete;

   private:
    TQelSession* m_session;
  };

  // Sign-on (qel_session_signon.cpp).
  HRESULT SetConfiguration(bool passwordGiven, EPasswordMode& mode);
  HRESULT ReadConnectPrefs(SQelConnectPrefs& prefs);
  HRESULT BuildProxyChain(SQelConnectPrefs& prefs, TQelPtr<IProxyDescriptor>& chain);
  HRESULT DetectProxyChain(SQelConnectPrefs& prefs, TQelPtr<IProxyDescriptor>& chain);
  HRESULT ComputeFlags(uint32_t& flags);
  HRESULT AcquireAuthorizer(TQelPtr<IAuthorizer>& out);
  HRESULT AdjustForAuthorizer(IAuthorizer* authorizer, bool passwordGiven,
                              SQelConnectPrefs& prefs, uint32_t& flags,
                              EPasswordMode& mode, bool& checkSecurity);
  HRESULT SignOnByMode(EPasswordMode mode, const char16_t* password);
  // A session with a parent signs on through the parent's core session.
  HRESULT EstablishQovAuthorizer();
  HRESULT CopySettingsFrom(TQelSession& parent);
  HRESULT SetConfidante(const VARIANT& value);
  void TellConfidanteReleased();
  HRESULT ReadStoredPassword(VARIANT& secret, bool& isHash);
  // A secure preference; nothing stored gives the key's built-in default.
  HRESULT ReadSecurePref(const char16_t* key, VARIANT* out);
  HRESULT ReadBool(const char16_t* key, bool& out);
  bool ReadBoolOr(const char16_t* key, bool fallback);
  HRESULT ReadInt(const char16_t* key, int32_t& out);
  HRESULT ReadText(const char16_t* key, QUIB::TBstr& out);
  // The narrow handle forwards the typed preference reads above.
  friend class TQelSessionHandle;
  // States (qel_session_states.cpp).
  HRESULT StartOwnUser();
  void SetChannelParams();
  HRESULT StartPrimaryConnection(IConnection* connection, bool& stop);
  void ApplyStartupIdleState();
  HRESULT StartNatDetector();
  void ReleaseNatDetector();
  // Session property 43: the buddy-feed manager, made on first use (VT_DISPATCH).
  HRESULT GetBuddyFeedManager(VARIANT* out);
  // Private session property 0x70000009: a host statistics record (IQelStats) sent as a
  // report; the not-online failure answers 1.
  HRESULT SendStatsObject(const VARIANT& value);
  HRESULT StartSecurIdTimer();
  void ReleaseInstances();
  void ConnectAlertService();
  // Tells the alert manager which notifications the client shows (failures ignored).
  void PublishAlertCapabilities();
  HRESULT GetAlertManager(TQelPtr<IAlertManager>& out);
  void DisconnectAlertService();
  HRESULT InstanceChange(IUser* before, IUser* after, uint32_t mask);
  // The IM channel held for the session and its routes (qel_session_conversations.cpp).
  HRESULT StartImChannel();
  void StopImChannel();
  void ReleaseConversations();
  // Ends every conversation and secondary session.
  void EndSecondarySessions();
  // Going offline: every conversation and secondary session ends and the away message
  // goes; without keep the registries are emptied too.
  void EndConversationsOffline(bool keep);
  // At start-up: publishes a kept away message again.
  HRESULT RepublishAwayMessage();
  TQelConversations* Conversations();
  // User information.
  void ReleaseLocateManager();
  bool IsLocateQueue(IMessageQueue* queue) const;
  HRESULT OnLocateMessage(IMessageQueue* queue, IUnknown* item);
  HRESULT HandleAggregateChange(IUser* after, uint32_t mask);
  bool IsAggregateUserTimestampNewerThanInstanceUserTimestamp(uint32_t field);
  HRESULT GetParentalControls(VARIANT* out);
  // Session properties 42 and 10000 + t.
  HRESULT GetPixoCacheManager(VARIANT* out);
  HRESULT GetOwnPixoItem(PixoItemType type, VARIANT* out);
  HRESULT PutOwnPixoItem(PixoItemType type, const VARIANT& value);
  // Property 39: the phone number of the own location item (type 10); QEL_E_NOT_FOUND
  // without that item or its location object.
  HRESULT GetPhoneNumber(VARIANT* out);

  HRESULT m_startResult;
  void* m_ownerQueue;
  TEvents m_events;
  TQelPtr<ISession> m_coreSession;
  bool m_listening = false;
  QUIB::TBstr m_identity;
  IManager* m_coreManagers[kManagerSlots] = {};
  bool m_managerListening[kManagerSlots] = {};
  TQelPtr<TQelPreferences> m_prefs;
  TQelPtr<IQelPreferencesHook> m_prefsHook;
  TQelPtr<TQelClientInfo> m_clientInfo;
  bool m_prefsListening = false;
  TQelPtr<TQelSecurityManager> m_securityManager;
  TQelPtr<TQelIdleMonitor> m_idleMonitor;
  TQelPtr<TQelDeviceManager> m_deviceManager;
  TQelPtr<TQelCapabilitiesManager> m_capabilitiesManager;
  TQelPtr<TQelPluginManager> m_pluginManager;
  TQelPtr<TQelPixoManager> m_pixoManager;
  TQelPtr<TQelBuddyFeedManager> m_buddyFeedManager;
  TQelPtr<TQelNatDetect> m_natDetect;
  TQelPtr<TQelBuddyIconCache> m_iconCache;
  TQelPtr<TQelPixoCacheManager> m_pixoCacheManager;
  // Sign-on state.
  TQelPtr<IAuthorizer> m_hostAuthorizer;
  int32_t m_authorizerIndex = -1;
  EStowbinMode m_stowbinMode = EStowbinMode::None;
  int32_t m_alertState = 0;
  bool m_noAlert = false;
  TQelPtr<ITimer> m_securIdTimer;
  TQelInstance* m_ownInstance = nullptr;  // owned, one reference (ReleaseInstances)
  TQelInstance** m_instances = nullptr;  // owned array, one reference each
  int32_t m_instanceCount = 0;
  // The narrow view the peer half has of the session, and that half.
  TQelSessionHandle m_handle;
  TQelSecondarySessions m_secondary;
  // Users, buddies, the own user and temporary watching.
  TQelUserRegistry m_users;
  // The stored buddy list and its commits.
  TQelStowbinLink m_stowbin;
  // Every user, group and manager of the session: a set, so that registering and
  // leaving stay constant-time with thousands of users.
  std::unordered_set<TQelSessionSubscriber*> m_subscribers;
  // Conversations, secondary sessions, the IM channel and the away message.
  TQelConversations* m_conversations = nullptr;  // owned
  // User information.
  TQelLocateManager* m_locateManager = nullptr;  // owned
  TQelPtr<IMessageQueue> m_aggregateQueue;
  int32_t m_profileLocates = 0;
  int32_t m_awayLocates = 0;
  // Own presence.
  TQelPtr<TQelIm> m_profile;
  bool m_appearOffline = false;
  // Session properties (qel_session_properties.cpp).
  friend struct TQelSessionProps;
  HRESULT SetCredentials(const VARIANT& value);
  // Requests (qel_session_requests.cpp): an alert buffer handed to the alert manager as
  // the server's alert command.
  HRESULT HandleAlert(const VARIANT& value);
  TQelPtr<TQelStoredImManager> m_storedImManager;
  TQelPtr<IQelSession> m_parentSession;
  TQelPtr<IDispatch> m_privateObject;
  TQelPtr<IDispatch> m_hostObjects[2];
  uint64_t m_privateValue = 0;
  // The host's call-alert control hook (private property 0x7000000A), kept only.
  TQelPtr<IUnknown> m_callAlertHook;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SESSION_H
