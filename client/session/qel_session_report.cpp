// TQelSession's user reports and warnings, used by user objects' Report. The
// message-service requests behind them are not built yet.
#include "client/session/qel_session.h"

namespace QELOS {

HRESULT TQelSession::ReportUser(TQelUser* user, bool, const char16_t*, int32_t* transactionId) {
  if (transactionId) *transactionId = 0;
  if (!user) return E_POINTER;
  return E_NOTIMPL;
}

}  // namespace QELOS
