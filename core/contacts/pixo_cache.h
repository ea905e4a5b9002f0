// ZOLT::TPixoCache: the default IPixoCache, one file per buddy-art item under a folder
// the caller chooses: <folder>/<type>/<name>, the type in decimal and the name the
// first 16 bytes of the item id in upper-case hexadecimal (so a path holds decimal
// and hexadecimal parts only). Files are written whole through KemoSaveBuffer
// (private, temporary file and rename); folders are made private.
//
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_PIXO_CACHE_H
#define CORE_CONTACTS_PIXO_CACHE_H

#include "core/component/class_factory.h"
#include "interfaces/contacts_pixo.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TPixoCache : public IPixoCache, public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TPixoCache)
  KVET_COM_INTERFACE_ENTRY(IPixoCache)
  KVET_END_COM_MAP()

  // A new cache with one reference for the caller; E_OUTOFMEMORY when it cannot be made.
  static HRESULT Create(IPixoCache** out);
  // The file name of an item id given as base64 text (empty when it decodes to
  // nothing).
  static QUIB::TBstr FileNameOf(const char16_t* id);

  HRESULT Init(const char16_t* path) override;
  HRESULT AddData(IPixoItem* item, IBuffer* data) override;
  HRESULT GetData(IPixoItem* item, IBuffer** out) override;
  HRESULT Purge(int64_t limit) override;

 private:
  HRESULT PathsOf(IPixoItem* item, QUIB::TBstr& folder, QUIB::TBstr& file);

  QUIB::TBstr m_folder;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_PIXO_CACHE_H
