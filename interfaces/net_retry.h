/* Timer-driven helpers: the auto-retry schedules repeated attempts of an operation with
 * a growing delay, the activity monitor reports tasks that have been silent for their
 * time-out. Both are made by class id (CLSID_AutoRetry, CLSID_ActivityMonitor in
 * interfaces/class_ids.h) and run their timers through CLSID_Timer. Usable from C.
 *
 * Threads: each object belongs to its owner's thread; every call and every callback
 * happens there. Owners are held raw; contexts and tasks are held with a reference. */
#ifndef INTERFACES_NET_RETRY_H
#define INTERFACES_NET_RETRY_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IAutoRetry, 0xA709A483, 0x8167, 0x42F4, 0x98, 0xEB, 0x2C, 0x09, 0x90, 0x9D,
                 0x2C, 0x18)
ZOLT_DEFINE_GUID(IID_IAutoRetryOwner, 0x1DB800B4, 0xD05D, 0x4C7C, 0xBD, 0x31, 0x53, 0x10, 0x57,
                 0xF2, 0xC1, 0x12)
ZOLT_DEFINE_GUID(IID_IActivityMonitor, 0x859EF08F, 0x56F2, 0x4C1C, 0x8A, 0x35, 0x55, 0x06, 0xDB,
                 0xAE, 0xCC, 0x07)
ZOLT_DEFINE_GUID(IID_IActivityMonitorOwner, 0x3A8EC3DA, 0x6452, 0x4D66, 0x96, 0x81, 0x2D, 0xE5,
                 0xBC, 0xD3, 0x7B, 0x32)

/* Overall limit or largest delay meaning "none". */
#define ZOLT_RETRY_NO_LIMIT 0x7FFFFFFF

#ifdef __cplusplus
struct IAutoRetry;
struct IActivityMonitor;
#else
typedef struct IAutoRetry IAutoRetry;
typedef struct IActivityMonitor IActivityMonitor;
#endif

/* IAutoRetryOwner. The context is the one given to Start, lent for the call.
 * - OnRetry(retry, context): make an attempt now. 0: the attempt is done, time the
 *   next; 1: the attempt is under way, the owner will call RetryFailed or Stop; negative:
 *   give up (OnTimeout follows). The owner may release the retry object here.
 * - OnTimeout(retry, context): the attempts are exhausted, the overall limit passed or
 *   the owner gave up; the retry is idle again. */
#define ZOLT_SELF IAutoRetryOwner
ZOLT_INTERFACE_(IAutoRetryOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRetry)(ZOLT_THIS_ IAutoRetry* retry, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnTimeout)(ZOLT_THIS_ IAutoRetry* retry, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IAutoRetry.
 * - SetOwner(owner): stores raw; 0.
 * - GetConfiguration(attempts, firstDelay, largestDelay, factor, overallSeconds): each
 *   out-parameter may be null; 0. Defaults 5, 1000 ms, none, 2, none.
 * - SetConfiguration(same, by value): attempts 0 means unlimited; E_UNEXPECTED while in
 *   progress; E_FAIL when an overall limit is set and shorter than the first delay
 *   times (attempts - 1); else 0.
 * - Start(context): begins afresh (a running schedule is stopped first); the first
 *   OnRetry comes on the next timer dispatch. Keeps the context with a reference until
 *   the next Start or destruction. 0, E_FAIL when a timer cannot be made, or a
 *   timer's start failure.
 * - Stop(): ends the schedule silently; 0 (also when idle); E_UNEXPECTED when in progress
 *   without timers.
 * - InProgress(): 0 when in progress, 1 when not.
 * - RetryFailed(): the attempt that OnRetry answered with 1 has failed; the next one is
 *   timed (or OnTimeout comes when none is left). 0. */
#define ZOLT_SELF IAutoRetry
ZOLT_INTERFACE_(IAutoRetry, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IAutoRetryOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ int32_t* attempts, int32_t* firstDelay,
                                int32_t* largestDelay, int32_t* factor,
                                int32_t* overallSeconds) ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ int32_t attempts, int32_t firstDelay,
                                int32_t largestDelay, int32_t factor, int32_t overallSeconds)
      ZOLT_PURE;
  ZOLT_METHOD(Start)(ZOLT_THIS_ IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(Stop)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(InProgress)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(RetryFailed)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IActivityMonitorOwner: OnIdle(monitor, task) once when a task has seen no activity
 * for its time-out (again only after new activity). The task is lent for the call; the
 * owner may remove tasks there. */
#define ZOLT_SELF IActivityMonitorOwner
ZOLT_INTERFACE_(IActivityMonitorOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnIdle)(ZOLT_THIS_ IActivityMonitor* monitor, IUnknown* task) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IActivityMonitor. Tasks are identified by their pointer and held with a reference
 * while they are in the set. Times are milliseconds.
 * - SetOwner(owner): stores raw; null also removes every task (that result). 0.
 * - SetConfiguration(defaultTimeout): 0; E_UNEXPECTED when tasks exist or the value is
 *   below 1.
 * - GetConfiguration(out): the default time-out, -1 when none; E_POINTER for null.
 * - AddTask(task, timeout): a time-out below 1 takes the default. 0 (or 1 when no timer
 *   needed starting); 1 when the task is already present; E_UNEXPECTED without a usable
 *   time-out; E_OUTOFMEMORY when the record cannot be made.
 * - RemoveTask(task): 0 when removed, 1 when unknown.
 * - RemoveAllTasks(): 0.
 * - GetIdleTimeout(task, out): the task's time-out; E_POINTER for null, E_FAIL for
 *   an unknown task.
 * - ReportActivity(task): the task was active now; 0; E_FAIL for an unknown task.
 * - GetIdleTime(task, out): milliseconds since its last activity; E_POINTER for null,
 *   E_FAIL for an unknown task. */
#define ZOLT_SELF IActivityMonitor
ZOLT_INTERFACE_(IActivityMonitor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IActivityMonitorOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ int32_t defaultTimeout) ZOLT_PURE;
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ int32_t* defaultTimeout) ZOLT_PURE;
  ZOLT_METHOD(AddTask)(ZOLT_THIS_ IUnknown* task, int32_t timeout) ZOLT_PURE;
  ZOLT_METHOD(RemoveTask)(ZOLT_THIS_ IUnknown* task) ZOLT_PURE;
  ZOLT_METHOD(RemoveAllTasks)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetIdleTimeout)(ZOLT_THIS_ IUnknown* task, int32_t* timeout) ZOLT_PURE;
  ZOLT_METHOD(ReportActivity)(ZOLT_THIS_ IUnknown* task) ZOLT_PURE;
  ZOLT_METHOD(GetIdleTime)(ZOLT_THIS_ IUnknown* task, int32_t* idle) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_RETRY_H */
