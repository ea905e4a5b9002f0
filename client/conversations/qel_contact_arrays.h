// The array form of contact lists handed to hosts: a one-dimensional VARIANT array
// (lower bound 0) of VT_DISPATCH objects in the given order.
//
// Ownership: the VARIANT receives a new array (the caller's), each element holding its
// own reference. Threads: the caller's.
#ifndef CLIENT_CONVERSATIONS_QEL_CONTACT_ARRAYS_H
#define CLIENT_CONVERSATIONS_QEL_CONTACT_ARRAYS_H

#include <vector>

#include "interfaces/dispatch.h"
#include "interfaces/variant.h"

namespace QELOS {

// VT_ARRAY|VT_VARIANT of objects into out (cleared first); E_OUTOFMEMORY when the array
// cannot be made, E_POINTER for a null out.
HRESULT QelDispatchArray(const std::vector<IDispatch*>& objects, VARIANT* out);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_CONTACT_ARRAYS_H
