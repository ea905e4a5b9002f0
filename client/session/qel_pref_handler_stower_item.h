// TQelPrefHandlerStowerItem: a buddy's alert settings kept in its stored item
// ("qelos.buddies.<name>.alerts.flags" and its five flag keys, attribute 317, a 16-bit
// word; "qelos.buddies.<name>.alerts.soundNameWin", attribute 318, a string). param1 is
// the attribute, param2 the flag mask (0: the whole word).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWER_ITEM_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWER_ITEM_H

#include "client/session/qel_pref_handler_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowerItem : public TQelPrefHandlerStowbin {
 public:
  // The flag (VT_BOOL), the word (VT_UI4) or the sound name (BSTR) into *out (the
  // caller's); QEL_E_NOT_FOUND for an unknown user, a user without a stored item or an
  // item without the attribute.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // QEL_S_NEEDS_COMMIT, QEL_S_UNCHANGED, or E_INVALIDARG for a value of the wrong type.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // Fires the flags and sound keys of buddies whose items the server changed.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  HRESULT SetFlags(TQelUser* user, const VARIANT& value);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWER_ITEM_H
