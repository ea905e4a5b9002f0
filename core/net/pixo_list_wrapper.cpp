/*
 * Treats an object list as a set of items told apart by type, with a missing list counting as
 * empty. Find does the lookup for GetItem and SetItem, and Load passes each item it reads to
 * SetItem, so a later item replaces an earlier one of its type. Dump writes the items in list
 * order, in the form Load reads back.
 */
#include "core/net/pixo_list_wrapper.h"

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"

using KVET::CComPtr;

namespace ZOLT {

TPixoListWrapper::~TPixoListWrapper() { SetList(nullptr); }

int32_t TPixoListWrapper::GetCount() const {
  int32_t count = 0;
  if (m_list) m_list->GetCount(&count);
  return count;
}

HRESULT TPixoListWrapper::GetList(IObjectList** out) const {
  if (!out) return E_POINTER;
  *out = m_list;
  if (m_list) m_list->AddRef();
  return S_OK;
}

void TPixoListWrapper::SetList(IObjectList* list) {
  // Taking the new reference first keeps the list alive when it is the one already held.
  if (list) list->AddRef();
  if (m_list) m_list->Release();
  m_list = list;
}

HRESULT TPixoListWrapper::Copy(const TPixoListWrapper& other) {
  if (&other == this) return S_FALSE;
  CComPtr<IObjectList> clone;
  // If cloning fails, the current list stays in place. When other has no list, clone stays null
  // and SetList drops the current one.
  if (other.m_list && other.m_list->Clone(&clone) != S_OK) return E_FAIL;
  SetList(clone);
  return S_OK;
}

HRESULT TPixoListWrapper::IsEqual(IObjectList* other) const {
  int32_t count = GetCount();
  int32_t otherCount = 0;
  if (other) other->GetCount(&otherCount);
  // Past this check a count above 0 means that other is not null, and two empty sides skip the
  // loop and are equal.
  if (count != otherCount) return S_FALSE;
  // Items are compared by position, so their order matters as well as their content.
  for (int32_t i = 0; i < count; ++i) {
    CComPtr<IPixoItem> mine, theirs;
    if (m_list->GetObjectWithInterface(i, IID_IPixoItem, reinterpret_cast<void**>(&mine)) != S_OK ||
        other->GetObjectWithInterface(i, IID_IPixoItem, reinterpret_cast<void**>(&theirs)) != S_OK ||
        theirs->IsEqual(mine) != S_OK) {
      return S_FALSE;
    }
  }
  return S_OK;
}

int32_t TPixoListWrapper::Find(PixoItemType type, IPixoItem** out) const {
  if (out) *out = nullptr;
  // Going backwards makes the last match win when a list given to SetList holds a type twice: for
  // types 4, 7, 4, a search for 4 returns 2. Entries that are not IPixoItem or give no type are
  // skipped.
  for (int32_t i = GetCount() - 1; i >= 0; --i) {
    CComPtr<IPixoItem> item;
    PixoItemType itemType = -1;
    if (m_list->GetObjectWithInterface(i, IID_IPixoItem, reinterpret_cast<void**>(&item)) != S_OK ||
        item->GetType(&itemType) != S_OK || itemType != type) {
      continue;
    }
    if (out) *out = item.Detach();
    return i;
  }
  return -1;
}

HRESULT TPixoListWrapper::GetItem(PixoItemType type, IPixoItem** out) const {
  if (!out) return E_POINTER;
  return Find(type, out) >= 0 ? S_OK : E_FAIL;
}

HRESULT TPixoListWrapper::SetItem(PixoItemType type, IPixoItem* item) {
  if (!item) return E_POINTER;
  if (!m_list) {
    CComPtr<IObjectList> list;
    if (CreateObjectList(&list) != S_OK) return E_FAIL;
    SetList(list);
  }
  int32_t index = Find(type, nullptr);
  // Replacing keeps the item's position, so the order that Dump and IsEqual depend on does not
  // change.
  HRESULT hr = index >= 0 ? m_list->SetObject(index, item) : m_list->AddObject(item);
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT TPixoListWrapper::Dump(IBuffer* buffer) const {
  if (!buffer) return E_FAIL;
  for (int32_t i = 0; i < GetCount(); ++i) {
    CComPtr<IUnknown> item;
    // Items written before a failure stay in the buffer.
    if (m_list->GetObject(i, &item) != S_OK || KemoDumpObject(item, buffer, 0) != S_OK) {
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT TPixoListWrapper::Load(IBuffer* buffer) {
  if (!buffer) return E_FAIL;
  // The list is not cleared first: items of types not read remain, and those loaded before a
  // failure are kept.
  while (buffer->AtEndOfBuffer() == ZOLT_NO) {
    CComPtr<IPixoItem> item;
    HRESULT hr = KemoMakeObject(CLSID_PixoItem, buffer, 0, IID_IPixoItem,
                                reinterpret_cast<void**>(&item));
    if (FAILED(hr)) return hr;
    PixoItemType type = -1;
    item->GetType(&type);
    if ((hr = SetItem(type, item)) != S_OK) return hr;
  }
  return S_OK;
}

}  // namespace ZOLT
