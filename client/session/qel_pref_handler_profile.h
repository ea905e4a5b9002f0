// TQelPrefHandlerProfile: "qelos.general.profile". A host-based profile (the default) is
// the session's own copy: reads give TQelSession::GetProfile, writes publish through
// TQelSession::SetProfile. With "qelos.general.localProfileStorage" true the host's
// store keeps it as an IM's serialised text (serialised on set, turned back into an IM
// on read). Always ready.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_PROFILE_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_PROFILE_H

#include "client/session/qel_pref_handler.h"

namespace QELOS {

class TQelPrefHandlerProfile : public TQelPrefHandler {
 public:
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  HRESULT Preprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Postprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Ready() override { return S_OK; }

 private:
  bool HostBased() const;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_PROFILE_H
