// The mapping of the core's failures and outcome reasons to QelResult codes, and two
// value helpers. ZoltToQelError records the core error's text as the process-wide
// error information (QelGetErrorInfo) for every non-zero result.
//
// Threads: the session's thread; the error-information slot is process-wide (the last
// writer wins).
#ifndef CLIENT_SESSION_QEL_ERROR_MAP_H
#define CLIENT_SESSION_QEL_ERROR_MAP_H

#include "interfaces/net_error.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

namespace QELOS {

// Service group numbers that change how a KEMO error is read.
enum EQelErrorGroup : int32_t {
  kGroupNone = 0,
  kGroupTolv = 4,
  kGroupUserLookup = 10,
  kGroupChatRoom = 14,
  kGroupRilk = 15,
  kGroupPixo = 16,
  kGroupStowbin = 19,
};
// The TOLV subtype of a report (warning) request's answer.
inline constexpr int32_t kTolvReportSubtype = 9;

// The core error as a client result; 0 (nothing recorded) for a null error or an
// outcome that means success. group: the service whose request failed (0 when none);
// subtype: the failed request's KEMO subtype.
QelResult ZoltToQelError(IError* error, int32_t group, int32_t subtype);
QelResult ZoltToQelRejectReason(int32_t reason);
QelResult ZoltToQelCancelReason(int32_t reason);
QelResult ZoltToQelFileXferResult(int32_t result);
QelResult ZoltToQelRtavReason(int32_t reason);
// The reason sent to a peer when a proposal is rejected with code.
int32_t QelToZoltRejectReason(QelResult code);

// The GUID in braced upper-case form as a new string the caller frees.
QelResult QelUuidToString(const GUID& id, char16_t** out);
// 0 when equal, else a value ordering lhs against rhs (see the .cpp for the rules).
int32_t QelVarCompare(const VARIANT& lhs, const VARIANT& rhs);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_ERROR_MAP_H
