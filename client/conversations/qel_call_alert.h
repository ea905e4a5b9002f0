// TQelCallAlert: the host's object for one interactive alert (IQelCallAlert), which
// invites an answer. It holds the alert's data, its TLV block and the tail that follows
// the block (references to the core's objects, never changed), reads its properties
// from them, and answers through its session (SendReply). A session subscriber: once
// the session has gone, properties and replies answer E_UNEXPECTED.
//
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_CALL_ALERT_H
#define CLIENT_CONVERSATIONS_QEL_CALL_ALERT_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_alerts.h"

namespace QELOS {

class TQelCallAlert : public TQelNoDispatch<IQelCallAlert>,
                      public TQelSessionSubscriber,
                      public TQelRefCounted {
 public:
  // A new call alert bound to session, with one reference in *out: E_UNEXPECTED unless
  // data, attributes and tail are all given; E_POINTER for a null out; E_OUTOFMEMORY;
  // the binding's failure.
  static HRESULT Create(TQelSession* session, IBuffer* data, uint16_t value16, uint32_t value32,
                        ITlvBlock* attributes, IBuffer* tail, TQelCallAlert** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelAlert: not served by call alerts (E_NOTIMPL).
  HRESULT get_Type(QelAlertType* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  // IQelCallAlert
  HRESULT get_Property(QelCallAlertProp id, VARIANT* out) override;
  HRESULT SendReply(VARIANT value32, VARIANT a, VARIANT b, VARIANT tail) override;

 private:
  TQelCallAlert(uint16_t value16, uint32_t value32) : m_value16(value16), m_value32(value32) {}
  HRESULT GetText(int32_t tag, VARIANT* out);
  HRESULT GetId(VARIANT* out);
  HRESULT GetUnsigned(int32_t tag, VARIANT* out);
  HRESULT GetTail(VARIANT* out);
  HRESULT GetTailStream(VARIANT* out);
  static HRESULT ToU32(const VARIANT& value, uint32_t& out);
  static HRESULT TailToBuffer(const VARIANT& tail, TQelPtr<IBuffer>& out);

  TQelPtr<IBuffer> m_data;
  uint16_t m_value16;
  uint32_t m_value32;
  TQelPtr<ITlvBlock> m_attributes;
  TQelPtr<IBuffer> m_tail;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_CALL_ALERT_H
