/*
 * Sends reads and changes of administration items to the session's administration manager instead
 * of answering them from local data. Both paths first check that the account may use the item,
 * then fetch the manager, then create a requestor that is handed to it with the call. A read also
 * creates a context whose transaction id ties the later answer to the request. Param1 selects the
 * item throughout.
 */
#include "client/session/qel_pref_handler_admin.h"

#include "client/session/qel_admin_requestor.h"
#include "client/session/qel_context.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "interfaces/qel_types.h"

namespace QELOS {

HRESULT TQelPrefHandlerAdmin::VerifyAdminInfoAccess() {
  switch (Param1()) {
    case AdminInfoType_ScreenNameFormat: return TestSessionFlag(4);
    case AdminInfoType_EmailAddress: return TestSessionFlag(1);
    case AdminInfoType_RegistrationStatus: return TestSessionFlag(32);
    // An unknown type fails here, before a manager is fetched or anything is sent.
    default: return E_FAIL;
  }
}

HRESULT TQelPrefHandlerAdmin::GetAdminManager(IAdminManager** out) {
  if (!Session()) return E_UNEXPECTED;
  TQelPtr<IManager> manager;
  HRESULT hr = Session()->GetCoreManager(kAdminManager, manager.Out());
  if (FAILED(hr)) return hr;
  // The reference handed out comes from this query; the one held by the local pointer is released
  // on return.
  hr = manager->QueryInterface(IID_IAdminManager, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_FAIL : S_OK;
}

HRESULT TQelPrefHandlerAdmin::GetValue(const char16_t*, VARIANT*) { return QEL_E_MUST_REQUEST; }

HRESULT TQelPrefHandlerAdmin::RequestValue(const char16_t* key, int32_t* id) {
  if (!key || !id) return E_POINTER;
  HRESULT hr = VerifyAdminInfoAccess();
  if (FAILED(hr)) return hr;
  TQelPtr<IAdminManager> manager;
  hr = GetAdminManager(manager.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TQelContext> context;
  // This must come before the requestor, which is built with the *id filled in here. Both then
  // carry the same transaction id.
  hr = TQelContext::Create(id, context.Out());
  TQelPtr<TQelAdminRequestor> requestor;
  if (SUCCEEDED(hr)) hr = TQelAdminRequestor::Create(Session(), *id, requestor.Out());
  if (FAILED(hr)) return hr;
  return manager->RequestInfo(requestor.Get(), Param1(), context.Get());
}

HRESULT TQelPrefHandlerAdmin::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  HRESULT hr = VerifyAdminInfoAccess();
  if (FAILED(hr)) return hr;
  TQelPtr<IAdminManager> manager;
  hr = GetAdminManager(manager.Out());
  if (FAILED(hr)) return hr;
  VARIANT text;
  DwemVarInit(&text);
  // VT_EMPTY skips the conversion and is sent as empty text. Any other value that cannot become a
  // string is refused as E_INVALIDARG.
  if (value.vt != VT_EMPTY) {
    hr = DwemVarChangeType(&text, &value, VT_BSTR);
    if (FAILED(hr)) return E_INVALIDARG;
  }
  const char16_t* given = text.vt == VT_BSTR && text.bstrVal ? text.bstrVal : u"";
  TQelPtr<TQelAdminRequestor> requestor;
  // A change hands no transaction id back to the caller, so the requestor gets 0 and the calls
  // below get no context.
  hr = TQelAdminRequestor::Create(Session(), 0, requestor.Out());
  if (SUCCEEDED(hr)) {
    switch (Param1()) {
      case AdminInfoType_ScreenNameFormat:
        hr = manager->ChangeScreenNameFormat(requestor.Get(), given, nullptr);
        break;
      case AdminInfoType_EmailAddress:
        hr = manager->ChangeEmailAddress(requestor.Get(), given, nullptr);
        break;
      case AdminInfoType_RegistrationStatus:
        hr = manager->ChangeRegistrationStatusPreference(requestor.Get(), given, nullptr);
        break;
      // Not reached in practice, since VerifyAdminInfoAccess has already turned away other types.
      default:
        hr = E_UNEXPECTED;
    }
  }
  // given may point into text, so the clear has to wait until the manager call is over.
  DwemVarClear(&text);
  return FAILED(hr) ? hr : QEL_S_CHANGE_ACCEPTED;
}

}  // namespace QELOS
