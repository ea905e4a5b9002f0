// TQelPrefHandlerAdmin: the administration items kept by the server (param1 is the
// AdminInfoType: 1 screen-name format, 3 e-mail address, 4 registration status). They
// cannot be read at once: a request goes to the administration service and its answer
// arrives as OnPreferenceRequestResult (301); a change is handed to the service and its
// outcome arrives as a preference change (300). Each item is refused while the account
// flags restrict it (masks 4, 1 and 32).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_ADMIN_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_ADMIN_H

#include "client/session/qel_pref_handler.h"

struct IAdminManager;

namespace QELOS {

class TQelPrefHandlerAdmin : public TQelPrefHandler {
 public:
  // Always QEL_E_MUST_REQUEST.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // Sends the request; *id the transaction id of the 301 to come. Nothing is sent when
  // the item is restricted (QEL_E_SESSION_RESTRICTED) or the service is missing.
  HRESULT RequestValue(const char16_t* key, int32_t* id) override;
  // Hands the text (VT_EMPTY: empty) to the service: QEL_S_CHANGE_ACCEPTED.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;

 private:
  // 0 when the account may use the item; QEL_E_SESSION_RESTRICTED; E_FAIL for a type
  // without an item.
  HRESULT VerifyAdminInfoAccess();
  // The session's administration manager with a reference (the caller's).
  HRESULT GetAdminManager(IAdminManager** out);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_ADMIN_H
