// ZOLT::TConnection (CLSID_Connection): one framed link to a host of the service. It
// opens a GIRT stream with a ticket and the sign-on block, attaches the services of the
// groups the host serves and routes their commands, reports its states to them and to
// the session, and ends, reconnects or shuts the link down. It is also the manager of
// group 1, the generic service, whose commands take the link from the framing sign-on
// to online (host online, versions, rate classes, start-up, client online) and carry
// pause, resume, migration, reservations, own user information and buddy art.
//
// Threads: the session's thread only; every event arrives there as a queued message.
#ifndef CORE_SESSION_CONNECTION_H
#define CORE_SESSION_CONNECTION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_girt.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// Group-1 commands.
enum EGenericSubtype : uint16_t {
  kGenericError = 1,
  kGenericClientOnline = 2,
  kGenericHostOnline = 3,
  kGenericServiceRequest = 4,
  kGenericServiceResponse = 5,
  kGenericRateQuery = 6,
  kGenericRateReply = 7,
  kGenericRateSubscription = 8,
  kGenericRateChange = 10,
  kGenericPause = 11,
  kGenericPauseAck = 12,
  kGenericResume = 13,
  kGenericSelfInfoQuery = 14,
  kGenericSelfInfo = 15,
  kGenericWarning = 16,
  kGenericIdleTime = 17,
  kGenericMigrate = 18,
  kGenericMessageOfTheDay = 19,
  kGenericClientVersions = 23,
  kGenericHostVersions = 24,
  kGenericOwnUserInfo = 30,
  kGenericPixoReply = 33,
  kGenericPixoQuery = 34,
  kGenericPixoUpload = 35,
  kGenericBuddyFeedPush = 38,
  kGenericBuddyFeedReply = 39,
};

// Time limit of each step of a connection's start-up (and of its services' start-up), in
// milliseconds.
constexpr int32_t kStartupTimeoutMs = 25000;

class TConnection : public IConnectionInternal,
                    public IGirtStreamOwner,
                    public IManager,
                    public IServiceOwner,
                    public ITimerOwner,
                    public IRateMonitorListener,
                    public IAutoRetryOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TConnection, &CLSID_Connection> {
 public:
  KVET_BEGIN_COM_MAP(TConnection)
  KVET_COM_INTERFACE_ENTRY2(IConnection, IConnectionInternal)
  KVET_COM_INTERFACE_ENTRY(IConnectionInternal)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IRateMonitorListener)
  KVET_COM_INTERFACE_ENTRY(IAutoRetryOwner)
  KVET_END_COM_MAP()

  // The requestor and context of one service reservation (the context of subtype 4).
  class SServiceRequest : public KVET::TUnknown {
   public:
    SServiceRequest(ITicketRequestor* requestor, IUnknown* context)
        : m_requestor(requestor), m_context(context) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    KVET::CComPtr<ITicketRequestor> m_requestor;
    KVET::CComPtr<IUnknown> m_context;
  };

  HRESULT FinalConstruct();
  void FinalRelease();

  // IConnection
  HRESULT IsPrimaryConnection() override;
  HRESULT IsGroupPresent(int32_t group) override;
  HRESULT GetService(int32_t group, IService** out) override;
  HRESULT GetManager(int32_t group, const GUID& iid, void** out) override;
  HRESULT GetSession(ISession** out) override;

  // IConnectionInternal
  HRESULT Init(ISessionInternal* session, bool migrating, bool extra) override;
  HRESULT Connect(ITicket* ticket, IProxyDescriptor* proxy, ITlvBlock* extraSignOnData) override;
  HRESULT Disconnect() override;
  HRESULT Shutdown(bool unused) override;
  HRESULT MakeReservation(int32_t group, IBuffer* qualifiers, ITicketRequestor* requestor,
                          IUnknown* context) override;
  HRESULT AttachServices(int32_t count, IServiceInternal** services) override;
  HRESULT AssertUserInfo(IUser* user) override;
  HRESULT QueryPixoItems(int32_t count, IPixoItem** items, IUnknown* context) override;
  HRESULT GetState(ConnectionState* out) override;
  HRESULT GetMaxSendSize(int32_t* out) override;
  HRESULT SendData(IBuffer* command) override;
  HRESULT StartupComplete() override;
  HRESULT ShutdownComplete() override;
  HRESULT InitiateShutdown() override;
  HRESULT IsMigrating() override;
  HRESULT GetStringParameter(int32_t tag, char16_t** out) override;
  HRESULT GetIntegerParameter(int32_t tag, int32_t* out) override;
  HRESULT GetBooleanParameter(int32_t tag) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT ReconnectFailed(IError* error) override;
  HRESULT PushBuddyFeed(IBuddyFeedPushRequestor* requestor, IBuddyFeed* feed,
                        IUnknown* context) override;

  // IGirtStreamOwner
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

  // IManager (group 1)
  HRESULT Init(ISession* session, IService* service) override;

  // IServiceOwner (group 1)
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnShutdown(IService* service) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command,
                        uint16_t requestId, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override;
  HRESULT UseProtocolVersion(int32_t version) override;
  HRESULT GetImplementationInfo(int32_t* toolId, int32_t* toolVersion) override;
  HRESULT OnConnect() override;

  // ITimerOwner (the start-up limit)
  HRESULT OnTimer(ITimer* timer) override;

  // IRateMonitorListener
  HRESULT OnStateChange(IRateMonitor* monitor, RateState state) override;

  // IAutoRetryOwner (reconnect)
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;

  // Reconnect decisions, readable by tests.
  static bool IsErrorFatal(IError* error);

 private:
  using TServiceMap =
      QUIB::TTypedComPtrMap<QUIB::TPtrFromIntMap<int32_t>, int32_t, IServiceInternal*>;

  // Link set-up and end.
  HRESULT InternalConnect(ITicket* ticket, ITlvBlock* extra, bool reconnecting);
  HRESULT CreateSignOnBuffer(ITicket* ticket, ITlvBlock* extra, bool reconnecting,
                             IBuffer** out);
  void ChangeState(ConnectionState state, IError* error);
  // Each step of the start-up (connect to the server's sign-on, to host online, to the
  // rates, the services' start-up) has kStartupTimeoutMs.
  void RestartStartupLimit();
  void DisconnectWithErrorObject(bool final, IError* error);
  void DisconnectWithErrorCode(int32_t code);
  void DetachStream(bool signOff);
  void ReleaseRateMonitors();
  bool PrepareForReconnect(IError* error);

  // Services.
  IServiceInternal* CreateService(int32_t group);
  IServiceInternal* FindService(int32_t group);
  void NukeUnsupportedServices(int32_t code);
  void DetachAllServices();
  void ReleaseServices();  // detached without a pause (a connect that failed)

  // Generic-service commands.
  HRESULT SendGeneric(uint16_t subtype, IBuffer* payload, IUnknown* context, bool bypass);
  HRESULT NewPayload(IBuffer** out);
  void HandleHostOnline(IBuffer* command);
  void HandleHostVersions(IBuffer* command);
  void HandleRateReply(IBuffer* command);
  void HandleRateChange(IBuffer* command, IUnknown* context);
  void HandlePause();
  void HandleResume();
  void HandleSelfInfo(IBuffer* command, IUnknown* context);
  void HandleWarning(IBuffer* command);
  void HandleMigrate(IBuffer* command);
  void HandleMessageOfTheDay(IBuffer* command);
  void HandleServiceResponse(IBuffer* command, IUnknown* context);
  void HandleError(IBuffer* command, uint16_t requestId, IUnknown* context);
  void HandleErrorObject(IError* error, uint16_t requestId, IUnknown* context);
  void HandlePixoAnswer(uint16_t subtype, IBuffer* command, IUnknown* context);
  void HandleBuddyFeedReply(IBuffer* command, IUnknown* context);
  HRESULT SendClientVersions();
  KVET::CComPtr<IServiceInternal> TakeService();
  void SendClientOnline();
  HRESULT StoreRateMonitor(uint16_t classId, IRateMonitorInternal* monitor);
  HRESULT MakeRateMonitor(IRateMonitorInternal** out);
  void AssignClassMonitors(IBuffer* command, IRateMonitorInternal* classMonitor);
  void StartServices();
  void GoOnline();

  ConnectionState m_state = ConnectionState_Offline;
  ConnectionState m_lastState = ConnectionState_Offline;
  TServiceMap m_services{10};
  QUIB::TTypedComPtrArray<IRateMonitorInternal*> m_rateMonitors;
  KVET::CComPtr<ISessionInternal> m_session;
  KVET::CComPtr<IGirtStream> m_stream;
  bool m_selfInfoReceived = false;
  KVET::CComPtr<ITimer> m_startupTimer;
  int32_t m_startupsPending = 0;
  int32_t m_shutdownsPending = 0;
  int32_t m_group1Version = 0;
  int32_t m_ticketPort = 0;
  KVET::CComPtr<IService> m_genericService;
  KVET::CComPtr<IUnknown> m_proxy;  // the IProxyDescriptor chain's head
  bool m_migrating = false;
  bool m_hasBeenOnline = false;
  bool m_shuttingDown = false;
  KVET::CComPtr<ITlvBlock> m_serverParameters;
  uint32_t m_connectFlags = GirtConnectFlags_WaitForPeer;
  KVET::CComPtr<IAutoRetry> m_autoRetry;
  KVET::CComPtr<IError> m_disconnectError;
  KVET::CComPtr<IServiceInternal> m_serviceToReconnect;
  bool m_sslRequired = false;
  // Class ids of the last rate reply, in reply order.
  uint16_t m_rateClasses[32] = {};
  int32_t m_rateClassCount = 0;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_CONNECTION_H
