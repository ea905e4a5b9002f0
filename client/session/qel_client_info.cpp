/*
 * Stores the client's description, locale, id and version numbers and pushes them to the core
 * sessions. A put looks up the field through StringSlot or NumberSlot, converts and stores the
 * value, then calls SaveInAllSessions, which serves the own session first and, while online, each
 * linked account's session. Validity is not checked on a put: CheckValid is a separate call.
 */
#include "client/session/qel_client_info.h"

#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// The session property naming the linked accounts.
constexpr int32_t kLinkedAccountsProperty = 1;

// The default id 37 is among these, so on a new object only the empty description makes CheckValid
// fail.
bool IsAcceptedClientId(int32_t id) { return id == 14 || id == 35 || id == 37 || id == 38; }

// The session signed on under name (E_FAIL when there is none).
HRESULT SessionOf(const char16_t* name, TQelPtr<IQelSession>& out) {
  HRESULT hr = QelGetSession(name, IID_IQelSession, out.OutVoid());
  // Every lookup failure becomes E_FAIL, as does a success that yields no session.
  return FAILED(hr) || !out ? E_FAIL : S_OK;
}

// Stops at the first failure and returns it; sessions already served keep the new values. With
// three names of which the second is not signed on, the first is updated, the result is E_FAIL and
// the third is not tried.
HRESULT SaveInLinkedSessions(const TQelClientInfo& info, SAFEARRAY* names) {
  int32_t lower = 0;
  int32_t upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(names, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(names, 1, &upper);
  // Both bounds are inclusive, so an empty array (lower 0, upper -1) runs no round.
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    VARIANT name;
    DwemVarInit(&name);
    hr = DwemSafeArrayGetElement(names, &i, &name);
    if (SUCCEEDED(hr)) hr = DwemVarChangeType(&name, &name, VT_BSTR);
    TQelPtr<IQelSession> linked;
    if (SUCCEEDED(hr)) hr = SessionOf(name.bstrVal ? name.bstrVal : u"", linked);
    // The cast relies on the session found by name being a TQelSession.
    if (SUCCEEDED(hr)) hr = info.SaveInSession(static_cast<TQelSession*>(linked.Get()));
    // Reached after a failure too, since hr is tested only at the top of the loop; this way the
    // name is released in every round.
    DwemVarClear(&name);
  }
  return hr;
}

}  // namespace

TQelClientInfo::TQelClientInfo() : m_language(u"en"), m_country(u"us") {}

HRESULT TQelClientInfo::Create(TQelSession* session, TQelClientInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelClientInfo* info = new TQelClientInfo();
  if (!info) return E_OUTOFMEMORY;
  HRESULT hr = info->Init(session);
  if (FAILED(hr)) {
    info->Release();
    return hr;
  }
  *out = info;
  return S_OK;
}

HRESULT TQelClientInfo::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelClientInfo) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelClientInfo*>(this);
  return S_OK;
}

// Null means the id is no text property. The property methods then try NumberSlot, so a new
// property needs a case in just one of the two.
QUIB::TBstr* TQelClientInfo::StringSlot(QelClientInfoProp id) {
  switch (id) {
    case QelClientInfoProp_Description: return &m_description;
    case QelClientInfoProp_Language: return &m_language;
    case QelClientInfoProp_Country: return &m_country;
    default: return nullptr;
  }
}

int32_t* TQelClientInfo::NumberSlot(QelClientInfoProp id) {
  switch (id) {
    case QelClientInfoProp_ClientId: return &m_clientId;
    case QelClientInfoProp_Distribution: return &m_distribution;
    case QelClientInfoProp_MajorVersion: return &m_major;
    case QelClientInfoProp_MinorVersion: return &m_minor;
    case QelClientInfoProp_PointVersion: return &m_point;
    case QelClientInfoProp_BuildNumber: return &m_build;
    default: return nullptr;
  }
}

HRESULT TQelClientInfo::get_Property(QelClientInfoProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (QUIB::TBstr* text = StringSlot(id)) {
    out->bstrVal = QuibAllocString(text->GetString());
    if (!out->bstrVal) return E_OUTOFMEMORY;
    // The type is set only once the string exists, so a failed allocation leaves out empty.
    out->vt = VT_BSTR;
    return S_OK;
  }
  if (int32_t* number = NumberSlot(id)) {
    out->vt = VT_I4;
    out->lVal = *number;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT TQelClientInfo::put_Property(QelClientInfoProp id, VARIANT value) {
  VARIANT converted;
  DwemVarInit(&converted);
  if (QUIB::TBstr* text = StringSlot(id)) {
    // Emptied before the type test, so a VT_EMPTY value simply clears the text.
    text->Empty();
    if (value.vt != VT_EMPTY) {
      HRESULT hr = DwemVarChangeType(&converted, &value, VT_BSTR);
      if (FAILED(hr)) return hr;
      *text = converted.bstrVal ? converted.bstrVal : u"";
      DwemVarClear(&converted);
    }
  } else if (int32_t* number = NumberSlot(id)) {
    HRESULT hr = DwemVarChangeType(&converted, &value, VT_I4);
    if (FAILED(hr)) return hr;
    *number = converted.lVal;
  } else {
    return E_INVALIDARG;
  }
  // The value is already stored here, so a failure from this call concerns handing it on, and a
  // later put sends it again.
  return SaveInAllSessions();
}

HRESULT TQelClientInfo::CheckValid() const {
  return m_description.IsEmpty() || !IsAcceptedClientId(m_clientId) ? QEL_E_BAD_CLIENT_INFO : S_OK;
}

HRESULT TQelClientInfo::SaveInSession(TQelSession* session) const {
  if (!session) return E_POINTER;
  ISession* core = session->CoreSession();
  if (!core) return E_UNEXPECTED;
  // Identity goes first and locale second; if the locale is refused, the identity already set
  // stays.
  HRESULT hr = core->SetClientIdentity(m_description.GetString(), m_clientId, m_major, m_minor,
                                       m_point, m_build, static_cast<uint32_t>(m_distribution));
  if (FAILED(hr)) return hr;
  return core->SetLocale(m_language.GetString(), m_country.GetString(), nullptr);
}

HRESULT TQelClientInfo::SaveInAllSessions() const {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  HRESULT hr = SaveInSession(session);
  if (FAILED(hr)) return hr;
  QelSessionState state = 0;
  // A state that cannot be read counts as not online. Either way the own session has its values,
  // so the call succeeds.
  if (FAILED(session->get_State(&state)) || state != ConnectionState_Online) return S_OK;
  VARIANT names;
  DwemVarInit(&names);
  hr = session->get_Property(kLinkedAccountsProperty, &names);
  // The linked accounts must come as an array, since names.parray is read next.
  if (SUCCEEDED(hr) && !(names.vt & VT_ARRAY)) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = SaveInLinkedSessions(*this, names.parray);
  DwemVarClear(&names);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS
