/*
 * Answers of the administration service come in through the four On... callbacks and leave as
 * session events. Request answers meet in FireRequestResult and change answers in FireChange; both
 * look the session up at that moment and translate the item type to its preference key. Errors are
 * first mapped to a client result code.
 */
#include "client/session/qel_admin_requestor.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_events.h"

namespace QELOS {
namespace {
// The administration service's group, for mapping its errors.
constexpr int32_t kAdminGroup = 7;
}  // namespace

HRESULT AdminInfoTypeToSpecifier(int32_t type, const char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  switch (type) {
    case AdminInfoType_ScreenNameFormat: *out = u"qelos.general.screenNameFormat"; break;
    case AdminInfoType_EmailAddress: *out = u"qelos.mail.address"; break;
    case AdminInfoType_RegistrationStatus: *out = u"qelos.privacy.registrationStatus"; break;
    default: return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT TQelAdminRequestor::Create(TQelSession* session, int32_t transactionId,
                                   TQelAdminRequestor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_UNEXPECTED;
  TQelAdminRequestor* requestor = new TQelAdminRequestor(transactionId);
  HRESULT hr = requestor->Init(session);
  // Init ties the requestor to the session; if that fails, releasing the only reference disposes
  // of it and out stays null.
  if (FAILED(hr)) {
    requestor->Release();
    return hr;
  }
  *out = requestor;
  return S_OK;
}

HRESULT TQelAdminRequestor::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IAdminInfoRequestor) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IAdminInfoRequestor*>(this);
  return S_OK;
}

HRESULT TQelAdminRequestor::OnRequestInfoComplete(int32_t type, IUnknown*, const char16_t* value) {
  // A null value becomes the empty string here, because FireRequestResult takes null to mean that
  // there is no answer.
  return FireRequestResult(type, value ? value : u"", S_OK);
}

HRESULT TQelAdminRequestor::OnRequestInfoError(int32_t type, IUnknown*, IError* error) {
  HRESULT result = ZoltToQelError(error, kAdminGroup, 0);
  // The mapped code is used only if it is a failure; otherwise E_FAIL stands in, so an error
  // callback cannot be announced as a success.
  return FireRequestResult(type, nullptr, FAILED(result) ? result : E_FAIL);
}

HRESULT TQelAdminRequestor::OnChangeInfoComplete(int32_t type, IUnknown*) {
  return FireChange(type, S_OK);
}

HRESULT TQelAdminRequestor::OnChangeInfoError(int32_t type, IUnknown*, IError* error) {
  HRESULT result = ZoltToQelError(error, kAdminGroup, 0);
  return FireChange(type, FAILED(result) ? result : E_FAIL);
}

HRESULT TQelAdminRequestor::FireRequestResult(int32_t type, const char16_t* value, HRESULT result) {
  TQelSession* session = GetSession();
  const char16_t* key = nullptr;
  // With the session gone or a type without a key there is nothing to announce, and the service
  // still gets S_OK.
  if (!session || FAILED(AdminInfoTypeToSpecifier(type, &key))) return S_OK;
  VARIANT answer;
  DwemVarInit(&answer);
  TQelEventArgs args;
  // Listeners receive the arguments in this order: key, transaction id, value, result. On an error
  // the value is an empty VARIANT rather than an empty string, which keeps it distinct from a
  // successful but empty answer.
  const bool made = args.AddBstr(key) && args.AddI4(m_transactionId) &&
                    (value ? args.AddBstr(value) : args.AddVariant(answer)) && args.AddI4(result);
  if (!made) return E_OUTOFMEMORY;
  session->Events().FireEvent(QelEvent_OnPreferenceRequestResult, args);
  return S_OK;
}

HRESULT TQelAdminRequestor::FireChange(int32_t type, HRESULT result) {
  TQelSession* session = GetSession();
  const char16_t* key = nullptr;
  if (!session || !session->Prefs() || FAILED(AdminInfoTypeToSpecifier(type, &key))) return S_OK;
  return session->Prefs()->FirePreferenceChange(key, result);
}

}  // namespace QELOS
