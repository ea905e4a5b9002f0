// TQelPrefHandlerUser: a buddy's friendly name, e-mail address and note
// ("qelos.buddies.<name>.<field>"; param1 is the QelUserProp). The first token names
// the user, with "." written "%2E" and "%" written "%25". It also lists the buddies
// under "qelos.buddies" and the per-buddy keys under "qelos.buddies.<name>".
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_USER_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_USER_H

#include "client/session/qel_pref_handler.h"

namespace QELOS {

class TQelPrefHandlerUser : public TQelPrefHandler {
 public:
  // The user's property into *out (the caller's); QEL_E_NOT_FOUND for an unknown user.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // Writes the field into the user's stored item: QEL_S_CHANGE_ACCEPTED.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) override;

 private:
  HRESULT AddBuddyKeys(SAFEARRAY*& array);
  static HRESULT AddFieldKeys(const QUIB::TBstr& name, SAFEARRAY*& array);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_USER_H
