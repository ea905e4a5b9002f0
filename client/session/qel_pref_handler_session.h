// TQelPrefHandlerSession: a kind in the stored-list handler list that serves no key of
// its own: requests and writes give E_NOTIMPL, the rest is the base behaviour.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_SESSION_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_SESSION_H

#include "client/session/qel_pref_handler.h"

namespace QELOS {

class TQelPrefHandlerSession : public TQelPrefHandler {
 public:
  HRESULT RequestValue(const char16_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetValue(const char16_t*, const VARIANT&) override { return E_NOTIMPL; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_SESSION_H
