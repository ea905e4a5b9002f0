/*
 * Sorts the proposals that arrive on the rendezvous channel by their service. OnProposalReceived
 * settles the proposer's name, drops proposals of ignored users and passes the rest to Route,
 * which reads the service id and calls the matching entry or manager of m_owner. The order of the
 * tests in Route matters: a managed service whose manager is absent falls through its own branch
 * and must be stopped before it could become a custom session. The object has no count of its own;
 * references go to the session.
 */
#include "client/session/qel_proposal_route.h"

#include "client/media/qel_av_manager.h"
#include "client/peer/qel_file_sharing_manager.h"
#include "client/peer/qel_file_xfer_manager.h"
#include "client/peer/qel_share_buddies_manager.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/peer_agents.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

QUIB::TBstr RecordName(IUser* user) {
  QUIB::TBstr name;
  char16_t* raw = nullptr;
  if (user && SUCCEEDED(user->GetScreenName(&raw))) name.Attach(raw);
  return name;
}

// The proposer's name: from its record user when the channel gives one, else the
// name the proposal carries.
QUIB::TBstr ProposerName(IUser* proposer, IProposal* proposal) {
  QUIB::TBstr name = RecordName(proposer);
  char16_t* raw = nullptr;
  if (name.IsEmpty() && SUCCEEDED(proposal->GetProposerName(&raw))) name.Attach(raw);
  return name;
}

// Services that a manager of the session takes; proposals of every other service become
// custom sessions.
bool IsManagedService(const GUID& service) {
  // RVID_BuddyIcon has no branch in Route; its place in this table is what makes such a proposal
  // end in S_FALSE instead of a custom session.
  static const GUID* const kManaged[] = {
      &RVID_DirectIm, &RVID_Chat,     &RVID_FileSharing, &RVID_FileXfer,
      &RVID_ShareBuddies, &RVID_RtcAudio, &RVID_RtcVideo, &RVID_Talk,
      &RVID_MultiAudio, &RVID_MultiVideo, &RVID_BuddyIcon};
  for (const GUID* managed : kManaged)
    if (service == *managed) return true;
  return false;
}

bool IsAvService(const GUID& service) {
  return service == RVID_RtcVideo || service == RVID_RtcAudio || service == RVID_Talk ||
         service == RVID_MultiAudio || service == RVID_MultiVideo;
}

}  // namespace

HRESULT TQelProposalRoute::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IRendezvousChannelListener) return E_NOINTERFACE;
  *out = static_cast<IRendezvousChannelListener*>(this);
  AddRef();
  return S_OK;
}

// Counting on the session keeps m_session, a bare pointer, valid for as long as a listener
// reference is out.
uint32_t TQelProposalRoute::AddRef() { return m_session->AddRef(); }
uint32_t TQelProposalRoute::Release() { return m_session->Release(); }

HRESULT TQelProposalRoute::OnProposalReceived(IRendezvousChannel* channel, IUser* proposer,
                                              IProposal* proposal) {
  if (!channel || !proposal) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    QUIB::TBstr name = ProposerName(proposer, proposal);
    // The ignore check and the direct-IM entry both work by name, so a proposal without one goes
    // no further.
    if (name.IsEmpty()) return E_POINTER;
    if (m_session->IsUserIgnored(name.GetString()) == S_OK) return S_OK;
    return Route(proposer, name.GetString(), proposal);
  });
}

// Chat invitations become chat conversations, direct-IM proposals go to the
// conversation with the proposer, file-transfer, file-sharing, buddy-sharing and
// audio/video proposals to their managers; proposals of services no manager takes
// become custom sessions.
HRESULT TQelProposalRoute::Route(IUser* proposer, const char16_t* name, IProposal* proposal) {
  GUID service{};
  HRESULT hr = proposal->GetServiceUuid(&service);
  if (FAILED(hr)) return hr;
  if (service == RVID_Chat) return m_owner->ChatProposalReceived(proposal);
  if (service == RVID_DirectIm) return m_owner->DirectImProposalReceived(proposer, name, proposal);
  if (service == RVID_FileXfer && m_owner->FileXferManager())
    return m_owner->FileXferManager()->Receive(proposal, proposer);
  if (service == RVID_FileSharing && m_owner->FileSharingManager())
    return m_owner->FileSharingManager()->Receive(proposal, proposer);
  if (service == RVID_ShareBuddies && m_owner->ShareBuddiesManager())
    return m_owner->ShareBuddiesManager()->Receive(proposal, proposer);
  if (IsAvService(service) && m_owner->AvManager()) {
    hr = m_owner->AvManager()->Receive(proposal, proposer);
    // The proposer gets an answer here when the manager fails; hr still goes back to the caller
    // unchanged.
    if (FAILED(hr)) proposal->Reject(QelToZoltRejectReason(hr), nullptr);
    return hr;
  }
  if (!IsManagedService(service)) return m_owner->CustomProposalReceived(proposal);
  // Reached by managed services whose manager is null, for example RVID_FileXfer before the
  // managers are made, and by RVID_BuddyIcon.
  return S_FALSE;
}

}  // namespace QELOS
