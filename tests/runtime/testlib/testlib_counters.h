// Shared by the library tests and the test libraries: the hooks of the test libraries
// count into this record, whose address the test puts into the environment variable
// named below (as printed by "%p") before it loads them.
#ifndef TESTS_RUNTIME_TESTLIB_COUNTERS_H
#define TESTS_RUNTIME_TESTLIB_COUNTERS_H

#define QUIB_TESTLIB_COUNTERS_VAR "QUIB_TESTLIB_COUNTERS"

struct STestLibCounters {
  int inits;
  int terms;
  char initPath[4096];
};

#endif
