/* The session's client identification (IQelClientInfo): what the sign-on tells the
 * service about the client program. Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT outputs are the caller's to
 * clear (QelVarClear); inputs stay the caller's. */
#ifndef INTERFACES_QEL_CLIENT_INFO_H
#define INTERFACES_QEL_CLIENT_INFO_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelClientInfo, 0x5FA210AD, 0x60A3, 0x46BE, 0xBC, 0x6C, 0x71, 0x35, 0xA7,
                0xB9, 0x49, 0x5C)

/* Properties, with their defaults. Accepted client ids: 14, 35, 37, 38. */
typedef enum QelClientInfoProp {
  QelClientInfoProp_Description = 0,   /* string, empty; more than 3 characters at sign-on */
  QelClientInfoProp_ClientId = 1,      /* int, 37 */
  QelClientInfoProp_Distribution = 2,  /* int, 0 */
  QelClientInfoProp_MajorVersion = 8,  /* int, 0 */
  QelClientInfoProp_MinorVersion = 9,  /* int, 0 */
  QelClientInfoProp_PointVersion = 10, /* int, 0 */
  QelClientInfoProp_BuildNumber = 11,  /* int, 0 */
  QelClientInfoProp_Language = 16,     /* string, "en" */
  QelClientInfoProp_Country = 17       /* string, "us" */
} QelClientInfoProp;

/* IQelClientInfo: dual; the four IDispatch operations answer E_NOTIMPL.
 * - get_Property(id, out): strings as a new VT_BSTR, numbers as VT_I4; E_INVALIDARG for
 *   another id, E_POINTER for a null out.
 * - put_Property(id, value): stores the value (VT_EMPTY empties a string) and hands
 *   all values to the session; the core takes them only while signed off and answers
 *   E_FAIL otherwise (the value stays stored for the next sign-on). */
#define ZOLT_SELF IQelClientInfo
ZOLT_INTERFACE_(IQelClientInfo, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelClientInfoProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelClientInfoProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_CLIENT_INFO_H */
