// What a directory search or TFile::GetInfo reports about one file.
#ifndef RUNTIME_FILE_INFO_H
#define RUNTIME_FILE_INFO_H

#include "runtime/bstr.h"
#include "runtime/time_value.h"

namespace QUIB {

// A plain record, copied by value.
struct QUIB_API TFileInfo {
  enum EAttributes : uint32_t {
    kAttrDirectory = 1,
    kAttrReadOnly = 2,  // the owner may not write
    kAttrHidden = 4,    // the name begins with '.'
    kAttrLink = 8,      // a symbolic link (reported as itself, never followed)
    kAttrSpecial = 16,  // a device, FIFO or socket: neither folder, file nor link
  };

  TBstr name;           // the last path component
  uint32_t attributes = 0;
  int64_t size = 0;
  TTime created;        // on this platform: the status-change time
  TTime modified;
  TTime accessed;

  void Init(const TBstr& name, uint32_t attributes, int64_t size, const TTime& created,
            const TTime& modified, const TTime& accessed);
};

}  // namespace QUIB

#endif  // RUNTIME_FILE_INFO_H
