/*
 * Keeps an ordered, index-addressed list of strings on top of an array that owns the copies.
 * Additions go through InsertString, which undoes a half-made entry, and Clone builds its copy by
 * the same path. Sort rearranges the array in place, so indexes obtained earlier from FindString
 * no longer hold after it, nor after an insertion or removal before them.
 */
#include "core/net/string_list.h"

#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStringList)

HRESULT TStringList::GetCount(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_strings.GetCount();
  return S_OK;
}

HRESULT TStringList::GetString(int32_t index, char16_t** out) {
  if (!out) return E_POINTER;
  if (!InRange(index)) return E_INVALIDARG;
  *out = QuibAllocString(m_strings.GetAt(index));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TStringList::SetString(int32_t index, const char16_t* text) {
  if (!InRange(index)) return E_INVALIDARG;
  m_strings.SetAt(index, text);
  // Success is read back from the slot: a null entry means that no copy was stored.
  return m_strings.GetAt(index) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TStringList::AddString(const char16_t* text) {
  return InsertString(m_strings.GetCount(), text);
}

HRESULT TStringList::InsertString(int32_t index, const char16_t* text) {
  // An index equal to the count is allowed and appends; AddString relies on it.
  if (index < 0 || index > m_strings.GetCount()) return E_INVALIDARG;
  if (!m_strings.InsertAt(index, text)) return E_OUTOFMEMORY;
  if (m_strings.GetAt(index)) return S_OK;
  m_strings.RemoveAt(index);  // the copy could not be made
  return E_OUTOFMEMORY;
}

HRESULT TStringList::RemoveString(int32_t index) {
  if (!InRange(index)) return E_INVALIDARG;
  m_strings.RemoveAt(index);
  return S_OK;
}

HRESULT TStringList::RemoveAll() {
  m_strings.RemoveAll();
  return S_OK;
}

HRESULT TStringList::FindString(const char16_t* text, int32_t start, int32_t* index) {
  if (!index) return E_POINTER;
  *index = 0;
  // A negative start searches from the beginning, and one past the end finds nothing. The index is
  // 0 on failure too, so only the result tells a miss from a hit at 0.
  for (int32_t i = start < 0 ? 0 : start; i < m_strings.GetCount(); ++i) {
    if (QuibCompareString(m_strings.GetAt(i), text) == 0) {
      *index = i;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT TStringList::Sort(StringListSortOrder order) {
  int32_t (*compare)(const char16_t*, const char16_t*) = QuibCompareString;
  if (order == StringListSortOrder_NoCase) compare = QuibCompareNoCase;
  if (order == StringListSortOrder_Normal) compare = QuibCompareNormal;
  const char16_t** items = m_strings.GetData();
  int32_t count = m_strings.GetCount();
  // With 200 strings, count / 9 is 22, so the gap grows 1, 4, 13 and the passes run with 13, 4 and
  // 1. Up to 35 strings it stays 1.
  int32_t gap = 1;
  while (3 * gap + 1 <= count / 9) gap = 3 * gap + 1;
  for (; gap > 0; gap /= 3) {
    for (int32_t i = gap; i < count; ++i) {
      const char16_t* item = items[i];
      int32_t j = i;
      // Only pointers move. The strict comparison stops at an equal string, which keeps equal
      // strings in order when the gap is 1.
      for (; j >= gap && compare(items[j - gap], item) > 0; j -= gap) items[j] = items[j - gap];
      items[j] = item;
    }
  }
  return S_OK;
}

HRESULT TStringList::Clone(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStringList>* copy = nullptr;
  HRESULT hr = KVET::CComObject<TStringList>::CreateInstance(&copy);
  if (FAILED(hr)) return hr;
  // This reference becomes the caller's on success; on failure its release destroys the partial
  // copy.
  copy->AddRef();
  for (int32_t i = 0; i < m_strings.GetCount() && SUCCEEDED(hr); ++i) {
    hr = copy->AddString(m_strings.GetAt(i));
  }
  if (FAILED(hr)) {
    copy->Release();
    return hr;
  }
  *out = copy;
  return S_OK;
}

}  // namespace ZOLT
