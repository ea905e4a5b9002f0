/*
 * Adds one to TestLibValue, giving 44 through both libraries beneath it.
 */
#include "interfaces/quib_types.h"

extern "C" int TestLibValue();
extern "C" QUIB_API int TestPlainValue() { return TestLibValue() + 1; }
