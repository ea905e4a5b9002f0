/*
 * Keeps a secondary session's participants in a vector of counted raw pointers and finds them by
 * linear search on the normalised screen name. Lookups by record go through the record's name too,
 * so two different records of one name count as the same participant. The adding calls search
 * first and create only on a miss; adding and removing also write the state into the core record.
 * Names are read from the records at each search, so a renamed participant is found under its new
 * name at once.
 */
#include "client/conversations/qel_participant_list.h"

#include "client/conversations/qel_contact_arrays.h"
#include "client/session/qel_session.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Empty for a null record, a failed read or a null string; the text is either handed to name or
// freed.
QUIB::TBstr RecordName(IParticipant* record) {
  QUIB::TBstr name;
  char16_t* text = nullptr;
  if (record && SUCCEEDED(record->GetScreenName(&text)) && text) {
    name.Attach(text);
  } else {
    QuibFreeString(text);
  }
  return name;
}

}  // namespace

int32_t TQelParticipantList::Find(const char16_t* name) const {
  if (!name) return -1;
  for (size_t i = 0; i < m_list.size(); ++i) {
    QUIB::TBstr listed = RecordName(m_list[i]->Record());
    // An entry whose name is empty or unreadable matches nothing, so it cannot be found or
    // replaced by name.
    if (!listed.IsEmpty() && listed.CompareNormal(name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TQelParticipantList::Find(IParticipant* record) const {
  if (!record) return -1;
  QUIB::TBstr name = RecordName(record);
  return name.IsEmpty() ? -1 : Find(name.GetString());
}

HRESULT TQelParticipantList::FoundAt(int32_t index, TQelParticipant** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  // S_FALSE is a success code, so callers must compare with S_OK to tell a hit from a miss.
  if (index < 0) return S_FALSE;
  *out = m_list[static_cast<size_t>(index)];
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelParticipantList::Find(const char16_t* name, TQelParticipant** out) const {
  return FoundAt(Find(name), out);
}

HRESULT TQelParticipantList::Find(IParticipant* record, TQelParticipant** out) const {
  return FoundAt(Find(record), out);
}

HRESULT TQelParticipantList::Add(TQelParticipant* participant) {
  if (!participant) return E_POINTER;
  const int32_t index = Find(participant->Record());
  // The list's reference is taken before the old entry is released, so adding the object already
  // in the slot cannot destroy it. Replacing keeps the position: with three listed and a match at
  // index 1, the count stays 3 and the result is 1.
  participant->AddRef();
  HRESULT result = S_OK;
  if (index >= 0) {
    TQelParticipant*& slot = m_list[static_cast<size_t>(index)];
    TQelParticipant* old = slot;
    slot = participant;
    if (old) old->Release();
    result = S_FALSE;
  } else {
    m_list.push_back(participant);
  }
  HRESULT hr = participant->SetState(kJoined);
  return FAILED(hr) ? hr : result;
}

HRESULT TQelParticipantList::Add(IParticipant* record, TQelParticipant** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!record) return E_POINTER;
  // A hit returns the listed participant as it stands: it keeps its own record, and its state is
  // not set again.
  if (Find(record, out) == S_OK) return S_OK;
  TQelParticipant* made = nullptr;
  HRESULT hr = TQelParticipant::Create(m_session, record, &made);
  auto participant = TQelPtr<TQelParticipant>::Adopt(made);
  if (FAILED(hr)) return hr;
  // The list takes a reference of its own; the one from Create then goes to the caller through
  // Detach.
  hr = Add(participant.Get());
  if (FAILED(hr)) return hr;
  *out = participant.Detach();
  return S_OK;
}

HRESULT TQelParticipantList::Add(const char16_t* name, TQelParticipant** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (Find(name, out) == S_OK) return S_OK;
  TQelParticipant* made = nullptr;
  HRESULT hr = TQelParticipant::Create(m_session, name, &made);
  auto participant = TQelPtr<TQelParticipant>::Adopt(made);
  if (FAILED(hr)) return hr;
  hr = Add(participant.Get());
  if (FAILED(hr)) return hr;
  *out = participant.Detach();
  return S_OK;
}

HRESULT TQelParticipantList::AddSelf(TQelParticipant** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_session) return E_UNEXPECTED;
  BSTR identity = nullptr;
  HRESULT hr = m_session->get_Identity(&identity);
  QUIB::TBstr name;
  // Attached before hr is checked, so the string is freed on the failure path as well.
  if (identity) name.Attach(identity);
  if (FAILED(hr)) return hr;
  return Add(name.GetString(), out);
}

bool TQelParticipantList::ListsSelf() const {
  if (!m_session) return false;
  BSTR identity = nullptr;
  const HRESULT hr = m_session->get_Identity(&identity);
  QUIB::TBstr name;
  if (identity) name.Attach(identity);
  return SUCCEEDED(hr) && Find(name.GetString()) >= 0;
}

HRESULT TQelParticipantList::RemoveAt(int32_t index, TQelParticipant** out) {
  if (out) *out = nullptr;
  if (index < 0) return S_FALSE;
  TQelParticipant* participant = m_list[static_cast<size_t>(index)];
  // The state is set before the entry is erased, so a failure leaves the participant listed and
  // out null.
  HRESULT hr = participant->SetState(kLeft);
  if (FAILED(hr)) return hr;
  m_list.erase(m_list.begin() + index);
  if (out) {
    *out = participant;  // the list's reference moves to the caller
  } else {
    participant->Release();
  }
  return S_OK;
}

HRESULT TQelParticipantList::Remove(const char16_t* name, TQelParticipant** out) {
  return RemoveAt(Find(name), out);
}

HRESULT TQelParticipantList::Remove(IParticipant* record, TQelParticipant** out) {
  return RemoveAt(Find(record), out);
}

HRESULT TQelParticipantList::Get(VARIANT* out) const {
  if (!out) return E_POINTER;
  std::vector<IDispatch*> objects;
  objects.reserve(m_list.size());
  // These pointers are borrowed; the list's references keep the objects alive while the array is
  // built.
  for (TQelParticipant* participant : m_list) objects.push_back(participant);
  return QelDispatchArray(objects, out);
}

void TQelParticipantList::Clear() {
  std::vector<TQelParticipant*> list;
  // Emptied before the releases, so code reached from a Release sees an empty list and no dying
  // entries.
  list.swap(m_list);
  for (TQelParticipant* participant : list) participant->Release();
}

}  // namespace QELOS
