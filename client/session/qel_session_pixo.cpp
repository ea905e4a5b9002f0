// The session's buddy-art side: the core buddy-art manager and the icon cache for the
// client objects, the own items (session properties 10000 + t), the cache manager
// (property 42), CreatePixoItem, the phone number of the own location item (property 39)
// and the own-item reports of the core session.
#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_pixo_cache_manager.h"
#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_manager.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_location.h"

namespace QELOS {
namespace {

constexpr PixoItemType kLocationItemType = 10;

}  // namespace

HRESULT TQelSession::GetPixoManager(IPixoManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kPixoManager];
  if (!manager) return E_UNEXPECTED;
  HRESULT hr = manager->QueryInterface(IID_IPixoManager, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

HRESULT TQelSession::GetBuddyIconCache(TQelBuddyIconCache** out) {
  return QelAssignPtr(m_iconCache.Get(), out);
}

HRESULT TQelSession::OnPixoUpdate(ISession*, int32_t count, const SPixoUpdate* records) {
  // Without a buddy-art manager the report is dropped and counts as handled.
  return m_pixoManager ? m_pixoManager->OnPixoUpdate(count, records) : S_OK;
}

HRESULT TQelSession::CreatePixoItem(int32_t type, const char16_t* text, IQelPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPixoItem* item = nullptr;
  if (FAILED(TQelPixoUtils::CreateQelPixoItem(this, type, text, &item))) return E_FAIL;
  *out = item;
  return S_OK;
}

HRESULT TQelSession::GetPixoCacheManager(VARIANT* out) {
  // Made at the first request and kept for later ones. The session holds one reference, and AddRef
  // gives the VARIANT its own.
  if (!m_pixoCacheManager) {
    HRESULT hr = TQelPixoCacheManager::Create(this, m_pixoCacheManager.Out());
    if (FAILED(hr)) return hr;
  }
  out->vt = VT_DISPATCH;
  out->pdispVal = m_pixoCacheManager.Get();
  out->pdispVal->AddRef();
  return S_OK;
}

// Looks in the own instance's record first. An item that answers IsEqual(nullptr) with S_OK is
// passed over like a missing one, and the own user's item is asked for instead; a failure to wrap
// a found item ends in E_FAIL without that second try.
HRESULT TQelSession::GetOwnPixoItem(PixoItemType type, VARIANT* out) {
  TQelPtr<IPixoItem> item;
  IUser* own = m_ownInstance ? m_ownInstance->Record() : nullptr;
  if (own && SUCCEEDED(own->GetPixoItem(type, item.Out())) && item &&
      item->IsEqual(nullptr) != S_OK) {
    TQelPixoItem* object = nullptr;
    if (FAILED(TQelPixoItem::Create(this, item.Get(), nullptr, &object))) return E_FAIL;
    out->vt = VT_DISPATCH;
    // The reference from Create moves into the VARIANT, so there is no AddRef.
    out->pdispVal = static_cast<IQelPixoItem*>(object);
    return S_OK;
  }
  if (!m_users.OwnUser()) return E_FAIL;
  return m_users.OwnUser()->GetQelPixoItem(type, false, out);
}

HRESULT TQelSession::GetPhoneNumber(VARIANT* out) {
  VARIANT item, object;
  DwemVarInit(&item);
  DwemVarInit(&object);
  TQelPtr<IQelPixoItem> pixo;
  TQelPtr<IQelLocation> location;
  HRESULT hr = QEL_E_NOT_FOUND;
  // Walks from the own location item to its data object and on to IQelLocation. Each step guards
  // the next, and a break in the chain leaves hr at QEL_E_NOT_FOUND; when it holds, hr is the
  // answer of the last read.
  if (SUCCEEDED(GetOwnPixoItem(kLocationItemType, &item)) && item.vt == VT_DISPATCH &&
      item.pdispVal && SUCCEEDED(item.pdispVal->QueryInterface(IID_IQelPixoItem, pixo.OutVoid())) &&
      pixo && SUCCEEDED(pixo->get_Property(QelPixoItemProp_DataObject, &object)) &&
      object.vt == VT_DISPATCH && object.pdispVal &&
      SUCCEEDED(object.pdispVal->QueryInterface(IID_IQelLocation, location.OutVoid())) && location)
    hr = location->get_Property(QelLocationProp_PhoneNumber, out);
  // pixo and location hold their own references, so both VARIANTs can be cleared while those are
  // in scope.
  DwemVarClear(&object);
  DwemVarClear(&item);
  return hr;
}

HRESULT TQelSession::PutOwnPixoItem(PixoItemType type, const VARIANT& value) {
  TQelPtr<IPixoItem> item;
  TQelPtr<IPixoManager> manager;
  // A VT_UNKNOWN that answers to IPixoItem is used as it is, and the pixo manager is not needed;
  // for other values the manager is fetched first and an item is built from them.
  if (value.vt == VT_UNKNOWN && value.punkVal &&
      SUCCEEDED(value.punkVal->QueryInterface(IID_IPixoItem, item.OutVoid())) && item) {
    // The host handed a core item itself.
  } else if (FAILED(GetPixoManager(manager.Out())) ||
             FAILED(TQelPixoUtils::CreatePixoItem(manager.Get(), type, &value, true,
                                                  item.Out()))) {
    return E_FAIL;
  }
  return FAILED(SetPixoItem(type, item.Get(), false)) ? E_FAIL : S_OK;
}

HRESULT TQelSession::SetPixoItem(PixoItemType type, IPixoItem* item, bool hold) {
  // Declared outside the block because item points at what it holds until the end of the method.
  TQelPtr<IPixoItem> empty;
  if (!item) {
    TQelPtr<IPixoManager> manager;
    if (FAILED(GetPixoManager(manager.Out())) ||
        FAILED(TQelPixoUtils::CreatePixoItem(manager.Get(), type, nullptr, false, empty.Out())))
      return E_FAIL;
    item = empty.Get();
  }
  TQelPtr<IUser> record;
  // A fresh record carries this one item, so the update sent to the core sets nothing else. The
  // own instance's record is changed as well, which lets GetOwnPixoItem see the item at once.
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, record.OutVoid());
  if (FAILED(hr) || !record || FAILED(record->SetPixoItem(type, item))) return E_FAIL;
  if (m_ownInstance && m_ownInstance->Record()) m_ownInstance->Record()->SetPixoItem(type, item);
  // With hold set, the item is in the local record but not sent. S_FALSE tells that apart from a
  // sent item.
  if (hold) return S_FALSE;
  if (!m_coreSession || FAILED(m_coreSession->UpdateInstanceInfo(record.Get()))) return E_FAIL;
  return S_OK;
}

}  // namespace QELOS
