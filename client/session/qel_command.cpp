/*
 * Holds one plug-in command's data for the host and passes QueryStatus and Exec on to the owning
 * information object together with the command's id. Property values live here and are converted
 * on the way in; putting one does not notify the owner. After Detach the properties still work,
 * but the two forwarded calls do not.
 */
#include "client/session/qel_command.h"

#include "client/session/qel_plugin_info.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

HRESULT TQelCommand::Create(TQelPluginInfo* info, int32_t id, TQelCommand** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!info) return E_POINTER;
  *out = new TQelCommand(info, id);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelCommand::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelCommand) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelCommand*>(this);
  return S_OK;
}

HRESULT TQelCommand::get_Id(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_id;
  return S_OK;
}

// Clears out before looking at the id, so an unknown id leaves it empty along with E_INVALIDARG.
HRESULT TQelCommand::get_Property(QelCommandProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  switch (id) {
    case QelCommandProp_Id:
    case QelCommandProp_Value:
      out->vt = VT_I4;
      out->lVal = id == QelCommandProp_Id ? m_id : m_value;
      return S_OK;
    case QelCommandProp_Text1:
    case QelCommandProp_Text2:
      out->vt = VT_BSTR;
      out->bstrVal = QuibAllocString((id == QelCommandProp_Text1 ? m_text1 : m_text2).GetString());
      if (out->bstrVal) return S_OK;
      // Resets the type so that the caller does not see a VT_BSTR with a null string.
      out->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    case QelCommandProp_Flags:
      out->vt = VT_UI4;
      out->ulVal = m_flags;
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT TQelCommand::put_Property(QelCommandProp id, VARIANT value) {
  VARTYPE type = VT_EMPTY;
  if (id == QelCommandProp_Text1 || id == QelCommandProp_Text2) type = VT_BSTR;
  if (id == QelCommandProp_Flags) type = VT_UI4;
  if (id == QelCommandProp_Value) type = VT_I4;
  if (type == VT_EMPTY) return E_INVALIDARG;  // also the id, which never changes
  VARIANT converted;
  DwemVarInit(&converted);
  // Converting into a local first means a value that does not fit the type leaves the stored
  // property unchanged.
  if (FAILED(DwemVarChangeType(&converted, &value, type))) return E_INVALIDARG;
  bool kept = true;
  // Only the two texts can fail to be stored, as they may need memory; kept stays true for the
  // numbers.
  if (id == QelCommandProp_Text1) kept = m_text1.TryAssign(converted.bstrVal);
  if (id == QelCommandProp_Text2) kept = m_text2.TryAssign(converted.bstrVal);
  if (id == QelCommandProp_Flags) m_flags = converted.ulVal;
  if (id == QelCommandProp_Value) m_value = converted.lVal;
  DwemVarClear(&converted);
  return kept ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelCommand::QueryStatus(VARIANT argument, int16_t* status) {
  // Null after Detach, when the owner may already be gone; Exec makes the same test.
  if (!m_info) return E_UNEXPECTED;
  return m_info->QueryStatus(m_id, argument, status);
}

HRESULT TQelCommand::Exec(VARIANT argument) {
  if (!m_info) return E_UNEXPECTED;
  return m_info->Exec(m_id, argument);
}

}  // namespace QELOS
