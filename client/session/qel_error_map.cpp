/*
 * Turns a core error, or a bare outcome reason, into one QelResult by table lookup, and adds two
 * value helpers for GUID text and VARIANT ordering. ZoltToQelError reads category, code and
 * subcode from the error, and MapCategory picks the table or helper for that category. The service
 * group and subtype matter only for KEMO and disconnect errors, where the same number means
 * different things per service. Values without a row get the fallback named at the call, mostly
 * E_FAIL. The tables are constant, so the only shared state touched is the error information
 * written for a non-zero result.
 */
#include "client/session/qel_error_map.h"

#include "interfaces/dwem_api.h"
#include "interfaces/qel_session.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// One row of a lookup: a value and its result.
struct TMapRow {
  int32_t value;
  QelResult result;
};

// The first matching row wins, so a value must appear once per table; row order is otherwise free,
// and the tables group rows by result. On a miss result is left untouched, which LookupOr and
// MapKemo rely on.
template <size_t N>
bool Lookup(const TMapRow (&rows)[N], int32_t value, QelResult& result) {
  for (const TMapRow& row : rows) {
    if (row.value != value) continue;
    result = row.result;
    return true;
  }
  return false;
}

// The answer of Lookup can be ignored here: result already holds the fallback and is overwritten
// only on a match.
template <size_t N>
QelResult LookupOr(const TMapRow (&rows)[N], int32_t value, QelResult fallback) {
  QelResult result = fallback;
  Lookup(rows, value, result);
  return result;
}

// Code 50 has no row because MapCategory handles it first, through kOpenAuth and the subcode.
const TMapRow kAuthorizer[] = {
    {1, QEL_E_INVALID_ACCOUNT},      {7, QEL_E_INVALID_ACCOUNT},
    {8, QEL_E_INVALID_ACCOUNT},      {9, QEL_E_INVALID_ACCOUNT},
    {2, QEL_E_SERVICE_UNAVAILABLE},  {12, QEL_E_SERVICE_UNAVAILABLE},
    {13, QEL_E_SERVICE_UNAVAILABLE}, {14, QEL_E_SERVICE_UNAVAILABLE},
    {15, QEL_E_SERVICE_UNAVAILABLE}, {16, QEL_E_SERVICE_UNAVAILABLE},
    {18, QEL_E_SERVICE_UNAVAILABLE}, {19, QEL_E_SERVICE_UNAVAILABLE},
    {20, QEL_E_SERVICE_UNAVAILABLE}, {21, QEL_E_SERVICE_UNAVAILABLE},
    {41, QEL_E_SERVICE_UNAVAILABLE}, {4, QEL_E_INCORRECT_PASSWORD},
    {5, QEL_E_INCORRECT_PASSWORD},   {6, QEL_E_BAD_INPUT},
    {17, QEL_E_SUSPENDED_ACCOUNT},   {24, QEL_E_RATE_LIMITED},
    {29, QEL_E_RATE_LIMITED},        {26, QEL_E_TIMEOUT},
    {27, QEL_E_MANDATORY_UPGRADE},   {32, QEL_E_INVALID_TOKEN_KEY},
    {34, QEL_E_CREDIT_CARD_VALIDATION}, {36, QEL_E_LINK_RULE_REJECT},
    {38, QEL_E_LINK_BROKEN},         {45, QEL_E_INVALID_KEY},
    {46, QEL_E_OVER_LIMIT_KEY},      {47, QEL_E_EXPIRED_KEY},
    {48, QEL_E_SUSPENDED_KEY},
};
// Authorizer code 50 (web login) by subcode.
constexpr int32_t kOpenAuthError = 50;
const TMapRow kOpenAuth[] = {
    {1, QEL_E_INVALID_ACCOUNT}, {2, QEL_E_SERVICE_UNAVAILABLE}, {5, QEL_E_SERVICE_UNAVAILABLE},
    {100, QEL_E_SERVICE_UNAVAILABLE}, {3, QEL_E_CODE_0310}, {4, QEL_E_INVALID_KEY},
    {6, QEL_E_INVALID_KEY},
};
// Codes 1 and 6 are left out because their result depends on the group; MapDisconnect answers them
// before it looks here.
const TMapRow kDisconnect[] = {
    {2, QEL_E_ACCOUNT_DELETED}, {3, QEL_E_EJECTED}, {4, QEL_E_SIGNED_ON_ELSEWHERE},
    {5, QEL_E_DISCONNECTED},    {7, QEL_E_REQUEST_DENIED},
};
// For TOLV requests other than reports. The report table below reuses the same subcodes with other
// results: 2 is QEL_E_REMOTE_RESTRICTED here but QEL_E_REQUEST_DENIED there.
const TMapRow kKemoTolv[] = {
    {2, QEL_E_REMOTE_RESTRICTED}, {7, QEL_E_CODE_0253},      {9, QEL_E_CODE_0255},
    {10, QEL_E_INVALID_KEY},      {11, QEL_E_OVER_LIMIT_KEY}, {12, QEL_E_OVER_LIMIT_KEY},
    {13, QEL_E_OVER_LIMIT_KEY},   {14, QEL_E_REQUEST_DENIED}, {15, QEL_E_CODE_0229},
};
const TMapRow kKemoReport[] = {
    {1, QEL_E_CODE_0264}, {2, QEL_E_REQUEST_DENIED},      {3, QEL_E_REQUEST_DENIED},
    {4, QEL_E_CODE_0267}, {5, QEL_E_SERVICE_UNAVAILABLE}, {6, QEL_E_RATE_LIMITED},
    {7, QEL_E_CODE_0265}, {8, QEL_E_CODE_0266},
};
const TMapRow kKemoChatRoom[] = {
    {4, QEL_E_CODE_0254},  {49, QEL_E_CODE_0254},       {50, QEL_E_CODE_0254},
    {51, QEL_E_CODE_0254}, {7, QEL_E_BAD_INPUT},        {11, QEL_E_TOO_LARGE},
    {24, QEL_E_NOT_SUPPORTED}, {48, QEL_E_RATE_LIMITED}, {72, QEL_E_CODE_0218},
    {74, QEL_E_EJECTED},   {76, QEL_E_CONTENT_REFUSED},
};
const TMapRow kKemoRilk[] = {{3, QEL_E_DIRECTORY_REFUSED}};
const TMapRow kKemoPixo[] = {
    {1, QEL_E_BAD_INPUT}, {2, QEL_E_BAD_INPUT}, {3, QEL_E_BAD_INPUT}, {5, QEL_E_BAD_INPUT},
    {4, QEL_E_TOO_LARGE}, {6, QEL_E_CONTENT_REFUSED}, {7, QEL_E_NOT_FOUND},
};
const TMapRow kKemoStowbin[] = {
    {3, QEL_E_ALREADY_EXISTS}, {12, QEL_E_LIMIT_REACHED}, {17, QEL_E_LIMIT_REACHED},
    {14, QEL_E_CODE_0268},     {16, QEL_E_BAD_INPUT},     {20, QEL_E_CODE_0228},
};
// Keyed by the general KEMO code, not the subcode, and used when the subcode is 0 or has no row in
// its group's table.
const TMapRow kKemoCode[] = {
    {2, QEL_E_RATE_LIMITED},      {4, QEL_E_NOT_LOGGED_ON},    {5, QEL_E_SERVICE_UNAVAILABLE},
    {9, QEL_E_NOT_SUPPORTED_BY_PEER}, {10, QEL_E_TOO_LARGE},   {13, QEL_E_REQUEST_DENIED},
    {16, QEL_E_BLOCKED},          {20, QEL_E_NOT_FOUND},       {30, QEL_E_IN_FREE_AREA},
    {31, QEL_E_PARENTAL_CONTROLS}, {32, QEL_E_REMOTE_RESTRICTED},
};
// Code 0 maps to S_OK, so an error object can still mean success; ZoltToQelError then records no
// text.
const TMapRow kSocket[] = {
    {0, S_OK},
    {2, QEL_E_HOST_UNREACHABLE},  {4, QEL_E_HOST_UNREACHABLE},   {5, QEL_E_HOST_UNREACHABLE},
    {3, QEL_E_HOST_NOT_FOUND},    {6, QEL_E_DISCONNECTED},       {17, QEL_E_DISCONNECTED},
    {7, QEL_E_PROXY_UNREACHABLE}, {9, QEL_E_PROXY_UNREACHABLE},  {10, QEL_E_PROXY_UNREACHABLE},
    {12, QEL_E_PROXY_UNREACHABLE}, {8, QEL_E_PROXY_NOT_FOUND},   {11, QEL_E_PROXY_AUTH_FAILED},
    {13, QEL_E_TUNNEL_UNREACHABLE}, {15, QEL_E_TUNNEL_UNREACHABLE},
    {16, QEL_E_TUNNEL_UNREACHABLE}, {14, QEL_E_TUNNEL_NOT_FOUND},
    {21, QEL_E_SSL_HANDSHAKE_FAILED},
};
// Codes 1, 4 and 5 are absent because MapRendezvous resolves them from the subcode before it
// reaches this table.
const TMapRow kRendezvous[] = {
    {0, S_OK},
    {3, QEL_E_TIMEOUT},          {6, QEL_E_VERSION_MISMATCH}, {7, QEL_E_SECURITY_MISMATCH},
    {8, QEL_E_RATE_LIMITED},     {9, QEL_E_NO_ADDRESS},       {19, QEL_E_DISCONNECTED},
    {20, QEL_E_DISCONNECTED},    {21, QEL_E_PEER_UNREACHABLE},
};
const TMapRow kRendezvousError[] = {
    {1, QEL_E_FILE_NOT_FOUND}, {2, QEL_E_CODE_0223}, {3, QEL_E_CODE_0221}, {4, QEL_E_TOO_LARGE},
};
const TMapRow kCategory18[] = {{1, QEL_E_EJECTED}, {2, QEL_E_CODE_0282}, {3, QEL_E_CODE_0281}};
const TMapRow kCategory20[] = {
    {1025, QEL_E_INCORRECT_PASSWORD}, {1028, QEL_E_TIMEOUT}, {1029, QEL_E_TIMEOUT},
    {1044, QEL_E_RATE_LIMITED},       {1052, QEL_E_SUSPENDED_ACCOUNT},
};
// Reasons 1 to 3 share one result, so the original number cannot be recovered from it; kRejectBack
// is therefore a table of its own and not a reversal of this one.
const TMapRow kReject[] = {
    {1, QEL_E_DECLINED},        {2, QEL_E_DECLINED},        {3, QEL_E_DECLINED},
    {4, QEL_E_REJECT_REASON_4}, {5, QEL_E_DECLINED_AWAY},   {6, QEL_E_ACCEPT_FAILED},
    {7, QEL_E_REJECT_REASON_7}, {8, QEL_E_NOT_FOUND},       {9, QEL_E_VERSION_MISMATCH},
    {10, QEL_E_SECURITY_MISMATCH},
};
// Here the value column holds the QelResult and the result column the number sent to the peer.
// Each row reads back through kReject to the same code; 0 does so by having no row there and
// taking the QEL_E_NOT_SUPPORTED_BY_PEER fallback.
const TMapRow kRejectBack[] = {
    {QEL_E_NOT_SUPPORTED_BY_PEER, 0}, {QEL_E_DECLINED_AWAY, 5},      {QEL_E_ACCEPT_FAILED, 6},
    {QEL_E_VERSION_MISMATCH, 9},      {QEL_E_SECURITY_MISMATCH, 10},
};
// Both 0 and 2 count as success.
const TMapRow kFileXfer[] = {
    {0, S_OK}, {2, S_OK}, {1, QEL_E_ALREADY_EXISTS}, {3, QEL_E_CANCELLED}, {4, QEL_E_CODE_0224},
};

// These two categories are matched by plain number, which works because MapCategory switches on
// int32_t. An ErrorCategory enumerator used in that switch must not have the same value, or the
// duplicate case will not compile.
constexpr int32_t kCategory18Number = 18;
constexpr int32_t kCategory20Number = 20;
constexpr int32_t kRendezvousErrorCode = 1;
constexpr int32_t kRendezvousRejected = 4;
constexpr int32_t kRendezvousCancelled = 5;

// Answers false, with result unchanged, for a group without a table or a subcode without a row, so
// that MapKemo can fall back to the general code. The subtype is read for the TOLV group only.
bool MapKemoSubcode(int32_t group, int32_t subtype, int32_t subcode, QelResult& result) {
  switch (group) {
    case kGroupTolv:
      return subtype == kTolvReportSubtype ? Lookup(kKemoReport, subcode, result)
                                           : Lookup(kKemoTolv, subcode, result);
    case kGroupChatRoom:
      return Lookup(kKemoChatRoom, subcode, result);
    case kGroupRilk:
      return Lookup(kKemoRilk, subcode, result);
    case kGroupPixo:
      return Lookup(kKemoPixo, subcode, result);
    case kGroupStowbin:
      return Lookup(kKemoStowbin, subcode, result);
    default:
      return false;
  }
}

// The subcode is the more precise source and wins when its group knows it. With group 4, subtype 0
// and code 13, subcode 12 gives QEL_E_OVER_LIMIT_KEY, while subcode 99 has no row and code 13
// gives QEL_E_REQUEST_DENIED.
QelResult MapKemo(int32_t code, int32_t subcode, int32_t group, int32_t subtype) {
  QelResult result = E_FAIL;
  if (subcode != 0 && MapKemoSubcode(group, subtype, subcode, result)) return result;
  return LookupOr(kKemoCode, code, E_FAIL);
}

QelResult MapDisconnect(int32_t code, int32_t group) {
  // In a chat room these codes mean the user was removed from the room; for any other group they
  // mean a sign-on elsewhere.
  if (code == 1 || code == 6) {
    return group == kGroupChatRoom ? QEL_E_EJECTED : QEL_E_SIGNED_ON_ELSEWHERE;
  }
  return LookupOr(kDisconnect, code, E_FAIL);
}

// Codes 1, 4 and 5 only say what kind of failure it was, and the subcode holds the detail: code 4
// with subcode 5 becomes QEL_E_DECLINED_AWAY. For other codes the subcode is ignored.
QelResult MapRendezvous(int32_t code, int32_t subcode) {
  if (code == kRendezvousErrorCode) return LookupOr(kRendezvousError, subcode, E_FAIL);
  if (code == kRendezvousRejected) return ZoltToQelRejectReason(subcode);
  if (code == kRendezvousCancelled) return ZoltToQelCancelReason(subcode);
  return LookupOr(kRendezvous, code, E_FAIL);
}

QelResult MapCategory(int32_t category, int32_t code, int32_t subcode, int32_t group,
                      int32_t subtype) {
  switch (category) {
    case ErrorCategory_Authorizer:
      if (code == kOpenAuthError) return LookupOr(kOpenAuth, subcode, E_FAIL);
      return LookupOr(kAuthorizer, code, E_FAIL);
    case ErrorCategory_Disconnect:
      return MapDisconnect(code, group);
    case ErrorCategory_Kemo:
      return MapKemo(code, subcode, group, subtype);
    case ErrorCategory_Socket:
      return LookupOr(kSocket, code, E_FAIL);
    case ErrorCategory_Connection:
      return code == 6 ? QEL_E_RATE_LIMITED : E_FAIL;
    case ErrorCategory_Service:
      return code == 3 ? QEL_E_TIMEOUT : E_FAIL;
    case ErrorCategory_Session:
      return code == 1 ? QEL_E_HOST_UNREACHABLE : E_FAIL;
    case ErrorCategory_Rendezvous:
      return MapRendezvous(code, subcode);
    case kCategory18Number:
      return LookupOr(kCategory18, code, E_FAIL);
    case kCategory20Number:
      return LookupOr(kCategory20, code, E_FAIL);
    default:
      return E_FAIL;
  }
}

// Records the error's message and URL as the current error information.
void RecordErrorInfo(IError* error, QelResult result) {
  // Both start as null so that a getter that writes nothing leaves a defined pointer. The strings
  // belong to this function and are freed once the error information is set.
  char16_t* message = nullptr;
  char16_t* url = nullptr;
  error->GetMessage(&message);
  error->GetUrl(&url);
  KvetSetErrorInfo(CLSID_QelSession, message, 1, url, IID_IQelSession, result);
  QuibFreeString(message);
  QuibFreeString(url);
}

// Compares instead of subtracting, because a difference can overflow: INT32_MIN against 1 gives -1
// here, while INT32_MIN - 1 does not fit.
template <class T>
int32_t Order(T lhs, T rhs) {
  return lhs < rhs ? -1 : (rhs < lhs ? 1 : 0);
}

int32_t CompareStrings(const char16_t* lhs, const char16_t* rhs) {
  // With a null on either side the result is 0 for two nulls, -1 when only lhs is null and 1 when
  // only rhs is null.
  if (!lhs || !rhs) return (lhs ? 1 : 0) - (rhs ? 1 : 0);
  return QuibCompareString(lhs, rhs);
}

}  // namespace

QelResult ZoltToQelError(IError* error, int32_t group, int32_t subtype) {
  if (!error) return S_OK;
  // The defaults stand if a getter writes nothing; category None has no case in MapCategory, so
  // such an error ends as E_FAIL and its text is still recorded.
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0, subcode = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  error->GetSubcode(&subcode);
  QelResult result = MapCategory(static_cast<int32_t>(category), code, subcode, group, subtype);
  if (result != S_OK) RecordErrorInfo(error, result);
  return result;
}

QelResult ZoltToQelRejectReason(int32_t reason) {
  return LookupOr(kReject, reason, QEL_E_NOT_SUPPORTED_BY_PEER);
}

// Any reason other than 2 and 3, including 0, is a plain cancellation.
QelResult ZoltToQelCancelReason(int32_t reason) {
  if (reason == 2) return QEL_E_CANCEL_REASON_2;
  if (reason == 3) return QEL_E_CANCEL_REASON_3;
  return QEL_E_CANCELLED;
}

QelResult ZoltToQelFileXferResult(int32_t result) { return LookupOr(kFileXfer, result, E_FAIL); }

QelResult ZoltToQelRtavReason(int32_t reason) {
  // As unsigned, -1 becomes 4294967295 and falls outside 1 to 6, so negative reasons give S_OK
  // just like 0 and 7. Within the range only 3 has a code of its own.
  uint32_t value = static_cast<uint32_t>(reason);
  if (value == 3) return QEL_E_CODE_0324;
  return value >= 1 && value <= 6 ? E_FAIL : S_OK;
}

// Codes without a row are sent as 1, which the receiving side's kReject reads as QEL_E_DECLINED.
int32_t QelToZoltRejectReason(QelResult code) { return LookupOr(kRejectBack, code, 1); }

QelResult QelUuidToString(const GUID& id, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  char16_t text[ZOLT_GUID_TEXT_UNITS];
  // The expected count includes the terminator, hence the length one less below: 32 hex digits, 4
  // hyphens and 2 braces make 38 characters.
  if (DwemStringFromGUID2(id, text, ZOLT_GUID_TEXT_UNITS) != ZOLT_GUID_TEXT_UNITS) return E_FAIL;
  *out = QuibAllocStringLen(text, ZOLT_GUID_TEXT_UNITS - 1);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Different types order by type number; I4 and UI4 by value (no overflow), R8, DATE
// and CY by value, BSTR ordinally with null first, BOOL with true after false; any
// other type never compares equal (1).
int32_t QelVarCompare(const VARIANT& lhs, const VARIANT& rhs) {
  // Type numbers are 16-bit, so this difference cannot overflow: VT_I4 (3) against VT_BSTR (8)
  // gives -5.
  if (lhs.vt != rhs.vt) return static_cast<int32_t>(lhs.vt) - static_cast<int32_t>(rhs.vt);
  switch (lhs.vt) {
    case VT_I4:
      return Order(lhs.lVal, rhs.lVal);
    case VT_UI4:
      return Order(lhs.ulVal, rhs.ulVal);
    case VT_R8:
      return Order(lhs.dblVal, rhs.dblVal);
    case VT_DATE:
      return Order(lhs.date, rhs.date);
    case VT_CY:
      return Order(lhs.cyVal.int64, rhs.cyVal.int64);
    case VT_BSTR:
      return CompareStrings(lhs.bstrVal, rhs.bstrVal);
    case VT_BOOL:
      // VARIANT_TRUE is -1, so the operands are swapped to put true last: true against false is 0
      // - (-1) = 1.
      return static_cast<int32_t>(rhs.boolVal) - static_cast<int32_t>(lhs.boolVal);
    default:
      return 1;
  }
}

}  // namespace QELOS
