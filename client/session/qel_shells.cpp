#include "client/session/qel_shells.h"

#include "client/session/qel_helpers.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/file.h"

namespace QELOS {

HRESULT TQelShellObject::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

HRESULT QelShellUnavailable(void** out) {
  if (out) *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT TQelPreferences::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  if (QuibCompareNoCase(key, u"qelos.folders.cache") != 0) return E_NOTIMPL;
  QUIB::TBstr home;
  HRESULT hr = QelGetSpecialDirectory(QelDir_Data, home);
  if (FAILED(hr)) return hr;
  QUIB::TBstr folder = QUIB::TFile::AppendFileNameToSpec(home.GetString(), u".qelcore");
  folder = QUIB::TFile::AppendFileNameToSpec(folder.GetString(), u"caches");
  char16_t* text = folder.Copy();
  if (!text) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

HRESULT TQelPreferences::RegisterListener(TQelSession* listener) {
  return listener ? S_OK : E_POINTER;
}

HRESULT TQelPreferences::UnregisterListener(TQelSession* listener) {
  return listener ? S_OK : E_POINTER;
}

}  // namespace QELOS
