// Per-thread message queues and process-wide message ids bound to callbacks.
//
// Every thread that starts the runtime owns one queue of messages {id, p1, p2}. Any
// thread may post to any queue; only the owner takes messages out and hands each to
// the callback bound to its id. A queue is known to other threads only by its opaque
// handle; posting through the handle of a queue whose thread has ended it fails.
//
// The module counts as started from MessageInit to MessageTerm (the start-up of the
// runtime runs them); before and after, ids, callbacks and queues are unavailable.
#ifndef RUNTIME_MESSAGE_QUEUE_H
#define RUNTIME_MESSAGE_QUEUE_H

#include "runtime/thread.h"

#ifdef __cplusplus
namespace QUIB {

struct SMessage {
  uint32_t id;
  void* p1;
  void* p2;
};

constexpr uint32_t kFirstMessageId = 1;
constexpr uint32_t kQuitMessageId = 0xFFFFFFFFu;
// Ids from here up are never handed out by QuibRequestMessageId; they are the only
// ids the external message pipe may post (fixed ids of outside notifications).
constexpr uint32_t kFirstExternalMessageId = 0x01000000u;

}  // namespace QUIB

extern "C" {
#endif

/* Callback bound to a message id; runs on the thread that dispatches the message. */
typedef void (*QuibMessageCallback)(uint32_t id, void* p1, void* p2);
/* Told, on the posting thread and under the queue's lock, that a queue went from empty
 * to non-empty. It may only wake the owner thread: no taking messages, no posting to
 * the same queue, no starting or stopping timers. */
typedef void (*QuibMessageAvailableCallback)(void* user);

/* Any thread. The next unused id (ids are never reused), 0 when the module is not
 * started or the ids below the external range are exhausted. */
QUIB_API uint32_t QuibRequestMessageId(void);
/* Does nothing: ids are not reused. */
QUIB_API void QuibReleaseMessageId(uint32_t id);

/* Any thread. Binds fn to id; false when id is already bound (the binding stays), when
 * id is 0 or the quit id, fn is null, or the module is not started. */
QUIB_API int QuibRegisterMessageCallback(uint32_t id, QuibMessageCallback fn);
QUIB_API void QuibUnregisterMessageCallback(uint32_t id);
/* The callback bound to id, or null. */
QUIB_API QuibMessageCallback QuibLookupMessageCallback(uint32_t id);

/* Calls the callback bound to id on the calling thread; false when none is bound. */
QUIB_API int QuibGiveMessage(uint32_t id, void* p1, void* p2);

/* The calling thread's queue handle, or null when the thread has none. */
QUIB_API void* QuibGetMessageQueue(void);

/* Any thread. Appends {id, p1, p2} to the queue (the calling thread's when queue is
 * null). False when there is no such queue (never had, or already destroyed) or memory
 * ran out; nothing is queued then. What p1 and p2 point to stays the caller's. */
QUIB_API int QuibPostMessage(void* queue, uint32_t id, void* p1, void* p2);
/* Posts the quit message with p1 = exitCode and p2 = null. */
QUIB_API int QuibPostQuitMessage(void* queue, int32_t exitCode);

/* Owner thread. Takes the oldest message without waiting; false when the queue is
 * empty or the thread has none. */
QUIB_API int QuibGetMessage(uint32_t* id, void** p1, void** p2);
/* Owner thread. Waits for messages and hands each to its callback until the quit
 * message; returns the quit message's p1 (null when the thread has no queue). */
QUIB_API void* QuibMessageLoop(void);
/* Owner thread, never blocks. limit -1: until the queue is empty; limit > 0: until at
 * least limit milliseconds have passed; 0 or another negative value: one message. The
 * quit message is consumed and ends the dispatch. */
QUIB_API void QuibDispatchMessages(int32_t limit);
/* Owner thread. Installs (null: removes) the notification; returns the queue handle,
 * null when the thread has none. While one is installed the thread dispatches with
 * QuibDispatchMessages, not QuibMessageLoop. */
QUIB_API void* QuibSetMessageAvailableCallback(QuibMessageAvailableCallback fn, void* user);

#ifdef __cplusplus
}

namespace QUIB {

// Module hooks run by the runtime's start-up and shut-down.
bool MessageInit();
void MessageTerm();
// The calling thread's queue: created (with the external pipe when none runs) and
// destroyed. Destroying a queue deletes its messages undispatched, stops the timers
// aimed at it and, when it is the pipe's target, the external pipe.
bool MessageThreadInit();
void MessageThreadTerm();

// True from MessageInit to MessageTerm.
bool MessageModuleStarted();

}  // namespace QUIB
#endif

#endif /* RUNTIME_MESSAGE_QUEUE_H */
