// ZOLT::TService (CLSID_Service): the plumbing of one protocol group. It writes the
// KEMO header of every outgoing command, hands out request ids and keeps the contexts
// of pending requests, asks the group's rate monitors before sending, queues commands
// while the group is paused or has no connection, and hands incoming commands, time-outs
// and state changes to the group's manager (its IServiceOwner).
//
// Threads: the session's thread only. Ownership as in interfaces/session_service.h.
#ifndef CORE_SESSION_SERVICE_H
#define CORE_SESSION_SERVICE_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/session_connection.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TService : public IServiceInternal,
                 public ITicketRequestor,
                 public IRequestMapperOwner,
                 public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                 public KVET::CComCoClass<TService, &CLSID_Service> {
 public:
  KVET_BEGIN_COM_MAP(TService)
  KVET_COM_INTERFACE_ENTRY2(IService, IServiceInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceInternal)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_COM_INTERFACE_ENTRY(IRequestMapperOwner)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  ~TService();

  // IService
  HRESULT GetGroup(int32_t* out) override;
  HRESULT GetConnection(IConnection** out) override;
  HRESULT GetSession(ISession** out) override;
  HRESULT SetOwner(IServiceOwner* owner) override;
  HRESULT GetOwner(IServiceOwner** out) override;
  HRESULT GetMaxKemoSize(int32_t* out) override;
  HRESULT SendKemo(uint16_t subtype, IBuffer* payload, IUnknown* context) override;
  HRESULT SendKemoEx(uint16_t subtype, IBuffer* payload, IUnknown* context, bool more,
                     bool bypassQueue) override;
  HRESULT StartupComplete() override;
  HRESULT ShutdownComplete() override;
  HRESULT Connect() override;
  HRESULT Disconnect() override;
  HRESULT GetState(ConnectionState* out) override;
  HRESULT GetRateMonitor(uint16_t subtype, IRateMonitor** out) override;
  HRESULT SetRequestTimeoutPeriod(int32_t seconds) override;
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override;
  HRESULT IsMigrating() override;
  HRESULT IsPossibleToSend(int32_t count, uint16_t subtype, int32_t* delay) override;
  HRESULT SetReconnect(bool enabled) override;
  HRESULT ReconnectEnabled() override;

  // IServiceInternal
  HRESULT Init(ISessionInternal* session, IManager* manager, int32_t group) override;
  HRESULT GetManager(IManager** out) override;
  HRESULT SetQualifiers(IBuffer* qualifiers) override;
  HRESULT GetQualifiers(IBuffer** out) override;
  HRESULT SetConnection(IConnectionInternal* connection) override;
  HRESULT Startup(bool migrating) override;
  HRESULT FinalStartup(bool migrating) override;
  HRESULT Shutdown() override;
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override;
  HRESULT UseProtocolVersion(int32_t version) override;
  HRESULT GetVersions(int32_t* toolId, int32_t* version, int32_t* toolVersion) override;
  HRESULT ProcessData(IBuffer* command) override;
  HRESULT SetState(ConnectionState state) override;
  HRESULT ChangeState(ConnectionState state, IError* error) override;
  HRESULT Pause() override;
  HRESULT Resume() override;
  HRESULT SetSupportedFlag(bool supported) override;
  HRESULT GetSupportedFlag(bool* out) override;
  HRESULT SetRateMonitor(uint16_t subtype, IRateMonitorInternal* monitor) override;
  HRESULT IsStartupComplete() override;

  // ITicketRequestor: the answer to the group's own reservation.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override;
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t* prompt, uint32_t retry) override;
  HRESULT OnPasswordRequired(IUnknown* context) override;

  // IRequestMapperOwner
  HRESULT OnTimeout(IRequestMapper* mapper, uint32_t id, IUnknown* context) override;

 private:
  // The rate check before a send: 0 passes, ZOLT_E_RATE_LIMITED when the class is limited.
  HRESULT ApplyRateLimit(uint16_t subtype, uint32_t requestId);
  // Sends the queued commands, with the rate check when applyRate.
  HRESULT ServiceKemoQueue(bool applyRate);
  // A queued command its rate class refused: its pending request (if any) ends now.
  void RefuseQueued(uint32_t requestId);
  // Takes or drops the extra manager reference held while a connection is set.
  void HoldManager(bool hold);
  void EndConnectRequest();
  void ReportState(ConnectionState state, IError* error);

  int32_t m_group = 0;
  KVET::CComPtr<ISessionInternal> m_session;
  IManager* m_manager = nullptr;
  IServiceOwner* m_owner = nullptr;
  KVET::CComPtr<IConnectionInternal> m_connection;
  int32_t m_version = 0;
  bool m_startupPending = false;
  bool m_shutdownPending = false;
  uint32_t m_keptRequestId = 0;
  ConnectionState m_state = ConnectionState_Offline;
  ConnectionState m_reportedState = ConnectionState_Offline;
  KVET::CComPtr<IBuffer> m_qualifiers;
  bool m_paused = false;
  QUIB::TTypedComPtrList<IBuffer*> m_sendQueue{10};
  bool m_supported = false;
  QUIB::TTypedComPtrArray<IRateMonitorInternal*> m_rateMonitors;
  KVET::CComPtr<IRequestMapper> m_mapper;
  bool m_reconnect = false;
  bool m_managerHeld = false;     // the reference taken while a connection is set
  bool m_connectPending = false;  // the reference taken while our own reservation runs
  bool m_everReported = false;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_SERVICE_H
