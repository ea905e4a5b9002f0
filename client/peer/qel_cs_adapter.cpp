/*
 * Common part of the custom-session transports: it fills the participant list for a two-person
 * session and passes state and stream changes to the owning session. The adapter sends itself
 * along as the source. Without an owner a report is dropped silently.
 */
#include "client/peer/qel_cs_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/peer/qel_custom_session.h"

namespace QELOS {

HRESULT TQelCsAdapter::AddSelfAndPeer(TQelParticipantList& list, const char16_t* peer) {
  TQelPtr<TQelParticipant> self;
  HRESULT hr = list.AddSelf(self.Out());
  if (FAILED(hr)) return hr;
  if (!peer || !*peer) return E_FAIL;
  TQelPtr<TQelParticipant> other;
  return list.Add(peer, other.Out());
}

void TQelCsAdapter::ChangeState(int32_t state, HRESULT result) {
  if (m_owner) m_owner->OnStateChange(this, state, result);
}

void TQelCsAdapter::ChangeStreamState(const char16_t* name, IQelStream* stream, int32_t state,
                                      HRESULT result) {
  if (m_owner) m_owner->OnStreamStateChange(this, name, stream, state, result);
}

}  // namespace QELOS
