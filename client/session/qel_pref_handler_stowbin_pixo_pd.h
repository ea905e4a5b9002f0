// TQelPrefHandlerStowbinPixoPd: who may see the user's buddy-art item of one type
// ("qelos.privacy.pixo.<type>.mode"): attribute 202 (one byte) of the root item named
// by the type in class SBID_PixoPdInfo.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_PD_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_PD_H

#include "client/session/qel_pref_handler_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowbinPixoPd : public TQelPrefHandlerStowbin {
 public:
  // VT_I4 into *out (the caller's): 5 when the type has no item, 0 when the item has no
  // mode. E_INVALIDARG unless the key has one token.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // The value converted to VT_I4 (0 to 255, else E_INVALIDARG) stored as the mode, the
  // item added when missing: QEL_S_NEEDS_COMMIT, or QEL_S_UNCHANGED for the stored mode.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // Fires "qelos.privacy.pixo.<type>.mode" for every changed item of the class.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_PD_H
