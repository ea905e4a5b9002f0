// ZOLT::TMurnWoxAuthorizer (CLSID_MurnWoxAuthorizer): once a login-host session is
// signed on, obtains a connection ticket with one tunnel-reservation request over the
// session's command stream of group 0x62 and reports it to its requestor. A request the
// host leaves unanswered ends after 30 seconds. Contract: IMurnWoxAuthorizer in
// interfaces/signon_authorizers.h. Used on the login-host session's thread.
#ifndef CORE_SIGNON_MURN_WOX_AUTHORIZER_H
#define CORE_SIGNON_MURN_WOX_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_kemo_stream.h"

namespace ZOLT {

class TMurnWoxAuthorizer
    : public IMurnWoxAuthorizer,
      public IKemoStreamOwner,
      public ITimerOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TMurnWoxAuthorizer, &CLSID_MurnWoxAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TMurnWoxAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IMurnWoxAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IKemoStreamOwner)
  KVET_END_COM_MAP()

  void FinalRelease();

  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  HRESULT Init(IKemoStream* stream) override;
  HRESULT SetFlags(uint32_t flags) override;

  HRESULT OnKemoReceived(IKemoStream* stream, const KemoHeaderInfo& info, IBuffer* data,
                         uint16_t requestIdLow, IUnknown* context) override;
  HRESULT OnKemoTimeout(IKemoStream* stream, uint16_t group, uint16_t type,
                        IUnknown* context) override;

  HRESULT OnTimer(ITimer* timer) override;

 private:
  HRESULT SendMurnTunnelReservationReq();
  HRESULT StartTimeout();
  void ProcessMurnTunnelReservationReply(IBuffer* data, bool secure);
  void ReportResult(ITicket* ticket, IError* error);
  void ReportFailure();
  void Forget();

  TicketProgress m_progress = TicketProgress_Idle;
  int32_t m_defaultPort = 0;
  KVET::CComPtr<IKemoStream> m_stream;
  KVET::CComPtr<ITicketRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  uint32_t m_flags = 0;
  KVET::CComPtr<ITimer> m_timer;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_MURN_WOX_AUTHORIZER_H
