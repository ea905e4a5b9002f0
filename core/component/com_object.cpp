/*
 * Resolves interface ids against a class's map and replaces references held in raw pointer slots.
 * The walk follows table order, so an earlier entry wins over a later one.
 */
#include "core/component/com_object.h"

namespace {

// Answers with the part at object + offset, adding a reference.
HRESULT AnswerAt(void* object, uint32_t offset, void** out) {
  IUnknown* part = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + offset);
  part->AddRef();
  *out = part;
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT KvetInternalQueryInterface(void* object, const KVET::KVET_INTMAP_ENTRY* map,
                                   const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown)) return AnswerAt(object, map->dw, out);
  for (const KVET::KVET_INTMAP_ENTRY* entry = map; entry->pFunc; ++entry) {
    bool blind = entry->piid == nullptr;
    if (!blind && !IsEqualGUID(*entry->piid, iid)) continue;
    if (entry->pFunc == KVET_SIMPLEMAPENTRY) return AnswerAt(object, entry->dw, out);
    HRESULT hr = entry->pFunc(object, iid, out, entry->dw);
    // S_FALSE from a function entry moves the walk on to the next entry; a failure does so only
    // when the entry's id is null.
    if (hr == S_OK || (!blind && FAILED(hr))) return hr;
  }
  return E_NOINTERFACE;
}

IUnknown* KvetComPtrAssign(IUnknown** slot, IUnknown* p) {
  // Adding first keeps p alive when the slot already holds it with a count of 1.
  if (p) p->AddRef();
  IUnknown* old = *slot;
  *slot = p;
  if (old) old->Release();
  return p;
}

IUnknown* KvetComQIPtrAssign(IUnknown** slot, IUnknown* p, const GUID& iid) {
  IUnknown* old = *slot;
  *slot = nullptr;
  if (p) p->QueryInterface(iid, reinterpret_cast<void**>(slot));
  // Released only after the query, since p may be the object the slot was keeping alive.
  if (old) old->Release();
  return *slot;
}

uint32_t KvetGetVersion(void) { return 0x400; }

}  // extern "C"
