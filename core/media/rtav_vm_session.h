// TRtavVmSession: one SIP call of the local user to the service's mail server, to leave
// or reach a voice or video mail for a named user. It asks the service for the ticket
// of the named service "voicemail" or "videomail" (TLV 4: the user), which names the
// server and the SIP user to call there (the ticket's cookie), and has the engine call
// it over TCP. Every failure after Init ends it with a rendezvous error (10, 1).
//
// Threads: the sign-on session's thread only.
// Ownership: made by the agent (which it holds), not listed; it holds its ticket and its
// engine call, whose raw owner it is; listeners are held raw.
#ifndef CORE_MEDIA_RTAV_VM_SESSION_H
#define CORE_MEDIA_RTAV_VM_SESSION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/media/rtav_engine.h"
#include "interfaces/media_rtav_mail.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRtavVmSession : public IRtavVmSessionInternal,
                       public ITicketRequestor,
                       public TRtavSessionImplOwner,
                       public IListenableImpl<IRtavVmSessionListener, &IID_IRtavVmSessionListener>,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavVmSession)
  KVET_COM_INTERFACE_ENTRY2(IUnknown, IRtavVmSessionInternal)
  KVET_COM_INTERFACE_ENTRY2(IRtavVmSession, IRtavVmSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IRtavVmSessionInternal)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()
  // One count for all bases (the component object implements them).
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  TRtavVmSession() = default;
  virtual ~TRtavVmSession() = default;
  void FinalRelease();

  // IRtavVmSession and IRtavVmSessionInternal.
  HRESULT Close() override;
  HRESULT Init(IRtavAgentInternal* agent, const char16_t* name, bool video) override;

  HRESULT GetVideoWindow(const IID& iid, void** out);

  // ITicketRequestor.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }

  // TRtavSessionImplOwner.
  HRESULT OnReady(TRtavSessionImpl* call, bool readyFlag) override;
  HRESULT OnStateChange(TRtavSessionImpl* call, RendezvousState state, IError* error) override;
  HRESULT OnStreamStateChange(TRtavSessionImpl* call, RtavStreamKind stream,
                              RendezvousState state, RtavStreamReason reason) override;
  HRESULT OnAudioLevelChange(TRtavSessionImpl*, RtavAudioDevice, int32_t) override { return S_OK; }
  HRESULT OnPropertyChange(TRtavSessionImpl*) override { return S_OK; }
  HRESULT OnInfoReceived(TRtavSessionImpl*, const char16_t*, const char16_t*) override {
    return S_OK;
  }
  HRESULT OnSubscriptionStatus(TRtavSessionImpl*, const char16_t*, bool) override { return S_OK; }
  HRESULT OnNotifyReceived(TRtavSessionImpl*, const char16_t*, const char16_t*,
                           const char16_t*) override {
    return S_OK;
  }

 private:
  HRESULT RequestTicket();
  void ResetAndNotify(IError* error);
  void EndWithError();
  void ChangeState(RendezvousState state, IError* error);

  KVET::CComPtr<IRtavAgentInternal> m_agent;
  RendezvousState m_state = 0;
  QUIB::TBstr m_name;
  bool m_video = false;
  KVET::CComPtr<ITicket> m_ticket;
  KVET::CComPtr<TRtavSessionImpl> m_call;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_VM_SESSION_H
