// TQelServiceTicket: the host's read-only view of a service ticket the session obtained
// (IQelServiceTicket). It holds the core ticket and copies nothing.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_SERVICE_TICKET_H
#define CLIENT_SESSION_QEL_SERVICE_TICKET_H

#include "client/session/qel_object.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_records.h"
#include "interfaces/signon_service_ticket.h"

namespace QELOS {

class TQelServiceTicket : public TQelNoDispatch<IQelServiceTicket>, public TQelRefCounted {
 public:
  // A new object over ticket (may be null: its properties then answer E_UNEXPECTED).
  static HRESULT Create(IServiceTicket* ticket, TQelServiceTicket** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelServiceTicketProp id, VARIANT* out) override;
  HRESULT put_Property(QelServiceTicketProp id, VARIANT value) override;

 private:
  TQelServiceTicket() = default;
  // The ticket bytes with the cursor after the header (checked against its length
  // field) or, when whole, at 0; *value the header's value.
  HRESULT TicketData(bool whole, TQelPtr<IBuffer>& buffer, int16_t* value);
  HRESULT DataProperty(QelServiceTicketProp id, VARIANT* out);

  TQelPtr<IServiceTicket> m_ticket;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SERVICE_TICKET_H
