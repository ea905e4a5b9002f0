/* Rate classes: the server limits how fast a client may send per rate class, by a
 * moving average of the intervals between its commands. A rate monitor mirrors one
 * class (IRateMonitor, IRateMonitorInternal); senders ask it before sending and
 * listeners (IRateMonitorListener through the monitor's IListenable) hear of its state
 * changes. The rate meter (IRateMeterDriver) shows one monitor's average as lit
 * segments of three zones. Made by class id (CLSID_RateMonitor, CLSID_RateMeterDriver
 * in interfaces/class_ids.h). Usable from C.
 *
 * Threads: a monitor, its meters and listeners belong to one thread (the connection's);
 * every call and callback happens there. Listeners and alarm requestors are held raw
 * and remove themselves before they go; alarm contexts are held with a reference. */
#ifndef INTERFACES_SESSION_RATE_H
#define INTERFACES_SESSION_RATE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IRateMonitor, 0x993DCE60, 0x0F81, 0x11D3, 0xA6, 0x35, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IRateMonitorInternal, 0xAE7AD500, 0x0F82, 0x11D3, 0xA6, 0x35, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IRateMonitorListener, 0xF68FD510, 0xDCE1, 0x11D3, 0xAA, 0x39, 0x00, 0x10,
                 0x83, 0x34, 0x2C, 0x04)
ZOLT_DEFINE_GUID(IID_IRateAlarmRequestor, 0x09E8FF76, 0x7339, 0x4909, 0x8F, 0x63, 0xD8, 0xFD,
                 0x76, 0x72, 0xAC, 0x3B)
ZOLT_DEFINE_GUID(IID_IRateMeterDriver, 0xC1752750, 0x2B6D, 0x48FA, 0x91, 0x5B, 0x0E, 0x55, 0x94,
                 0xFF, 0xE6, 0x53)
ZOLT_DEFINE_GUID(IID_IRateMeterDriverListener, 0xC9231C8B, 0xB538, 0x4C7C, 0x8D, 0x68, 0x2D,
                 0xCF, 0xD6, 0x67, 0xF9, 0xE4)

/* The state of a rate class. */
typedef enum RateState {
  RateStateNone = 0, /* not initialised, or terminated */
  RateStateLimited = 1,
  RateStateAlert = 2,
  RateStateClear = 3
} RateState;

/* Which server figures are passed to Update. */
typedef enum RateUpdateType {
  RateUpdateLimitsChanged = 0, /* a rate notice of code 1: the average is not taken */
  RateUpdateNotice = 1,        /* another rate notice: taken when lower than the monitor's */
  RateUpdateReply = 2,         /* the reply to the rate-parameters query: always taken */
  RateUpdateForRequest = 3     /* a notice naming the request that caused it: taken when
                                  that is the last send registered */
} RateUpdateType;

/* The parameter block of one rate class. Levels are average intervals in milliseconds,
 * compared as signed values. */
typedef struct SRateParams {
  uint16_t classId;
  uint8_t limited; /* the class is in the limited state */
  uint32_t currentAverage;
  int32_t timeSinceLast; /* ms since the last counted command */
  uint32_t window;       /* each new interval weighs 1/window in the average */
  uint32_t disconnectLevel;
  uint32_t maxAverage;
  uint32_t alertLevel; /* above it: clear */
  uint32_t limitLevel; /* above it and not above alert: alert */
  uint32_t clearLevel; /* a limited class becomes clear only above it */
} SRateParams;

#ifdef __cplusplus
struct IRateMonitor;
struct IRateMeterDriver;
#else
typedef struct IRateMonitor IRateMonitor;
typedef struct IRateMeterDriver IRateMeterDriver;
#endif

/* IRateMonitorListener: OnStateChange(monitor, state), one dispatch after the change,
 * in order, each with the state changed to. */
#define ZOLT_SELF IRateMonitorListener
ZOLT_INTERFACE_(IRateMonitorListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IRateMonitor* monitor, RateState state) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRateAlarmRequestor: OnAlarm(monitor, average, context) once, when the average has
 * left the band of an alarm set with SetAlarm; the alarm is gone by then. The context
 * is lent for the call. */
#define ZOLT_SELF IRateAlarmRequestor
ZOLT_INTERFACE_(IRateAlarmRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnAlarm)(ZOLT_THIS_ IRateMonitor* monitor, int32_t average, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRateMonitor. Out-pointers are the caller's; E_POINTER for a required null one.
 * Monitors without their own prediction (the host-based kind) answer E_NOTIMPL from
 * GetNewState, GetNewAverage, SetAlarm and CancelAlarms.
 * - GetLastState(state): the stored state.
 * - GetNewState(state): the state a command counted now would give.
 * - GetLastAverage(average, since): the stored average; since (optional) ms since the
 *   last counted command.
 * - GetNewAverage(average): the average if a command were counted now.
 * - GetThresholds(disconnect, lower, upper, max): the disconnect level, the limit and
 *   alert levels (while limited the clear level in both) and the max average.
 * - IsPossibleToSend(count, delay): 0 with delay 0 when count commands may go now; 1
 *   with the wait in ms; E_FAIL with delay 0x7FFFFFFF when never; E_INVALIDARG for a
 *   count below 1.
 * - SetAlarm(requestor, low, high, context): calls the requestor once when the average
 *   leaves [low, high]; the context is held with a reference until then. 0.
 * - CancelAlarms(requestor, context): removes that requestor's alarms with that
 *   context; 0. */
#define ZOLT_IRATEMONITOR_METHODS                                                         \
  ZOLT_METHOD(GetLastState)(ZOLT_THIS_ RateState* state) ZOLT_PURE;                      \
  ZOLT_METHOD(GetNewState)(ZOLT_THIS_ RateState* state) ZOLT_PURE;                       \
  ZOLT_METHOD(GetLastAverage)(ZOLT_THIS_ int32_t* average, int32_t* since) ZOLT_PURE;    \
  ZOLT_METHOD(GetNewAverage)(ZOLT_THIS_ int32_t* average) ZOLT_PURE;                     \
  ZOLT_METHOD(GetThresholds)(ZOLT_THIS_ int32_t* disconnect, int32_t* lower,             \
                             int32_t* upper, int32_t* max) ZOLT_PURE;                    \
  ZOLT_METHOD(IsPossibleToSend)(ZOLT_THIS_ int32_t count, int32_t* delay) ZOLT_PURE;     \
  ZOLT_METHOD(SetAlarm)(ZOLT_THIS_ IRateAlarmRequestor* requestor, int32_t low,          \
                        int32_t high, IUnknown* context) ZOLT_PURE;                      \
  ZOLT_METHOD(CancelAlarms)(ZOLT_THIS_ IRateAlarmRequestor* requestor, IUnknown* context) \
      ZOLT_PURE;

#define ZOLT_SELF IRateMonitor
ZOLT_INTERFACE_(IRateMonitor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRATEMONITOR_METHODS
};
#undef ZOLT_SELF

/* IRateMonitorInternal: what the connection and the service use.
 * - Init(params): takes the class's figures (no state change is posted); 0;
 *   E_FAIL when its timers or queue cannot be made.
 * - Term(keep): with false the state becomes none (posted once); with true nothing. 0.
 * - Update(params, kind, requestId): takes the server's figures under the rules of
 *   RateUpdateType; a state change is posted. 0.
 * - GetParameters(params): fills every field but classId (the caller's); 0.
 * - RegisterAttemptedSend(requestId): counts a send; 1 when it must not go (limited),
 *   0 when it may. */
#define ZOLT_SELF IRateMonitorInternal
ZOLT_INTERFACE_(IRateMonitorInternal, IRateMonitor) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRATEMONITOR_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ SRateParams params) ZOLT_PURE;
  ZOLT_METHOD(Term)(ZOLT_THIS_ bool keep) ZOLT_PURE;
  ZOLT_METHOD(Update)(ZOLT_THIS_ SRateParams params, RateUpdateType kind, uint32_t requestId)
      ZOLT_PURE;
  ZOLT_METHOD(GetParameters)(ZOLT_THIS_ SRateParams* params) ZOLT_PURE;
  ZOLT_METHOD(RegisterAttemptedSend)(ZOLT_THIS_ uint32_t requestId) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRateMeterDriverListener (registered through the meter's IListenable):
 * - OnZonesChange(meter, danger, warning, safe): the segment counts of the zones, when
 *   any of them changed;
 * - OnReadingChange(meter, lit): the number of lit segments, when it changed. */
#define ZOLT_SELF IRateMeterDriverListener
ZOLT_INTERFACE_(IRateMeterDriverListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnZonesChange)(ZOLT_THIS_ IRateMeterDriver* meter, int32_t danger,
                             int32_t warning, int32_t safe) ZOLT_PURE;
  ZOLT_METHOD(OnReadingChange)(ZOLT_THIS_ IRateMeterDriver* meter, int32_t lit) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRateMeterDriver.
 * - Init(monitor, segments): keeps the monitor (with a reference), listens to it and
 *   computes the meter; 0.
 * - GetZones(danger, warning, safe): segments per zone; E_UNEXPECTED before Init,
 *   E_POINTER for a null pointer.
 * - GetSegments(lit): the reading; E_UNEXPECTED before Init, E_POINTER for null. */
#define ZOLT_SELF IRateMeterDriver
ZOLT_INTERFACE_(IRateMeterDriver, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IRateMonitor* monitor, int32_t segments) ZOLT_PURE;
  ZOLT_METHOD(GetZones)(ZOLT_THIS_ int32_t* danger, int32_t* warning, int32_t* safe) ZOLT_PURE;
  ZOLT_METHOD(GetSegments)(ZOLT_THIS_ int32_t* lit) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_RATE_H */
