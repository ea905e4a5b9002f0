/* VARIANT operations: initialising, clearing, deep copies, conversions between types
 * with range checks, and dates to and from Unix time. The type is in
 * interfaces/variant.h. A VARIANT belongs to its caller: no locking; any thread may
 * work on its own VARIANTs. Usable from C. */
#ifndef CORE_COMPONENT_VARIANT_H
#define CORE_COMPONENT_VARIANT_H

// The declarations are public: interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#include "interfaces/variant.h"



#endif /* CORE_COMPONENT_VARIANT_H */
