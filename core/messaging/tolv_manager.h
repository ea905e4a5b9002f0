// ZOLT::TTolvManager (CLSID_TolvManager): the manager of protocol group 4, the message
// service. It owns what every kind of message shares: the registry of channel
// handlers (held weakly, one per channel number), the channel-message wire form both
// ways, client errors and events, host acknowledgements, message cookies, per-channel
// parameters negotiated at start-up, warnings and reports, the delivery of stored
// messages, the registry of rendezvous agents (weak) and the user's own buddy icon with
// the descriptor IMs carry. The contract is in interfaces/messaging_tolv.h.
//
// Threads: the session's thread only; no locks. Handlers may leave the registry from
// inside a callback: each dispatch holds a reference to its handler.
#ifndef CORE_MESSAGING_TOLV_MANAGER_H
#define CORE_MESSAGING_TOLV_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_tolv.h"
#include "runtime/array2.h"

namespace ZOLT {

class TTolvManager : public ITolvManagerInternal,
                     public IServiceOwnerImpl,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TTolvManager, &CLSID_TolvManager> {
 public:
  KVET_BEGIN_COM_MAP(TTolvManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, ITolvManagerInternal)
  KVET_COM_INTERFACE_ENTRY(ITolvManager)
  KVET_COM_INTERFACE_ENTRY(ITolvManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kMinMessageLength = 80;
  static constexpr int32_t kMaxMessageLength = 8000;
  static constexpr int32_t kMaxBuddyIconBytes = 7168;

  TTolvManager() = default;
  TTolvManager(const TTolvManager&) = delete;
  TTolvManager& operator=(const TTolvManager&) = delete;
  void FinalRelease();

  // ITolvManager.
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT GetChannel(int32_t channel, const GUID& iid, void** out) override;
  HRESULT GetChannelParams(int32_t channel, TolvChannelParams* out) override;
  HRESULT SetChannelParams(int32_t channel, const TolvChannelParams* params) override;
  HRESULT GetTolvRateMonitor(IRateMonitor** out) override;
  HRESULT GenerateCookie(tagKemoCookie* out) override;
  HRESULT SendTolv(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                   IBuffer* channelData, IBuffer* extraTlvs, IUnknown* context) override;
  HRESULT SendClientEvent(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                          uint16_t event) override;
  HRESULT SendClientError(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                          ClientErrorCode code, IBuffer* data) override;
  HRESULT WarnUser(ITolvWarningRequestor* requestor, const char16_t* name, uint32_t flags,
                   IUnknown* context) override;
  HRESULT ReportUser(ITolvReportRequestor* requestor, const char16_t* name, const char16_t* text,
                     IUnknown* context) override;
  HRESULT RequestStoredSummaries(ITolvSummaryRequestor* requestor, IUnknown* context) override;
  HRESULT DeliverStoredIms(ITolvDeliverStoredImRequestor* requestor, IStringList* ids,
                           IUnknown* context) override;
  HRESULT DeleteStoredIms(ITolvDeleteStoredImRequestor* requestor, IStringList* ids,
                          IUnknown* context) override;
  HRESULT GetAgent(const GUID& service, const GUID& iid, void** out) override;
  HRESULT SetBuddyIcon(IBuddyIcon* icon) override;

  // ITolvManagerInternal.
  HRESULT RegisterChannel(int32_t channel, IChannel_Manager* handler) override;
  HRESULT DumpBuddyIconDesc(IBuffer* buffer, uint16_t returnIconFlag) override;
  HRESULT ParseBuddyIconDesc(ITlvBlock* block, BuddyIconDescription* out,
                             uint16_t* returnIconFlag) override;
  HRESULT SendBuddyIcon(const char16_t* name) override;
  HRESULT OnChannelDestroyed(IChannel_Manager* handler) override;
  HRESULT OnAgentDestroyed(IAgent_Manager* agent) override;

  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnShutdown(IService* service) override;
  HRESULT OnKemoArrival(IService* service, uint16_t type, IBuffer* payload, uint16_t requestType,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestType, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

  // The class id of a channel's handler: {2E8E00nn-8C53-11D2-A007-0060B0883B25}.
  static GUID ChannelClassId(int32_t channel);
  // The cookie of the algorithm, from its inputs (exposed for the tests).
  static void MakeCookie(const char16_t* screenName, uint32_t seconds, uint32_t microseconds,
                         uint32_t counter, tagKemoCookie* out);

 private:
  struct SChannelParams {
    bool present = false;
    bool setByClient = false;
    TolvChannelParams params{};
  };
  struct SAgentEntry {
    GUID service;
    IAgent_Manager* agent;
  };

  IChannel_Manager* HandlerOf(int32_t channel) const;
  int32_t HighestChannel() const { return m_channels.GetCount() - 1; }
  HRESULT SendChannelParameters(int32_t channel, bool bypass);
  HRESULT SendCommand(uint16_t type, IBuffer* payload, IUnknown* context, bool bypass = false);
  void DispatchArrival(uint16_t type, IBuffer* payload, IUnknown* context);
  void HandleChannelMsgToClient(IBuffer* payload);
  void HandleClientError(IBuffer* payload);
  void HandleClientEvent(IBuffer* payload);
  void HandleHostAck(IBuffer* payload, IUnknown* context);
  void HandleParameterReply(IBuffer* payload);
  void HandleWarningReply(IBuffer* payload, IUnknown* context);
  void HandleError(IUnknown* context, IError* error, bool timedOut);
  void ForgetParameters();

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  bool m_started = false;
  uint32_t m_cookieCounter = 0;
  QUIB::TArray2<IChannel_Manager*> m_channels;  // weak; slot 0 unused
  QUIB::TArray2<SChannelParams> m_params;       // slot 0: the defaults of every channel
  QUIB::TArray2<SAgentEntry> m_agents;          // weak
  KVET::CComPtr<IBuddyIcon> m_buddyIcon;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_TOLV_MANAGER_H
