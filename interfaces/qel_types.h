/* Base types of the client API (qelcore) for hosts written in C or C++: the result type
 * QelResult with the client API's codes, and the identifier scheme of the client
 * library's own ids. */
#ifndef INTERFACES_QEL_TYPES_H
#define INTERFACES_QEL_TYPES_H

#include "interfaces/com_decl.h"

/* The client API's identifiers are exported constants of qelcore: a header names each
 * with its value once; client/session/qel_identifiers.cpp defines them by setting
 * QEL_GUID_DEFINITIONS before it includes the headers. */
#if defined(QEL_GUID_DEFINITIONS) && defined(__cplusplus)
#define QEL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  extern "C" QEL_API const GUID name;                                   \
  extern "C" QEL_API const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
#elif defined(__cplusplus)
#define QEL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  extern "C" QEL_API const GUID name;
#else
#define QEL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  QEL_API extern const GUID name;
#endif

/* A signed 32-bit result: 0 success, 1 success meaning false or already done, other
 * non-negative values success with a meaning, negative values failure. The standard
 * codes (S_OK, E_FAIL, ...) are those of interfaces/quib_types.h. */
typedef int32_t QelResult;

#define QEL_S_UNCHANGED QUIB_HR(0x00040201u)
#define QEL_S_NEEDS_COMMIT QUIB_HR(0x0004002Au)
#define QEL_S_CHANGE_ACCEPTED QUIB_HR(0x0004002Bu)

#define QEL_E_LIMIT_REACHED QUIB_HR(0x80040200u)
#define QEL_E_TOO_LARGE QUIB_HR(0x80040201u)
#define QEL_E_ALREADY_EXISTS QUIB_HR(0x80040202u)
#define QEL_E_NOT_FOUND QUIB_HR(0x80040203u)
#define QEL_E_BAD_INPUT QUIB_HR(0x80040204u)
/* A chat room (its reply code 76) or the buddy-art service (its reply code 6) refused
 * what was sent. */
#define QEL_E_CONTENT_REFUSED QUIB_HR(0x80040205u)
/* The directory search service refused the search (its reply code 3). */
#define QEL_E_DIRECTORY_REFUSED QUIB_HR(0x80040206u)
#define QEL_E_MUST_REQUEST QUIB_HR(0x80040207u)
#define QEL_E_RATE_LIMITED QUIB_HR(0x80040210u)
#define QEL_E_NOT_ONLINE QUIB_HR(0x80040211u)
#define QEL_E_BAD_CLIENT_INFO QUIB_HR(0x80040212u)
#define QEL_E_INVALID_ACCOUNT QUIB_HR(0x80040213u)
#define QEL_E_SERVICE_UNAVAILABLE QUIB_HR(0x80040214u)
#define QEL_E_TIMEOUT QUIB_HR(0x80040215u)
#define QEL_E_SESSION_RESTRICTED QUIB_HR(0x80040216u)
#define QEL_E_CODE_0217 QUIB_HR(0x80040217u)
#define QEL_E_CODE_0218 QUIB_HR(0x80040218u)
#define QEL_E_FILE_NOT_FOUND QUIB_HR(0x80040220u)
#define QEL_E_CODE_0221 QUIB_HR(0x80040221u)
#define QEL_E_INCORRECT_PASSWORD QUIB_HR(0x80040222u)
#define QEL_E_CODE_0223 QUIB_HR(0x80040223u)
#define QEL_E_CODE_0224 QUIB_HR(0x80040224u)
#define QEL_E_REQUEST_DENIED QUIB_HR(0x80040225u)
#define QEL_E_NO_ADDRESS QUIB_HR(0x80040226u)
#define QEL_E_UNSUPPORTED_CONVERSION QUIB_HR(0x80040227u)
#define QEL_E_CODE_0228 QUIB_HR(0x80040228u)
#define QEL_E_CODE_0229 QUIB_HR(0x80040229u)
#define QEL_E_HOST_NOT_FOUND QUIB_HR(0x80040230u)
#define QEL_E_HOST_UNREACHABLE QUIB_HR(0x80040231u)
#define QEL_E_PROXY_NOT_FOUND QUIB_HR(0x80040232u)
#define QEL_E_PROXY_UNREACHABLE QUIB_HR(0x80040233u)
#define QEL_E_PROXY_AUTH_FAILED QUIB_HR(0x80040234u)
#define QEL_E_TUNNEL_NOT_FOUND QUIB_HR(0x80040235u)
#define QEL_E_TUNNEL_UNREACHABLE QUIB_HR(0x80040236u)
#define QEL_E_SIGNED_ON_ELSEWHERE QUIB_HR(0x80040237u)
#define QEL_E_SSL_HANDSHAKE_FAILED QUIB_HR(0x80040238u)
#define QEL_E_DISCONNECTED QUIB_HR(0x8004023Fu)
#define QEL_E_SUSPENDED_ACCOUNT QUIB_HR(0x80040240u)
#define QEL_E_MANDATORY_UPGRADE QUIB_HR(0x80040241u)
#define QEL_E_INVALID_TOKEN_KEY QUIB_HR(0x80040242u)
#define QEL_E_CREDIT_CARD_VALIDATION QUIB_HR(0x80040243u)
#define QEL_E_LINK_RULE_REJECT QUIB_HR(0x80040244u)
#define QEL_E_LINK_BROKEN QUIB_HR(0x80040245u)
#define QEL_E_IN_FREE_AREA QUIB_HR(0x80040250u)
#define QEL_E_PARENTAL_CONTROLS QUIB_HR(0x80040251u)
#define QEL_E_NOT_SUPPORTED QUIB_HR(0x80040252u)
#define QEL_E_CODE_0253 QUIB_HR(0x80040253u)
#define QEL_E_CODE_0254 QUIB_HR(0x80040254u)
#define QEL_E_CODE_0255 QUIB_HR(0x80040255u)
#define QEL_E_INVALID_SESSION_STATE QUIB_HR(0x80040256u)
#define QEL_E_BLOCKED QUIB_HR(0x80040260u)
#define QEL_E_NOT_SUPPORTED_BY_PEER QUIB_HR(0x80040261u)
#define QEL_E_NOT_LOGGED_ON QUIB_HR(0x80040262u)
#define QEL_E_REMOTE_RESTRICTED QUIB_HR(0x80040263u)
#define QEL_E_CODE_0264 QUIB_HR(0x80040264u)
#define QEL_E_CODE_0265 QUIB_HR(0x80040265u)
#define QEL_E_CODE_0266 QUIB_HR(0x80040266u)
#define QEL_E_CODE_0267 QUIB_HR(0x80040267u)
#define QEL_E_CODE_0268 QUIB_HR(0x80040268u)
#define QEL_E_DECLINED QUIB_HR(0x80040270u)
#define QEL_E_DECLINED_AWAY QUIB_HR(0x80040271u)
#define QEL_E_VERSION_MISMATCH QUIB_HR(0x80040272u)
#define QEL_E_SECURITY_MISMATCH QUIB_HR(0x80040273u)
#define QEL_E_ACCEPT_FAILED QUIB_HR(0x80040274u)
#define QEL_E_CANCELLED QUIB_HR(0x80040278u)
#define QEL_E_CANCEL_REASON_2 QUIB_HR(0x80040279u)
#define QEL_E_CANCEL_REASON_3 QUIB_HR(0x8004027Au)
#define QEL_E_REJECT_REASON_4 QUIB_HR(0x8004027Bu)
#define QEL_E_REJECT_REASON_7 QUIB_HR(0x8004027Cu)
#define QEL_E_ACCOUNT_DELETED QUIB_HR(0x80040280u)
#define QEL_E_CODE_0281 QUIB_HR(0x80040281u)
#define QEL_E_CODE_0282 QUIB_HR(0x80040282u)
#define QEL_E_EJECTED QUIB_HR(0x80040283u)
#define QEL_E_CODE_0310 QUIB_HR(0x80040310u)
#define QEL_E_CODE_0313 QUIB_HR(0x80040313u)
#define QEL_E_NO_AUDIO_DEVICE QUIB_HR(0x80040323u)
#define QEL_E_CODE_0324 QUIB_HR(0x80040324u)
#define QEL_E_PEER_UNREACHABLE QUIB_HR(0x80040325u)
#define QEL_E_BUDDY_LIST_REQUIRED QUIB_HR(0x80040326u)
#define QEL_E_IM_DISCARDED QUIB_HR(0x80040400u)
#define QEL_E_IM_HANDLED QUIB_HR(0x80040401u)
#define QEL_E_INVALID_KEY QUIB_HR(0x80040410u)
#define QEL_E_OVER_LIMIT_KEY QUIB_HR(0x80040411u)
#define QEL_E_EXPIRED_KEY QUIB_HR(0x80040412u)
#define QEL_E_SUSPENDED_KEY QUIB_HR(0x80040413u)

/* Special directories of QelGetSpecialDirectory. */
typedef enum QelDir {
  QelDir_Data = 0,     /* the home folder (library data under ".qelcore") */
  QelDir_Home = 1,     /* the home folder (plug-in folders) */
  QelDir_Desktop = 2,  /* the desktop, used as the downloads folder */
  QelDir_Temp = 7      /* the temporary folder */
} QelDir;

#endif /* INTERFACES_QEL_TYPES_H */
