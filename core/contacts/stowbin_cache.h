// ZOLT::TStowbinCache: the default IStowbinCache, one file at a path the client API
// chooses. The file is written whole through KemoSaveBuffer (private, temporary file
// and rename), so a crash never leaves half a list behind.
//
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWBIN_CACHE_H
#define CORE_CONTACTS_STOWBIN_CACHE_H

#include "core/component/class_factory.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TStowbinCache : public IStowbinCache,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TStowbinCache)
  KVET_COM_INTERFACE_ENTRY(IStowbinCache)
  KVET_END_COM_MAP()

  // A new cache with one reference for the caller; E_OUTOFMEMORY when it cannot be made.
  static HRESULT Create(IStowbinCache** out);

  HRESULT Init(const char16_t* path) override;
  HRESULT GetData(IBuffer** out) override;
  HRESULT SetData(IBuffer* data) override;

 private:
  QUIB::TBstr m_path;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_CACHE_H
