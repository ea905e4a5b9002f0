/*
 * Keeps a one-byte mode per named root item of class SBID_PixoPdInfo and announces changes to such
 * items as preference events. The single key token is the item's name, so GetValue and SetValue
 * check the token count before they ask for the stowbin. SetValue adds the item when the look-up
 * finds none. HandleStowbinChanges goes the other way and rebuilds the key from the name of the
 * changed item.
 */
#include "client/session/qel_pref_handler_stowbin_pixo_pd.h"

#include "client/session/qel_error_map.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {
namespace {

constexpr int32_t kModeAttribute = 202;
// Kept apart from 0, which GetValue reports for an item that exists but gives no mode.
constexpr int32_t kNeverStoredMode = 5;

}  // namespace

HRESULT TQelPrefHandlerStowbinPixoPd::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  if (Tokens().GetCount() != 1) return E_INVALIDARG;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  DwemVarClear(out);
  TQelPtr<IStowerItem> item;
  uint32_t mode = kNeverStoredMode;
  // No item leaves the initial 5, a successful read overwrites it, and a failed read on an
  // existing item sets 0.
  if (stowbin->GetRootItem(Tokens()[0].GetString(), SBID_PixoPdInfo, item.Out()) == S_OK && item &&
      item->GetAttributeAsUnsignedInteger(kModeAttribute, &mode) != S_OK)
    mode = 0;
  out->vt = VT_I4;
  out->lVal = static_cast<int32_t>(mode);
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPixoPd::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  if (Tokens().GetCount() != 1) return E_INVALIDARG;
  VARIANT mode;
  DwemVarInit(&mode);
  // The range check keeps the later cast to uint8_t lossless: 255 passes, while 256 would be
  // stored as 0.
  if (FAILED(DwemVarChangeType(&mode, &value, VT_I4)) || mode.lVal < 0 || mode.lVal > 0xFF)
    return E_INVALIDARG;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  const char16_t* name = Tokens()[0].GetString();
  TQelPtr<IStowerItem> item;
  if (stowbin->GetRootItem(name, SBID_PixoPdInfo, item.Out()) != S_OK || !item) {
    item.Reset();
    hr = stowbin->AddRootItem(name, SBID_PixoPdInfo, item.Out());
  }
  if (SUCCEEDED(hr)) hr = item->SetAttributeAsU08(kModeAttribute, static_cast<uint8_t>(mode.lVal));
  return ZoltToQelPutValueResult(hr);
}

HRESULT TQelPrefHandlerStowbinPixoPd::HandleStowbinChanges(IUnknown* changes) {
  return QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    // Falls back to the old item when there is no new one, so an item that is gone still gets its
    // event.
    IStowerItem* item = after ? after : before;
    if (!item || item->IsOfClass(SBID_PixoPdInfo) != S_OK) return S_OK;
    char16_t* name = nullptr;
    HRESULT hr = item->GetName(&name);
    QUIB::TBstr key(u"qelos.privacy.pixo.");
    const bool built = key.TryAppend(name ? name : u"") && key.TryAppend(u".mode");
    // Freed ahead of both returns below; hr is tested first so that an unreadable name is not
    // reported as lack of memory.
    QuibFreeString(name);
    if (FAILED(hr)) return hr;
    if (!built) return E_OUTOFMEMORY;
    hr = FirePreferenceChange(key.GetString(), error ? ZoltToQelError(error, 0, 0) : S_OK);
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace QELOS
