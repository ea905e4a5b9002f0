/* One-dimensional SAFEARRAYs (interfaces/variant.h) with the lower bound given at
 * creation. Elements are deep-copied on get, put and copy (strings copied, interface
 * pointers with an added reference, VARIANTs copied). Lock counts keep an array from
 * being resized or destroyed while its data pointer is out; they are not thread locks:
 * an array belongs to its caller. Usable from C.
 *
 * Results: 0 success; E_INVALIDARG for a null array or output, a dimension other than 1,
 * an array without an interface id or an unknown type; DISP_E_BADINDEX for an index outside
 * the bound; DISP_E_ARRAYISLOCKED to resize or destroy a locked array; E_UNEXPECTED to unlock an
 * unlocked one; E_OUTOFMEMORY. */
#ifndef CORE_COMPONENT_SAFE_ARRAY_H
#define CORE_COMPONENT_SAFE_ARRAY_H

// The declarations are public: interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#include "interfaces/com_decl.h"
#include "interfaces/variant.h"


#endif /* CORE_COMPONENT_SAFE_ARRAY_H */
