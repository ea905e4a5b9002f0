// ZOLT::TQovAuthorizer (CLSID_QovAuthorizer): signs a linked screen name on through a
// session that is already online. It asks that session for the account-linking external
// service on behalf of the linked name and relays the ticket or the error to its own
// requestor, rewriting the two errors that would otherwise not read as login errors: a
// service refusal (Kemo code 5) becomes the Authorizer error of its subcode, a request
// time-out (Service code 3) Authorizer code 26. The requestor is held until its outcome.
//
// Threads: the owner's thread only. Contract: interfaces/signon_authorizers.h.
#ifndef CORE_SIGNON_QOV_AUTHORIZER_H
#define CORE_SIGNON_QOV_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_session.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TQovAuthorizer : public IQovAuthorizer,
                       public ITicketRequestor,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TQovAuthorizer, &CLSID_QovAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TQovAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IQovAuthorizer)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_END_COM_MAP()

  // IAuthorizer
  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  // IQovAuthorizer
  HRESULT Init(ISession* session) override;
  HRESULT SetUsername(const char16_t* name) override;
  // ITicketRequestor: the parent session's answers.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override;
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t* prompt, uint32_t retry) override;
  HRESULT OnPasswordRequired(IUnknown* context) override;

  // Rewrites error in place as the linked session's requestor reads it.
  static void RewriteError(IError* error);

 private:
  KVET::CComPtr<ITicketRequestor> EndRequest();

  KVET::CComPtr<ISession> m_session;
  QUIB::TBstr m_screenName;
  KVET::CComPtr<ITicketRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  TicketProgress m_progress = TicketProgress_Idle;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_QOV_AUTHORIZER_H
