// The component runtime for one benchmark function: started under a private HOME (where
// the runtime keeps its external message pipe, made once per process) and stopped, with
// the messages still queued dispatched, at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "core/component/dwem_api.h"
#include "runtime/message_queue.h"

namespace ZoltBench {

class TRuntime {
 public:
  TRuntime() {
    static const std::string home = [] {
      char pattern[] = "/tmp/benchruntimeXXXXXX";
      const char* made = mkdtemp(pattern);
      return std::string(made ? made : "/tmp");
    }();
    setenv("HOME", home.c_str(), 1);
    ok = DwemInitialize(nullptr) >= 0;
  }
  ~TRuntime() {
    QuibDispatchMessages(-1);
    DwemUninitialize();
  }
  // Whether the runtime started; when not, the benchmark is skipped with "no runtime".
  bool StartedFor(benchmark::State& state) {
    if (!ok) state.SkipWithError("no runtime");
    return ok;
  }
  TRuntime(const TRuntime&) = delete;
  TRuntime& operator=(const TRuntime&) = delete;
  bool ok = false;
};

}  // namespace ZoltBench
