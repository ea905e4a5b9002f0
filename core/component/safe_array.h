/* One-dimensional SAFEARRAYs (interfaces/variant.h) with the lower bound given at
 * creation. Elements are deep-copied on get, put and copy (strings copied, interface
 * pointers with an added reference, VARIANTs copied). Lock counts keep an array from
 * being resized or destroyed while its data pointer is out; they are not thread locks:
 * an array belongs to its caller. Usable from C.
 *
 * Results: 0 success; 0x80000003 for a null array or output, a dimension other than 1,
 * an array without an interface id or an unknown type; 0x8002000B for an index outside
 * the bound; 0x8002000D to resize or destroy a locked array; 0x8000FFFF to unlock an
 * unlocked one; 0x80000002. */
#ifndef CORE_COMPONENT_SAFE_ARRAY_H
#define CORE_COMPONENT_SAFE_ARRAY_H

// The declarations are public: interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#include "interfaces/com_decl.h"
#include "interfaces/variant.h"


#endif /* CORE_COMPONENT_SAFE_ARRAY_H */
