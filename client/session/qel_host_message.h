// TQelHostMessage: the runtime message object that carries a host's IQelMessage to a
// queue. It holds a reference on the host object; dispatching calls its Execute; the
// last release (after dispatch, or when the queue is destroyed undelivered) releases
// the host object.
//
// Threads: made on the posting thread, dispatched and released on the queue's thread
// (atomic count).
#ifndef CLIENT_SESSION_QEL_HOST_MESSAGE_H
#define CLIENT_SESSION_QEL_HOST_MESSAGE_H

#include "interfaces/qel_session.h"

namespace QELOS {

// Posts message to queue: E_POINTER for null, E_OUTOFMEMORY, else the posting result.
HRESULT QelPostHostMessage(void* queue, IQelMessage* message);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_HOST_MESSAGE_H
