// Start-up and shut-down of the runtime. QuibInitialize and QuibUninitialize are counted:
// the first start brings every module up in a fixed order and the last stop takes them
// down in the reverse order. Each thread's first start gives it a message queue and its
// last stop destroys that queue, so calls must be balanced on each thread.
#ifndef RUNTIME_STARTUP_H
#define RUNTIME_STARTUP_H

#include "runtime/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Any thread. 1 on success, 0 when a module failed to start (the modules started before
 * it are stopped again, so a later call starts from scratch). The allocator (may be
 * null) is taken only by the first start and only with all three functions given. */
QUIB_API int QuibInitialize(const QUIB_NS SAllocator* allocator);
/* Any thread; without a matching start it does nothing. */
QUIB_API void QuibUninitialize(void);

#ifdef __cplusplus
}

namespace QUIB {

// Test seam: called before each module step with the step's name and whether it starts
// or stops; returning false from a start makes that step fail (its module is not run).
// The names: "Mem", "Thread", "System", "Bstr", "Debug", "Message", "Rand", "Xml",
// "Inet", "FileOp", "Timer", "ThreadCounts". Null removes the hook.
typedef bool (*TStartupStepHook)(const char* step, bool starting);
void SetStartupStepHook(TStartupStepHook hook);

}  // namespace QUIB
#endif

#endif /* RUNTIME_STARTUP_H */
