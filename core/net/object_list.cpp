/*
 * Stores objects by their IUnknown pointer, so one object reached through different interfaces
 * counts as the same entry. Objects given to SetObject, InsertObject and FindObject are first
 * resolved by IdentityOf, which makes a plain pointer comparison enough for the search. Clone
 * copies the stored pointers directly, since they are resolved already.
 */
#include "core/net/object_list.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TObjectList)

namespace {

// The object's identity (its IUnknown), with a reference for the caller.
KVET::CComPtr<IUnknown> IdentityOf(IUnknown* object) {
  KVET::CComPtr<IUnknown> identity;
  // COM requires this query to give the same pointer whichever interface of the object is asked.
  // On failure the result stays null, which callers test for.
  if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  return identity;
}

}  // namespace

HRESULT TObjectList::GetCount(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_objects.GetCount();
  return S_OK;
}

HRESULT TObjectList::GetObject(int32_t index, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!InRange(index)) return E_INVALIDARG;
  *out = m_objects.GetAt(index);
  (*out)->AddRef();
  return S_OK;
}

HRESULT TObjectList::GetObjectWithInterface(int32_t index, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!InRange(index)) return E_INVALIDARG;
  // QueryInterface takes the caller's reference itself, and its failure code is passed on
  // unchanged.
  return m_objects.GetAt(index)->QueryInterface(iid, out);
}

HRESULT TObjectList::SetObject(int32_t index, IUnknown* object) {
  if (!object) return E_POINTER;
  if (!InRange(index)) return E_INVALIDARG;
  KVET::CComPtr<IUnknown> identity = IdentityOf(object);
  if (!identity) return E_NOINTERFACE;
  m_objects.SetAt(index, identity.Get());
  return S_OK;
}

HRESULT TObjectList::AddObject(IUnknown* object) {
  // An index equal to the count is valid for InsertObject and means append.
  return InsertObject(m_objects.GetCount(), object);
}

HRESULT TObjectList::InsertObject(int32_t index, IUnknown* object) {
  if (!object) return E_POINTER;
  // One position more than InRange allows: with 3 entries, 0 to 3 are accepted here, but only 0 to
  // 2 elsewhere.
  if (index < 0 || index > m_objects.GetCount()) return E_INVALIDARG;
  KVET::CComPtr<IUnknown> identity = IdentityOf(object);
  if (!identity) return E_NOINTERFACE;
  return m_objects.InsertAt(index, identity.Get()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TObjectList::RemoveObject(int32_t index) {
  if (!InRange(index)) return E_INVALIDARG;
  m_objects.RemoveAt(index);
  return S_OK;
}

HRESULT TObjectList::RemoveAll() {
  m_objects.RemoveAll();
  return S_OK;
}

// A negative start searches from 0, and a start at or past the count finds nothing. The index is
// set to 0 on a miss too, so callers must test the result to tell it from a match at 0.
HRESULT TObjectList::FindObject(IUnknown* object, int32_t start, int32_t* index) {
  if (!object || !index) return E_POINTER;
  *index = 0;
  KVET::CComPtr<IUnknown> identity = IdentityOf(object);
  for (int32_t i = start < 0 ? 0 : start; identity && i < m_objects.GetCount(); ++i) {
    if (m_objects.GetAt(i) == identity.Get()) {
      *index = i;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT TObjectList::Clone(IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TObjectList>* copy = nullptr;
  if (FAILED(KVET::CComObject<TObjectList>::CreateInstance(&copy))) return E_FAIL;
  // This reference goes to the caller through out; on a failed copy, Release gives it up along
  // with the partial list.
  copy->AddRef();
  // The copy is shallow: both lists refer to the same objects, but adding or removing in one does
  // not affect the other.
  for (int32_t i = 0; i < m_objects.GetCount(); ++i) {
    if (copy->m_objects.Add(m_objects.GetAt(i)) < 0) {
      copy->Release();
      return E_FAIL;
    }
  }
  *out = copy;
  return S_OK;
}

}  // namespace ZOLT
