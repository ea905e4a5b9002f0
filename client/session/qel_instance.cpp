/*
 * Answers the host's reads about one signed-on instance from its user record at the time of the
 * call. Create binds the new object to the session first and attaches the record only once that
 * worked. Property reads then empty the caller's VARIANT, let a record getter fill its union and
 * set the type last, so a failed read leaves no half-typed value behind.
 */
#include "client/session/qel_instance.h"

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"

namespace QELOS {

HRESULT TQelInstance::Create(TQelSession* session, IUser* user, TQelInstance** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelInstance* instance = new TQelInstance();
  if (!instance) return E_OUTOFMEMORY;
  HRESULT hr = instance->Init(session);
  if (FAILED(hr)) {
    instance->Release();
    return hr;
  }
  instance->m_user.Assign(user);
  *out = instance;
  return S_OK;
}

// The order of the tests decides when several hold: a user both away and idle gives 3. Only S_OK
// counts as yes, so a failing IsOnline gives 0, while flags that are not valid give -1.
int32_t TQelInstance::GetUserState(IUser* user) {
  // The presence answers come from the record's flags.
  if (!user || user->AreFieldsValid(UserField_Flags) != S_OK) return -1;
  if (user->IsAway() == S_OK) return 3;
  if (user->IsIdle() == S_OK) return 2;
  return user->IsOnline() == S_OK ? 1 : 0;
}

HRESULT TQelInstance::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelInstance) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelInstance*>(this);
  return S_OK;
}

HRESULT TQelInstance::get_Id(int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_user) return E_UNEXPECTED;
  return m_user->GetInstanceNum(out);
}

HRESULT TQelInstance::get_Property(QelInstanceProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!m_user) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  switch (id) {
    case QelInstanceProp_Id:
      hr = get_Id(&out->lVal);
      break;
    case QelInstanceProp_State:
      out->lVal = GetUserState(m_user.Get());
      break;
    case QelInstanceProp_OnlineTime:
      hr = m_user->GetOnlineTime(&out->lVal);
      break;
    case QelInstanceProp_RealIpAddress:
      return AddressProperty(true, out);
    case QelInstanceProp_RealIpAddressValue:
      return AddressProperty(false, out);
    // Returns on its own because the flags are unsigned; the shared exit below would type them
    // VT_I4.
    case QelInstanceProp_Flags:
      hr = m_user->GetFlags(&out->ulVal);
      if (SUCCEEDED(hr)) out->vt = VT_UI4;
      return hr;
    default:
      return E_INVALIDARG;
  }
  if (SUCCEEDED(hr)) out->vt = VT_I4;
  return hr;
}

HRESULT TQelInstance::AddressProperty(bool asText, VARIANT* out) {
  char16_t* address = nullptr;
  int32_t port = 0;
  HRESULT hr = m_user->GetRealIpAddress(&address, &port);
  if (FAILED(hr)) return hr;
  if (asText) {
    // The VARIANT takes over the string, so it is not freed here. A record without an address
    // gives an empty text, not an error.
    out->bstrVal = address ? address : QuibAllocString(u"");
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
  }
  uint32_t value = 0;
  int32_t ignored = 0;
  // A missing or unparsable address reads as 0 with S_OK; the port is dropped.
  if (address && !QuibInetAtoN(address, &value, &ignored)) value = 0;
  QuibFreeString(address);
  out->vt = VT_I4;
  out->lVal = static_cast<int32_t>(value);
  return S_OK;
}

}  // namespace QELOS
