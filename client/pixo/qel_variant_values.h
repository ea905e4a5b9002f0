// VARIANT conversions shared by the buddy-art data objects: strings and unsigned
// numbers from a host's VARIANT, and arrays of strings for a host.
// Ownership: outputs belong to the caller. Threads: any.
#ifndef CLIENT_PIXO_QEL_VARIANT_VALUES_H
#define CLIENT_PIXO_QEL_VARIANT_VALUES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "interfaces/variant.h"

namespace QELOS {

// value converted to a string (VT_EMPTY gives the empty string).
HRESULT QelVariantToText(const VARIANT& value, std::u16string& out);
HRESULT QelVariantToUInt(const VARIANT& value, uint32_t& out);
HRESULT QelTextToVariant(const std::u16string& text, VARIANT* out);
// A VT_ARRAY|VT_VARIANT of VT_BSTR elements.
HRESULT QelTextsToVariant(const std::vector<std::u16string>& texts, VARIANT* out);
// The elements of a VT_ARRAY|VT_VARIANT value in order, each handed to visit (which
// returns a result; the first failure ends the walk): E_INVALIDARG for another type,
// E_POINTER for a null array.
template <class F>
HRESULT QelForEachVariant(const VARIANT& value, F&& visit);

}  // namespace QELOS

#include "client/pixo/qel_variant_values_inl.h"

#endif  // CLIENT_PIXO_QEL_VARIANT_VALUES_H
