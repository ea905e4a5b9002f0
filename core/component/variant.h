/* VARIANT operations: initialising, clearing, deep copies, conversions between types
 * with range checks, and dates to and from Unix time. The type is in
 * interfaces/variant.h. A VARIANT belongs to its caller: no locking; any thread may
 * work on its own VARIANTs. Usable from C. */
#ifndef CORE_COMPONENT_VARIANT_H
#define CORE_COMPONENT_VARIANT_H

#include "interfaces/variant.h"

#define DISP_E_BADINDEX QUIB_HR(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED QUIB_HR(0x8002000Du)

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the type to VT_EMPTY (the value is not touched); returns variant. */
ZOLT_API VARIANT* DwemVarInit(VARIANT* variant);
/* Releases what the VARIANT owns (its string, array or interface reference) and sets
 * VT_EMPTY; 0. An array that is locked cannot be destroyed: 0x8002000D, and the
 * VARIANT is left as it was. 0x80000005 for null. */
ZOLT_API HRESULT DwemVarClear(VARIANT* variant);
/* Deep copy: a new string, a copied array, an added interface reference. The
 * destination's former content is not released (clear it first). Nothing when both
 * are the same VARIANT. 0x80000002 when memory runs out (the destination unchanged). */
ZOLT_API HRESULT DwemVarCopy(VARIANT* destination, const VARIANT* source);
/* Converts source to type into destination (which may be source itself; then the old
 * value is released). The result is stored only on success. 0x80020005 for a source
 * or target that cannot be converted; 0x8002000A for a value the target cannot hold
 * exactly; 0x80000008 for a date that cannot be formatted; 0x80000002. The
 * destination's former content is not released when it is another VARIANT. */
ZOLT_API HRESULT DwemVarChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type);
/* A local date (days since 30 December 1899) to Unix seconds and back, both with the
 * time-zone offset in force now. 0x8000FFFF for a null output; 0x8002000A for a date
 * whose seconds do not fit 32 bits. */
ZOLT_API HRESULT DwemVarTimeToUnixTime(DATE date, int32_t* seconds);
ZOLT_API HRESULT DwemUnixTimeToVarTime(int32_t seconds, DATE* date);

#ifdef __cplusplus
}
#endif

#endif /* CORE_COMPONENT_VARIANT_H */
