// ZOLT::TServiceTicketAgent (CLSID_ServiceTicketAgent): presents service tickets to the
// login host over the command stream of group 0x23 (optionally after asking for a
// nonce), checks the server's answer with the service-ticket hook and tells the
// requestor whether access was granted. The contract is in
// interfaces/signon_service_ticket.h. Used on the login-host session's thread.
#ifndef CORE_SIGNON_SERVICE_TICKET_AGENT_H
#define CORE_SIGNON_SERVICE_TICKET_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_kemo_stream.h"
#include "interfaces/signon_service_ticket.h"

namespace ZOLT {

class TServiceTicketAgent
    : public IServiceTicketAgent,
      public IKemoStreamOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TServiceTicketAgent, &CLSID_ServiceTicketAgent> {
 public:
  KVET_BEGIN_COM_MAP(TServiceTicketAgent)
  KVET_COM_INTERFACE_ENTRY(IServiceTicketAgent)
  KVET_COM_INTERFACE_ENTRY(IKemoStreamOwner)
  KVET_END_COM_MAP()

  void FinalRelease();

  HRESULT Init(IKemoStream* stream, IServiceTicketHook* hook) override;
  HRESULT RequestAccess(IServiceTicket* ticket, IServiceTicketAgentRequestor* requestor,
                        uint32_t flags, IUnknown* context) override;

  HRESULT OnKemoReceived(IKemoStream* stream, const KemoHeaderInfo& info, IBuffer* data,
                         uint16_t requestIdLow, IUnknown* context) override;
  HRESULT OnKemoTimeout(IKemoStream* stream, uint16_t group, uint16_t type,
                        IUnknown* context) override;

  class SRequestContext;

 private:
  HRESULT SendNextKemo(SRequestContext* request);
  HRESULT SendCommand(SRequestContext* request, uint16_t type, IBuffer* body);
  void OnNonceReply(SRequestContext* request, IBuffer* data);
  void OnAccessReply(SRequestContext* request, IBuffer* data);
  int32_t CheckGrant(SRequestContext* request, ITlvBlock* block);
  void OnErrorReply(SRequestContext* request, IBuffer* data);
  HRESULT OnTicketPush(IBuffer* data);
  void Grant(SRequestContext* request);
  void Deny(SRequestContext* request, int32_t code, int32_t subcode);
  void Deny(SRequestContext* request, IError* error);

  KVET::CComPtr<IKemoStream> m_stream;
  KVET::CComPtr<IServiceTicketHook> m_hook;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_SERVICE_TICKET_AGENT_H
