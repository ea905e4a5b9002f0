/*
 * Runs a table of module start and stop functions behind one lock and two counts, one for the
 * process and one per thread. The first QuibInitialize walks the table through StartSteps, and the
 * call that brings the process count to zero walks it back through StopSteps. The per-thread count
 * lives in a thread-local slot whose key the last table step creates, so it is touched only while
 * the runtime is up. The lock is held for a whole start or stop, so a second caller waits until it
 * is finished.
 */
#include "runtime/startup.h"

#include "runtime/bstr.h"
#include "runtime/file.h"
#include "runtime/inet.h"
#include "runtime/message_queue.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "runtime/timer.h"
#include "runtime/xml_parser.h"

namespace QUIB {
namespace {

TSpinLockRE g_startLock;          // guards everything below
int32_t g_startCount = 0;         // 0: not started
int32_t g_threadCountKey = -1;    // each thread's own count, stored as the slot's value
// Set only while StartSteps runs; it carries the caller's argument to MemStep, since the table's
// functions take none.
const SAllocator* g_hostAllocator = nullptr;
TStartupStepHook g_stepHook = nullptr;

bool MemStep() { return MemInit(g_hostAllocator); }

bool ThreadCountsInit() {
  g_threadCountKey = QuibTlsRequestKey();
  return g_threadCountKey != -1;
}

void ThreadCountsTerm() {
  QuibTlsReleaseKey(g_threadCountKey);
  // A later start requests a new key, whose slot is null in every thread, so old counts do not
  // carry over.
  g_threadCountKey = -1;
}

struct SStep {
  const char* name;
  bool (*init)();  // null: the module has nothing to start
  void (*term)();
};

// Started top to bottom, stopped bottom to top.
const SStep kSteps[] = {
    {"Mem", MemStep, MemTerm},
    {"Thread", ThreadInit, ThreadTerm},
    {"System", SystemInit, SystemTerm},
    {"Bstr", BstrInit, BstrTerm},
    {"Debug", DebugInit, DebugTerm},
    {"Message", MessageInit, MessageTerm},
    {"Rand", RandInit, RandTerm},
    {"Xml", XmlInit, XmlTerm},
    {"Inet", nullptr, InetTerm},
    {"FileOp", FileOpInit, FileOpTerm},
    {"Timer", TTimer::Init, TTimer::Term},
    {"ThreadCounts", ThreadCountsInit, ThreadCountsTerm},
};
constexpr int kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// Stops the first count steps, last first.
void StopSteps(int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (g_stepHook) g_stepHook(kSteps[i].name, false);
    kSteps[i].term();
  }
}

bool StartSteps() {
  for (int i = 0; i < kStepCount; ++i) {
    const bool allowed = !g_stepHook || g_stepHook(kSteps[i].name, true);
    if (!allowed || (kSteps[i].init && !kSteps[i].init())) {
      // Step i itself is not stopped: if "Bstr" (index 3) fails, "System", "Thread" and "Mem" are
      // stopped, in that order.
      StopSteps(i);
      return false;
    }
  }
  return true;
}

intptr_t ThreadCount() { return reinterpret_cast<intptr_t>(QuibTlsGetValue(g_threadCountKey)); }

void SetThreadCount(intptr_t count) {
  QuibTlsSetValue(g_threadCountKey, reinterpret_cast<void*>(count));
}

}  // namespace

void SetStartupStepHook(TStartupStepHook hook) {
  g_startLock.Lock();
  g_stepHook = hook;
  g_startLock.Unlock();
}

}  // namespace QUIB

using namespace QUIB;

extern "C" {

int QuibInitialize(const QUIB::SAllocator* allocator) {
  g_startLock.Lock();
  if (g_startCount == 0) {
    g_hostAllocator = allocator;
    const bool started = StartSteps();
    g_hostAllocator = nullptr;
    if (!started) {
      g_startLock.Unlock();
      return 0;
    }
  }
  const intptr_t mine = ThreadCount();
  if (mine == 0) MessageThreadInit();  // a thread without a queue simply has none
  SetThreadCount(mine + 1);
  ++g_startCount;
  g_startLock.Unlock();
  return 1;
}

void QuibUninitialize(void) {
  g_startLock.Lock();
  if (g_startCount > 0) {
    // The slot and the queue come first, because StopSteps may release the key and shut down the
    // message module.
    const intptr_t mine = ThreadCount();
    if (mine > 0) {
      SetThreadCount(mine - 1);
      if (mine == 1) MessageThreadTerm();
    }
    if (--g_startCount == 0) StopSteps(kStepCount);
  }
  g_startLock.Unlock();
}

}  // extern "C"
