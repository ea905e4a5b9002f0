// TQelAlert: the host's object for one notification of the alert service (IQelAlert):
// new mail, new pictures, a pre-rendered notice, or a kind it has no values for. It
// copies the time and its kind's values from the core record when it is made (the
// record is lent for the listener call only) and never changes afterwards.
//
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_ALERT_H
#define CLIENT_CONVERSATIONS_QEL_ALERT_H

#include "client/session/qel_object.h"
#include "interfaces/messaging_services.h"
#include "interfaces/qel_alerts.h"

namespace QELOS {

class TQelAlert : public TQelNoDispatch<IQelAlert>, public TQelRefCounted {
 public:
  // A new alert for the record, with one reference in *out: E_UNEXPECTED for a null
  // record, E_POINTER for a null out, E_OUTOFMEMORY.
  static HRESULT Create(const GUID& alertId, const SAlertNotification* record, TQelAlert** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelAlert
  HRESULT get_Type(QelAlertType* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;

 private:
  static constexpr int32_t kMaxValues = 8;

  explicit TQelAlert(const GUID& alertId) : m_alertId(alertId) {}
  ~TQelAlert() override;
  HRESULT CopyValues(const SAlertNotification& record);
  HRESULT CopyMail(const SAlertNotification& record);
  HRESULT CopyRendered(const SAlertNotification& record);
  // The value at index of an alert of kind; E_INVALIDARG unless the alert is of that
  // kind and holds the index.
  HRESULT GetValue(const GUID& kind, int32_t index, VARIANT* out);

  GUID m_alertId;
  uint32_t m_time = 0;
  int32_t m_count = 0;
  VARIANT m_values[kMaxValues];
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_ALERT_H
