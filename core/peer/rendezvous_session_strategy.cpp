// TRendezvousSession, the connection strategy: proposing, deciding how to reach the
// peer, the accept exchange, TLS on the primary stream and the events of sockets and
// proposals.
#include <algorithm>

#include "core/component/dwem_api.h"
#include "core/peer/rendezvous_session.h"
#include "core/security/certificate_holder.h"
#include "interfaces/session_session.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"
#include "runtime/thread.h"

namespace ZOLT {

namespace {

bool ValidAddress(const QUIB::TBstr& address) {
  return !address.IsEmpty() && address.Compare(u"0.0.0.0") != 0;
}

}  // namespace

// A proposal this side made has no proposer record.
bool TRendezvousSession::SentByThisSide(IProposal* proposal) const {
  // The pointer starts null, so a GetProposer call that leaves it unset also makes the proposal
  // count as this side's own.
  KVET::CComPtr<IUser> proposer;
  proposal->GetProposer(&proposer);
  return !proposer;
}

// Makes the given proposal the current one. The previous one loses its owner first, so that its
// late events don't reach a session that has moved on; taking the same proposal twice skips that
// step.
void TRendezvousSession::TakeProposal(IProposal* proposal) {
  if (m_proposal && m_proposal.Get() != proposal) m_proposal->SetOwner(nullptr);
  m_proposal = proposal;
  proposal->SetOwner(this);
}

// --- Starting ------------------------------------------------------------------------

HRESULT TRendezvousSession::Start(IBuffer* serviceData, int32_t proposalTimeoutSeconds) {
  // Needs an idle session that already holds a proposal. A failure to start is reset here and
  // handed back as the return code, not reported through ResetAndNotify.
  if (m_state != RendezvousState_Closed || !m_proposal) return E_UNEXPECTED;
  m_proposalTimeout = proposalTimeoutSeconds;
  m_proposal->SetServiceData(serviceData);
  const HRESULT hr = StartProposal(m_mode, false);
  if (FAILED(hr)) Reset();
  return hr;
}

// Drops all streams and opens one way to be reached. In Direct and Relayed mode nothing is sent
// yet: the proposal goes out from OnListening once the socket listens. ProposeOnly sends at once,
// without an address. The counter flag is kept for Propose, which turns it into the counter
// reason.
HRESULT TRendezvousSession::StartProposal(RendezvousMode mode, bool counter) {
  m_counterReason10 = counter;
  RemoveAllStreams();
  m_state = RendezvousState_Closed;
  int32_t id = -1;
  HRESULT hr = E_FAIL;
  switch (mode) {
    case RendezvousMode_Direct:
      hr = AddStream(RendezvousStreamType_Bytes, &id);
      break;
    case RendezvousMode_ProposeOnly:
      return Propose(nullptr, 0);
    case RendezvousMode_Relayed:
      m_relayed = true;
      return AddStream(RendezvousStreamType_Bytes, &id);
    default:
      return E_FAIL;
  }
  if (SUCCEEDED(hr)) return hr;
  // Only a failed Direct attempt gets here. The originator then proposes without an address and
  // the other side turns to the relay. Both of those modes return from the switch, so the
  // recursion goes one level deep.
  return StartProposal(m_originator ? RendezvousMode_ProposeOnly : RendezvousMode_Relayed,
                       counter);
}

HRESULT TRendezvousSession::Propose(const char16_t* address, int32_t port) {
  int32_t sequence = 0;
  m_proposal->GetSequenceNumber(&sequence);
  // Sequence 0 sends the current proposal itself. From 1 on a counter is created and becomes the
  // current proposal, so the fields below are written to the counter and not to the one it
  // answers.
  if (sequence > 0) {
    KVET::CComPtr<IProposal> counter;
    if (FAILED(m_proposal->CreateCounter(&counter)) || !counter) return E_FAIL;
    counter->SetCounterReason(m_counterReason10 ? CounterReason_ConnectFailed : 0);
    TakeProposal(counter);
  }
  IProposal* p = m_proposal;
  // A relayed proposal carries the flag in place of a proposer address. With a null address both
  // address fields go out empty, so a peer running this code finds no valid address in
  // HandleProposal2 and has to offer a way itself.
  if (m_relayed)
    p->SetKuvFlag(true);
  else
    p->SetProposerAddress(address ? m_localAddress.GetString() : u"");
  p->SetRendezvousAddress(address ? address : u"");
  p->SetRendezvousPort(port);
  if (m_security > RendezvousSecurity_None) p->SetSecureFlag(true);
  p->SetProtocolVersions(m_highest, m_lowest);
  return p->Send(m_peer.GetString(), m_proposalTimeout);
}

// Starts the connecting work; the accept message itself is sent from OnConnectionEstablished, once
// the peer has been reached. S_OK therefore doesn't mean that the proposal was accepted: a
// security or version mismatch found in HandleProposal also returns S_OK, after rejecting.
HRESULT TRendezvousSession::Accept(IBuffer* serviceData) {
  if (m_state != RendezvousState_Closed || m_originator || !m_proposal) return E_UNEXPECTED;
  if (m_stats.proposalReceived != 0) Stamp(m_stats.accept);
  m_proposal->SetServiceData(serviceData);
  return HandleProposal(m_proposal);
}

HRESULT TRendezvousSession::Reject(RejectReason reason) {
  if (m_state != RendezvousState_Closed || m_originator || !m_proposal) return E_UNEXPECTED;
  InternalReject(reason, 0, 0, 0);
  return S_OK;
}

// --- The decision --------------------------------------------------------------------

HRESULT TRendezvousSession::HandleProposal(IProposal* proposal) {
  // Closed is the state of a user answering a first proposal; Accepted is that of a side whose
  // listening socket is up and whose own proposal was countered.
  if (m_state != RendezvousState_Closed && m_state != RendezvousState_Accepted)
    return E_UNEXPECTED;
  bool secure = false;
  proposal->GetSecureFlag(&secure);
  // TLS is used only when the proposal asks for it and this side allows it. An optional setting
  // here goes on without TLS if the peer didn't ask; a required one rejects.
  m_secure = secure && m_security != RendezvousSecurity_None;
  if (!secure && m_security == RendezvousSecurity_Required) {
    InternalReject(RejectReason_Security, ErrorCategory_Rendezvous,
                   RendezvousError_SecurityMismatch, 0);
    return S_OK;
  }
  int32_t first = 1, second = 1;
  proposal->GetProtocolVersions(&first, &second);
  // Propose writes the highest version first and the lowest second, so this picks the highest both
  // may speak. With 3 as the highest here, a proposal of 5 to 2 gives 3, while one of 5 to 4 gives
  // 3 < 4 and is rejected.
  m_version = std::min(m_highest, first);
  if (m_version < second) {
    InternalReject(RejectReason_Version, ErrorCategory_Rendezvous,
                   RendezvousError_VersionMismatch, 0);
    return S_OK;
  }
  int32_t sequence = 0;
  CounterReason reason = 0;
  proposal->GetSequenceNumber(&sequence);
  proposal->GetCounterReason(&reason);
  // The peer has countered because it couldn't connect, so listening directly again would be
  // pointless. The configured mode itself is changed, which makes later calls of StartProposal
  // with m_mode propose without an address.
  if (sequence > 1 && m_mode == RendezvousMode_Direct && reason == CounterReason_ConnectFailed)
    m_mode = RendezvousMode_ProposeOnly;
  return HandleProposal2(proposal, false);
}

// Chooses between connecting to the peer and making a proposal in return. OnConnectionClosed
// passes retry as true after a failed direct connection, which rules out a second try at the same
// address and marks the counter as caused by a failed connect.
HRESULT TRendezvousSession::HandleProposal2(IProposal* proposal, bool retry) {
  RemoveAllStreams();
  bool relayFlag = false;
  proposal->GetKuvFlag(&relayFlag);
  const QUIB::TBstr proposer = ReadText(proposal, &IProposal::GetProposerAddress);
  const QUIB::TBstr verified = ReadText(proposal, &IProposal::GetVerifiedProposerAddress);
  QUIB::TBstr address = ReadText(proposal, &IProposal::GetRendezvousAddress);
  int32_t port = 0;
  proposal->GetRendezvousPort(&port);
  // The fallback must come before the checks below, as both the validity and the translation test
  // look at the address that would be connected to.
  if (address.IsEmpty()) address = proposer;
  const bool valid = ValidAddress(address);
  const bool selfNated = IsAddressNated(m_localAddress, m_publicAddress) == S_OK;
  const bool peerNated = IsAddressNated(address, verified) == S_OK;
  const bool sameNat = IsSameNat(m_publicAddress, verified) == S_OK;
  // The relay is the last resort, so a further proposal after it ends the attempt. The result is
  // S_OK because the failure has been reported here; a failure code would make OnProposalCountered
  // report it again.
  if (m_relayed) {
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
    return S_OK;
  }
  m_remoteAddress = address;
  HRESULT hr = S_OK;
  const bool modeConnects = m_mode == RendezvousMode_Direct || m_mode == RendezvousMode_ProposeOnly;
  // The relay flag alone is enough to connect. Otherwise the address must be valid and reachable:
  // a peer behind a translation is tried only if both sides share it. For example, in Direct mode
  // a peer with an untranslated address is connected to on the first pass, and with retry set the
  // same proposal goes to the other branch.
  if (relayFlag || (modeConnects && valid && (!peerNated || sameNat) && !retry)) {
    m_relayed = relayFlag;
    int32_t id = -1;
    if (SUCCEEDED(AcceptStream(RendezvousStreamType_Bytes, port, &id))) return S_OK;
    // When the connection can't even be started, the originator, or a side alone behind a
    // translation, goes to the relay. Any other side counters with its own mode.
    const bool relay = m_originator || (selfNated && !sameNat);
    hr = StartProposal(relay ? RendezvousMode_Relayed : m_mode, true);
  } else {
    RendezvousMode mode = m_mode;
    // One reverse attempt is allowed. The first pass records its kind and keeps the configured
    // mode; a second pass finds it recorded and goes to the relay.
    if (m_reverseAttempt != EReverseAttempt::None)
      mode = RendezvousMode_Relayed;
    else
      m_reverseAttempt =
          selfNated && !sameNat ? EReverseAttempt::Mapped : EReverseAttempt::Direct;
    // An originator gets a reverse attempt of its own only in the Mapped case; otherwise it goes
    // straight to the relay.
    if (m_originator && m_reverseAttempt == EReverseAttempt::Direct) mode = RendezvousMode_Relayed;
    hr = StartProposal(mode, retry);
  }
  if (FAILED(hr))
    InternalReject(RejectReason_Unreachable, ErrorCategory_Rendezvous, RendezvousError_Error, 0);
  return S_OK;
}

void TRendezvousSession::InternalReject(RejectReason reason, int32_t category, int32_t code,
                                        int32_t subcode) {
  if (!m_proposal || FAILED(m_proposal->Reject(reason, nullptr))) return;
  // The first result recorded stays, and it is written before ResetAndNotify ends the attempt.
  if (m_stats.openResult == SRendezvousSessionStats::kNotSet)
    m_stats.openResult = SRendezvousSessionStats::RejectCodeOf(reason);
  ResetAndNotify(category, code, subcode);
}

// Counterpart of InternalReject for a proposal this side sent, which is withdrawn and not refused.
void TRendezvousSession::InternalCancel(CancelReason reason, int32_t category, int32_t code,
                                        int32_t subcode) {
  if (!m_proposal || FAILED(m_proposal->Cancel(reason))) return;
  if (m_stats.openResult == SRendezvousSessionStats::kNotSet) m_stats.openResult = 10;
  ResetAndNotify(category, code, subcode);
}

// --- Completing ----------------------------------------------------------------------

HRESULT TRendezvousSession::CompleteRendezvous() {
  if (m_secure) return StartSecurity();
  ChangeStreamState(0, RendezvousState_Connected, nullptr);
  return S_OK;
}

HRESULT TRendezvousSession::StartSecurity() {
  // The role is read from the state, so this must run before stream 0 is moved to Connected. The
  // side that connected out is the TLS client; the side that listened is the server.
  const bool serverSide = m_state != RendezvousState_Connecting;
  IX509Certificate* certificate =
      serverSide ? m_acceptingCertificate.Get() : m_connectingCertificate.Get();
  IRendezvousSocket* socket = SocketAt(0);
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  if (!socket ||
      FAILED(socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input))) ||
      FAILED(socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output))) ||
      FAILED(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox,
                                      reinterpret_cast<void**>(&m_tls))) ||
      !m_tls) {
    m_tls.Release();
    return E_FAIL;
  }
  m_tls->SetOwner(this);
  HRESULT hr = m_tls->Init(serverSide ? SslBoxMode_Server : SslBoxMode_Client, certificate, 1,
                           this);
  if (SUCCEEDED(hr)) hr = m_tls->AttachStreams(input, output);
  // Only the client opens the handshake; the server has its streams attached and waits for it.
  if (SUCCEEDED(hr) && !serverSide) hr = m_tls->StartHandshake(m_peer.GetString(), nullptr, nullptr);
  if (FAILED(hr)) {
    DropTls();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TRendezvousSession::OnSessionEstablished(ISslBox*) {
  ChangeStreamState(0, RendezvousState_Connected, nullptr);
  return S_OK;
}

HRESULT TRendezvousSession::OnSessionClosed(ISslBox*, SessionCloseReason reason) {
  ResetAndNotify(ErrorCategory_Security, reason);
  return S_OK;
}

// Ignores the verdict passed in and checks the certificate itself: it must verify for the usage
// that fits this side's role, and its holder name must be non-empty and match m_peer, the name
// OnProposalAcked may have updated.
HRESULT TRendezvousSession::OnCertificateVerify(ISslBox* box, IX509Certificate* certificate,
                                                int32_t) {
  if (!box || !certificate) return E_FAIL;
  SslBoxMode mode = SslBoxMode_Client;
  box->GetMode(&mode);
  const CertificateUsage usage =
      mode == SslBoxMode_Server ? CertificateUsage_EmailSigner : CertificateUsage_EmailRecipient;
  if (FAILED(certificate->Verify(usage))) return E_FAIL;
  QUIB::TBstr name;
  if (FAILED(CertificateHolderName(certificate, name.GetBstrPtr())) ||
      name.IsEmpty() || name.CompareNormal(m_peer.GetString()) != 0)
    return E_FAIL;
  return S_OK;
}

// --- Socket events -------------------------------------------------------------------

HRESULT TRendezvousSession::OnListening(IRendezvousSocket* socket) {
  // Holds a reference for the length of the event, since a report to the owner could otherwise
  // lead to the last release while this method is still running. The other events that do this
  // have the same reason.
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  const int32_t id = IndexOf(socket);
  if (id < 0) return S_FALSE;
  ChangeStreamState(id, RendezvousState_Accepted, nullptr);
  // Additional streams are only reported. The session state is read after the report, so a
  // proposal goes out only if stream 0 is still at its listening step.
  if (id != 0 || m_state != RendezvousState_Accepted) return S_OK;
  QUIB::TBstr host;
  int32_t port = 0;
  socket->GetLocalAddress(host.GetBstrPtr(), &port);
  if (m_relayed) m_relayHost = host;
  const HRESULT hr = Propose(host.GetString(), port);
  if (FAILED(hr)) {
    ResetAndNotify(ErrorCategory_Rendezvous,
                   hr == ZOLT_E_RATE_LIMITED ? RendezvousError_RateLimited : RendezvousError_Error);
  }
  return S_OK;
}

HRESULT TRendezvousSession::OnConnectionEstablished(IRendezvousSocket* socket) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  const int32_t id = IndexOf(socket);
  if (id < 0) return S_FALSE;
  if (id != 0) {
    ChangeStreamState(id, RendezvousState_Connected, nullptr);
    return S_OK;
  }
  // Set before the state is looked at, so that an accept arriving after the connection finds it in
  // OnProposalAccepted and completes there.
  m_connected = true;
  HRESULT hr = S_OK;
  if (m_state == RendezvousState_Connecting) {
    if (m_stats.connectStart != 0) Stamp(m_stats.connectEstablished);
    // Tells the peer the version and security that HandleProposal settled on; OnProposalAccepted
    // checks them on the other side.
    const ProposalAcceptParams params{m_version, m_secure};
    if (FAILED(m_proposal->Accept(&params))) {
      ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
      return S_OK;
    }
    m_accepted = true;
    hr = CompleteRendezvous();
  } else if (m_state == RendezvousState_Accepted) {
    m_listener = true;
    socket->GetRemoteAddress(m_remoteAddress.GetBstrPtr(), nullptr);
    if (m_accepted) hr = CompleteRendezvous();
  }
  if (FAILED(hr)) ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
  return S_OK;
}

HRESULT TRendezvousSession::OnConnectionClosed(IRendezvousSocket* socket, SocketStatus status) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  const int32_t id = IndexOf(socket);
  if (id < 0) return S_FALSE;
  KVET::CComPtr<IProxiedRendezvousSocket> relayed;
  socket->QueryInterface(IID_IProxiedRendezvousSocket, reinterpret_cast<void**>(&relayed));
  // A relay may ask for one retry. The flag makes a second such request fall through to the
  // ordinary handling of a closed socket below.
  if (relayed && status == SocketStatus_RelayRetry && !m_relayRetried) {
    m_relayRetried = true;
    m_relayHost = m_publicAddress;
    return StartProposal(RendezvousMode_Relayed, false);
  }
  if (id != 0) {
    ChangeStreamState(id, RendezvousState_Closed, nullptr);
    return S_OK;
  }
  switch (m_state) {
    case RendezvousState_Connecting:
      // A stamp is set only once, so both are cleared to let the next connection attempt record
      // its own times.
      m_stats.connectStart = 0;
      m_stats.connectEstablished = 0;
      if (m_relayed)
        InternalReject(RejectReason_ConnectFailed, ErrorCategory_Socket, status, 0);
      else
        HandleProposal2(m_proposal, true);
      break;
    case RendezvousState_Proposed:
    case RendezvousState_Accepted:
      OnListeningFailed(status);
      break;
    default:
      ResetAndNotify(ErrorCategory_Socket, status);
  }
  return S_OK;
}

// Handles the loss of the listening socket. If the current proposal is this side's own, it is
// cancelled. Otherwise the peer's proposal is still unanswered, so another way is tried first: the
// relay for the originator, a proposal without an address for the other side. Only when that
// fails, or the relay was already in use, is the peer's proposal rejected.
void TRendezvousSession::OnListeningFailed(SocketStatus status) {
  if (SentByThisSide(m_proposal)) {
    InternalCancel(CancelReason_Timeout, ErrorCategory_Socket, status, 0);
    return;
  }
  if (!m_relayed &&
      SUCCEEDED(StartProposal(m_originator ? RendezvousMode_Relayed : RendezvousMode_ProposeOnly,
                              m_counterReason10)))
    return;
  InternalReject(RejectReason_Unreachable, ErrorCategory_Socket, status, 0);
}

// --- Proposal events -----------------------------------------------------------------

HRESULT TRendezvousSession::OnProposalAcked(IProposal* proposal) {
  QUIB::TBstr name = ReadText(proposal, &IProposal::GetProposeeName);
  // Later proposals are sent to this name and the peer's certificate is compared with it. An empty
  // name keeps the one already known.
  if (!name.IsEmpty()) m_peer = name;
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalError(IProposal*, IError* error) {
  ResetAndNotify(error);
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalAccepted(IProposal* proposal) {
  // Ignores a repeated accept, and any accept after this side has sent its own.
  if (m_accepted) return S_FALSE;
  // Only a side waiting at its listening socket (or proposing without one) can be
  // accepted; an accept at any other step ends the attempt.
  if (m_state == RendezvousState_Connecting || m_state == RendezvousState_Connected ||
      !SentByThisSide(proposal)) {
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
    return S_OK;
  }
  m_accepted = true;
  bool secure = false;
  proposal->GetSecureFlag(&secure);
  m_secure = secure;
  int32_t first = 1, second = 1;
  proposal->GetProtocolVersions(&first, &second);
  // In an accepted proposal the first version is the agreed one and must lie in this side's range:
  // with 1 to 3 configured, 3 passes and 4 ends the attempt.
  m_version = first;
  if ((m_secure && m_security == RendezvousSecurity_None) ||
      (!m_secure && m_security == RendezvousSecurity_Required)) {
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_SecurityMismatch);
    return S_OK;
  }
  if (m_version < m_lowest || m_version > m_highest) {
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_VersionMismatch);
    return S_OK;
  }
  // Without a connection yet, OnConnectionEstablished completes the rendezvous when the peer
  // arrives.
  if (m_connected && FAILED(CompleteRendezvous()))
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalRejected(IProposal*, RejectReason reason, IBuffer*) {
  ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Rejected, reason);
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalCountered(IProposal* old, IProposal* counter) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSessionInternal*>(this));
  // Before the connection a counter answers a proposal this side sent; one that
  // counters the peer's own proposal (this side has not answered it) is out of turn,
  // as is one while this side sets up its own stream or connects out.
  const bool inTurn = !old || SentByThisSide(old);
  if (old) old->SetOwner(nullptr);
  m_proposal = counter;
  counter->SetOwner(this);
  // Once connected, a counter carries data for the owner and no longer affects how the peer is
  // reached.
  if (m_state >= RendezvousState_Connected) {
    KVET::CComPtr<IBuffer> data;
    counter->GetServiceData(&data);
    if (m_owner) m_owner->OnDataProposal(this, data);
    return S_OK;
  }
  // The peer proposing again before this side answered (its relay asked it to retry)
  // replaces the proposal the user is to answer; nothing connects or listens until then.
  if (!inTurn && m_state == RendezvousState_Closed && !m_originator) return S_OK;
  if (!inTurn || FAILED(HandleProposal(counter)))
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Error);
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalTimeout(IProposal*) {
  // The peer may still hold the proposal, so it is cancelled before the timeout is reported. A
  // cancel or reject coming from the peer needs no such message and is only reported, with its
  // reason as the subcode.
  InternalCancel(CancelReason_Timeout, ErrorCategory_Rendezvous, RendezvousError_Timeout, 0);
  return S_OK;
}

HRESULT TRendezvousSession::OnProposalCancelled(IProposal*, CancelReason reason) {
  ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Cancelled, reason);
  return S_OK;
}

}  // namespace ZOLT
