/* A usage-statistics record (IQelStats, made by QelCreateObject with IID_IQelStats):
 * the host fills type, version, name and value and hands it to the session (private
 * session property 0x70000009), which sends it to the statistics service. Usable from C
 * and C++.
 *
 * Threads: the thread that made it. Ownership: VARIANT outputs are the caller's to clear
 * (QelVarClear) and are cleared first (E_POINTER for a null one). The four IDispatch
 * operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_STATS_H
#define INTERFACES_QEL_STATS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

/* The library's own records answer this identity (and no other class does). */
QEL_DEFINE_GUID(IID_TQelStats, 0x5F6C9C0E, 0x7C68, 0x4FDC, 0x84, 0x05, 0x61, 0x1E, 0x17,
                0xDA, 0x02, 0x60)

/* Other ids E_INVALIDARG. A put converts the value to the property's type and returns a
 * failed conversion. */
typedef enum QelStatsProp {
  QelStatsProp_Type = 0,    /* put VT_UI1, get VT_UI1; 3 at first */
  QelStatsProp_Version = 1, /* put VT_UI2, get VT_I4; 1 at first */
  QelStatsProp_Name = 2,    /* VT_BSTR; at most 255 bytes as UTF-8, else QEL_E_TOO_LARGE */
  QelStatsProp_Value = 3    /* VT_BSTR; at most 65535 bytes as UTF-8, else QEL_E_TOO_LARGE */
} QelStatsProp;

#define ZOLT_SELF IQelStats
ZOLT_INTERFACE_(IQelStats, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelStatsProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelStatsProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_STATS_H */
