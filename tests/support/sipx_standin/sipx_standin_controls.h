/* The test controls of the SIP library stand-in (libsipXcall.so), exported under names
 * the engine never binds. Tests look them up on the loaded library (dlsym) by the
 * names below; the types give their signatures.
 *
 * Threads: any thread. Texts are copied; output buffers are the caller's, always
 * terminated when their length is above 0. */
#ifndef STANDINS_SIPX_SIPX_STANDIN_CONTROLS_H
#define STANDINS_SIPX_SIPX_STANDIN_CONTROLS_H

#include "interfaces/media_sipx.h"

/* Queues one event for the instance's event thread: the record of the category
 * (SIPX_*_INFO), whose texts and content the stand-in copies. Each listener gets the
 * stand-in's own copy, valid during its call and overwritten with
 * ZOLT_SIPX_STANDIN_POISON after the last listener returned. */
#define ZOLT_SIPX_STANDIN_POISON 0xDD
typedef SIPX_RESULT (*ZoltSipxStandinPostEvent_Proc)(SIPX_INST instance,
                                                     SIPX_EVENT_CATEGORY category,
                                                     const void* record);
/* The last values given to a setter, as texts joined by "|" (numbers in decimal, bools
 * 1/0, null texts "(null)"): entry name and, for entries of one instance, line or
 * transport, that handle (0 for process-wide entries). SIPX_RESULT_FAILURE when the
 * entry was never called. */
typedef SIPX_RESULT (*ZoltSipxStandinRecorded_Proc)(uintptr_t handle, const char* entry,
                                                    char* text, size_t length);
/* Adds a local contact of the type (0 local, 1 mapped, 2 relay) to the instance, on the
 * instance's interface with transport UDP; its id in *id. */
typedef SIPX_RESULT (*ZoltSipxStandinAddContact_Proc)(SIPX_INST instance,
                                                      SIPX_CONTACT_TYPE type,
                                                      const char* address, int32_t port,
                                                      SIPX_CONTACT_ID* id);
/* Has the transport send one message: its write procedure runs on the instance's
 * event thread with the destination and a copy of the bytes. */
typedef SIPX_RESULT (*ZoltSipxStandinTransportWrite_Proc)(SIPX_TRANSPORT transport,
                                                          const char* destination,
                                                          const void* data, size_t length);
/* The last message handed to the transport (sipxConfigExternalTransportHandleMessage):
 * its source and its bytes (up to length; the count in *copied). */
typedef SIPX_RESULT (*ZoltSipxStandinTransportInput_Proc)(SIPX_TRANSPORT transport,
                                                          char* source, size_t sourceLength,
                                                          void* data, size_t length,
                                                          size_t* copied);
/* The next call of the named entry fails with SIPX_RESULT_FAILURE (once per control
 * call; entries that script faults: sipxInitialize, sipxConfigGetLocalSipUdpPort,
 * sipxEventListenerAdd, sipxLineAdd and the call entries). */
typedef SIPX_RESULT (*ZoltSipxStandinFailNext_Proc)(const char* entry);
/* Calls to the instance are refused from now on with the cause (8 busy, 12 time-out,
 * 29 cancelled, 30 unreachable; the caller hears a disconnect with it); 0 answers. */
typedef SIPX_RESULT (*ZoltSipxStandinRefuseCalls_Proc)(SIPX_INST instance, int32_t cause);
/* The instance's speaker: a WAV file (8000 Hz, 16-bit mono) written as frames arrive
 * and as locally played files run; null or empty: none. */
typedef SIPX_RESULT (*ZoltSipxStandinSetSpeaker_Proc)(SIPX_INST instance, const char* path);
/* Microseconds per 20 ms frame of media (20000 is real time, 500 the fastest). */
typedef void (*ZoltSipxStandinSetMediaPace_Proc)(int32_t microseconds);
/* The number of calls the instance has (incoming ones from their INVITE on). */
typedef int32_t (*ZoltSipxStandinCallCount_Proc)(SIPX_INST instance);
/* The document of the index-th publication (creations and updates of publishers, in
 * order, across instances) copied into text; SIPX_RESULT_FAILURE past the last one. */
typedef SIPX_RESULT (*ZoltSipxStandinPublication_Proc)(size_t index, char* text, size_t length);
/* The number of live instances. */
typedef int32_t (*ZoltSipxStandinInstanceCount_Proc)(void);

#endif /* STANDINS_SIPX_SIPX_STANDIN_CONTROLS_H */
