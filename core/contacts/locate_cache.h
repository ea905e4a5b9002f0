// ZOLT::TLocateCache: the user-information item cache, one file per item at
// <folder>/<type in decimal>/<MD5 of the bytes as 32 upper-case hex digits>, holding the
// item's bytes as they arrived. Folders are private and files are written through a
// private temporary file renamed over the target (KemoSaveBuffer). Nothing removes
// files. Owned by the user-information manager; used on its thread.
#ifndef CORE_CONTACTS_LOCATE_CACHE_H
#define CORE_CONTACTS_LOCATE_CACHE_H

#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TLocateCache {
 public:
  // Roots the cache at the folder; 0.
  HRESULT Init(const char16_t* folder);
  // Stores the bytes under their digest; E_UNEXPECTED before Init with a folder,
  // E_FAIL on any failure.
  HRESULT AddData(uint32_t type, IBuffer* bytes);
  // The bytes stored under the digest's first 16 bytes, in a new buffer (cursor 0);
  // E_UNEXPECTED before Init, E_FAIL when missing or unreadable.
  HRESULT GetData(uint32_t type, IBuffer* digest, IBuffer** bytes);
  // Not built: E_NOTIMPL.
  HRESULT Purge(int32_t time);

 private:
  QUIB::TBstr FolderOf(uint32_t type) const;

  QUIB::TBstr m_folder;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_LOCATE_CACHE_H
