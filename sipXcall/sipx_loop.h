// The one thread of the process that runs libre's main loop, shared by every instance of
// the library: started by the first user, ended by the last. All libre objects and all
// state of instances, lines and calls live on it; entries called on other threads hand
// their work to it with LoopRun and wait for the result.
//
// Threads: LoopAcquire, LoopRelease and LoopRun on any thread; tasks on the loop thread.
#ifndef SIPXCALL_SIPX_LOOP_H
#define SIPXCALL_SIPX_LOOP_H

#include <functional>

namespace SipX {

// Starts the loop on the first use; false (and nothing held) when libre cannot start.
bool LoopAcquire();
// Drops one use; the last one ends the loop and joins its thread (never on the loop).
void LoopRelease();
// Runs task on the loop thread and waits for it to finish; on the loop thread it runs at
// once. False, without running it, when the loop is not running.
bool LoopRun(const std::function<void()>& task);
bool OnLoopThread();

}  // namespace SipX

#endif  // SIPXCALL_SIPX_LOOP_H
