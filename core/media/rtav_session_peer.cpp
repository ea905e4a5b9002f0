/*
 * Sets up one call leg by trading proposals with the other user and steering the engine call
 * between the steps. An offer leaves once the engine reports ready, and an answer or ready notice
 * comes back as a counter that HandleProposal sorts by sequence number. Each step gives the remote
 * addresses to the engine, then either listens and sends the next proposal or dials. The offering
 * side dials when the answer has candidates; otherwise it sends a ready notice and the answering
 * side dials. Ends go through ResetAndNotify, which acts once, fills in the statistics, and tells
 * the owner last.
 */
#include "core/media/rtav_session_peer.h"

#include "core/media/rtav_session.h"
#include "core/net/error.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/peer_session.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_user.h"
#include "runtime/hex.h"
#include "runtime/thread.h"

namespace ZOLT {

namespace {

// The service TLV of an answer that names the SIP user to dial (a telephone gateway).
constexpr int32_t kSipUserTlv = 10006;
constexpr int32_t kConnectionCode = 5;
// The proposal sequence numbers of the exchange.
constexpr int32_t kOfferSequence = 1;
constexpr int32_t kAnswerSequence = 2;
// Sent only when the answer brought no readable candidate; with candidates the exchange stops at 2
// and the offering side dials.
constexpr int32_t kReadySequence = 3;
constexpr char16_t kSipScheme[] = u"sip:";
// Cancel and reject reasons this peer gives.
constexpr CancelReason kCancelClosed = CancelReason_Cancelled;
constexpr CancelReason kCancelTimeout = 2;
constexpr RejectReason kRejectFailure = 4;
// The open result code of an offer this side cancelled.
constexpr int32_t kCancelledOpenResult = 10;

// Zero stands for "not yet", so only the first call sets the time and repeated events leave it
// alone.
void Stamp(uint32_t& field) {
  if (field == 0) field = QuibGetMilliseconds();
}
// Ends an interval that was started and is still open.
void EndInterval(uint32_t start, uint32_t& end) {
  if (start != 0 && end == 0) end = QuibGetMilliseconds();
}

}  // namespace

// Links the new peer as raw owner of both proposal and call. A non-null name marks this side as
// originator; with a null name the proposer's name is read instead, and failure to get it fails
// the creation.
HRESULT TRtavSessionPeer::Create(IProposal* proposal, const char16_t* name, TRtavSessionImpl* call,
                                 TRtavSessionPeer** out) {
  if (!proposal || !call || !out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavSessionPeer>* made = nullptr;
  HRESULT hr = KVET::CComObject<TRtavSessionPeer>::CreateInstance(&made);
  if (FAILED(hr) || !made) return FAILED(hr) ? hr : E_FAIL;
  // From here the smart pointer holds the object, so the early return below releases it; Detach
  // hands that reference to the caller.
  KVET::CComPtr<TRtavSessionPeer> peer(made);
  peer->TakeProposal(proposal);
  peer->m_remoteName = name;
  // Read once from the first proposal. Counters that replace it do not refresh the context, and it
  // stays available after the proposal is dropped.
  proposal->GetContext(&peer->m_inviteContext);
  peer->m_call = call;
  call->SetOwner(peer);
  peer->m_stats.originator = name ? 1 : 0;
  if (!name) {
    hr = proposal->GetProposerName(peer->m_remoteName.GetBstrPtr());
    if (FAILED(hr)) return hr;
    // Stamped for received calls only, so the EndInterval in Accept records nothing for a peer
    // whose start is still 0.
    Stamp(peer->m_stats.proposalReceived);
  }
  *out = peer.Detach();
  return S_OK;
}

TRtavSessionPeer::~TRtavSessionPeer() {
  if (m_proposal && !m_ended && m_state < RendezvousState_Connected) Close();
  DropProposal();
  // The call keeps its owner as a raw pointer and may be held elsewhere too, so the link is cut
  // before this object goes.
  if (m_call) m_call->SetOwner(nullptr);
}

// Unhooks the previous proposal first, so that at most one proposal held here reports to this
// peer. The caller keeps its own reference until this returns.
void TRtavSessionPeer::TakeProposal(IProposal* proposal) {
  DropProposal();
  m_proposal = proposal;
  if (m_proposal) m_proposal->SetOwner(this);
}

// The owner is cleared before the release because others may still hold the proposal, which would
// otherwise call back into a peer that has moved on.
void TRtavSessionPeer::DropProposal() {
  if (!m_proposal) return;
  m_proposal->SetOwner(nullptr);
  m_proposal.Release();
}

// Succeeds with a null result when the proposal had no context, so callers must test the pointer
// as well. A non-null result carries a reference for the caller.
HRESULT TRtavSessionPeer::GetInviteContext(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = m_inviteContext;
  if (*out) (*out)->AddRef();
  return S_OK;
}

// --- The exchange -----------------------------------------------------------------

HRESULT TRtavSessionPeer::Start(int32_t timeout) {
  if (!m_proposal || !m_call) return E_UNEXPECTED;
  // Kept because the offer is sent later, from OnReady; Propose passes it to each Send. On a peer
  // that only accepts, Start never runs and the value stays 0.
  m_replyTimeout = timeout;
  return m_call->Prepare(false, false);
}

HRESULT TRtavSessionPeer::Accept() {
  if (!m_proposal) return E_UNEXPECTED;
  EndInterval(m_stats.proposalReceived, m_stats.accept);
  // Ending the peer calls the owner, which may drop its last reference in that callback. This
  // reference keeps the members valid until the method returns; the other callbacks use the same
  // guard.
  KVET::CComPtr<IProposalOwner> keep(this);
  const HRESULT hr = HandleProposal();
  if (FAILED(hr)) ResetAndNotify(hr);
  return hr;
}

// Picks the step from the held proposal's sequence number. Anything but 1, 2 or 3, including the
// initial 0, gives E_FAIL, which the callers turn into an end of the peer.
HRESULT TRtavSessionPeer::HandleProposal() {
  int32_t sequence = 0;
  m_proposal->GetSequenceNumber(&sequence);
  switch (sequence) {
    case kOfferSequence:
      return HandleInitialProposal();
    case kAnswerSequence:
      return HandleAcceptProposal();
    case kReadySequence:
      return HandleReadyProposal();
    default:
      return E_FAIL;
  }
}

// The answer is not built here: the true flag comes back through OnReady, which then calls
// AnswerOffer. Start passes false and so leads to SendOffer.
HRESULT TRtavSessionPeer::HandleInitialProposal() { return m_call->Prepare(true, false); }

HRESULT TRtavSessionPeer::OnReady(TRtavSessionImpl*, bool readyFlag) {
  KVET::CComPtr<IProposalOwner> keep(this);
  // A ready report can arrive after the peer has ended, when there is no proposal left to send.
  if (m_ended || !m_call) return S_OK;
  if (m_remoteName.Find(kSipScheme) >= 0) {
    // A SIP address is dialled straight, without any proposal.
    m_call->Connect(m_remoteName.GetString(), false);
    return S_OK;
  }
  const HRESULT hr = readyFlag ? AnswerOffer() : SendOffer();
  // The engine gets S_OK either way; a failure reaches the owner as the end of the peer.
  if (FAILED(hr)) ResetAndNotify(hr);
  return S_OK;
}

HRESULT TRtavSessionPeer::SendOffer() {
  TAddressArray candidates;
  const HRESULT hr = m_call->GetCandidateAddresses(&candidates);
  if (FAILED(hr)) return hr;
  // An offer names no rendezvous address or port, only candidates; Propose leaves both fields
  // unset for null and 0.
  return Propose(nullptr, 0, candidates);
}

// An entry that cannot be read is skipped, so with three entries and the second unreadable the
// array gets two. The result may be empty with S_OK, which callers treat as an answer or offer
// without candidates. Only a failed Add is an error.
HRESULT TRtavSessionPeer::ReadCandidates(TAddressArray* out) {
  int32_t count = 0;
  m_proposal->GetNumCandidateAddresses(&count);
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr address;
    int32_t port = 0;
    if (FAILED(m_proposal->GetCandidateAddress(i, address.GetBstrPtr(), &port))) continue;
    if (!out->Add(address.GetString(), port, TAddressArray::kFromPeer, -1)) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Runs on the receiving side once the engine is ready. The remote addresses go in before the best
// address is asked for, and listening starts before the answer leaves.
HRESULT TRtavSessionPeer::AnswerOffer() {
  if (!m_proposal) return E_UNEXPECTED;
  QUIB::TBstr proposer, proposerAddress, verifiedAddress, best;
  m_proposal->GetProposerName(proposer.GetBstrPtr());
  m_proposal->GetProposerAddress(proposerAddress.GetBstrPtr());
  m_proposal->GetVerifiedProposerAddress(verifiedAddress.GetBstrPtr());
  TAddressArray remote;
  HRESULT hr = ReadCandidates(&remote);
  if (FAILED(hr)) return hr;
  hr = m_call->SetRemoteAddresses(&remote, proposerAddress.GetString(),
                                  verifiedAddress.GetString(), true);
  if (FAILED(hr)) return hr;
  int32_t bestPort = 0;
  hr = m_call->GetBestAddress(best.GetBstrPtr(), &bestPort);
  if (FAILED(hr)) return hr;
  TAddressArray local;
  // Candidates in the offer are met with local ones, which make the offering side dial, so this
  // side must already be listening. Without them the answer carries only the best address, and
  // this side waits for the ready notice and dials then.
  if (remote.GetCount() > 0) {
    hr = m_call->GetCandidateAddresses(&local);
    if (SUCCEEDED(hr)) hr = m_call->Listen(proposer.GetString());
    if (FAILED(hr)) return hr;
  }
  return Propose(best.GetString(), bestPort, local);
}

HRESULT TRtavSessionPeer::HandleAcceptProposal() {
  tagKemoCookie cookie{};
  QUIB::TBstr proposerAddress, verifiedAddress, rendezvousAddress;
  int32_t rendezvousPort = 0;
  m_proposal->GetRendezvousCookie(&cookie);
  m_proposal->GetProposerAddress(proposerAddress.GetBstrPtr());
  m_proposal->GetVerifiedProposerAddress(verifiedAddress.GetBstrPtr());
  m_proposal->GetRendezvousAddress(rendezvousAddress.GetBstrPtr());
  m_proposal->GetRendezvousPort(&rendezvousPort);
  TAddressArray remote;
  HRESULT hr = ReadCandidates(&remote);
  if (FAILED(hr)) return hr;
  const bool withCandidates = remote.GetCount() > 0;
  // Without candidates the rendezvous address and port become the only remote address.
  if (!withCandidates &&
      !remote.Add(rendezvousAddress.GetString(), rendezvousPort, TAddressArray::kFromPeer, -1))
    return E_OUTOFMEMORY;
  KVET::CComPtr<ITlvBlock> service;
  // The tag test compares with S_OK because SUCCEEDED would also take S_FALSE as a yes. The user
  // must be stored before StartCall, which chooses whom to dial by it.
  if (SUCCEEDED(m_proposal->GetServiceTlvBlock(&service)) && service &&
      service->IsTagPresent(kSipUserTlv) == S_OK)
    service->GetValueAsString(kSipUserTlv, m_sipUser.GetBstrPtr());
  hr = m_call->SetRemoteAddresses(&remote, proposerAddress.GetString(),
                                  verifiedAddress.GetString(), !withCandidates);
  if (FAILED(hr)) return hr;
  if (withCandidates) {
    hr = StartCall(cookie, rendezvousAddress.GetString(), rendezvousPort);
  } else {
    QUIB::TBstr proposer, best;
    int32_t bestPort = 0;
    m_proposal->GetProposerName(proposer.GetBstrPtr());
    hr = m_call->GetBestAddress(best.GetBstrPtr(), &bestPort);
    if (SUCCEEDED(hr)) hr = m_call->Listen(proposer.GetString());
    // The ready notice makes the other side dial at once, so Listen has to succeed before it is
    // sent. It carries the best address and no candidates.
    if (SUCCEEDED(hr)) hr = Propose(best.GetString(), bestPort, TAddressArray());
  }
  if (SUCCEEDED(hr)) ChangeState(RendezvousState_Answered, nullptr);
  return hr;
}

HRESULT TRtavSessionPeer::HandleReadyProposal() {
  tagKemoCookie cookie{};
  QUIB::TBstr address;
  int32_t port = 0;
  m_proposal->GetRendezvousCookie(&cookie);
  m_proposal->GetRendezvousAddress(address.GetBstrPtr());
  // Propose leaves an empty rendezvous address unset, so the proposer's own address stands in for
  // it. The port has no such substitute.
  if (address.IsEmpty()) m_proposal->GetProposerAddress(address.GetBstrPtr());
  m_proposal->GetRendezvousPort(&port);
  TAddressArray remote;
  if (!remote.Add(address.GetString(), port, TAddressArray::kFromPeer, -1)) return E_OUTOFMEMORY;
  const HRESULT hr = m_call->SetRemoteAddresses(&remote, nullptr, nullptr, false);
  if (FAILED(hr)) return hr;
  return StartCall(cookie, address.GetString(), port);
}

// Dials the SIP user from the answer, with ring-back, if there was one. Otherwise the user part is
// the cookie in hex without ring-back: n bytes become 2n digits, and the buffer has one more place
// for the terminator.
HRESULT TRtavSessionPeer::StartCall(const tagKemoCookie& cookie, const char16_t* host,
                                    int32_t port) {
  const bool ringBack = !m_sipUser.IsEmpty();
  QUIB::TBstr user(m_sipUser);
  if (!ringBack) {
    char16_t hex[2 * sizeof cookie.bytes + 1] = {};
    QuibBinToHex(cookie.bytes, sizeof cookie.bytes, hex, 2 * sizeof cookie.bytes + 1);
    user = hex;
  }
  return m_call->Connect(user.GetString(), host, port, ringBack);
}

HRESULT TRtavSessionPeer::Propose(const char16_t* address, int32_t port,
                                  const TAddressArray& candidates) {
  if (!m_proposal) return E_UNEXPECTED;
  int32_t sequence = 0;
  m_proposal->GetSequenceNumber(&sequence);
  // A number above 0 means the held proposal has already been part of the exchange, so the reply
  // must be a counter to it; a fresh one at 0 is sent itself. After TakeProposal the held proposal
  // is the unsent counter, and a failure further down leaves it so until the caller resets the
  // peer.
  if (sequence > 0) {
    KVET::CComPtr<IProposal> counter;
    if (FAILED(m_proposal->CreateCounter(&counter)) || !counter) return E_FAIL;
    TakeProposal(counter);
  }
  QUIB::TBstr local;
  HRESULT hr = m_call->GetNetworkInterface(local.GetBstrPtr());
  if (FAILED(hr)) return hr;
  m_proposal->SetProposerAddress(local.GetString());
  if (address && address[0]) m_proposal->SetRendezvousAddress(address);
  if (port != 0) m_proposal->SetRendezvousPort(port);
  hr = candidates.AddToProposal(m_proposal);
  if (FAILED(hr)) return hr;
  return m_proposal->Send(m_remoteName.GetString(), m_replyTimeout);
}

// --- Proposal callbacks -----------------------------------------------------------

HRESULT TRtavSessionPeer::OnProposalAcked(IProposal* proposal) {
  QUIB::TBstr name;
  if (SUCCEEDED(proposal->GetProposeeName(name.GetBstrPtr())) && !name.IsEmpty())
    m_remoteName = name;
  return S_OK;
}

HRESULT TRtavSessionPeer::OnProposalError(IProposal*, IError* error) {
  KVET::CComPtr<IProposalOwner> keep(this);
  ResetAndNotify(error);
  return S_OK;
}

// Nothing moves forward here: the exchange advances when the answer arrives through
// OnProposalCountered.
HRESULT TRtavSessionPeer::OnProposalAccepted(IProposal*) { return S_OK; }

HRESULT TRtavSessionPeer::OnProposalRejected(IProposal*, RejectReason reason, IBuffer*) {
  KVET::CComPtr<IProposalOwner> keep(this);
  ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Rejected, reason);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnProposalCountered(IProposal* old, IProposal* counter) {
  KVET::CComPtr<IProposalOwner> keep(this);
  // The old proposal need not be the one held, so it is unhooked separately from the one
  // TakeProposal drops.
  if (old) old->SetOwner(nullptr);
  TakeProposal(counter);
  const HRESULT hr = HandleProposal();
  if (FAILED(hr)) ResetAndNotify(hr);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnProposalTimeout(IProposal*) {
  KVET::CComPtr<IProposalOwner> keep(this);
  // The peer ends only if the cancel succeeds; otherwise its state and proposal stay as they are.
  if (m_proposal && SUCCEEDED(m_proposal->Cancel(kCancelTimeout)))
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Timeout, kCancelTimeout);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnProposalCancelled(IProposal*, CancelReason reason) {
  KVET::CComPtr<IProposalOwner> keep(this);
  ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Cancelled, reason);
  return S_OK;
}

// --- Engine callbacks -------------------------------------------------------------

HRESULT TRtavSessionPeer::OnStateChange(TRtavSessionImpl*, RendezvousState state, IError* error) {
  KVET::CComPtr<IProposalOwner> keep(this);
  // Reset terminates the call while this peer is still its owner, so the call may report its end
  // from inside that; the flag stops a second round.
  if (m_ended) return S_OK;
  if (state != 0) {
    ChangeState(state, nullptr);
    return S_OK;
  }
  QUIB::TBstr proposer;
  // A non-empty proposer name is taken as the sign that the other side made the held proposal.
  const bool remoteProposal = m_proposal &&
                              SUCCEEDED(m_proposal->GetProposerName(proposer.GetBstrPtr())) &&
                              !proposer.IsEmpty();
  // State 0 is the end. If it comes with an error before the call connected, the other side's
  // proposal is rejected so that it learns of the failure. InternalReject also notifies the owner;
  // if the reject fails, the plain end below does so.
  if (error && m_state < RendezvousState_Connected && remoteProposal &&
      SUCCEEDED(InternalReject(kRejectFailure, error)))
    return S_OK;
  ResetAndNotify(error);
  return S_OK;
}

HRESULT TRtavSessionPeer::InternalReject(RejectReason reason, IError* error) {
  const HRESULT hr = m_proposal->Reject(reason, nullptr);
  if (FAILED(hr)) return hr;
  // Must be set before ResetAndNotify, which derives a result from the error only while the field
  // is kNotSet. Reject and Close depend on the same order.
  m_stats.openResult = SRendezvousSessionStats::RejectCodeOf(reason);
  ResetAndNotify(error);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnStreamStateChange(TRtavSessionImpl*, RtavStreamKind stream,
                                              RendezvousState state, RtavStreamReason reason) {
  KVET::CComPtr<IProposalOwner> keep(this);
  if (m_owner) m_owner->OnPeerStreamStateChange(this, stream, state, reason);
  bool ends = false;
  // The owner hears of the stream first and may close the peer in that callback, hence the test of
  // m_ended afterwards. A silent remote side ends the call only if the engine call says so for
  // that stream.
  if (!m_ended && state == 0 && reason == RtavStreamReason_RemoteSilent && m_call &&
      SUCCEEDED(m_call->GetEndCallOnStreamFailure(stream, &ends)) && ends)
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Disconnected, 0);
  return S_OK;
}

// This and the forwarders below do not test m_ended. Events raised while Reset terminates the call
// still reach the owner; after that the call has no owner to report to. A detached peer drops
// them.
HRESULT TRtavSessionPeer::OnAudioLevelChange(TRtavSessionImpl*, RtavAudioDevice device,
                                             int32_t level) {
  if (m_owner) m_owner->OnPeerAudioLevelChange(this, device, level);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnPropertyChange(TRtavSessionImpl*) {
  if (m_owner) m_owner->OnPeerPropertyChange(this);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnInfoReceived(TRtavSessionImpl*, const char16_t* contentType,
                                         const char16_t* content) {
  if (m_owner) m_owner->OnPeerInfoReceived(this, contentType, content);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnSubscriptionStatus(TRtavSessionImpl*, const char16_t* event,
                                               bool flag) {
  if (m_owner) m_owner->OnPeerSubscriptionStatus(this, event, flag);
  return S_OK;
}

HRESULT TRtavSessionPeer::OnNotifyReceived(TRtavSessionImpl*, const char16_t* event,
                                           const char16_t* contentType, const char16_t* content) {
  if (m_owner) m_owner->OnPeerNotifyReceived(this, event, contentType, content);
  return S_OK;
}

// --- Local reject and close -------------------------------------------------------

HRESULT TRtavSessionPeer::Reject(RejectReason reason) {
  if (!m_proposal) return E_UNEXPECTED;
  const HRESULT hr = m_proposal->Reject(reason, nullptr);
  if (SUCCEEDED(hr)) {
    m_stats.openResult = SRendezvousSessionStats::RejectCodeOf(reason);
    ResetAndNotify(static_cast<IError*>(nullptr));
  }
  return hr;
}

// Only withdraws the proposal: unlike Close, it neither ends the peer nor tells the owner.
HRESULT TRtavSessionPeer::CancelProposal() {
  if (!m_proposal) return E_UNEXPECTED;
  return m_proposal->Cancel(kCancelClosed);
}

HRESULT TRtavSessionPeer::Close() {
  // Reset drops the proposal, so closing an ended peer lands here and does nothing.
  if (!m_proposal) return S_FALSE;
  KVET::CComPtr<IProposalOwner> keep(this);
  QUIB::TBstr proposee;
  // Before the connection, a proposal that names a proposee is cancelled too. The result of the
  // cancel is not looked at, as the peer ends in any case.
  if (m_state < RendezvousState_Connected &&
      SUCCEEDED(m_proposal->GetProposeeName(proposee.GetBstrPtr())) && !proposee.IsEmpty()) {
    m_proposal->Cancel(kCancelClosed);
    m_stats.openResult = kCancelledOpenResult;
  }
  ResetAndNotify(static_cast<IError*>(nullptr));
  return S_OK;
}

// --- Ending -----------------------------------------------------------------------

void TRtavSessionPeer::ResetAndNotify(int32_t category, int32_t code, int32_t subcode) {
  KVET::CComPtr<IError> error;
  // Code 0 makes no error object, and the owner is then told of an end without an error.
  if (code != 0) KemoMakeError(static_cast<ErrorCategory>(category), code, subcode, nullptr, &error);
  ResetAndNotify(error.Get());
}

// The HRESULT itself is not passed on: E_OUTOFMEMORY from ReadCandidates, for example, reaches the
// owner as RendezvousError_Error with subcode 0.
void TRtavSessionPeer::ResetAndNotify(HRESULT result) {
  const int32_t code = result == QEL_E_RATE_LIMITED ? RendezvousError_RateLimited
                       : result == QEL_E_NO_ADDRESS ? RendezvousError_NoAddress
                                                    : RendezvousError_Error;
  ResetAndNotify(ErrorCategory_Rendezvous, code, 0);
}

// The order matters. The state still tells whether this is a failed opening or a closed call, so
// the results are set before ChangeState makes it 0. Reset completes the statistics before they
// are sent, and the state change comes last. A result already set by a reject or cancel is kept.
void TRtavSessionPeer::ResetAndNotify(IError* error) {
  if (m_ended) return;
  if (m_state < RendezvousState_Connected && m_stats.openResult == SRendezvousSessionStats::kNotSet)
    m_stats.openResult = SRendezvousSessionStats::OpenResultOf(error);
  if (m_state == RendezvousState_Connected &&
      m_stats.closeResult == SRendezvousSessionStats::kNotSet)
    m_stats.closeResult = SRendezvousSessionStats::CloseResultOf(error);
  EndInterval(m_stats.connected, m_stats.closed);
  Reset();
  if (m_owner) m_owner->SendPeerStats(this, m_stats);
  ChangeState(0, error);
}

void TRtavSessionPeer::Reset() {
  m_ended = true;
  // Reads the sequence number and proposer from the proposal, so it must run before DropProposal.
  // The call, unlike the proposal, stays held until destruction.
  GenerateStats();
  if (m_call) {
    m_call->Listen(nullptr);
    m_call->Terminate();
    // What the call reports after this belongs to an end already told.
    m_call->SetOwner(nullptr);
  }
  DropProposal();
}

void TRtavSessionPeer::GenerateStats() {
  m_stats.connectionKind = kConnectionCode;
  if (!m_proposal) return;
  m_proposal->GetSequenceNumber(&m_stats.sequence);
  KVET::CComPtr<IUser> proposer;
  uint32_t flags = 0;
  if (SUCCEEDED(m_proposal->GetProposer(&proposer)) && proposer &&
      SUCCEEDED(proposer->GetFlags(&flags)))
    m_stats.proposerFlags = flags;
}

// Stores whatever state it is given and keeps the times. With Connecting at 1000 ms and Connected
// at 1800, connectStart is 1000 and connectEstablished 1800. Without a Connecting state
// connectStart is 0 and connectEstablished stays unset. Setting openResult to 0 keeps a repeated
// Connected from passing here again.
void TRtavSessionPeer::ChangeState(RendezvousState state, IError* error) {
  m_state = state;
  if (state == RendezvousState_Connecting) Stamp(m_stats.connectStart);
  if (state == RendezvousState_Connected &&
      m_stats.openResult == SRendezvousSessionStats::kNotSet) {
    m_stats.openResult = 0;
    EndInterval(m_stats.connectStart, m_stats.connectEstablished);
    Stamp(m_stats.connected);
  }
  // Kept last because the owner may release the peer in this callback.
  if (m_owner) m_owner->OnPeerStateChange(this, state, error);
}

// --- Forwarders -------------------------------------------------------------------

HRESULT TRtavSessionPeer::SendInfo(const char16_t* contentType, const char16_t* body) {
  // Ending the peer does not clear m_call, so after an end these forwarders still reach the engine
  // call and return its result.
  return m_call ? m_call->SendInfo(contentType, body) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::SendDtmf(char16_t tone) {
  // The character widens to its code, so u'5' reaches the engine as 53 and not as 5.
  return m_call ? m_call->SendDtmf(tone) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::Hold(bool on) { return m_call ? m_call->Hold(on) : E_UNEXPECTED; }
HRESULT TRtavSessionPeer::GetVideoWindow(const IID& iid, void** out) {
  return m_call ? m_call->GetVideoWindow(iid, out) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::GetNetworkQuality(int32_t* out) {
  return m_call ? m_call->GetNetworkQuality(out) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::StartRecording(const char16_t* path) {
  return m_call ? m_call->StartRecording(path) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::StopRecording() {
  return m_call ? m_call->StopRecording() : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::Subscribe(const char16_t* event, const char16_t* acceptType) {
  return m_call ? m_call->Subscribe(event, acceptType) : E_UNEXPECTED;
}
HRESULT TRtavSessionPeer::PlayFile(const char16_t* path) {
  return m_call ? m_call->PlayFile(path) : E_UNEXPECTED;
}

}  // namespace ZOLT
