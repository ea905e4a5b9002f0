/*
 * Builds the entry that ties one watched name to its user record, keeps the type bits that say why
 * the name is watched, and reads the stored list into a map of names to watch. A request context
 * carries the names and the operation of a temporary-buddy command until an error reply needs
 * them.
 */
#include "core/contacts/buddy_manager_parts.h"

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/bstr.h"

namespace ZOLT {

namespace {
constexpr int32_t kSpecialAttributeA = 0x149;
constexpr int32_t kSpecialAttributeB = 0x14A;
}  // namespace

HRESULT TBuddyInfo::Create(const char16_t* name, KVET::CComPtr<TBuddyInfo>& out) {
  KVET::CComPtr<IUser> user;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user));
  if (FAILED(hr) || !user) return E_FAIL;
  if (FAILED(user->SetScreenName(name))) return E_FAIL;
  TBuddyInfo* info = new TBuddyInfo;
  if (!info) return E_OUTOFMEMORY;
  info->m_user = user;
  out = info;
  return S_OK;
}

// With m_types 1, adding 2 gives 3, and 3 & ~2 is 1, so the result is true. Adding 2 to an empty
// mask gives false.
bool TBuddyInfo::SetBuddyType(uint32_t type) {
  m_types |= type;
  return (m_types & ~type) != 0;
}

bool TBuddyInfo::UnsetBuddyType(uint32_t type) {
  m_types &= ~type;
  return m_types != 0;
}

HRESULT TTempBuddyRequestContext::Create(IStringList* names, int32_t operation,
                                         KVET::CComPtr<IUnknown>& out) {
  TTempBuddyRequestContext* context = new TTempBuddyRequestContext;
  if (!context) return E_OUTOFMEMORY;
  context->names = names;
  context->operation = operation;
  out = static_cast<IUnknown*>(context);
  return S_OK;
}

bool IsSpecialBuddyItem(IStowerItem* item) {
  return item->IsAttributePresent(kSpecialAttributeA) == S_OK ||
         item->IsAttributePresent(kSpecialAttributeB) == S_OK;
}

// out is emptied first and can be partly filled when a failure is returned. Items whose names
// share a normal form end up in one entry.
HRESULT WatchedItemsOf(IStowbin* stowbin, TKemoNameMap& out) {
  out.RemoveAll();
  KVET::CComPtr<IObjectList> items;
  HRESULT hr = stowbin->GetItemsOfClass(SBID_Buddy, &items);
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  if (items) items->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IStowerItem> item;
    if (FAILED(items->GetObjectWithInterface(i, IID_IStowerItem, reinterpret_cast<void**>(&item))) ||
        !item) {
      return E_FAIL;
    }
    if (IsSpecialBuddyItem(item)) continue;
    QUIB::TBstr name;
    if (item->GetName(name.GetBstrPtr()) != S_OK) return E_FAIL;
    QUIB::TBstr normal(name);
    normal.Normalize();
    if (normal.IsEmpty()) continue;
    if (!out.SetAt(normal.GetString(), name.GetString())) return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace ZOLT
