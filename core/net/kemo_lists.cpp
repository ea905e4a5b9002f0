/*
 * Keeps participants and proposals in the order they were added and turns names or objects into
 * list positions. FindByName does the name search for both classes, and HandOut turns its position
 * into the result of Find. The proposal removals all end in RemoveAt, which can cancel a proposal
 * before taking it out.
 */
#include "core/net/kemo_lists.h"

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "runtime/bstr.h"

using KVET::CComPtr;

namespace ZOLT {
namespace {

// Walks list for the first element whose name (read by getName) matches name.
template <class TPtr, class TGetName>
QUIB::POSITION FindByName(QUIB::TTypedComPtrList<TPtr>& list, const char16_t* name,
                          TGetName getName) {
  for (QUIB::POSITION pos = list.GetHeadPosition(); pos;) {
    // GetNext moves pos on to the following element, so the position of the one being tested is
    // kept here.
    QUIB::POSITION at = pos;
    TPtr element = list.GetNext(pos);
    QUIB::TBstr elementName;
    getName(element, elementName.GetBstrPtr());
    // A null name is compared as empty text, so it matches only an element whose normalized name
    // is empty too.
    if (elementName.CompareNormal(name ? name : u"") == 0) return at;
  }
  return nullptr;
}

// A null position gives S_FALSE with the result cleared. Without out this is a plain presence test
// and no reference is taken.
template <class TPtr>
HRESULT HandOut(QUIB::TTypedComPtrList<TPtr>& list, QUIB::POSITION pos, TPtr* out) {
  if (out) *out = nullptr;
  if (!pos) return S_FALSE;
  if (out) {
    *out = list.GetAt(pos);
    (*out)->AddRef();
  }
  return S_OK;
}

}  // namespace

HRESULT TParticipantList::Add(IParticipant* participant) {
  if (!participant) return E_POINTER;
  // Duplicates are not looked for: a participant added twice is held twice, and one Remove takes
  // out one entry.
  return m_list.AddTail(participant) ? S_OK : E_OUTOFMEMORY;
}

QUIB::POSITION TParticipantList::FindPosition(const char16_t* name) {
  return FindByName(m_list, name,
                    [](IParticipant* p, char16_t** out) { return p->GetScreenName(out); });
}

HRESULT TParticipantList::Find(const char16_t* name, IParticipant** out) {
  return HandOut(m_list, FindPosition(name), out);
}

HRESULT TParticipantList::Remove(IParticipant* participant) {
  QUIB::POSITION pos = participant ? m_list.Find(participant) : nullptr;
  if (!pos) return S_FALSE;
  m_list.RemoveAt(pos);
  return S_OK;
}

HRESULT TParticipantList::Remove(const char16_t* name) {
  QUIB::POSITION pos = FindPosition(name);
  if (!pos) return S_FALSE;
  m_list.RemoveAt(pos);
  return S_OK;
}

HRESULT TParticipantList::Get(IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The smart pointer frees a partly filled list on an early return; Detach passes its reference
  // to the caller.
  CComPtr<IObjectList> list;
  if (CreateObjectList(&list) != S_OK) return E_FAIL;
  for (QUIB::POSITION pos = m_list.GetHeadPosition(); pos;) {
    if (list->AddObject(m_list.GetNext(pos)) != S_OK) return E_FAIL;
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT TProposalList::Add(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  return m_list.AddTail(proposal) ? S_OK : E_OUTOFMEMORY;
}

QUIB::POSITION TProposalList::FindPosition(const char16_t* name) {
  return FindByName(m_list, name,
                    [](IProposal* p, char16_t** out) { return p->GetProposeeName(out); });
}

HRESULT TProposalList::Find(const char16_t* proposeeName, IProposal** out) {
  return HandOut(m_list, FindPosition(proposeeName), out);
}

HRESULT TProposalList::RemoveAt(QUIB::POSITION pos, bool cancel) {
  if (!pos) return S_FALSE;
  // Held while it cancels: the channel may drop its own references.
  CComPtr<IProposal> proposal(m_list.GetAt(pos));
  if (cancel) proposal->Cancel(CancelReason_Cancelled);
  // Cancel may have changed the list, so the old position could be stale and is looked up again. A
  // proposal that is already gone still counts as removed.
  QUIB::POSITION now = m_list.Find(proposal);
  if (now) m_list.RemoveAt(now);
  return S_OK;
}

HRESULT TProposalList::Remove(IProposal* proposal, bool cancel) {
  // A null proposal becomes a null position, which RemoveAt answers with S_FALSE.
  return RemoveAt(proposal ? m_list.Find(proposal) : nullptr, cancel);
}

HRESULT TProposalList::Remove(const char16_t* proposeeName, bool cancel) {
  return RemoveAt(FindPosition(proposeeName), cancel);
}

// The loop takes the head afresh each round instead of walking positions, because a cancel may
// change the list under it. Proposals added meanwhile are removed as well.
HRESULT TProposalList::RemoveAll(bool cancel) {
  if (m_list.IsEmpty()) return S_FALSE;
  while (!m_list.IsEmpty()) RemoveAt(m_list.GetHeadPosition(), cancel);
  return S_OK;
}

}  // namespace ZOLT
