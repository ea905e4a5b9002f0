// The external message pipe: a named pipe in the user's home folder through which other
// processes of the user post message ids to one queue of this process.
//
// The pipe is $HOME/.quib/quibmsg_<pid> (folder 0700, pipe 0600, both the user's). A
// line "message=0x<up to 8 hex digits>..." written into it posts that id with null
// parameters to the target queue, but only ids of the external range (at least
// kFirstExternalMessageId, never the quit id): the ids the runtime hands out stay
// unreachable from outside. The process holds an exclusive flock on its pipe while it is
// live, so that another process's clean-up leaves it alone.
#ifndef RUNTIME_MESSAGE_PIPE_H
#define RUNTIME_MESSAGE_PIPE_H

#include "runtime/message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Any thread. The live pipe's path in UTF-8, or null when there is none. The text stays
 * valid until the runtime stops or a later pipe is made. */
QUIB_API const char* QuibGetExternalMessageSourceName(void);

#ifdef __cplusplus
}

namespace QUIB {

// Called by the message module, under the runtime's start-up lock.
// Makes the pipe and its monitor thread aimed at queue, unless a monitor already runs.
// Any failure leaves the process without a pipe; the queue is unaffected.
void MakeMsgFifo(void* queue);
// Stops the pipe when queue is its target (the queue is going).
void StopMsgFifoFor(void* queue);
// Stops and joins the monitor, closes the pipe and removes it with the stale pipes of
// ended processes (and the folder, when that leaves it empty).
void CleanupMonitor();
// Removes the pipes in the folder that no live process holds (quibmsg_<digits> FIFOs of
// the user only), then the folder itself when asked and empty.
void CleanupFifos(bool removeFolder);

// Parses one line of pipe text; true with *id for "message=0x" and 1 to 8 hex digits.
bool ParseExternalMessage(const char* line, uint32_t* id);

}  // namespace QUIB
#endif

#endif /* RUNTIME_MESSAGE_PIPE_H */
