/*
 * Supplies the constant 42 on which TestLibValue builds its 43.
 */
#include "interfaces/quib_types.h"

extern "C" QUIB_API int TestDepValue() { return 42; }
