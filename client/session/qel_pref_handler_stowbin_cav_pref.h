// TQelPrefHandlerStowbinCavPref: the two bits of the stored list's privacy-preference
// word (attribute 204 of the privacy item): "qelos.privacy.asymmetric" (mask 1) and
// "qelos.privacy.discloseWireless" (mask 2), both with the opposite sense (param1 the
// mask, param2 bit 0 the opposite sense).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_CAV_PREF_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_CAV_PREF_H

#include "client/session/qel_pref_handler_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowbinCavPref : public TQelPrefHandlerStowbin {
 public:
  // VT_BOOL into *out (the caller's).
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // QEL_S_NEEDS_COMMIT, QEL_S_UNCHANGED, or E_INVALIDARG for a value with no boolean form.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // Fires "qelos.privacy.discloseWireless" when a server change moved its bit.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  bool Opposite() const { return (Param2() & 1) != 0; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_CAV_PREF_H
