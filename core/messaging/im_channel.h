// ZOLT::TImChannel (CLSID_ImChannel): the handler of message channel 1, instant
// messages through the server. It turns an IIm into a channel-1 message and back,
// keeps a small record per peer (typing state, buddy-icon descriptor exchange, end of
// session, the peer's sign-on instance), times peers' typing out through an activity
// monitor, encrypts and opens secure IMs through the security engine's CMS services,
// and reports everything to its listeners. The contract is in
// interfaces/messaging_im_channel.h.
//
// Threads: the session's thread only; no locks. Listeners may call back into the
// channel; every notification walks the listeners as they stand.
#ifndef CORE_MESSAGING_IM_CHANNEL_H
#define CORE_MESSAGING_IM_CHANNEL_H

#include "core/component/class_factory.h"
#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/net_retry.h"
#include "interfaces/security_cms.h"
#include "runtime/array2.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The record of one peer with an IM session; also the peer's typing task in the
// activity monitor.
struct SImSessionInfo : public KVET::TUnknown {
  QUIB::TBstr key;   // normal form of the name
  QUIB::TBstr name;  // as first given
  int32_t messagesSent = 0;
  int32_t messagesReceived = 0;
  bool sendIcon = true;
  bool requestReturn = true;
  bool eventsSupported = false;
  int32_t lastInputState = InputState_None;
  int32_t instance = -1;  // kInvalidInstanceNumber
};

class TImChannel : public IImChannelInternal,
                   public IChannel_Manager,
                   public IActivityMonitorOwner,
                   public IListenableImpl<IImChannelListener, &IID_IImChannelListener>,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TImChannel, &CLSID_ImChannel> {
 public:
  KVET_BEGIN_COM_MAP(TImChannel)
  KVET_COM_INTERFACE_ENTRY2(IChannel, IImChannelInternal)
  KVET_COM_INTERFACE_ENTRY2(IImChannel, IImChannelInternal)
  KVET_COM_INTERFACE_ENTRY(IImChannelInternal)
  KVET_COM_INTERFACE_ENTRY(IChannel_Manager)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_COM_INTERFACE_ENTRY(IActivityMonitorOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kChannel = 1;
  static constexpr int32_t kTypingTimeoutMs = 120000;

  TImChannel() = default;
  TImChannel(const TImChannel&) = delete;
  TImChannel& operator=(const TImChannel&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IChannel.
  HRESULT GetParams(TolvChannelParams* out) override;
  HRESULT SetParams(const TolvChannelParams* params) override;
  HRESULT GetRateMonitor(IRateMonitor** out) override;
  // IImChannel.
  HRESULT CreateMessage(const char16_t* text, const char16_t* language, ImFlags flags,
                        IIm** out) override;
  HRESULT EncryptMessage(IIm* im, IX509Certificate* signer, IX509Certificate* recipient,
                         IX509Certificate* extra1, IX509Certificate* extra2) override;
  HRESULT DecryptMessage(IIm* im, IX509Certificate** signer, int32_t* verifyStatus) override;
  HRESULT SendMessage(const char16_t* name, const char16_t* text, const char16_t* language,
                      ImFlags flags, IUnknown* context) override;
  HRESULT SendMessageEx(const char16_t* name, IIm* im, IUnknown* context) override;
  HRESULT SendClientError(const char16_t* name, IIm* im, ClientErrorCode code) override;
  HRESULT SetInputState(const char16_t* name, InputState state) override;
  HRESULT SetEventsFlag(const char16_t* name, bool supported) override;
  HRESULT ResetReturnIconFlag(const char16_t* name) override;
  HRESULT EndSession(const char16_t* name) override;
  HRESULT SetQuilletCapabilities(IBuffer* capabilities) override;
  HRESULT GetPreference(ImChannelPreference id, int32_t* out) override;
  HRESULT SetPreference(ImChannelPreference id, int32_t value) override;
  // IImChannelInternal.
  HRESULT CreateSession(const char16_t* name) override;
  HRESULT IsBuddyIconNeeded(const char16_t* name, uint16_t* returnFlag) override;
  HRESULT SetBuddyIconFlags(const char16_t* name, bool sendIcon, bool requestReturn) override;
  HRESULT OnBuddyIconChange() override;

  // IChannel_Manager.
  HRESULT Init(ISession* session, ITolvManagerInternal* manager) override;
  HRESULT HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* channelData,
                     ITlvBlock* tlvs) override;
  HRESULT HandleClientEvent(const char16_t* name, const tagKemoCookie& cookie,
                            uint16_t event) override;
  HRESULT HandleClientError(const char16_t* name, const tagKemoCookie& cookie, uint16_t code,
                            IBuffer* rest) override;
  HRESULT HandleHostError(const char16_t* name, const tagKemoCookie& cookie, IUnknown* context,
                          IError* error) override;
  HRESULT HandleHostAck(const char16_t* name, const tagKemoCookie& cookie,
                        IUnknown* context) override;
  HRESULT OnManagerStateChange(ITolvManagerInternal* manager, ConnectionState state,
                               IError* error) override;
  HRESULT OnManagerShutdown(ITolvManagerInternal* manager) override;

  // IActivityMonitorOwner: a peer's typing expired.
  HRESULT OnIdle(IActivityMonitor* monitor, IUnknown* task) override;

 private:
  // The peer's record (no reference added); null and E_FAIL when absent and not
  // created.
  HRESULT GetSessionInfo(const char16_t* name, bool create, SImSessionInfo** out);
  int32_t IndexOf(const QUIB::TBstr& key) const;
  HRESULT SendSessionEnd(SImSessionInfo* info);
  void RemoveSession(int32_t index);
  HRESULT BuildExtraTlvs(IIm* im, SImSessionInfo* info, ImFlags flags, bool iconDue,
                         uint16_t returnFlag, IBuffer* extra);
  void ApplyReceivedTlvs(ITlvBlock* tlvs, IImInternal* im, SImSessionInfo* info);
  HRESULT CmsServices(ICmsServices** out);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<ITolvManagerInternal> m_manager;
  KVET::CComPtr<IBuffer> m_capabilities;
  QUIB::TArray2<SImSessionInfo*> m_peers;  // one reference each
  int32_t m_preferences[2] = {1, 0};
  KVET::CComPtr<IActivityMonitor> m_monitor;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_IM_CHANNEL_H
