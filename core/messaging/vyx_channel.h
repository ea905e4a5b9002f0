// ZOLT::TVyxChannel (CLSID_VyxChannel): the handler of channel 4 of the message
// service, the VYX messages. It sends opaque bodies through the message service
// manager and reports what arrives to its listeners (IVyxChannelListener, in
// registration order, within the delivery of the server's command). It keeps no state
// per peer and ignores client events. Answers IChannel, IVyxChannel, IChannel_Manager
// and IListenable; holds the manager, which holds it weakly, and leaves the manager's
// registry on its final release.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_VYX_CHANNEL_H
#define CORE_MESSAGING_VYX_CHANNEL_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"

namespace ZOLT {

class TVyxChannel : public IVyxChannel,
                    public IChannel_Manager,
                    public IListenableImpl<IVyxChannelListener, &IID_IVyxChannelListener>,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TVyxChannel, &CLSID_VyxChannel> {
 public:
  KVET_BEGIN_COM_MAP(TVyxChannel)
  KVET_COM_INTERFACE_ENTRY2(IChannel, IVyxChannel)
  KVET_COM_INTERFACE_ENTRY(IVyxChannel)
  KVET_COM_INTERFACE_ENTRY(IChannel_Manager)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  static constexpr int32_t kChannel = 4;

  TVyxChannel() = default;
  TVyxChannel(const TVyxChannel&) = delete;
  TVyxChannel& operator=(const TVyxChannel&) = delete;

  // Tells the manager that the channel goes.
  void FinalRelease();

  // IChannel and IVyxChannel (contract in interfaces/messaging_vyx.h).
  HRESULT GetParams(TolvChannelParams* out) override;
  HRESULT SetParams(const TolvChannelParams* params) override;
  HRESULT GetRateMonitor(IRateMonitor** out) override;
  HRESULT SendMessage(const char16_t* name, IBuffer* body, uint32_t flags,
                      IUnknown* context) override;
  HRESULT SendClientError(const char16_t* name, const tagKemoCookie& cookie, ClientErrorCode code,
                          IBuffer* data) override;

  // IChannel_Manager.
  HRESULT Init(ISession* session, ITolvManagerInternal* manager) override;
  HRESULT HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* data,
                     ITlvBlock* tlvs) override;
  HRESULT HandleClientEvent(const char16_t*, const tagKemoCookie&, uint16_t) override {
    return S_OK;
  }
  HRESULT HandleClientError(const char16_t* name, const tagKemoCookie& cookie, uint16_t code,
                            IBuffer* data) override;
  HRESULT HandleHostError(const char16_t* name, const tagKemoCookie& cookie, IUnknown* context,
                          IError* error) override;
  HRESULT HandleHostAck(const char16_t* name, const tagKemoCookie& cookie,
                        IUnknown* context) override;
  HRESULT OnManagerStateChange(ITolvManagerInternal*, ConnectionState, IError*) override {
    return S_OK;
  }
  HRESULT OnManagerShutdown(ITolvManagerInternal*) override { return S_OK; }

 private:
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<ITolvManagerInternal> m_manager;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_VYX_CHANNEL_H
