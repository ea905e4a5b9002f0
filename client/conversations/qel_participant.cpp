/*
 * Wraps one core participant record as the object a host sees, reading name, state and ownership
 * from that record at each call and keeping no copy. Both factories end in the record-taking
 * Create, which stores the record only after Init succeeded, so an object that gets out has one.
 * The user object is found through the session by the record's current name, so those calls need
 * the session, while name and property calls need only the record.
 */
#include "client/conversations/qel_participant.h"

#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

HRESULT TQelParticipant::Create(TQelSession* session, const char16_t* name,
                                TQelParticipant** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IParticipant* raw = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                        reinterpret_cast<void**>(&raw));
  // Adopted before hr is checked, so a pointer handed back along with a failure is still released.
  auto record = TQelPtr<IParticipant>::Adopt(raw);
  if (FAILED(hr)) return hr;
  hr = record->SetScreenName(name ? name : u"");
  if (FAILED(hr)) return hr;
  return Create(session, record.Get(), out);
}

HRESULT TQelParticipant::Create(TQelSession* session, IParticipant* record,
                                TQelParticipant** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!record) return E_POINTER;
  auto participant = TQelPtr<TQelParticipant>::Adopt(new TQelParticipant());
  if (!participant) return E_OUTOFMEMORY;
  HRESULT hr = participant->Init(session);
  if (FAILED(hr)) return hr;
  // The participant takes its own reference here; the caller keeps its own, which the name-taking
  // Create drops on return.
  participant->m_record.Assign(record);
  *out = participant.Detach();
  return S_OK;
}

HRESULT TQelParticipant::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // All three ids get the same pointer, so equal IUnknown pointers mean one object.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelParticipant) {
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IQelParticipant*>(this);
  return S_OK;
}

QUIB::TBstr TQelParticipant::Name() const {
  QUIB::TBstr name;
  char16_t* text = nullptr;
  if (m_record && SUCCEEDED(m_record->GetScreenName(&text))) {
    // The string the record allocated becomes name's to free; one left by a failed call is freed
    // below.
    if (text) name.Attach(text);
  } else {
    QuibFreeString(text);
  }
  return name;
}

HRESULT TQelParticipant::GetUser(TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!GetSession()) return E_UNEXPECTED;
  // The temporary name lives until CreateUser returns, so its pointer holds for the whole call.
  return GetSession()->CreateUser(Name().GetString(), true, out);
}

HRESULT TQelParticipant::SetName(const char16_t* name) {
  if (!m_record) return E_UNEXPECTED;
  return m_record->SetScreenName(name);
}

HRESULT TQelParticipant::SetState(ParticipantState state) {
  if (!m_record) return E_UNEXPECTED;
  return m_record->SetState(state);
}

HRESULT TQelParticipant::get_Name(BSTR* out) {
  if (!m_record) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  return m_record->GetScreenName(out);
}

HRESULT TQelParticipant::get_User(IQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!GetSession()) return E_UNEXPECTED;
  QUIB::TBstr name = Name();
  return GetSession()->CreateUser(name.GetString(), out);
}

HRESULT TQelParticipant::get_Property(QelParticipantProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Cleared first, so the failures below leave no earlier value in out.
  DwemVarClear(out);
  if (!m_record) return E_UNEXPECTED;
  switch (id) {
    case QelParticipantProp_State: {
      ParticipantState state = 0;
      if (FAILED(m_record->GetState(&state))) return E_FAIL;
      out->vt = VT_I4;
      out->lVal = state;
      return S_OK;
    }
    case QelParticipantProp_Owner: {
      // The answer is the HRESULT itself: S_OK means owner, any other success code means not, and
      // a failure becomes E_FAIL.
      const HRESULT owner = m_record->IsOwner();
      if (FAILED(owner)) return E_FAIL;
      out->vt = VT_BOOL;
      out->boolVal = owner == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelParticipant::put_Property(QelParticipantProp, VARIANT) { return E_INVALIDARG; }

}  // namespace QELOS
