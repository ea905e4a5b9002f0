// ZOLT::TAlertNotification: one notification of the alert service read from its
// command (cookie, alert id, U16-count TLV block) into the SAlertNotification record of
// its kind. The reader owns the record's strings and block; they live as long as it.
//
// Threads: the thread that reads; no shared state.
#ifndef CORE_MESSAGING_ALERT_NOTIFICATION_H
#define CORE_MESSAGING_ALERT_NOTIFICATION_H

#include "core/component/com_ptr.h"
#include "interfaces/messaging_services.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TAlertNotification {
 public:
  TAlertNotification() = default;
  TAlertNotification(const TAlertNotification&) = delete;
  TAlertNotification& operator=(const TAlertNotification&) = delete;

  // Reads the command from its cursor: 0 when a record is to be passed on, 1 when the
  // kind passes nothing on or a required TLV is missing, E_FAIL when the command
  // is cut (nothing is read past its end).
  HRESULT Read(IBuffer* command);
  const GUID& AlertId() const { return m_alertId; }
  const SAlertNotification& Record() const { return m_record; }

 private:
  bool ReadMail();
  bool ReadPictures();
  bool ReadTelephony();
  bool ReadMorvane();
  void ReadRendered();
  void SplitMailTexts();
  const char16_t* Text(int tag, QUIB::TBstr& out);
  int32_t Integer(int tag, int32_t absent);

  GUID m_alertId = {};
  SAlertNotification m_record = {};
  KVET::CComPtr<ITlvBlock> m_block;
  QUIB::TBstr m_texts[6];
  QUIB::TBstr m_language;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_ALERT_NOTIFICATION_H
