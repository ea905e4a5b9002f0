// The listing interface of archives: entries as TFileInfo records, reached by opaque
// positions, and opened as read-only streams. An archive and its streams are used by
// one thread.
#ifndef RUNTIME_ARCHIVE_H
#define RUNTIME_ARCHIVE_H

#include "runtime/dynamic_traits.h"
#include "runtime/file_info.h"
#include "runtime/memory.h"
#include "runtime/stream.h"

namespace QUIB {

class QUIB_API TArchive : public TQuibAllocated {
 public:
  virtual ~TArchive() {}
  // The number of entries; 0 when the archive cannot be read.
  virtual int GetCount() = 0;
  // The first entry's position; null when there is none.
  virtual POSITION GetHeadPosition() = 0;
  // The entry at pos; false when it cannot be reached or read.
  virtual bool GetAt(POSITION pos, TFileInfo& info) = 0;
  // The entry at pos, and pos moved to the next one (null after the last).
  virtual bool GetNext(POSITION& pos, TFileInfo& info) = 0;
  // The entry with exactly this name; null when absent.
  virtual POSITION Find(const char16_t* name) = 0;
  // A new stream over the entry's contents, or null. See the implementation's header
  // for who ends the stream and how.
  virtual TStream* ExtractAt(POSITION pos) = 0;
};

}  // namespace QUIB

#endif  // RUNTIME_ARCHIVE_H
