// Text names of error categories and codes for diagnostics (single-byte ASCII).
// A value without a name is printed as decimal text into a per-thread buffer of the
// function, valid until that function's next such call on the same thread; named
// texts are static. Any thread.
#ifndef CORE_NET_ERROR_NAMES_H
#define CORE_NET_ERROR_NAMES_H

#include "interfaces/quib_types.h"

extern "C" {
// "Authorizer" ... "WoxSession" for 1 to 17, else the value as decimal text.
ZOLT_API const char* NameThatCategory(int32_t category);
// The name of code within category, else the code (never the category) as decimal text.
ZOLT_API const char* NameThatCode(int32_t category, int32_t code);
}

#endif  // CORE_NET_ERROR_NAMES_H
