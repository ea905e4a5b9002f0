// Hooks that count into the test's record; built once accepting and once refusing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interfaces/quib_types.h"
#include "tests/runtime/testlib/testlib_counters.h"

namespace {

STestLibCounters* Counters() {
  const char* text = getenv(QUIB_TESTLIB_COUNTERS_VAR);
  void* address = nullptr;
  if (text == nullptr || sscanf(text, "%p", &address) != 1) return nullptr;
  return static_cast<STestLibCounters*>(address);
}

}  // namespace

extern "C" QUIB_API int SharedLibInit(const char* path) {
  if (STestLibCounters* counters = Counters()) {
    ++counters->inits;
    snprintf(counters->initPath, sizeof counters->initPath, "%s", path);
  }
#ifdef TESTLIB_REFUSE
  return 0;
#else
  return 1;
#endif
}

extern "C" QUIB_API void SharedLibTerm() {
  if (STestLibCounters* counters = Counters()) ++counters->terms;
}

#ifndef TESTLIB_REFUSE
extern "C" int TestDepValue();
// Reaches the dependency, so that the dependency is really needed.
extern "C" QUIB_API int TestLibValue() { return TestDepValue() + 1; }
#endif
