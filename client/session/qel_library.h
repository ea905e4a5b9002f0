// Process-wide state of the client library: the start count and its lock, the queue
// remembered at the first start, and the load marker set by the library's load-time
// initialisation. QelInitialize and QelUninitialize (qel_api.cpp) are built on these.
//
// Threads: start and stop may run on any thread (serialised by the start lock); the
// remembered queue is read from any thread.
#ifndef CLIENT_SESSION_QEL_LIBRARY_H
#define CLIENT_SESSION_QEL_LIBRARY_H

#include "interfaces/qel_types.h"
#include "interfaces/unknown.h"

namespace QELOS {

// Value of the load marker once the library's initialisers have run.
inline constexpr uint32_t kQelLoadMarker = 0xABCDEF01u;

// 0 on the first start, 1 on later ones; E_UNEXPECTED before the initialisers ran; the
// component runtime's failure, or the session list's.
QelResult LibraryStart();
// Balances one start; the last clears the confidante, destroys the session list and
// forgets the remembered queue.
void LibraryStop();
// The queue of the thread that made the first start; null while stopped.
void* LibraryQueue();
// The host's confidante hook (kept raw by the session properties); cleared at the
// last stop.
IUnknown*& Confidante();
void ClearConfidante();
// Starts not yet balanced (for tests and diagnostics).
int32_t LibraryStartCount();

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_LIBRARY_H
