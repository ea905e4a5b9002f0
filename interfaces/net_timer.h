/* Timer and message-queue components: a timer tells its owner when it expires, a
 * message queue hands posted items back to its owner one dispatch later. Both are
 * made by class id (CLSID_Timer, CLSID_MessageQueue in interfaces/class_ids.h) and
 * held strongly by the component that uses them; their owners are held raw and must
 * clear themselves (SetOwner(null)) before they go. Usable from C.
 *
 * Threads: both belong to one thread. A timer is started, stopped and told of its
 * expiry on the thread that started it; a post goes to the posting thread's queue and
 * is delivered there. */
#ifndef INTERFACES_NET_TIMER_H
#define INTERFACES_NET_TIMER_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_ITimer, 0x87DF5110, 0x4F04, 0x11D2, 0xB3, 0x9B, 0x00, 0x60, 0xB0, 0x88,
                 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_ITimerOwner, 0x87DF5111, 0x4F04, 0x11D2, 0xB3, 0x9B, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IMessageQueue, 0x77878FD1, 0x54F8, 0x40EC, 0xAC, 0xFC, 0xF9, 0x11, 0x8D,
                 0x6B, 0x1E, 0x4B)
ZOLT_DEFINE_GUID(IID_IMessageQueueOwner, 0x360A6194, 0x12F2, 0x4F8D, 0x97, 0xA8, 0xBE, 0x1E,
                 0x90, 0x9D, 0xD2, 0x82)

#ifdef __cplusplus
struct ITimer;
struct IMessageQueue;
#else
typedef struct ITimer ITimer;
typedef struct IMessageQueue IMessageQueue;
#endif

/* ITimerOwner: told of each expiry on the starting thread, from a dispatch (never from
 * inside Start or Stop). A one-shot timer is already stopped, so OnTimer may start it
 * again; the owner may also release the timer there. */
#define ZOLT_SELF ITimerOwner
ZOLT_INTERFACE_(ITimerOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnTimer)(ZOLT_THIS_ ITimer* timer) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITimer.
 * - SetOwner(owner): stores the owner raw (null clears it); 0.
 * - Start(milliseconds, repeat): 0; E_UNEXPECTED when the timer is running (it goes on
 *   unchanged); E_FAIL when the runtime timer cannot be started (no queue on this
 *   thread, runtime not started). An interval of 0 or less fires once, after 1 ms.
 * - Stop(): 0 when a running timer was stopped; 1 when it was not running. An expiry
 *   already queued for it is dropped. */
#define ZOLT_SELF ITimer
ZOLT_INTERFACE_(ITimer, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ ITimerOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Start)(ZOLT_THIS_ int32_t milliseconds, bool repeat) ZOLT_PURE;
  ZOLT_METHOD(Stop)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IMessageQueueOwner: OnMessage(queue, item) hands back an item posted through queue,
 * one dispatch after the Post, on the posting thread. The item (may be null) is lent
 * for the call: the owner takes its own reference to keep it. */
#define ZOLT_SELF IMessageQueueOwner
ZOLT_INTERFACE_(IMessageQueueOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnMessage)(ZOLT_THIS_ IMessageQueue* queue, IUnknown* item) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IMessageQueue.
 * - SetOwner(owner): stores the owner raw (null clears it: items still queued are then
 *   released undelivered); 0.
 * - Post(item): queues item (null allowed) on the calling thread's queue, holding a
 *   reference to it and to the queue component until its delivery ends, so the caller
 *   may release its own at once. 0; E_FAIL when the message id cannot be set up or
 *   the message cannot be posted (nothing is held then). Items posted through one
 *   component are delivered in order. */
#define ZOLT_SELF IMessageQueue
ZOLT_INTERFACE_(IMessageQueue, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IMessageQueueOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(Post)(ZOLT_THIS_ IUnknown* item) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_TIMER_H */
