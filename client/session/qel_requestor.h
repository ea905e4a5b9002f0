// TQelRequestor: the core requestor of one asynchronous host request of the session
// (user look-ups, e-mail and location searches, invitation mails, service tickets, account
// confirmation, reports and warnings). It turns the answer into the request's one host
// event, carrying the transaction id of the request's context (TQelContext). The core
// holds it for the request; an answer that arrives after the session has gone is
// dropped.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_REQUESTOR_H
#define CLIENT_SESSION_QEL_REQUESTOR_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_user_lookup.h"
#include "interfaces/messaging_services.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/signon_ticket.h"

namespace QELOS {

class TQelRequestor : public IUserLookupRequestor,
                      public IInviteRequestor,
                      public ITicketRequestor,
                      public IAdminConfirmAccountRequestor,
                      public ITolvWarningRequestor,
                      public ITolvReportRequestor,
                      public ILocateGroupInfoRequestor,
                      public ILocateLocationRequestor,
                      public TQelSessionSubscriber,
                      public TQelRefCounted {
 public:
  // A requestor tied to session with one reference (E_POINTER for null arguments).
  static HRESULT Create(TQelSession* session, TQelRequestor** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IUserLookupRequestor: 106 with the names (QEL_E_NOT_FOUND when there are none).
  HRESULT OnRequestScreenNamesComplete(const char16_t* address, IUnknown* context,
                                       IStringList* names) override;
  HRESULT OnRequestScreenNamesError(const char16_t* address, IUnknown* context,
                                    IError* error) override;
  // IInviteRequestor: 107.
  HRESULT OnSendInviteComplete(const char16_t* address, IUnknown* context) override;
  HRESULT OnSendInviteError(const char16_t* address, IUnknown* context, IError* error) override;
  // ITicketRequestor: 108 with host, port and the ticket; progress and key requests do
  // nothing, a password request answers E_NOTIMPL.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
  // IAdminConfirmAccountRequestor: 109.
  HRESULT OnConfirmAccountComplete(IUnknown* context) override;
  HRESULT OnConfirmAccountError(IUnknown* context, IError* error) override;
  // ITolvWarningRequestor, ITolvReportRequestor: 104 about the user of the name.
  HRESULT OnWarnUserComplete(const char16_t* name, IUnknown* context, int32_t increase,
                             int32_t newLevel) override;
  HRESULT OnWarnUserError(const char16_t* name, IUnknown* context, IError* error) override;
  HRESULT OnReportUserComplete(const char16_t* name, IUnknown* context) override;
  HRESULT OnReportUserError(const char16_t* name, IUnknown* context, IError* error) override;
  // ILocateGroupInfoRequestor: 105 with the user objects of the records.
  HRESULT OnRequestGroupInfoComplete(IStringList* names, IUnknown* context,
                                     IObjectList* users) override;
  HRESULT OnRequestGroupInfoError(IStringList* names, IUnknown* context, IError* error) override;
  // ILocateLocationRequestor: 106 with one new location object per block
  // (QEL_E_NOT_FOUND when there are none).
  HRESULT OnRequestLocationInfoComplete(IUnknown* context, IObjectList* blocks) override;
  HRESULT OnRequestLocationInfoError(IUnknown* context, IError* error) override;

 private:
  TQelRequestor() = default;
  // Fires (session, id, result) for the simple answers.
  void FireResult(int32_t event, IUnknown* context, HRESULT result);
  void FireLookup(IUnknown* context, HRESULT result, const VARIANT& names);
  void FireService(IUnknown* context, HRESULT result, const char16_t* host, int32_t port,
                   const VARIANT& ticket);
  void FireReport(const char16_t* name, IUnknown* context, HRESULT result, int32_t first,
                  int32_t second);
  void FireGroupInfo(IStringList* names, IUnknown* context, HRESULT result, const VARIANT& users);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_REQUESTOR_H
