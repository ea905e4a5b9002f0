/*
 * Lets the host read an upgrade notice through numbered properties. Create ties one notice to a
 * new object, and get_Property asks that notice again on each read, while put_Property refuses
 * every write.
 */
#include "client/session/qel_upgrade_info.h"

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

HRESULT TQelUpgradeInfo::Create(IUpgradeInfo* notice, TQelUpgradeInfo** out) {
  if (!out) return E_POINTER;
  *out = new TQelUpgradeInfo();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->m_notice.Assign(notice);
  return S_OK;
}

HRESULT TQelUpgradeInfo::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelUpgradeInfo)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelUpgradeInfo*>(this);
  return S_OK;
}

HRESULT TQelUpgradeInfo::get_Property(QelUpgradeInfoProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Frees what the VARIANT held, so the caller must pass an initialized one. It stays empty on
  // each failure below, because vt is set only once the value is there.
  DwemVarClear(out);
  if (!m_notice) return E_UNEXPECTED;
  if (id == QelUpgradeInfoProp_BuildNumber) {
    int32_t build = 0;
    HRESULT hr = m_notice->GetBuildNumber(&build);
    if (FAILED(hr)) return hr;
    out->vt = VT_I4;
    out->lVal = build;
    return S_OK;
  }
  // The string the notice returns goes into out without another copy, so the host frees it with
  // the VARIANT.
  char16_t* text = nullptr;
  HRESULT hr = E_NOTIMPL;
  switch (id) {
    case QelUpgradeInfoProp_DownloadUrl: hr = m_notice->GetDownloadUrl(&text); break;
    case QelUpgradeInfoProp_InfoUrl: hr = m_notice->GetInfoUrl(&text); break;
    case QelUpgradeInfoProp_Version: hr = m_notice->GetVersionString(&text); break;
    default: return E_NOTIMPL;
  }
  if (FAILED(hr)) return hr;
  // An empty field comes back as no string (1): the host sees an empty text.
  out->bstrVal = text ? text : QuibAllocString(u"");
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelUpgradeInfo::put_Property(QelUpgradeInfoProp, VARIANT) { return E_NOTIMPL; }

}  // namespace QELOS
