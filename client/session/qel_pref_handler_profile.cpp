/*
 * Routes the profile either to the session or to the host's store. GetValue and SetValue decide on
 * each call through HostBased, and E_NOINTERFACE passes the operation on to the host. The text
 * conversion is borrowed from the idle handler.
 */
#include "client/session/qel_pref_handler_profile.h"

#include "client/session/qel_pref_handler_idle.h"
#include "client/session/qel_session.h"

namespace QELOS {

bool TQelPrefHandlerProfile::HostBased() const {
  // False without a session too, which is why GetValue and SetValue test for one first and can
  // report E_UNEXPECTED.
  return Session() && Session()->IsHostBasedProfile() == S_OK;
}

HRESULT TQelPrefHandlerProfile::GetValue(const char16_t*, VARIANT* out) {
  if (!Session()) return E_UNEXPECTED;
  return HostBased() ? Session()->GetProfile(out) : E_NOINTERFACE;
}

// The tree reports the change itself (listeners and 300), so the session's own
// preference event is not fired a second time.
HRESULT TQelPrefHandlerProfile::SetValue(const char16_t*, const VARIANT& value) {
  if (!Session()) return E_UNEXPECTED;
  return HostBased() ? Session()->SetProfile(value, false, true) : E_NOINTERFACE;
}

HRESULT TQelPrefHandlerProfile::Preprocess(const char16_t*, QelPrefOp op, const VARIANT& in,
                                           VARIANT* out) {
  // No key or storage test is made here; the operation alone decides whether the value is
  // converted.
  return TQelPrefHandlerIdle::Serialize(Session(), op, in, out);
}

HRESULT TQelPrefHandlerProfile::Postprocess(const char16_t*, QelPrefOp op, const VARIANT& in,
                                            VARIANT* out) {
  return TQelPrefHandlerIdle::Deserialize(Session(), op, in, out);
}

}  // namespace QELOS
