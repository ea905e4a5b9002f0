// Where a shared path really lies. A share's folder may hold symbolic links to places
// outside it; a path of a share counts only when the folder or file it names, with
// every link resolved, lies inside the share folder's own resolved path.
//
// Threads: any; nothing here keeps state.
#ifndef CORE_PEER_FILESHARING_SHARE_PATHS_H
#define CORE_PEER_FILESHARING_SHARE_PATHS_H

#include "interfaces/peer_file_sharing.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The path with every link, "." and ".." resolved; empty when it does not exist.
QUIB::TBstr RealPathOf(const QUIB::TBstr& path);
// True when what stands at the path is itself a symbolic link.
bool IsSymbolicLink(const QUIB::TBstr& path);
// True when path resolves to root's resolved path or to something below it.
bool IsInsideRealPath(const QUIB::TBstr& root, const QUIB::TBstr& path);

// Maps a logical path through the agent (IFileSharingAgent::MapShareSpec) and keeps
// the result only when it lies inside its share's folder and no step below that folder
// is a symbolic link (the empty path, the list of shares, and only it, maps to the
// empty local path). E_FAIL for a path that does not map, lies outside or passes a
// link; E_POINTER for a null agent.
HRESULT MapSharedPath(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                      QUIB::TBstr& local);

}  // namespace ZOLT

#endif  // CORE_PEER_FILESHARING_SHARE_PATHS_H
