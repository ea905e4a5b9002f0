/*
 * Supplies the default answers of a preference handler and the shared tools that the derived kinds
 * build on. Many defaults return E_NOINTERFACE, so a kind overrides just the operations it serves.
 * Init has to run first, because the helpers read the session, parameters and tokens it stores;
 * those that need a session return E_UNEXPECTED without one. Requested values are read through the
 * session and answered by a posted event, while user and batch changes go out as events directly.
 * The static array and text helpers touch no handler state.
 */
#include "client/session/qel_pref_handler.h"

#include "client/conversations/qel_user.h"
#include "client/session/qel_context.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {
// The session property holding the account flags given at login.
constexpr int32_t kAccountFlagsProperty = 22;
}  // namespace

HRESULT TQelPrefHandler::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // *out is already null here, so a caller that ignores the error does not pick up a stale
  // pointer.
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

HRESULT TQelPrefHandler::Init(TQelSession* session, int32_t param1, int32_t param2,
                              const TQelPrefTokens* tokens) {
  m_session = session;
  m_param1 = param1;
  m_param2 = param2;
  // Null tokens leave the list empty, which GetUser later reports as QEL_E_NOT_FOUND. A failed
  // copy makes QelPrefHandlerCreate release the handler and return E_FAIL.
  if (tokens && !m_tokens.Copy(*tokens)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TQelPrefHandler::GetValue(const char16_t*, VARIANT*) { return E_NOINTERFACE; }

// The value is read synchronously, but the answer still arrives as an event, so callers treat this
// like a request to a server. The id is taken after the read succeeds, so a failed read leaves *id
// unchanged.
HRESULT TQelPrefHandler::RequestValue(const char16_t* key, int32_t* id) {
  if (!m_session) return E_UNEXPECTED;
  if (!key || !id) return E_POINTER;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT read = m_session->GetPref(key, &value);
  if (FAILED(read)) return read;
  *id = TQelContext::GetNextTransId();
  TQelEventArgs args;
  // The argument order is key, id, value, result. The event is deferred so that the caller has *id
  // in hand before a listener sees it.
  if (args.AddBstr(key) && args.AddI4(*id) && args.AddVariant(value) && args.AddI4(read))
    m_session->Events().FireEventDeferred(QelEvent_OnPreferenceRequestResult, args);
  DwemVarClear(&value);
  return read;
}

HRESULT TQelPrefHandler::SetValue(const char16_t*, const VARIANT&) { return E_NOINTERFACE; }

HRESULT TQelPrefHandler::Reset(const char16_t*) { return E_NOINTERFACE; }

// Having no children is a success, so the array stays as it was, possibly null.
HRESULT TQelPrefHandler::GetChildSpecifiers(const char16_t*, SAFEARRAY*&) { return S_OK; }

HRESULT TQelPrefHandler::HandleStowbinChanges(IUnknown*) { return S_FALSE; }

HRESULT TQelPrefHandler::Preprocess(const char16_t*, QelPrefOp, const VARIANT&, VARIANT*) {
  return E_NOINTERFACE;
}

HRESULT TQelPrefHandler::Postprocess(const char16_t*, QelPrefOp, const VARIANT&, VARIANT*) {
  return E_NOINTERFACE;
}

HRESULT TQelPrefHandler::AddIndexedString(const char16_t*, const char16_t*) {
  return E_NOINTERFACE;
}

HRESULT TQelPrefHandler::ResetIndexedString(const char16_t*, const char16_t*) {
  return E_NOINTERFACE;
}

HRESULT TQelPrefHandler::Ready() {
  if (!m_session) return E_UNEXPECTED;
  QelSessionState state = 0;
  HRESULT hr = m_session->get_State(&state);
  if (FAILED(hr)) return hr;
  // Only the exact online state counts; a session still connecting is refused as well.
  return state == ConnectionState_Online ? S_OK : QEL_E_NOT_ONLINE;
}

HRESULT TQelPrefHandler::TestSessionFlag(uint32_t mask) {
  if (!m_session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = m_session->get_Property(kAccountFlagsProperty, &value);
  // Converted in place, so that lVal below is valid whatever numeric or text type the property
  // had.
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_I4);
  if (FAILED(hr)) {
    DwemVarClear(&value);
    return hr;
  }
  const uint32_t flags = static_cast<uint32_t>(value.lVal);
  // One shared bit is enough to restrict. With mask 4, flags 5 give 4 and are refused, while flags
  // 3 give 0 and pass.
  return (flags & mask) ? QEL_E_SESSION_RESTRICTED : S_OK;
}

HRESULT TQelPrefHandler::FirePreferenceChange(const char16_t* key, HRESULT result) {
  if (!m_session || !m_session->Prefs()) return E_UNEXPECTED;
  return m_session->Prefs()->FirePreferenceChange(key, result);
}

HRESULT TQelPrefHandler::GetUser(TQelUser** out) {
  if (!m_session) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_tokens.GetCount() == 0) return QEL_E_NOT_FOUND;
  QUIB::TBstr name(m_tokens[0]);
  // "%25" has to be decoded last. "%252E" holds no "%2E" at this point and ends as the literal
  // text "%2E"; decoding "%25" first would turn it into "." instead.
  name.Replace(u"%2E", u".");
  name.Replace(u"%2e", u".");
  name.Replace(u"%25", u"%");
  return FAILED(m_session->GetUser(name.GetString(), out)) ? QEL_E_NOT_FOUND : S_OK;
}

HRESULT TQelPrefHandler::FireUserChangeForUserName(const char16_t* name, int32_t property,
                                                   HRESULT result) {
  if (!m_session) return E_UNEXPECTED;
  TQelPtr<TQelUser> user;
  // A name without a registered user is skipped and still gives S_OK, so one unknown name does not
  // stop FireUserChangeForList.
  if (SUCCEEDED(m_session->GetUser(name, user.Out()))) user->FireChange(user.Get(), property, result);
  return S_OK;
}

HRESULT TQelPrefHandler::FireUserChangeForList(IStringList* list, int32_t property) {
  if (!list) return S_OK;
  int32_t count = 0;
  HRESULT hr = list->GetCount(&count);
  // The first failure ends the loop; users already notified stay notified.
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* name = nullptr;
    hr = list->GetString(i, &name);
    if (SUCCEEDED(hr)) hr = FireUserChangeForUserName(name, property, S_OK);
    QuibFreeString(name);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandler::FireChangeBatch(bool begin) {
  if (!m_session) return E_UNEXPECTED;
  TQelEventArgs none;
  // Fired directly rather than deferred, so that begin and end enclose the changes fired between
  // the two calls. Nothing here counts or pairs them; the caller must do both.
  m_session->Events().FireEvent(begin ? QelEvent_OnChangeBatchBegin : QelEvent_OnChangeBatchEnd,
                                none);
  return S_OK;
}

HRESULT TQelPrefHandler::FindInArray(const char16_t* text, SAFEARRAY* array) {
  if (!text || !array) return E_POINTER;
  int32_t lower = 0;
  int32_t upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(array, 1, &upper);
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    hr = DwemSafeArrayGetElement(array, &i, &element);
    // An element that cannot become a string ends the search with that error, even if a later
    // element would match.
    if (SUCCEEDED(hr)) hr = DwemVarChangeType(&element, &element, VT_BSTR);
    // Compared before the clear below, which frees the string.
    const bool equal = SUCCEEDED(hr) && QuibCompareNoCase(element.bstrVal, text) == 0;
    DwemVarClear(&element);
    if (equal) return S_OK;
  }
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT TQelPrefHandler::AddToArray(const char16_t* text, SAFEARRAY*& array) {
  if (!text) return E_POINTER;
  // Only a definite match stops the append. A failed search falls through, and the text is added.
  if (array && FindInArray(text, array) == S_OK) return S_FALSE;
  int32_t index = 0;
  if (!array) {
    SAFEARRAYBOUND bound = {1, 0};
    array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array) return E_OUTOFMEMORY;
  } else {
    int32_t lower = 0;
    int32_t upper = -1;
    HRESULT hr = DwemSafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(array, 1, &upper);
    // One more element than now, with the same lower bound. Bounds 0 to 2 give 2 - 0 + 2 = 4
    // elements and the new one goes to index 3; an empty array, 0 to -1, gives 1 element and index
    // 0.
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(upper - lower + 2), lower};
    if (SUCCEEDED(hr)) hr = DwemSafeArrayRedim(array, &bound);
    if (FAILED(hr)) return hr;
    index = upper + 1;
  }
  VARIANT element;
  element.vt = VT_BSTR;
  element.bstrVal = QuibAllocString(text);
  if (!element.bstrVal) return E_OUTOFMEMORY;
  HRESULT hr = DwemSafeArrayPutElement(array, &index, &element);
  DwemVarClear(&element);
  return hr;
}

// On false, text is unchanged. With prefix "a.b" and dotted, "A.B.c" becomes "c", while "a.bc" and
// "a.b" are both refused because the compared head is "a.b.".
bool TQelPrefHandler::TrimLeft(QUIB::TBstr& text, const char16_t* prefix, bool dotted) {
  if (!prefix) return false;
  QUIB::TBstr head(prefix);
  if (dotted && !head.TryAppend(u'.')) return false;
  const int n = head.GetLength();
  if (text.GetLength() < n || text.Left(n).CompareNoCase(head.GetString()) != 0) return false;
  text = text.Mid(n);
  return true;
}

// Every other result, failures included, passes through unchanged.
HRESULT TQelPrefHandler::ZoltToQelPutValueResult(HRESULT result) {
  if (result == S_OK) return QEL_S_NEEDS_COMMIT;
  if (result == S_FALSE) return QEL_S_UNCHANGED;
  return result;
}

HRESULT TQelPrefHandlerPrefs::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  SAFEARRAY* array = nullptr;
  HRESULT hr = QelGetPrefOnlineSpecifiers(array);
  if (FAILED(hr)) {
    // A failed call may have built part of the array, which is still owned here.
    if (array) DwemSafeArrayDestroy(array);
    return hr;
  }
  // The array now belongs to out. Its former content is overwritten without a clear, so it must
  // hold nothing that needs freeing.
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

}  // namespace QELOS
