/*
 * Looks up an icon by user name and type and hands it to the host wrapped in a TQelPixoItem.
 * GetItemByUserName goes from the session to its icon cache, takes the core item from there and
 * builds the wrapper on it. Create has to run Init first, and the session is read again on each
 * call, so a manager without a session answers E_UNEXPECTED.
 */
#include "client/conversations/qel_pixo_cache_manager.h"

#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_pixo_item.h"
#include "client/session/qel_session.h"

namespace QELOS {

HRESULT TQelPixoCacheManager::Create(TQelSession* session, TQelPixoCacheManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  auto manager = TQelPtr<TQelPixoCacheManager>::Adopt(new TQelPixoCacheManager());
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->Init(session);
  if (FAILED(hr)) return hr;
  *out = manager.Detach();
  return S_OK;
}

HRESULT TQelPixoCacheManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelPixoCacheManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelPixoCacheManager*>(this);
  return S_OK;
}

HRESULT TQelPixoCacheManager::GetItemByUserName(int32_t type, const char16_t* name,
                                                IQelPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<TQelBuddyIconCache> cache;
  TQelPtr<IPixoItem> core;
  HRESULT hr = session->GetBuddyIconCache(cache.Out());
  if (SUCCEEDED(hr)) hr = cache->GetPixoItem(name, type, core.Out());
  if (FAILED(hr)) return hr;
  // The null owner leaves the item's link without its "?sn=" part. A failed Create leaves *out
  // null.
  TQelPixoItem* item = nullptr;
  hr = TQelPixoItem::Create(session, core.Get(), nullptr, &item);
  if (SUCCEEDED(hr)) *out = item;
  return hr;
}

}  // namespace QELOS
