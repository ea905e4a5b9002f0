/*
 * Fills a whole TFileInfo in one call and returns nothing; the directory search compares name
 * lengths afterwards to notice a failed copy.
 */
#include "runtime/file_info.h"

namespace QUIB {

void TFileInfo::Init(const TBstr& newName, uint32_t newAttributes, int64_t newSize,
                     const TTime& newCreated, const TTime& newModified,
                     const TTime& newAccessed) {
  name = newName;
  attributes = newAttributes;
  size = newSize;
  created = newCreated;
  modified = newModified;
  accessed = newAccessed;
}

}  // namespace QUIB
