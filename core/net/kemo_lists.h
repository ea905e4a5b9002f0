// ZOLT::TParticipantList and ZOLT::TProposalList: ordered lists holding a reference to
// each participant or proposal, found by screen name (spaces ignored, ASCII letters
// without case). Used on their owner's thread.
#ifndef CORE_NET_KEMO_LISTS_H
#define CORE_NET_KEMO_LISTS_H

#include "interfaces/messaging_participant.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_proposal.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class ZOLT_API TParticipantList : public QUIB::TQuibAllocated {
 public:
  // Appends (reference taken); 0 (E_POINTER for null).
  HRESULT Add(IParticipant* participant);
  // 0 and the first participant named name (with a reference, when out is given), or 1.
  HRESULT Find(const char16_t* name, IParticipant** out);
  // 0 when removed, 1 when not in the list.
  HRESULT Remove(IParticipant* participant);
  HRESULT Remove(const char16_t* name);
  // A new object list of the participants in order; E_FAIL when it cannot be made.
  HRESULT Get(IObjectList** out);
  int32_t GetCount() const { return m_list.GetCount(); }

 private:
  QUIB::POSITION FindPosition(const char16_t* name);
  QUIB::TTypedComPtrList<IParticipant*> m_list;
};

class ZOLT_API TProposalList : public QUIB::TQuibAllocated {
 public:
  HRESULT Add(IProposal* proposal);
  // By proposee name; 0 and the proposal, or 1.
  HRESULT Find(const char16_t* proposeeName, IProposal** out);
  // 1 when not in the list; otherwise cancels it first (reason 1) when cancel is set,
  // then removes it: 0.
  HRESULT Remove(IProposal* proposal, bool cancel);
  HRESULT Remove(const char16_t* proposeeName, bool cancel);
  // 1 when already empty; otherwise cancels each (reason 1) when asked, then empties.
  HRESULT RemoveAll(bool cancel);
  int32_t GetCount() const { return m_list.GetCount(); }

 private:
  QUIB::POSITION FindPosition(const char16_t* name);
  HRESULT RemoveAt(QUIB::POSITION pos, bool cancel);
  QUIB::TTypedComPtrList<IProposal*> m_list;
};

}  // namespace ZOLT

#endif  // CORE_NET_KEMO_LISTS_H
