// TQelPrefHandlerAway: "qelos.away.messages" and "qelos.away.messages.*", the away
// messages the host keeps for the user to choose from. The host's store holds each as an
// IM's serialised text: a value set (one message, or a VT_ARRAY|VT_VARIANT of them) is
// serialised first, element by element; a value read is turned back into IM objects the
// same way. Always ready.
//
// Preprocess hands out a new VARIANT (BSTR or array of BSTRs) that the caller clears;
// Postprocess a new VARIANT (VT_DISPATCH IM, or an array of them) that the caller clears.
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_AWAY_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_AWAY_H

#include "client/session/qel_pref_handler.h"

namespace QELOS {

class TQelPrefHandlerAway : public TQelPrefHandler {
 public:
  HRESULT Preprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Postprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out) override;
  HRESULT Ready() override { return S_OK; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_AWAY_H
