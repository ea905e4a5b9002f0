// TQelPrefHandlerIdle: "qelos.idle.message", the away message used when the user goes
// idle, kept in the host's store as an IM's serialised text: a value set is serialised
// first, a value read is turned back into an IM object. Always ready.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_IDLE_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_IDLE_H

#include "client/session/qel_pref_handler.h"

namespace QELOS {

class TQelPrefHandlerIdle : public TQelPrefHandler {
 public:
  HRESULT Preprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Postprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Ready() override { return S_OK; }

  // The serialised form of a set value / the IM of a stored one, for the IM-valued
  // kinds: E_UNEXPECTED without a session.
  static HRESULT Serialize(TQelSession* session, QelPrefOp op, const VARIANT& in, VARIANT* out);
  static HRESULT Deserialize(TQelSession* session, QelPrefOp op, const VARIANT& in, VARIANT* out);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_IDLE_H
