// The record of files this client left unfinished: a receiver resumes only into a file
// it created itself for an earlier transfer. Each partial file has a marker in the
// user's private folder, named by a digest of the file's path and holding that path;
// it is made before the first byte is written and removed once the file is complete.
// Any other file that stands at a target path is the user's.
//
// Threads: any; every call works on the file system alone.
#ifndef CORE_PEER_FILEXFER_PARTIAL_FILES_H
#define CORE_PEER_FILEXFER_PARTIAL_FILES_H

#include "runtime/bstr.h"

namespace ZOLT {

class TPartialFiles {
 public:
  // Marks the file at path as this client's partial file; false when no marker could
  // be written (the file then counts as the user's later on).
  static bool Record(const QUIB::TBstr& path);
  // True when the file at path is marked as this client's partial file.
  static bool IsRecorded(const QUIB::TBstr& path);
  // Removes the marker (nothing when there is none).
  static void Forget(const QUIB::TBstr& path);

 private:
  // The marker's name for the path.
  static QUIB::TBstr MarkerName(const QUIB::TBstr& path);
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_PARTIAL_FILES_H
