/*
 * Keeps one path and passes whole buffers between it and the kemo load and save calls; Init must
 * come first, since without a path nothing is read or written.
 */
#include "core/contacts/stowbin_cache.h"

#include "core/net/kemo.h"

namespace ZOLT {

HRESULT TStowbinCache::Create(IStowbinCache** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStowbinCache>* cache = nullptr;
  if (KVET::CComObject<TStowbinCache>::CreateInstance(&cache) != S_OK) return E_OUTOFMEMORY;
  cache->AddRef();
  *out = cache;
  return S_OK;
}

HRESULT TStowbinCache::Init(const char16_t* path) {
  m_path = path;
  return S_OK;
}

HRESULT TStowbinCache::GetData(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_path.IsEmpty()) return E_FAIL;
  return KemoLoadBuffer(m_path.GetString(), out);
}

HRESULT TStowbinCache::SetData(IBuffer* data) {
  // No path means caching is off, which is no error for a writer.
  if (m_path.IsEmpty()) return S_FALSE;
  return KemoSaveBuffer(m_path.GetString(), data);
}

}  // namespace ZOLT
