// ZOLT::TSession (CLSID_Session): one account's sign-on to the service. It keeps the
// sign-on configuration (service host, proxy, flags, client identification, locale),
// the authorizer, the primary and secondary connections, the services by group, the
// three user records of the own account and the reconnect schedule, and writes the
// client identification that goes into every sign-on frame.
//
// Threads: the creating thread only; no locks, plain reference counting.
#ifndef CORE_SESSION_SESSION_H
#define CORE_SESSION_SESSION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_listener.h"
#include "interfaces/signon_enterprise.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// The operation a session has under way.
enum ETransactionType : int32_t {
  kTransactionNone = 0,
  kTransactionSignOn = 1,
  kTransactionSignOff = 2
};

struct TSessionTransaction {
  void StartTransaction(ETransactionType kind) { type = kind; }
  void FinishTransaction(ETransactionType kind) {
    type = kTransactionNone;
    if (kind == kTransactionSignOff) keepForResume = false;
  }
  // 0 when acceleration was on (and is now off), 1 when it was off.
  HRESULT DisableReconnectAcceleration() {
    if (!accelerated) return S_FALSE;
    accelerated = false;
    return S_OK;
  }
  ETransactionType type = kTransactionNone;
  bool accelerated = false;
  bool keepForResume = false;
};

// The core library's own version, sent in every sign-on.
constexpr uint16_t kCoreVersionMajor = 5;
constexpr uint16_t kCoreVersionMinor = 2;
constexpr uint16_t kCoreVersionPoint = 5;
constexpr uint16_t kCoreVersionBuild = 5982;
// The smallest keep-alive interval worth asking for, in seconds.
constexpr int32_t kHeartbeatFudgeFactor = 5;
// Session error code 1, "Error": the one reason the session gives itself.
constexpr int32_t kSessionReasonError = 1;

// The session's listener list (ISessionListener through IListenable).
using TSessionEventProxies = IListenableImpl<ISessionListener, &IID_ISessionListener>;

class TSession : public TSessionEventProxies,
                 public ISessionInternal,
                 public ITicketRequestor,
                 public IAutoRetryOwner,
                 public IMessageQueueOwner,
                 public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                 public KVET::CComCoClass<TSession, &CLSID_Session> {
 public:
  KVET_BEGIN_COM_MAP(TSession)
  KVET_COM_INTERFACE_ENTRY2(ISession, ISessionInternal)
  KVET_COM_INTERFACE_ENTRY(ISessionInternal)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_COM_INTERFACE_ENTRY(IAutoRetryOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  ~TSession();

  // ISession
  HRESULT SignOn(const char16_t* name, const char16_t* password) override;
  HRESULT SignOnWithStoredPassword(const char16_t* name, const char16_t* storedPassword) override;
  HRESULT SignOnEx(IAuthorizer* authorizer) override;
  // A service ticket for name through the session's YUT authorizer (which gets the
  // client-information record first); data is not used. E_NOINTERFACE without one.
  HRESULT RequestYutService(const char16_t* name, IBuffer* data, ITicketRequestor* requestor,
                            IUnknown* context);
  HRESULT SetTokenKey(const char16_t* key) override;
  HRESULT SignOff(SignOffFlags flags) override;
  HRESULT GetState(ConnectionState* out) override;
  HRESULT GetManager(int32_t group, IBuffer* qualifiers, const GUID& iid, void** out) override;
  HRESULT GetHostTime(int32_t* out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT GetNumInstances(int32_t* out) override;
  HRESULT GetInstanceInfo(int32_t index, IUser** out) override;
  HRESULT UpdateInstanceInfo(IUser* user) override;
  HRESULT GetUserInfo(IUser** out) override;
  HRESULT QueryPixoItems(IPixoQueryRequestor* requestor, int32_t count, IPixoItem** items,
                         IUnknown* context) override;
  HRESULT SetConfiguration(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                           uint32_t flags) override;
  HRESULT GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                           uint32_t* flags) override;
  HRESULT SetDomainConfigServerConfig(const char16_t* host, int32_t port, const char16_t* url,
                                      IProxyDescriptor* proxy) override;
  HRESULT GetDomainConfigServerConfig(char16_t** host, int32_t* port, char16_t** url,
                                      IProxyDescriptor** proxy) override;
  HRESULT SetLocale(const char16_t* language, const char16_t* country,
                    const char16_t* third) override;
  HRESULT GetLocale(char16_t** language, char16_t** country, char16_t** third) override;
  HRESULT SetClientIdentity(const char16_t* name, int32_t clientId, int32_t major,
                            int32_t minor, int32_t point, int32_t build,
                            uint32_t distribution) override;
  HRESULT GetClientIdentity(char16_t** name, int32_t* clientId, int32_t* major, int32_t* minor,
                            int32_t* point, int32_t* build, uint32_t* distribution) override;
  HRESULT SetFoodgroupMapper(IFoodgroupMapper* mapper) override;
  HRESULT GetFoodgroupMapper(IFoodgroupMapper** out) override;
  HRESULT RequestExternalService(const GUID& serviceId, IBuffer* data,
                                 ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT RequestNamedService(const char16_t* name, ITlvBlock* tlvs,
                              ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetPrimaryConnection(IConnection** out) override;
  HRESULT IsUpgradeRecommended() override;
  HRESULT GetUpgradeInfo(UpgradeType type, IUpgradeInfo** out) override;
  HRESULT SetAuthorizer(IAuthorizer* authorizer) override;
  HRESULT GetAuthorizer(IAuthorizer** out) override;
  HRESULT SetProxy(IProxyDescriptor* proxy) override;
  HRESULT GetProxy(IProxyDescriptor** out) override;
  HRESULT SetFlags(uint32_t flags) override;
  HRESULT GetFlags(uint32_t* out) override;
  HRESULT SetNetworkInterface(const char16_t* name) override;
  HRESULT GetNetworkInterface(char16_t** out) override;
  HRESULT GetActualNetworkInterface(char16_t** out) override;
  HRESULT GetStringParameter(int32_t id, char16_t** out) override;
  HRESULT GetIntegerParameter(int32_t id, int32_t* out) override;
  HRESULT GetBooleanParameter(int32_t id) override;
  HRESULT GetPasswordChangeUrl(char16_t** out) override;
  HRESULT GetAccountFlags(uint32_t* out) override;
  HRESULT GetAccountTypes(uint32_t* out) override;
  HRESULT GetEmailAddress(char16_t** out) override;
  HRESULT SetKeepAliveInterval(int32_t seconds) override;
  HRESULT GetKeepAliveInterval(int32_t* out) override;
  HRESULT SetRetryTimeout(int32_t seconds) override;
  HRESULT CreateLinkedSessions(IStringList* names, IObjectList** out) override;
  HRESULT SetOverrideIpAddress(const char16_t* text) override;
  HRESULT GetOverrideIpAddress(char16_t** out) override;
  HRESULT GetEnterpriseConfigAgent(IEnterpriseConfigAgent** out) override;

  // ISessionInternal
  HRESULT OnStateChange(IConnectionInternal* connection, ConnectionState state,
                        IError* error) override;
  HRESULT GetServiceAndManager(int32_t group, IServiceInternal** service,
                               IManager** manager) override;
  HRESULT CreateServiceAndManager(int32_t group, bool keep, IServiceInternal** service,
                                  IManager** manager) override;
  HRESULT MigrateServices(IConnectionInternal* connection, int32_t count,
                          IServiceInternal** services, ITicket* ticket) override;
  HRESULT OnDestroy(IServiceInternal* service) override;
  HRESULT RequestInternalService(int32_t group, IBuffer* data, ITicketRequestor* requestor,
                                 IUnknown* context) override;
  HRESULT UpdateUserInfo(IConnectionInternal* connection, IBuffer* data,
                         bool unsolicited) override;
  HRESULT OnConnectionOffline(IConnectionInternal* connection) override;
  HRESULT OnConnectionStartup1(IConnectionInternal* connection) override;
  HRESULT OnConnectionStartup2(IConnectionInternal* connection) override;
  HRESULT OnConnectionOnline(IConnectionInternal* connection) override;
  HRESULT OnConnectionShutdown(IConnectionInternal* connection) override;
  HRESULT OnWarning(int32_t percent, IUser* warner) override;
  HRESULT OnPixoUpdate(int32_t count, const SPixoUpdate* records, IUnknown* context) override;
  HRESULT AssertUpgradeRecommended() override;
  HRESULT SetUpgradeInfo(UpgradeType type, IUpgradeInfo* info) override;
  HRESULT IsRateLimitingEnabled() override;
  HRESULT DumpClientInfo(IBuffer* buffer, int32_t form) override;
  HRESULT SetConfigurationInternal(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                                   uint32_t flags, bool tellAuthorizer) override;
  HRESULT SetQelVersion(int32_t major, int32_t minor, int32_t point, int32_t build) override;
  HRESULT PushBuddyFeed(IBuddyFeedPushRequestor* requestor, IBuddyFeed* feed,
                        IUnknown* context) override;

  // ITicketRequestor (the authorizer's answers)
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override;
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t* prompt, uint32_t retry) override;
  HRESULT OnPasswordRequired(IUnknown* context) override;

  // IAutoRetryOwner (automatic reconnect)
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;

  // IMessageQueueOwner: the session's posted messages.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // The extra TLVs of a sign-on frame: 0x94 (reconnecting) and, when non-zero, 0x4A
  // (the multi-connection level). The block is the caller's.
  HRESULT CreateAdditionalSignonData(ITlvBlock** out);
  static uint8_t ComputeMultiConnLevel(uint32_t flags);

 private:
  HRESULT DumpSignOnClientInfo(IBuffer* buffer);
  bool IsReconnecting();

  ConnectionState m_state = ConnectionState_Offline;
  ConnectionState m_lastPostedState = ConnectionState_Offline;
  // State changes made, and the last one told to listeners at once (its post failed):
  // notices of earlier changes still queued are dropped, so the end heard stays last.
  uint32_t m_stateChanges = 0;
  uint32_t m_toldAtOnce = 0;
  // Session error 1, made up front: the error of an end when no other can be made.
  KVET::CComPtr<IError> m_spareError;
  KVET::CComPtr<IAuthorizer> m_authorizer;
  KVET::CComPtr<IConnectionInternal> m_primaryConnection;
  QUIB::TTypedComPtrList<IConnectionInternal*> m_secondaryConnections{10};
  QUIB::TTypedPtrMap<QUIB::TPtrFromIntMap<int32_t>, int32_t, IServiceInternal*> m_services{10};
  KVET::CComPtr<IFoodgroupMapper> m_groupMapper;
  KVET::CComPtr<IMessageQueue> m_queue;
  QUIB::TBstr m_serviceHost;
  int32_t m_servicePort = 0;
  QUIB::TBstr m_configHost;
  int32_t m_configPort = 0;
  QUIB::TBstr m_configUrl;
  // Made by the first enterprise sign-on and kept.
  KVET::CComPtr<IEnterpriseConfigAgentInternal> m_agent;
  // The proxy chain's head, held through its IUnknown base (IProxyDescriptor derives
  // from IUnknown alone, so the pointers are the same).
  KVET::CComPtr<IUnknown> m_proxy;
  uint32_t m_flags = 0;
  QUIB::TBstr m_networkInterface;
  int32_t m_keepAliveInterval = 0;
  QUIB::TBstr m_language;
  QUIB::TBstr m_country;
  QUIB::TBstr m_thirdLocale;
  QUIB::TBstr m_clientName;
  int32_t m_clientId = 0;
  int32_t m_major = 0;
  int32_t m_minor = 0;
  int32_t m_point = 0;
  int32_t m_build = 0;
  uint32_t m_distribution = 0;
  uint8_t m_attestation[32] = {};
  int32_t m_qelVersion[4] = {};
  QUIB::TTypedComPtrList<IUser*> m_otherInstances{10};
  KVET::CComPtr<IUser> m_aggregateRecord;
  KVET::CComPtr<IUser> m_ownInstanceRecord;
  KVET::CComPtr<IUser> m_assertedInstanceRecord;
  int32_t m_hostTimeBase = 0;
  uint32_t m_localTimeBase = 0;
  uint32_t m_accountFlags = 0;
  uint32_t m_accountTypes = 0;
  QUIB::TBstr m_passwordChangeUrl;
  QUIB::TBstr m_emailAddress;
  KVET::CComPtr<IError> m_firstError;
  KVET::CComPtr<IAutoRetry> m_autoRetry;
  bool m_upgradeRecommended = false;
  KVET::CComPtr<IUpgradeInfo> m_upgradeInfo2;
  KVET::CComPtr<IUpgradeInfo> m_upgradeInfo3;
  QUIB::TBstr m_overrideIpAddress;
  TSessionTransaction m_transaction;
  int32_t m_ownInstanceNumber = kInvalidInstanceNumber;
  bool m_failoverAllowed = false;
  KVET::CComPtr<IError> m_failoverError;

  // Sign-on state machine, services and events
 public:
  // Runs the sign-off posted by SignOff.
  void DoSignOff();
  // Whether an automatic reconnect is tried after the error (readable by tests).
  static bool IsRetriedError(IError* error);

 private:
  class TStateChangeMessage;
  class TUserInfoChangeMessage;
  class TWarningPercentChangeMessage;
  class TSignOffMessage;
  class TTokenKeyRequiredMessage;

  ISession* Self() { return static_cast<ISessionInternal*>(this); }
  // State changes (posted); reason 0 is no error, any other a Session error.
  HRESULT ChangeState(ConnectionState state, int32_t reason);
  HRESULT ChangeState2(ConnectionState state, IError* error);
  void TellState(ConnectionState state, IError* error);
  // A new error, or the spare one when it cannot be made.
  KVET::CComPtr<IError> MakeError(ErrorCategory category, int32_t code);
  HRESULT Post(IDwemMessage* message);
  HRESULT PostUserInfoChange(IUser* oldInfo, IUser* newInfo, bool instance);
  HRESULT PostSignOff();
  HRESULT PostTokenKeyRequired(const char16_t* prompt, uint32_t flags);
  // Sign-on steps.
  HRESULT SignOnWithPassword(const char16_t* name, const char16_t* password, bool stored);
  HRESULT StartSignon();
  HRESULT MakeLinkedSession(const QUIB::TBstr& name, ISession** out);
  // Hands a YUT authorizer the session's client-information record.
  HRESULT GiveYutClientInfo(IYutAuthorizer* authorizer);
  HRESULT SignonWithZeqConfiguration(const char16_t* name, const char16_t* password,
                                     IError* cause, bool stored);
  HRESULT HandleTicket(ITicket* ticket);
  void ReadTicketData(ITicket* ticket);
  bool Failover(IError* error, IError** previous);
  bool AttemptReconnect(IError* error);
  void OnPrimaryLost(IError* error);
  void CleanUp(IError* error);
  void CleanUpWithReason(int32_t reason);
  void EndConnections();
  // Own user information.
  HRESULT ApplyInstanceRecord(IUser* record, QUIB::TTypedComPtrList<IUser*>& olds,
                              QUIB::TTypedComPtrList<IUser*>& news);
  IUser* FindOtherInstance(int32_t number, QUIB::POSITION* where);
  template <class F>
  HRESULT NotifyConnection(IConnectionInternal* connection, F&& notify);
  // Services and managers.
  void ManagerClassId(int32_t group, GUID* out);
  HRESULT ManagerOf(int32_t group, IBuffer* qualifiers, KVET::CComPtr<IManager>& manager);
  void ReturnServices(IConnectionInternal* from, int32_t count, IServiceInternal** services);
};

}  // namespace ZOLT

#endif  // CORE_SESSION_SESSION_H
