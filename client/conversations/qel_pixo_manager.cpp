/*
 * Turns update records into uploads of cached data or into preference error events. OnPixoUpdate
 * is the entry; Upload passes the cached buffer to the core manager, with this object as requestor
 * and the item as context. OnUploadError gets the item back from that context. Both error routes
 * meet in FirePreferenceError, which needs a live session.
 */
#include "client/conversations/qel_pixo_manager.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "runtime/bstr.h"

namespace QELOS {
namespace {

constexpr int32_t kStatusUpload = 1;
constexpr int32_t kStatusRefused = 3;
constexpr int32_t kPixoGroup = 16;

}  // namespace

HRESULT TQelPixoManager::Create(TQelSession* session, TQelPixoManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto manager = TQelPtr<TQelPixoManager>::Adopt(new TQelPixoManager());
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->Init(session);
  if (FAILED(hr)) return hr;
  *out = manager.Detach();
  return S_OK;
}

HRESULT TQelPixoManager::Init(TQelSession* session) {
  if (!session) return E_POINTER;
  // Checked before subscribing, so a session without preferences or core manager gets no
  // subscriber.
  if (!session->Prefs() || FAILED(session->GetPixoManager(m_manager.Out()))) return E_FAIL;
  return TQelSessionSubscriber::Init(session);
}

HRESULT TQelPixoManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IPixoUploadRequestor) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IPixoUploadRequestor*>(this);
  return S_OK;
}

HRESULT TQelPixoManager::GetSpecForItem(IPixoItem* item, char16_t** spec) {
  if (!item || !spec) return E_POINTER;
  *spec = nullptr;
  PixoItemType type = -1;
  HRESULT hr = item->GetType(&type);
  if (FAILED(hr)) return hr;
  QUIB::TBstr text;
  // An item of type 10 gives "qelos.personalityDefault.10".
  if (!text.Format(u"qelos.personalityDefault.%d", type)) return E_OUTOFMEMORY;
  *spec = text.Detach();
  return S_OK;
}

HRESULT TQelPixoManager::OnPixoUpdate(int32_t count, const SPixoUpdate* records) {
  if (!records) return E_POINTER;
  if (count < 1) return E_UNEXPECTED;
  // Records are handled independently: a failed upload fires its event and the loop goes on, and
  // the result stays S_OK.
  for (int32_t i = 0; i < count; ++i) {
    const SPixoUpdate& record = records[i];
    if (record.status == kStatusUpload && record.item && FAILED(Upload(record.item)))
      FirePreferenceError(record.item, E_FAIL);
    else if (record.status == kStatusRefused && (record.otherItem || record.item))
      // The refusal names the refused item in the second place when it has one.
      FirePreferenceError(record.otherItem ? record.otherItem : record.item, E_FAIL);
  }
  return S_OK;
}

HRESULT TQelPixoManager::Upload(IPixoItem* item) {
  PixoItemType type = -1;
  TQelPtr<IBuffer> data;
  HRESULT hr = item->GetType(&type);
  if (SUCCEEDED(hr)) hr = m_manager->GetCachedItem(item, data.Out());
  // The last argument is the context, which OnUploadError later queries for IPixoItem.
  if (SUCCEEDED(hr)) hr = m_manager->UploadItem(this, type, data.Get(), item);
  return hr;
}

void TQelPixoManager::FirePreferenceError(IPixoItem* item, HRESULT result) {
  TQelSession* session = GetSession();
  char16_t* spec = nullptr;
  // Without a session, or when the item's type cannot be read, the error is dropped silently.
  if (!session || FAILED(GetSpecForItem(item, &spec))) return;
  QUIB::TBstr key;
  // key now owns the string and frees it on return.
  key.Attach(spec);
  TQelEventArgs args;
  if (args.AddBstr(key.GetString()) && args.AddI4(result))
    session->Events().FireEvent(QelEvent_OnPreferenceError, args);
}

HRESULT TQelPixoManager::OnUploadComplete(PixoItemType, IPixoItem*, IUnknown* context) {
  return context ? S_OK : E_POINTER;
}

HRESULT TQelPixoManager::OnUploadError(PixoItemType, IUnknown* context, IError* error) {
  if (!context) return E_POINTER;
  TQelPtr<IPixoItem> item;
  // Relies on Upload having passed the item as context; an object that is no item gives
  // E_INVALIDARG and no event.
  if (FAILED(context->QueryInterface(IID_IPixoItem, item.OutVoid())) || !item) return E_INVALIDARG;
  FirePreferenceError(item.Get(), ZoltToQelError(error, kPixoGroup, 0));
  return S_OK;
}

}  // namespace QELOS
