// ZOLT::TTicketAuthorizer (CLSID_TicketAuthorizer): the authorizer of a sign-on whose
// ticket was obtained in advance. Init takes a ticket object, or a serialized
// reservation or YUT ticket information; RequestTicket hands that ticket to the
// requestor one dispatch of its own message queue later, once: the next request needs
// a new Init. No network traffic, never OnTicketError.
//
// Threads: the thread of the authorizer's message queue (the creating thread).
#ifndef CORE_SIGNON_TICKET_AUTHORIZER_H
#define CORE_SIGNON_TICKET_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/signon_authorizers.h"

namespace ZOLT {

class TTicketAuthorizer : public ITicketAuthorizer,
                          public IMessageQueueOwner,
                          public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                          public KVET::CComCoClass<TTicketAuthorizer, &CLSID_TicketAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TTicketAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(ITicketAuthorizer)
  KVET_END_COM_MAP()

  // Makes the message queue; its failure fails the construction.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  HRESULT Init(IUnknown* source) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // The posted reply, when it is dispatched.
  HRESULT Reply();

 private:
  HRESULT LoadSerialized(IBuffer* buffer);

  KVET::CComPtr<ITicket> m_ticket;
  KVET::CComPtr<ITicketRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  TicketProgress m_state = TicketProgress_Idle;
  KVET::CComPtr<IMessageQueue> m_messages;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_TICKET_AUTHORIZER_H
