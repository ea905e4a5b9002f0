// Paths that peers name for shared files: a peer's logical path made a relative local
// path, and the file name at the end of a remote path.
// Ownership: values. Threads: any; no state.
#ifndef CLIENT_PIXO_QEL_REMOTE_PATHS_H
#define CLIENT_PIXO_QEL_REMOTE_PATHS_H

#include "runtime/bstr.h"

namespace QELOS {

// Leading '/' removed, '/' as the directory separator, empty and "." steps dropped and
// each ".." step taking the step before it away: the result is always relative and has
// no ".." step, so joined under a root it stays under that root.
QUIB::TBstr LogicalToPhysicalPath(const QUIB::TBstr& path);

// Trailing '/' removed, then the text after the last '/' (the whole text without one).
// "." and ".." name no file: they give the empty name.
QUIB::TBstr RemotePathToName(const char16_t* path);

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_REMOTE_PATHS_H
