// TQelImSession: direct-IM conversations. The conversation proposes or takes a peer
// session of the core direct-IM agent, listens to it, goes online over it and falls
// back to a standard conversation when it closes. Messages with embedded objects pass
// through the stream servers of qel_dim_streams.h.
#include "client/conversations/qel_im_session.h"

#include "client/conversations/qel_user.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_values.h"

namespace QELOS {

namespace {

// The object behind an interface pointer, for comparing two of its interfaces.
IUnknown* Identity(IUnknown* face) {
  // COM guarantees that an object answers IID_IUnknown with the same pointer whichever interface
  // is asked. The reference is released at once, so the result serves for comparison and must not
  // be called through. Null means no identity, and callers must test for it before comparing.
  IUnknown* identity = nullptr;
  if (!face || FAILED(face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))))
    return nullptr;
  identity->Release();
  return identity;
}

// Core reasons of a rejected proposal.
constexpr RejectReason kRejectDeclined = 1;
constexpr RejectReason kRejectAway = 5;
constexpr RejectReason kRejectBusy = 6;
// The error group of the message service, for mapping peer-session errors.
constexpr int32_t kMessageServiceGroup = 4;

// 0 when the peer's known capabilities hold service, QEL_E_NOT_SUPPORTED_BY_PEER when
// they are known and lack it, 1 when the user or the set is unknown.
HRESULT VerifyCapable(TQelSession* session, const char16_t* peer, const GUID& service) {
  QUIB::TBstr normal(peer ? peer : u"");
  normal.Normalize();
  TQelUser* found = nullptr;
  // S_FALSE passes a FAILED test, so SendProposalDim goes on with a peer whose capabilities are
  // not known and stops only when they are known to lack the service.
  if (FAILED(session->GetUser(normal.GetString(), &found)) || !found) return S_FALSE;
  auto user = TQelPtr<TQelUser>::Adopt(found);
  IUser* record = user->Record();
  if (!record || record->AreFieldsValid(UserField_Capabilities) != S_OK) return S_FALSE;
  TQelPtr<IUuidSet> set;
  if (FAILED(record->GetCapabilities(set.Out())) || !set) return S_FALSE;
  return set->ContainsUuid(service) == S_OK ? S_OK : QEL_E_NOT_SUPPORTED_BY_PEER;
}

// Deny, or an away message with auto-reject on, rejects the peer's proposal.
HRESULT ApplyProposalPermissions(TQelSession* session, IProposal* proposal,
                                 QelPermissions permissions) {
  if (!proposal) return E_POINTER;
  // The permission is tested before the away message, so a denied peer gets kRejectDeclined even
  // while the user is away. The E_FAIL makes NewIncomingDirectImSession stop before the agent
  // takes the proposal.
  if (permissions == QelPermissions_Deny) {
    proposal->Reject(kRejectDeclined, nullptr);
    return E_FAIL;
  }
  if (!session->HasAwayMessage()) return S_OK;
  VARIANT value;
  DwemVarInit(&value);
  // Rejecting is the default: a preference that is empty, cannot be read or does not convert to a
  // boolean leaves true standing, so the proposal is rejected with kRejectAway. Only a readable
  // false lets it through.
  bool autoReject = true;
  if (SUCCEEDED(session->GetPref(u"qelos.away.autoReject", &value)) && value.vt != VT_EMPTY &&
      SUCCEEDED(DwemVarChangeType(&value, &value, VT_BOOL)))
    autoReject = value.boolVal != VARIANT_FALSE;
  DwemVarClear(&value);
  if (!autoReject) return S_OK;
  proposal->Reject(kRejectAway, nullptr);
  return E_FAIL;
}

}  // namespace

// --- Creation ------------------------------------------------------------------------

HRESULT TQelImSession::CreateDirect(TQelSession* session, IUser* user, const char16_t* name,
                                    IProposal* proposal, TQelImSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelImSession* made = new TQelImSession();
  if (!made) return E_FAIL;
  // The caller receives the object only after InitDirect has succeeded. On failure the creation
  // reference is released here and the output stays null.
  HRESULT hr = QelGuard([&] { return made->InitDirect(session, user, name, proposal); });
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return hr;
}

// Sets up a conversation that starts as direct. The peer and the registration come before the
// proposal, since both proposal paths use m_peerName. With a proposal the conversation answers it;
// without one it sends its own.
HRESULT TQelImSession::InitDirect(TQelSession* session, IUser* user, const char16_t* name,
                                  IProposal* proposal) {
  if (!session) return E_UNEXPECTED;
  if (!name || !*name) return E_INVALIDARG;
  HRESULT hr = CommonInit(session, user, name, QelImSessionType_Direct);
  if (FAILED(hr)) return hr;
  if (!m_peerName.TryAssign(name)) return E_OUTOFMEMORY;
  hr = TQelParticipant::Create(session, name, m_peer.Out());
  if (FAILED(hr)) return hr;
  hr = session->RegisterImSession(name, this);
  if (FAILED(hr)) return hr;
  m_registered = true;
  if (proposal) {
    m_fireAtOnce = true;
    return NewIncomingDirectImSession(proposal);
  }
  hr = SendProposalDim();
  m_fireAtOnce = true;
  return hr;
}

// An empty preference counts as success and reads as false. On failure out is left as it was, so
// the caller's value survives.
HRESULT TQelImSession::ReadDirectPref(const char16_t* key, bool& out) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(key, &value);
  if (SUCCEEDED(hr) && value.vt != VT_EMPTY) hr = DwemVarChangeType(&value, &value, VT_BOOL);
  if (SUCCEEDED(hr)) out = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
  DwemVarClear(&value);
  return FAILED(hr) ? hr : S_OK;
}

// --- Proposals -----------------------------------------------------------------------

HRESULT TQelImSession::SendProposalDim() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // The state read here also selects the security level and the next state below, so it is kept in
  // upgrade before anything is started.
  if (m_state != kOffline && m_state != kImOnline) return E_UNEXPECTED;
  const bool upgrade = m_state == kImOnline;
  HRESULT hr = VerifyCapable(session, m_peerName.GetString(), RVID_DirectIm);
  if (FAILED(hr)) return hr;
  hr = ReadDirectPref(u"qelos.im.direct.receiveRtim", m_realTime);
  if (FAILED(hr)) return hr;
  // An upgrade must match the security the conversation already has: a secure one demands
  // Required, a plain one None. A new conversation has nothing to match and asks for IfPossible
  // when security is enabled.
  RendezvousSecurity level = RendezvousSecurity_None;
  if (upgrade)
    level = m_secure ? RendezvousSecurity_Required : RendezvousSecurity_None;
  else if (session->IsSecurityEnabled(true) == S_OK)
    level = RendezvousSecurity_IfPossible;
  TQelPtr<IDirectImAgent> agent;
  hr = session->SecondarySessions().GetDirectImAgent(agent.Out());
  if (FAILED(hr)) return hr;
  IDirectImSession* made = nullptr;
  hr = agent->StartSession(m_peerName.GetString(), level, &made, -1, m_realTime ? 1 : 0);
  // The pointer is adopted before hr is tested, so a session returned along with a failure is
  // released too.
  auto started = TQelPtr<IDirectImSession>::Adopt(made);
  if (FAILED(hr)) return hr;
  // The listener is attached before the state changes, so the conversation already hears the peer
  // session when it reports the proposal as sent.
  hr = AttachDimSession(started.Get());
  if (FAILED(hr)) return hr;
  return SetState(upgrade ? kImDimProposalSent : kDimProposalSent, S_OK);
}

// Takes a peer's proposal, either for a new conversation (kOffline) or as an upgrade (kImOnline).
// Permissions and security are settled on the bare proposal first; after that the agent turns it
// into a session, which is attached before the host hears of it.
HRESULT TQelImSession::NewIncomingDirectImSession(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (m_state != kOffline && m_state != kImOnline) return E_UNEXPECTED;
  const bool upgrade = m_state == kImOnline;
  QelPermissions permissions = QelPermissions_Ask;
  HRESULT hr = GetUserPermissions(QelImSessionType_Direct, m_peerName.GetString(), &permissions);
  if (FAILED(hr)) return hr;
  hr = ApplyProposalPermissions(session, proposal, permissions);
  if (FAILED(hr)) return hr;
  bool secure = false;
  hr = proposal->GetSecureFlag(&secure);
  if (FAILED(hr)) return hr;
  // An upgrade may not change whether the conversation is secure. With m_secure true and an
  // unsecured proposal the peer is declined, and the standard conversation stays in kImOnline.
  if (upgrade && secure != m_secure) {
    proposal->Reject(kRejectDeclined, nullptr);
    return E_FAIL;
  }
  TQelPtr<IDirectImAgent> agent;
  hr = session->SecondarySessions().GetDirectImAgent(agent.Out());
  if (FAILED(hr)) return hr;
  IDirectImSession* made = nullptr;
  hr = agent->ReceiveProposal(proposal, &made);
  auto received = TQelPtr<IDirectImSession>::Adopt(made);
  if (FAILED(hr)) return hr;
  hr = AttachDimSession(received.Get());
  if (FAILED(hr)) return hr;
  hr = ReadDirectPref(u"qelos.im.direct.receiveRtim", m_realTime);
  if (FAILED(hr)) return hr;
  // Announced only for a new conversation; the host already has the one being upgraded.
  if (!upgrade) {
    TQelEventArgs args;
    args.AddDispatch(this);
    args.AddI4(QelSecondarySessionServiceId_Im);
    session->Events().FireEvent(QelEvent_OnNewSecondarySession, args);
  }
  const int32_t next = upgrade ? kImDimProposalReceived : kDimProposalReceived;
  // With Allow the state is assigned directly and the proposal accepted at once, without the
  // SetState step. Otherwise SetState publishes the received proposal, and the answer comes later
  // through accept or reject.
  if (permissions == QelPermissions_Allow) {
    m_state = next;
    return Accept();
  }
  return SetState(next, S_OK);
}

HRESULT TQelImSession::TransitionToDirectIm(IProposal* proposal) {
  return QelGuard([&]() -> HRESULT {
    if (!proposal) return E_POINTER;
    // A conversation in any other state cannot take a second peer session, so the proposal is
    // turned down as busy and the result of that rejection is returned.
    if (m_state != kOffline && m_state != kImOnline) return proposal->Reject(kRejectBusy, nullptr);
    return NewIncomingDirectImSession(proposal);
  });
}

// Holds the peer session and listens to it.
HRESULT TQelImSession::AttachDimSession(IDirectImSession* session) {
  if (!session) return E_POINTER;
  // Listening comes first: if it fails, m_dimSession keeps its old value and there is nothing to
  // undo.
  HRESULT hr = QelListen(session, static_cast<IDirectImSessionListener*>(this), true);
  if (FAILED(hr)) return hr;
  m_dimSession.Assign(session);
  return S_OK;
}

HRESULT TQelImSession::AcceptDirectIm() {
  if (!m_dimSession) return E_UNEXPECTED;
  return m_dimSession->Accept();
}

HRESULT TQelImSession::RejectDirectIm(int32_t reason) {
  if (!m_dimSession) return E_UNEXPECTED;
  // A conversation that began with this proposal goes offline before the peer is answered. An
  // upgrade keeps its state here.
  if (m_state == kDimProposalReceived) {
    HRESULT hr = SetState(kOffline, S_OK);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = m_dimSession->Reject(QelToZoltRejectReason(reason));
  if (FAILED(hr)) return hr;
  // Reads the state after the change above. From kDimProposalReceived it is now kOffline, so the
  // registration is given up; from kImDimProposalReceived it is kept, because the standard
  // conversation lives on.
  return CleanUpDirectIm(m_state == kImOnline || m_state == kImDimProposalReceived);
}

// Takes down the direct side in a fixed order: transfers, then the listener, then the session,
// then the registration if it is not to be kept. A call without a peer session skips the middle
// steps.
HRESULT TQelImSession::CleanUpDirectIm(bool keepRegistration) {
  ReleaseDimServers(false);
  if (m_dimSession) {
    // The member is emptied and the listener removed before Close, so closing our own session does
    // not come back through OnStateChange as a close by the peer. The local pointer keeps the
    // session alive until then.
    auto held = TQelPtr<IDirectImSession>::Adopt(m_dimSession.Detach());
    QelListen(held.Get(), static_cast<IDirectImSessionListener*>(this), false);
    HRESULT hr = held->Close();
    if (FAILED(hr)) return hr;
  }
  if (!keepRegistration && m_registered && GetSession()) {
    GetSession()->UnregisterImSession(m_peerName.GetString(), this);
    m_registered = false;
  }
  return S_OK;
}

// CancelProposal of our proposal or of a connection under way.
HRESULT TQelImSession::CancelDirectIm(bool keepRegistration, int32_t next) {
  HRESULT hr = CleanUpDirectIm(keepRegistration);
  if (FAILED(hr)) return hr;
  return SetState(next, S_OK);
}

HRESULT TQelImSession::TransitionDirectImToIm(HRESULT result) {
  // Ends the transfers with their events first. CleanUpDirectIm releases servers silently, and
  // after this call it finds none left.
  ReleaseDimServers(true);
  HRESULT hr = CleanUpDirectIm(true);
  if (FAILED(hr)) return hr;
  hr = SetSessionType(QelImSessionType_Standard);
  if (FAILED(hr)) return hr;
  // From here the conversation sends through the channel, under its rate monitor (a
  // conversation that began direct has not watched it yet).
  if (!m_channelActive && SUCCEEDED(WatchRateMonitor())) m_channelActive = true;
  m_externalState = QelSecondarySessionState_Offline;
  return SetState(kImOnline, result);
}

HRESULT TQelImSession::SetSessionType(int32_t type) {
  if (!GetSession()) return E_UNEXPECTED;
  // S_FALSE tells that nothing changed and no event was fired. It is not a failure, so
  // DimConnected and TransitionDirectImToIm go on with it.
  if (m_type == type) return S_FALSE;
  m_type = type;
  FireChange(QelImSessionProp_SessionType);
  return S_OK;
}

// --- The peer session's events -------------------------------------------------------

HRESULT TQelImSession::OnStateChange(IDirectImSession*, RendezvousState state, IError* error) {
  return QelGuard([&]() -> HRESULT {
    TKeepAlive alive(this);
    switch (state) {
      case RendezvousState_Closed: {
        const HRESULT result = error ? ZoltToQelError(error, kMessageServiceGroup, 0) : S_OK;
        // In the states listed, the end of the peer session leaves the conversation as it is. In
        // others, such as kDimOnline or kImDimProposalSent, it falls back to a standard
        // conversation and passes the error on as the result.
        switch (m_state) {
          case kOffline:
          case kImOnline:
          case kImChatRoomRequested:
          case kImChatJoining:
          case kDimChatInviteSent:
          case kDimChatRoomRequested:
          case kDimChatJoining:
          case kChatOnline:
            return S_OK;
          default:
            return TransitionDirectImToIm(result);
        }
      }
      case RendezvousState_Accepted:
      case RendezvousState_Connecting:
        // Our own upgrade waits in its state on Accepted and moves on with Connecting, whereas a
        // received upgrade moves with whichever comes first. A repeated report in kImDimConnecting
        // changes nothing. What is left belongs to a conversation that began direct.
        if (m_state == kImDimProposalSent)
          return state == RendezvousState_Connecting ? SetState(kImDimConnecting, S_OK) : S_OK;
        if (m_state == kImDimProposalReceived) return SetState(kImDimConnecting, S_OK);
        if (m_state == kImDimConnecting) return S_OK;
        return SetState(kDimConnecting, S_OK);
      case RendezvousState_Connected:
        return DimConnected();
      default:
        return S_OK;
    }
  });
}

HRESULT TQelImSession::DimConnected() {
  if (!m_dimSession) return E_UNEXPECTED;
  HRESULT hr = SetSessionType(QelImSessionType_Direct);
  if (FAILED(hr)) return hr;
  // True for a conversation that began direct, which learns here whether the session came out
  // secure. An upgrade keeps its m_secure, which was matched against the proposal earlier.
  const bool fresh = m_state == kDimConnecting;
  if (fresh) m_secure = m_dimSession->IsSecure() == S_OK;
  hr = PutDimSessionFlags();
  if (FAILED(hr)) return hr;
  // A new secure conversation stops in kDimAwaitingCerts and does not go online from here; the
  // peer's certificates are requested first. A secure upgrade skips this and goes online directly.
  if (fresh && m_secure) {
    hr = RequestPeerCerts();
    if (FAILED(hr)) return hr;
    return SetState(kDimAwaitingCerts, S_OK);
  }
  return DimOnline();
}

HRESULT TQelImSession::PutDimSessionFlags() {
  if (!m_dimSession) return E_UNEXPECTED;
  return m_dimSession->SetSessionFlags(m_realTime ? DirectImSessionFlags_Local : 0);
}

// The participants are in place before the state changes, the joined event follows the state, and
// the queued messages go last, when the conversation is online.
HRESULT TQelImSession::DimOnline() {
  TQelParticipant* self = nullptr;
  if (SUCCEEDED(m_participants.AddSelf(&self)) && self) self->Release();
  // After an upgrade the peer is already in the list, so it is added only if it is not found.
  if (m_peer && m_participants.Find(m_peerName.GetString()) < 0) m_participants.Add(m_peer.Get());
  HRESULT hr = SetState(kDimOnline, S_OK);
  if (FAILED(hr)) return hr;
  FireParticipant(QelEvent_OnParticipantJoined, m_peer.Get(), true);
  return DispatchQueue();
}

// Delivers a message from the peer session. If objects follow it, an input server is made first
// and marked pending; ImReceived is then expected to lead to StartInputServer, which clears the
// mark. A mark still set afterwards shows that the message was not delivered.
HRESULT TQelImSession::OnMessageReceived(IDirectImSession*, IIm* im, int64_t binaryLength,
                                         IInputStream* stream) {
  return QelGuard([&]() -> HRESULT {
    if (!m_dimSession) return E_UNEXPECTED;
    TKeepAlive alive(this);
    if (stream && binaryLength > 0) {
      // One message with objects is received at a time: while its server exists, another one is
      // refused.
      if (m_inputServer || !GetSession()) return E_UNEXPECTED;
      HRESULT hr = QelCreateDimInputServer(this, stream, binaryLength, m_inputServer.Out());
      if (FAILED(hr)) return hr;
      m_inputPending = true;
    }
    char16_t* raw = nullptr;
    HRESULT hr = m_dimSession->GetRemoteName(&raw);
    QUIB::TBstr name(raw ? raw : u"");
    QuibFreeString(raw);
    if (SUCCEEDED(hr)) hr = ImReceived(name.GetString(), im);
    // A message that was not delivered does not keep its server: the next one with
    // objects could never be taken otherwise.
    if (m_inputPending) m_inputServer.Reset();
    m_inputPending = false;
    return hr;
  });
}

// The input server of the message being delivered starts just before 603.
HRESULT TQelImSession::StartInputServer(TQelIm* im) {
  if (!m_inputPending || !m_inputServer) return S_OK;
  // Cleared before Start so that OnMessageReceived, still on the stack, sees the message as
  // delivered and keeps the server.
  m_inputPending = false;
  return m_inputServer->Start(im);
}

HRESULT TQelImSession::OnInputStateChange(IDirectImSession*, InputState state) {
  return QelGuard([&]() -> HRESULT {
    if (!m_dimSession) return E_UNEXPECTED;
    char16_t* raw = nullptr;
    HRESULT hr = m_dimSession->GetRemoteName(&raw);
    QUIB::TBstr name(raw ? raw : u"");
    QuibFreeString(raw);
    if (FAILED(hr)) return hr;
    return InputStateChange(name.GetString(), state);
  });
}

HRESULT TQelImSession::OnSessionFlagsChange(IDirectImSession*, uint32_t oldFlags,
                                            uint32_t newFlags) {
  // XOR leaves the bits that differ. If only the Local bit changed, masking with Peer gives 0 and
  // no event is fired; switching the Peer bit on or off fires it.
  if (((oldFlags ^ newFlags) & DirectImSessionFlags_Peer) == 0) return S_OK;
  if (!GetSession()) return E_UNEXPECTED;
  FireChange(QelImSessionProp_DirectImSessionFlag);
  return S_OK;
}

// --- Sending -------------------------------------------------------------------------

HRESULT TQelImSession::SendImDirectIm(TQelIm* im) {
  if (!m_dimSession) return E_UNEXPECTED;
  if (!im) return E_POINTER;
  VARIANT count;
  DwemVarInit(&count);
  const bool withObjects = SUCCEEDED(im->get_Property(QelImProp_StreamCount, &count)) &&
                           count.vt == VT_I4 && count.lVal > 0;
  DwemVarClear(&count);
  if (m_outputServer) {
    // The objects of an earlier message are still being sent. A preference that cannot
    // be read does not forbid the server path.
    bool blocked = false;
    if (FAILED(ReadDirectPref(u"qelos.im.direct.dontAllowStandardImWhileBlocked", blocked)))
      blocked = false;
    // While busy, a message with objects fails because it needs the peer session. One without
    // objects takes the standard path, unless the preference forbids that.
    if (withObjects || blocked) return E_FAIL;
    return SendImStandard(im);
  }
  IIm* core = im->CoreIm();
  if (!core) return E_POINTER;
  // The icon state is applied to the core message before encryption; keep this order, as both
  // steps work on the same message.
  HRESULT hr = ApplyBuddyIconStateToIm(core);
  if (FAILED(hr)) return hr;
  if (m_secure && FAILED(hr = EncryptIm(core))) return hr;
  TQelPtr<IQelDimOutputServer> server;
  int64_t total = 0;
  if (withObjects) {
    // The server is made before the message goes out because SendMessageEx needs the total length
    // of the objects. For a message without objects the length is 0 and no server exists.
    hr = QelCreateDimOutputServer(this, im, server.Out());
    if (SUCCEEDED(hr)) hr = server->GetTotalLen(&total);
    if (FAILED(hr)) return hr;
  }
  IOutputStream* raw = nullptr;
  hr = m_dimSession->SendMessageEx(core, total, &raw);
  auto stream = TQelPtr<IOutputStream>::Adopt(raw);
  if (FAILED(hr)) return hr;
  // Objects the text names none of are not framed: nothing follows the message.
  if (!server || total == 0) return S_OK;
  if (!stream) return E_POINTER;
  // Stored before Start, so that a server that finishes early can already be found by
  // UnregisterDimServer and the next message sees the transfer as running.
  m_outputServer = std::move(server);
  return m_outputServer->Start(stream.Get());
}

// --- Host operations -----------------------------------------------------------------

HRESULT TQelImSession::StopRecv() {
  return QelGuard([&]() -> HRESULT {
    if (!m_dimSession) return E_UNEXPECTED;
    return m_dimSession->StopRecv();
  });
}

HRESULT TQelImSession::StopSend() {
  return QelGuard([&]() -> HRESULT {
    if (!m_dimSession) return E_UNEXPECTED;
    return m_dimSession->StopSend();
  });
}

IDispatch* TQelImSession::DimEventSource() { return this; }

// Servers still running hold this conversation raw: they let go of it and of their
// streams before the peer session goes.
// The running transfers go with the peer session: ended with their events (612, 613)
// when the conversation stays (report), else let go silently.
void TQelImSession::ReleaseDimServers(bool report) {
  // Both members are emptied before End or Abandon is called. A server that calls
  // UnregisterDimServer from there finds no member to reset and gets E_UNEXPECTED, while the local
  // pointers keep both servers alive to the end of this method.
  auto input = TQelPtr<IQelDimInputServer>::Adopt(m_inputServer.Detach());
  auto output = TQelPtr<IQelDimOutputServer>::Adopt(m_outputServer.Detach());
  m_inputPending = false;
  if (input) report ? input->End() : input->Abandon();
  if (output) report ? output->End() : output->Abandon();
}

// Lets go of a server that has finished, which frees its slot for the next transfer. The server is
// matched by COM identity, because the pointer passed may be another interface of the same object
// than the one held.
HRESULT TQelImSession::UnregisterDimServer(IUnknown* server) {
  if (!GetSession() || (!m_inputServer && !m_outputServer)) return E_UNEXPECTED;
  IUnknown* identity = Identity(server);
  if (!identity) return E_INVALIDARG;
  if (m_inputServer && Identity(m_inputServer.Get()) == identity) {
    m_inputServer.Reset();
    return S_OK;
  }
  if (m_outputServer && Identity(m_outputServer.Get()) == identity) {
    m_outputServer.Reset();
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT TQelImSession::GetStreamingIm(TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only a message being received counts here; a running output server does not make this succeed.
  if (!m_inputServer) return E_FAIL;
  return m_inputServer->GetIm(out);
}

// --- Properties ----------------------------------------------------------------------

HRESULT TQelImSession::GetDimSessionFlag(uint32_t bit, VARIANT* out) {
  if (!out) return E_POINTER;
  // The variant must arrive initialized, since its old content is cleared. It then stays empty if
  // there is no peer session or the flags cannot be read.
  DwemVarClear(out);
  if (!m_dimSession) return E_UNEXPECTED;
  uint32_t flags = 0;
  HRESULT hr = m_dimSession->GetSessionFlags(&flags);
  if (FAILED(hr)) return hr;
  out->vt = VT_BOOL;
  out->boolVal = (flags & bit) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelImSession::GetCanStop(VARIANT* out) {
  if (!m_dimSession) return E_UNEXPECTED;
  out->vt = VT_BOOL;
  // Only S_OK counts as yes. S_FALSE and error codes alike are reported as VARIANT_FALSE, with the
  // method itself succeeding.
  out->boolVal = m_dimSession->CanStop() == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace QELOS
