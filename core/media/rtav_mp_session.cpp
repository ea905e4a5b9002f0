/*
 * Runs the client side of one multi-party audio or video conference on top of a single call
 * object. A session starts from a name or a received invitation, asks the agent for a ticket,
 * prepares the call, connects it with the ticket's host and cookie, and subscribes to conference
 * events once connected. Control messages arriving through the call then update the occupants,
 * active speakers and timing kept here, and listeners are told of the changes. Outgoing
 * invitations are tracked until they are answered or the person appears among the occupants.
 * Endings that listeners hear of pass through ResetAndNotify, which returns the state to 0.
 */
#include "core/media/rtav_mp_session.h"

#include "core/media/control_message.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {
// TLVs of the ticket request.
constexpr int32_t kConferenceIdTlv = 11;
constexpr int32_t kConferenceNameTlv = 12;
// TLVs of the invitations' service data.
constexpr uint16_t kInviteIdTlv = 10001;
constexpr uint16_t kInviteFlagOneTlv = 10004;
constexpr uint16_t kInviteNameTlv = 10005;
constexpr int32_t kHeartbeatMs = 60000;
constexpr char16_t kFileScheme[] = u"file://";
// Must equal the number of characters in kFileScheme, because SendSoundEffect cuts this many off
// the url to get the path.
constexpr int kFileSchemeLength = 7;
constexpr char16_t kSipScheme[] = u"sip:";
constexpr char16_t kConferenceEvent[] = u"x-conf-condensed";
// Why a server conference ended for this user (category 18).
constexpr int32_t kEndEjected = 1;
constexpr int32_t kEndShutDown = 2;
constexpr int32_t kEndExpired = 3;
// Doubles as the divisor in OnAudioLevelChange, so a listed speaker gets the level unchanged.
constexpr int32_t kActiveSpeakerWeight = 100;

// A server name ("sip:" + user, "!" for "@") as a screen name.
QUIB::TBstr ScreenNameFromSipUri(const QUIB::TBstr& uri) {
  // Mid(4) skips the four characters of "sip:", so "sip:ann!host" becomes "ann@host". A name
  // without the scheme is kept whole and still has its "!" replaced.
  QUIB::TBstr name = uri.Find(kSipScheme) == 0 ? uri.Mid(4) : uri;
  name.Replace(u'!', u'@');
  return name;
}

// A decimal seconds text, or 0.
int32_t ParseSeconds(const QUIB::TBstr& text) {
  // The sum is 64 bits wide because one more digit on a value near INT32_MAX would overflow 32
  // bits before the check. Reading stops at the first character that is not a digit, so "120s"
  // gives 120 and "-5" gives 0.
  int64_t value = 0;
  const char16_t* p = text.GetString();
  for (; p && *p >= u'0' && *p <= u'9'; ++p) {
    value = value * 10 + (*p - u'0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// Takes over a string returned through an out parameter: the text is built first and raw is freed
// after it, so callers must not touch raw again.
QUIB::TBstr TakeString(char16_t* raw) {
  QUIB::TBstr text(raw);
  QuibFreeString(raw);
  return text;
}
}  // namespace

// Listeners go first, so the end that Close reports reaches none of them while the object is being
// destroyed.
void TRtavMpSession::FinalRelease() {
  m_listeners.RemoveAll();
  if (m_state > 0) Close();
  // Invitations still out would answer to a session that is gone.
  m_invitations.RemoveAll(true);
  CleanUp();
  // CleanUp terminates the call but keeps the reference, so it is let go here.
  if (m_call) {
    m_call->SetOwner(nullptr);
    m_call.Release();
  }
  m_agent.Release();
}

// --- Setting up -------------------------------------------------------------------

HRESULT TRtavMpSession::CreateCall() {
  // Success with a null pointer is turned into E_FAIL, so callers may use m_call whenever this
  // succeeds. Setting the owner is what brings the call's reports back to this session.
  HRESULT hr = m_agent->CreateSessionImpl(nullptr, m_video, GUID_NULL, reinterpret_cast<void**>(&m_call));
  if (SUCCEEDED(hr) && !m_call) hr = E_FAIL;
  if (SUCCEEDED(hr)) m_call->SetOwner(this);
  return hr;
}

// Creates the call before asking for the ticket, since OnTicketReply needs m_call to go on. A
// failure in either step undoes both, leaving neither call nor agent held.
HRESULT TRtavMpSession::Init(IRtavAgentInternal* agent, const char16_t* name, bool video) {
  if (!agent) return E_POINTER;
  m_agent = agent;
  m_name = name;
  m_video = video;
  HRESULT hr = CreateCall();
  if (SUCCEEDED(hr)) hr = RequestTicket();
  if (FAILED(hr)) {
    if (m_call) {
      // Detached before Terminate, so the call no longer has this session to report its own
      // shutdown to.
      m_call->SetOwner(nullptr);
      m_call->Terminate();
      m_call.Release();
    }
    m_agent.Release();
  }
  return hr;
}

// Only stores what the invitation says and creates the call. The state is not changed and no
// ticket is requested until Accept, which is why Accept and Reject both expect state 0 with
// m_received still set.
HRESULT TRtavMpSession::InitRecv(IRtavAgentInternal* agent, IProposal* proposal) {
  if (!agent || !proposal) return E_POINTER;
  m_agent = agent;
  m_received = proposal;
  proposal->SetOwner(this);
  GUID service{};
  // If the service id can't be read, the session falls back to audio.
  m_video = SUCCEEDED(proposal->GetServiceUuid(&service)) && IsEqualGUID(service, RVID_MultiVideo);
  KVET::CComPtr<ITlvBlock> block;
  if (SUCCEEDED(proposal->GetServiceTlvBlock(&block)) && block) {
    char16_t* text = nullptr;
    if (SUCCEEDED(block->GetValueAsString(kInviteIdTlv, &text))) m_id = TakeString(text);
    // TakeString has freed the first string, so the pointer is cleared before it is used as an out
    // parameter again.
    text = nullptr;
    if (SUCCEEDED(block->GetValueAsString(kInviteNameTlv, &text))) m_name = TakeString(text);
    // Presence of the tag alone sets the flag. Invite writes it with a zero behind it and no
    // further data.
    if (block->IsTagPresent(kInviteFlagOneTlv) == S_OK) m_inviteFlags |= RtavMpInviteFlag_One;
  }
  const HRESULT hr = CreateCall();
  if (FAILED(hr)) {
    proposal->SetOwner(nullptr);
    m_received.Release();
    m_agent.Release();
  }
  return hr;
}

HRESULT TRtavMpSession::RequestTicket() {
  KVET::CComPtr<ITlvBlock> block;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
  // The id takes precedence over the name. An accepted invitation always has an id, because Accept
  // refuses an empty one, while a session begun with Init asks by name. With both empty the block
  // goes out without either.
  if (SUCCEEDED(hr) && !m_id.IsEmpty()) {
    hr = block->SetValueAsString(kConferenceIdTlv, m_id.GetString());
  } else if (SUCCEEDED(hr) && !m_name.IsEmpty()) {
    hr = block->SetValueAsString(kConferenceNameTlv, m_name.GetString());
  }
  if (SUCCEEDED(hr))
    hr = m_agent->RequestNamedService(m_video ? u"mpvideo" : u"mpaudio", block,
                                      static_cast<ITicketRequestor*>(this), nullptr);
  if (FAILED(hr)) return hr;
  // Reached only after the agent has taken the request, so a failed request changes no state and
  // tells listeners nothing.
  ChangeState(RendezvousState_Connecting, nullptr);
  return S_OK;
}

HRESULT TRtavMpSession::OnTicketReply(IUnknown*, ITicket* ticket) {
  // Listeners called further down may drop the last outside reference to this session. The local
  // reference keeps it alive until the method returns, and the other callbacks hold one for the
  // same reason.
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  m_ticket = ticket;
  if (!m_call || !ticket) {
    EndWith(ErrorCategory_Rendezvous, RendezvousError_Error, 0);
    return S_OK;
  }
  // A ticket without a TLV block keeps the id and name asked for.
  KVET::CComPtr<ITlvBlock> block;
  if (SUCCEEDED(ParseTicket(ticket, nullptr, nullptr, nullptr, &block)) && block) {
    char16_t* text = nullptr;
    // An id already known from an invitation is not replaced, whereas a name in the ticket
    // overrides the one held.
    if (m_id.IsEmpty() && SUCCEEDED(block->GetValueAsString(kConferenceIdTlv, &text)))
      m_id = TakeString(text);
    text = nullptr;
    if (SUCCEEDED(block->GetValueAsString(kConferenceNameTlv, &text))) m_name = TakeString(text);
  }
  // Connecting waits for OnReady, which the call triggers when its preparation is done.
  if (FAILED(m_call->Prepare(false, false))) EndWith(ErrorCategory_Rendezvous, RendezvousError_Error, 0);
  return S_OK;
}

// With an invitation pending, the inviter is sent a rejection and listeners get a general
// rendezvous error. Without one, the ticket's own error is passed on to listeners unchanged.
HRESULT TRtavMpSession::OnTicketError(IUnknown*, IError* error) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  if (m_received) {
    RejectReceived();
    EndWith(ErrorCategory_Rendezvous, RendezvousError_Error, 0);
  } else {
    ResetAndNotify(error);
  }
  return S_OK;
}

// The caller must have checked that m_received is set. The rejection is sent before the owner is
// cleared and the reference dropped.
void TRtavMpSession::RejectReceived() {
  m_received->Reject(RejectReason_ConnectFailed, nullptr);
  m_received->SetOwner(nullptr);
  m_received.Release();
}

// Parses the stored ticket a second time, now for host, port and cookie; OnTicketReply took only
// the TLV block from it.
HRESULT TRtavMpSession::OnReady(TRtavSessionImpl*, bool) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  QUIB::TBstr host, cookie;
  int32_t port = 0;
  if (!m_call || FAILED(ParseTicket(m_ticket, host.GetBstrPtr(), &port, cookie.GetBstrPtr(), nullptr)) ||
      FAILED(m_call->Connect(cookie.GetString(), host.GetString(), port, false)))
    EndWith(ErrorCategory_Rendezvous, RendezvousError_Error, 0);
  return S_OK;
}

// Starts joining but does not yet answer the inviter. The proposal itself is accepted in
// ChangeState when the call reaches Connected, so a join that fails before then can still be
// turned into a rejection.
HRESULT TRtavMpSession::Accept() {
  if (m_state != 0 || !m_received) return E_UNEXPECTED;
  if (m_id.IsEmpty()) return E_FAIL;
  return RequestTicket();
}

// The session ends, with no error, only if the rejection could be sent. Otherwise the invitation
// stays held and may be answered again.
HRESULT TRtavMpSession::Reject(RejectReason reason) {
  if (m_state != 0 || !m_received) return E_UNEXPECTED;
  const HRESULT hr = m_received->Reject(reason, nullptr);
  if (SUCCEEDED(hr)) ResetAndNotify(nullptr);
  return hr;
}

// --- State ------------------------------------------------------------------------

HRESULT TRtavMpSession::OnStateChange(TRtavSessionImpl*, RendezvousState state, IError* error) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  if (state != 0) {
    ChangeState(state, error);
    return S_OK;
  }
  // A failure before the connection, with an invitation still held, looks at the proposee name. If
  // that is empty, the proposal is rejected and a general error replaces the call's own. Otherwise
  // the original error is reported and CleanUp drops the proposal without a reject.
  if (error && m_state < RendezvousState_Connected && m_received) {
    QUIB::TBstr proposee;
    m_received->GetProposeeName(proposee.GetBstrPtr());
    if (proposee.IsEmpty()) {
      RejectReceived();
      EndWith(ErrorCategory_Rendezvous, RendezvousError_Error, 0);
      return S_OK;
    }
  }
  ResetAndNotify(error);
  return S_OK;
}

// Receives only nonzero states, since OnStateChange sends 0 to ResetAndNotify. The new state is
// stored first, so code called from here already sees it.
void TRtavMpSession::ChangeState(RendezvousState state, IError* error) {
  const RendezvousState old = m_state;
  m_state = state;
  // Runs on a step from below Connected to Connected. Coming back from a state at or above
  // Connected neither subscribes again nor restarts the timer.
  if (old < RendezvousState_Connected && state == RendezvousState_Connected) {
    SSubscribeMsg subscribe;
    subscribe.event = kConferenceEvent;
    SendControlMsg(subscribe, nullptr);
    RestartHeartbeat();
    if (m_received) {
      m_received->Accept(nullptr);
      m_received->SetOwner(nullptr);
      m_received.Release();
    }
  }
  m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnStateChange(this, state, error); });
}

// Sets the deadline back to a full kHeartbeatMs. A heartbeat arriving 50 s after the last start,
// for example, moves the deadline to 110 s after that start. The timer object is created on first
// use and reused until CleanUp.
void TRtavMpSession::RestartHeartbeat() {
  if (!m_heartbeat) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&m_heartbeat))) ||
        !m_heartbeat)
      return;
    m_heartbeat->SetOwner(this);
  }
  m_heartbeat->Stop();
  m_heartbeat->Start(kHeartbeatMs, false);
}

// Fires only when a whole interval passed without RestartHeartbeat being called, which is taken as
// a lost connection.
HRESULT TRtavMpSession::OnTimer(ITimer*) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  EndWith(ErrorCategory_Rendezvous, RendezvousError_Disconnected, 0);
  return S_OK;
}

// Code 0 produces no error object, so listeners see an end without an error.
void TRtavMpSession::EndWith(ErrorCategory category, int32_t code, int32_t subcode) {
  KVET::CComPtr<IError> error;
  if (code != 0) KemoMakeError(category, code, subcode, nullptr, &error);
  ResetAndNotify(error);
}

// Can be run repeatedly: what it releases becomes null and is skipped next time, while the held
// call is simply terminated again. Each object loses its owner as it is let go, so it can't call
// back into a session that has finished with it.
void TRtavMpSession::CleanUp() {
  if (m_mapper) {
    m_mapper->PurgeRequests(true);
    m_mapper->SetOwner(nullptr);
    m_mapper.Release();
  }
  if (m_heartbeat) {
    m_heartbeat->Stop();
    m_heartbeat->SetOwner(nullptr);
    m_heartbeat.Release();
  }
  // The call stays held; what it reports after this belongs to an end already told.
  if (m_call) {
    m_call->SetOwner(nullptr);
    m_call->Terminate();
  }
  if (m_received) {
    m_received->SetOwner(nullptr);
    m_received.Release();
  }
  m_id.Empty();
  m_name.Empty();
}

// The order matters to listeners: by the time they are called the state is 0, the id and name are
// empty and the call is terminated.
void TRtavMpSession::ResetAndNotify(IError* error) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  CleanUp();
  m_state = 0;
  m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnStateChange(this, 0, error); });
  // A listener may have used the session during the callback. Sending a control message, for
  // instance, creates a new mapper because m_call is still held, and this second pass removes it.
  CleanUp();
}

HRESULT TRtavMpSession::Close() {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  m_invitations.RemoveAll(true);
  ResetAndNotify(nullptr);
  return S_OK;
}

// --- Getters and call operations ----------------------------------------------------

HRESULT TRtavMpSession::GetState(RendezvousState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

// CleanUp empties both texts, so a caller that needs them after the end must have fetched them
// earlier.
HRESULT TRtavMpSession::GetName(char16_t** out) { return m_name.CopyOut(out); }
HRESULT TRtavMpSession::GetId(char16_t** out) { return m_id.CopyOut(out); }

HRESULT TRtavMpSession::GetInviteFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_inviteFlags;
  return S_OK;
}

HRESULT TRtavMpSession::GetNetworkQuality(int32_t* out) {
  return m_call ? m_call->GetNetworkQuality(out) : E_UNEXPECTED;
}

HRESULT TRtavMpSession::GetMaxOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxOccupants;
  return S_OK;
}

HRESULT TRtavMpSession::GetNumOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_occupants.GetCount();
  return S_OK;
}

HRESULT TRtavMpSession::GetOccupantList(IObjectList** out) {
  if (!out) return E_POINTER;
  return m_occupants.Get(out);
}

HRESULT TRtavMpSession::GetCreationTime(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_creationTime;
  return S_OK;
}

HRESULT TRtavMpSession::GetTimeRemaining(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t now = 0;
  if (m_agent) m_agent->GetHostTime(&now);
  // Computed in 64 bits and floored at 0. With an end at 1000 and host time 940 the answer is 60;
  // at host time 1010 it is 0.
  const int64_t left = static_cast<int64_t>(m_endTime) - now;
  *out = left > 0 ? static_cast<int32_t>(left) : 0;
  return S_OK;
}

HRESULT TRtavMpSession::GetSoundEffectsEnabled(bool* out) {
  if (!out) return E_POINTER;
  *out = m_soundEffectsEnabled;
  return S_OK;
}

HRESULT TRtavMpSession::GetVideoWindow(const IID& iid, void** out) {
  return m_call ? m_call->GetVideoWindow(iid, out) : E_UNEXPECTED;
}

HRESULT TRtavMpSession::Hold(bool on) { return m_call ? m_call->Hold(on) : E_UNEXPECTED; }

HRESULT TRtavMpSession::SendDtmfTone(char16_t tone) {
  return m_call ? m_call->SendDtmf(tone) : E_UNEXPECTED;
}

HRESULT TRtavMpSession::StartRecording(const char16_t* path) {
  return m_call ? m_call->StartRecording(path) : E_UNEXPECTED;
}

HRESULT TRtavMpSession::StopRecording() { return m_call ? m_call->StopRecording() : E_UNEXPECTED; }

// --- Requests to the server -------------------------------------------------------

HRESULT TRtavMpSession::SendControlMsg(SControlMsg& message, IUnknown* context) {
  if (!m_mapper) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_RequestMapper, IID_IRequestMapper,
                                        reinterpret_cast<void**>(&m_mapper))) ||
        !m_mapper)
      return E_FAIL;
    m_mapper->SetOwner(this);
  }
  uint32_t id = 0;
  // Only a message with a context gets a request id. The id is how HandleReply finds the context
  // again, so a message sent without one has its reply ignored.
  if (context) {
    const HRESULT hr = m_mapper->GenerateId(&id);
    if (FAILED(hr)) return hr;
    message.requestId = static_cast<int32_t>(id);
  }
  if (!m_call) return E_UNEXPECTED;
  QUIB::TBstr text;
  if (FAILED(WriteControlMessage(message, &text))) return E_FAIL;
  const HRESULT hr = m_call->SendInfo(kZukConfCtlMimeType, text.GetString());
  // Registered only after the send succeeded, so a failed send leaves no entry waiting for a
  // reply.
  if (SUCCEEDED(hr) && context) m_mapper->AddRequest(id, context);
  return hr;
}

// Only asks the server. m_soundEffectsEnabled stays as it is until a conference info record brings
// the new value.
HRESULT TRtavMpSession::SetSoundEffectsEnabled(bool flag, IUnknown* context) {
  SChangeInfoRequestMsg request;
  bool* allowed = request.effectsAllowed.Create();
  if (!allowed) return E_OUTOFMEMORY;
  *allowed = flag;
  return SendControlMsg(request, context);
}

HRESULT TRtavMpSession::Eject(const char16_t* name, IUnknown* context) {
  SEjectUserRequestMsg request;
  request.entity = kSipScheme;
  if (!request.entity.TryAppend(name)) return E_OUTOFMEMORY;
  return SendControlMsg(request, context);
}

HRESULT TRtavMpSession::SendSoundEffect(const char16_t* url) {
  if (m_state == RendezvousState_Paused) return E_UNEXPECTED;
  const QUIB::TBstr text(url);
  // Only a url that names a local file is played here, into the call.
  if (text.Find(kFileScheme) == 0) {
    if (!m_call) return E_UNEXPECTED;
    return m_call->PlayFile(text.Mid(kFileSchemeLength).GetString());
  }
  SSoundEffectMsg effect;
  effect.url = text;
  return SendControlMsg(effect, nullptr);
}

// --- Invitations ------------------------------------------------------------------

HRESULT TRtavMpSession::Invite(const char16_t* name, const char16_t* invitation,
                               const char16_t* language, uint32_t flags, IUnknown* context,
                               int32_t timeout) {
  if (!name || !*name || !m_agent) return E_INVALIDARG;
  // Lookups and sending use the normalised name, so different spellings that normalise alike count
  // as one person.
  QUIB::TBstr normal(name);
  normal.Normalize();
  if (m_occupants.Find(normal.GetString(), nullptr) == S_OK ||
      m_invitations.Find(normal.GetString(), nullptr) == S_OK)
    return ZOLT_E_ALREADY_EXISTS;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_agent->CreateProposal(m_video ? RVID_MultiVideo : RVID_MultiAudio, invitation,
                                       language, &proposal);
  if (FAILED(hr)) return hr;
  // The context travels with the proposal and is handed back to listeners by FinishInvitation.
  proposal->SetContext(context);
  KVET::CComPtr<IBuffer> data;
  hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data));
  // Id, name and the optional flag are the fields InitRecv reads on the other side, so both ends
  // must change together.
  if (SUCCEEDED(hr)) hr = KemoPutStringTlv(data, kInviteIdTlv, m_id.GetString());
  if (SUCCEEDED(hr))
    hr = KemoPutStringTlv(data, kInviteNameTlv, m_name.GetString());
  if (SUCCEEDED(hr) && (flags & RtavMpInviteFlag_One)) {
    hr = data->PutU16(kInviteFlagOneTlv);
    if (SUCCEEDED(hr)) hr = data->PutU16(0);
  }
  if (SUCCEEDED(hr)) hr = proposal->SetServiceData(data);
  if (SUCCEEDED(hr)) hr = proposal->Send(normal.GetString(), timeout);
  if (FAILED(hr)) return hr;
  // Owner and list entry are set only once the proposal is sent, so the earlier error returns have
  // nothing to undo.
  proposal->SetOwner(this);
  return m_invitations.Add(proposal);
}

// A null or empty name cancels every invitation still out.
HRESULT TRtavMpSession::CancelProposal(const char16_t* name) {
  if (name && *name) return m_invitations.Remove(name, true);
  return m_invitations.RemoveAll(true);
}

// Being in m_invitations marks an invitation as unanswered. The first outcome removes it and any
// later report for the same proposal returns early, so listeners get one reply for each
// invitation. The local reference keeps the proposal usable after the list lets go of it.
void TRtavMpSession::FinishInvitation(IProposal* proposal, IError* error) {
  KVET::CComPtr<IProposal> keep(proposal);
  if (m_invitations.Remove(proposal, false) != S_OK) return;
  QUIB::TBstr name;
  proposal->GetProposeeName(name.GetBstrPtr());
  KVET::CComPtr<IUnknown> context;
  proposal->GetContext(&context);
  proposal->SetOwner(nullptr);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) {
    l->OnInviteReply(this, name.GetString(), context, error);
  });
}

// An invited person turning up as an occupant counts as acceptance, reported as a reply with a
// null error.
void TRtavMpSession::FinishInvitationTo(const char16_t* name) {
  KVET::CComPtr<IProposal> proposal;
  if (m_invitations.Find(name, &proposal) == S_OK) FinishInvitation(proposal, nullptr);
}

HRESULT TRtavMpSession::OnProposalError(IProposal* proposal, IError* error) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  FinishInvitation(proposal, error);
  return S_OK;
}

HRESULT TRtavMpSession::OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer*) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  KVET::CComPtr<IError> error;
  // The reject reason travels as the error's subcode.
  KemoMakeError(ErrorCategory_Rendezvous, RendezvousError_Rejected, reason, nullptr, &error);
  FinishInvitation(proposal, error);
  return S_OK;
}

HRESULT TRtavMpSession::OnProposalTimeout(IProposal* proposal) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  proposal->Cancel(CancelReason_Timeout);
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Rendezvous, RendezvousError_Timeout, 0, nullptr, &error);
  FinishInvitation(proposal, error);
  return S_OK;
}

HRESULT TRtavMpSession::OnProposalCancelled(IProposal* proposal, CancelReason reason) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  // Matters only while the received invitation is still held. Once ChangeState has accepted and
  // released it, a late cancel does not end the conference.
  if (proposal == m_received.Get()) EndWith(ErrorCategory_Rendezvous, RendezvousError_Cancelled, reason);
  return S_OK;
}

// --- Engine reports ---------------------------------------------------------------

HRESULT TRtavMpSession::OnStreamStateChange(TRtavSessionImpl*, RtavStreamKind stream,
                                            RendezvousState state, RtavStreamReason reason) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnStreamStateChange(this, stream, state, reason); });
  // Listeners hear of the silent stream first and of the session's end second.
  if (stream == RtavStream_RemoteAudio && state == 0 && reason == RtavStreamReason_RemoteSilent)
    EndWith(ErrorCategory_Rendezvous, RendezvousError_Disconnected, 0);
  return S_OK;
}

// The input level is reported once with a null name. For any other device the single level is
// reported for every occupant, scaled by speaker weight: at level 40 a listed speaker gets 40 *
// 100 / 100 = 40 and everyone else gets 0.
HRESULT TRtavMpSession::OnAudioLevelChange(TRtavSessionImpl*, RtavAudioDevice device, int32_t level) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  if (device == RtavAudioDevice_Input) {
    m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnAudioLevelChange(this, nullptr, level); });
    return S_OK;
  }
  KVET::CComPtr<IObjectList> list;
  if (FAILED(m_occupants.Get(&list)) || !list) return S_OK;
  int32_t count = 0;
  list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IParticipant> participant;
    if (FAILED(list->GetObjectWithInterface(i, IID_IParticipant, reinterpret_cast<void**>(&participant))) || !participant)
      continue;
    char16_t* raw = nullptr;
    participant->GetScreenName(&raw);
    const QUIB::TBstr name = TakeString(raw);
    const auto found = m_activeSpeakers.find(std::u16string(name.GetString()));
    const int32_t weight = found == m_activeSpeakers.end() ? 0 : found->second;
    const int32_t scaled = static_cast<int32_t>(static_cast<int64_t>(level) * weight / kActiveSpeakerWeight);
    m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnAudioLevelChange(this, name.GetString(), scaled); });
  }
  return S_OK;
}

HRESULT TRtavMpSession::OnPropertyChange(TRtavSessionImpl*) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnPropertyChange(this, 0); });
  return S_OK;
}

HRESULT TRtavMpSession::OnInfoReceived(TRtavSessionImpl*, const char16_t* contentType,
                                       const char16_t* body) {
  KVET::CComPtr<IRtavMpSessionInternal> keep(this);
  TControlMessage message;
  // Content that is not a recognised control message is dropped, and the call still gets S_OK.
  if (ReadControlMessage(contentType, body, &message) != S_OK) return S_OK;
  const QUIB::TBstr& root = message.root;
  QUIB::TXmlSerializable* record = message.record.Get();
  // The root name decides the cast, with no check on the record's type. Each name here must
  // therefore match the type ReadControlMessage builds for it. The record belongs to the local
  // message, so handlers must not keep references to it.
  if (root.Compare(u"c-i") == 0) {
    HandleMsg(*static_cast<SConfInfoMsg2*>(record));
  } else if (root.Compare(u"confInfo") == 0) {
    HandleMsg(*static_cast<SConfInfoMsg*>(record));
  } else if (root.Compare(u"userInfo") == 0) {
    HandleMsg(*static_cast<SUserInfoMsg*>(record));
  } else if (root.Compare(u"activeSpeakers") == 0) {
    HandleMsg(*static_cast<SActiveSpeakersMsg*>(record));
  } else if (root.Compare(u"soundEffect") == 0) {
    HandleMsg(*static_cast<SSoundEffectMsg*>(record));
  } else if (root.Compare(u"disconnected") == 0) {
    HandleMsg(*static_cast<SDisconnectedMsg*>(record));
  } else if (root.Compare(u"heartbeat") == 0) {
    RestartHeartbeat();
  } else if (root.Compare(u"changeInfoReply") == 0) {
    const auto* reply = static_cast<SChangeInfoReplyMsg*>(record);
    HandleReply(static_cast<uint32_t>(reply->requestId), reply->resultCode, false);
  } else if (root.Compare(u"ejectUserReply") == 0) {
    const auto* reply = static_cast<SEjectUserReplyMsg*>(record);
    HandleReply(static_cast<uint32_t>(reply->requestId), reply->resultCode, true);
  }
  return S_OK;
}

// --- Records from the server ------------------------------------------------------

bool TRtavMpSession::IsOwnName(const QUIB::TBstr& name) {
  // The comparison ignores case. Without an agent or a screen name the answer is false, so no
  // departure is taken for this user's own.
  char16_t* raw = nullptr;
  if (!m_agent || FAILED(m_agent->GetScreenName(&raw))) return false;
  const QUIB::TBstr self = TakeString(raw);
  return self.CompareNoCase(name.GetString()) == 0;
}

// Finds or creates the participant, and a newly added one also settles any invitation sent to that
// name.
void TRtavMpSession::UpdateParticipant(const QUIB::TBstr& name, RendezvousState state, bool owner) {
  KVET::CComPtr<IParticipant> participant;
  if (m_occupants.Find(name.GetString(), &participant) != S_OK) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                        reinterpret_cast<void**>(&participant))) ||
        !participant)
      return;
    participant->SetScreenName(name.GetString());
    if (FAILED(m_occupants.Add(participant))) return;
    FinishInvitationTo(name.GetString());
  }
  // Removed before listeners are told, so the occupant count they read in OnUserLeft no longer
  // includes this person. The local reference keeps the participant valid for the callbacks.
  if (state == 0) m_occupants.Remove(participant.Get());
  participant->SetState(state);
  participant->SetOwner(owner);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) {
    if (state >= RendezvousState_Connected) {
      l->OnUserJoined(this, participant);
    } else if (state == 0) {
      l->OnUserLeft(this, participant);
    }
  });
}

// Returns nonzero only when this user's own departure means the conference is over; the caller
// must then end the session.
int32_t TRtavMpSession::HandleUser(const SConfInfoMsg2::SUsersElement::SUserElement& user) {
  const QUIB::TBstr name = ScreenNameFromSipUri(user.screenName);
  const bool owner = user.role.Compare(kOwnerRole) == 0;
  const QUIB::TBstr& status = user.endpoint.status;
  // An empty status means present, "o-h" means paused, and any other text means the user has left.
  const RendezvousState state = status.IsEmpty() ? RendezvousState_Connected
                                : status.Compare(u"o-h") == 0 ? RendezvousState_Paused
                                                              : 0;
  const bool known = m_occupants.Find(name.GetString(), nullptr) == S_OK;
  if (state != 0) {
    UpdateParticipant(name, state, owner);
    return 0;
  }
  // A user first seen as departed is reported as joined, then as left.
  if (!known) {
    UpdateParticipant(name, RendezvousState_Connected, false);
    // Adding the user may have failed, in which case nobody was told of a join and no departure is
    // reported either.
    if (m_occupants.Find(name.GetString(), nullptr) != S_OK) return 0;
  }
  int32_t reason = 0;
  const QUIB::TBstr* method = user.endpoint.disconnectionMethod.Get();
  const auto* info = user.endpoint.disconnectInfo.Get();
  if (IsOwnName(name) && method && method->CompareNoCase(u"b") == 0 && info) {
    // The presence of "by" outranks the reason text, so a record with both counts as an ejection.
    // If neither gives a match, the reason stays 0 and the session goes on.
    if (info->by.Get()) {
      reason = kEndEjected;
    } else if (info->reason.Get() && info->reason.Get()->CompareNoCase(u"shutdown") == 0) {
      reason = kEndShutDown;
    } else if (info->reason.Get() && info->reason.Get()->CompareNoCase(u"expired") == 0) {
      reason = kEndExpired;
    }
  }
  // Listeners see the departure, even this user's own, before the caller ends the session.
  UpdateParticipant(name, 0, owner);
  return reason;
}

void TRtavMpSession::HandleMsg(const SConfInfoMsg2& record) {
  if (const auto* description = record.description.Get()) {
    m_soundEffectsEnabled = description->effectsAllowed;
    m_maxOccupants = description->maxUsers;
    // An empty start text keeps the earlier creation time, while the end time is replaced on every
    // description and becomes 0 for an empty text.
    if (!description->startTime.IsEmpty()) m_creationTime = ParseSeconds(description->startTime);
    m_endTime = ParseSeconds(description->endTime);
  }
  const auto& users = record.users.users;
  for (int i = 0; i < users.Count(); ++i) {
    const int32_t reason = HandleUser(users[i]);
    if (reason != 0) {
      EndWith(ErrorCategory_RtavMpServer, reason, 0);
      // Ending the session has reset its state, so the remaining users of the record are not
      // processed.
      return;
    }
  }
}

void TRtavMpSession::HandleMsg(const SConfInfoMsg& record) {
  m_soundEffectsEnabled = record.effectsAllowed;
  m_maxOccupants = record.maxParticipants;
  int32_t now = 0;
  if (m_agent) m_agent->GetHostTime(&now);
  // This record gives the seconds left, not an end time, so host time is added to suit
  // GetTimeRemaining: at 1000 with 300 left the end is 1300. The sum is made in 64 bits and then
  // clamped to the 32-bit range.
  const int64_t end = static_cast<int64_t>(now) + record.secondsRemaining;
  m_endTime = end > INT32_MAX ? INT32_MAX : end < INT32_MIN ? INT32_MIN : static_cast<int32_t>(end);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) { l->OnPropertyChange(this, 0); });
}

void TRtavMpSession::HandleMsg(const SUserInfoMsg& record) {
  for (int i = 0; i < record.presences.Count(); ++i) {
    const SPresenceElement& presence = record.presences[i];
    const QUIB::TBstr name = ScreenNameFromSipUri(presence.entity);
    const bool open = presence.tuple.status.basic.Compare(u"open") == 0;
    KVET::CComPtr<IParticipant> participant;
    // The owner mark is carried over from the known participant, because UpdateParticipant
    // overwrites it on each call. An unknown name gets false.
    const bool owner = m_occupants.Find(name.GetString(), &participant) == S_OK &&
                       participant->IsOwner() == S_OK;
    UpdateParticipant(name, open ? RendezvousState_Connected : 0, owner);
  }
}

void TRtavMpSession::HandleMsg(const SActiveSpeakersMsg& record) {
  // Each record replaces the whole set, so a speaker missing from the new list falls back to
  // weight 0. Keys have the screen name form that OnAudioLevelChange looks up.
  m_activeSpeakers.clear();
  for (int i = 0; i < record.entities.Count(); ++i) {
    const QUIB::TBstr name = ScreenNameFromSipUri(record.entities[i]);
    m_activeSpeakers[std::u16string(name.GetString())] = kActiveSpeakerWeight;
  }
}

void TRtavMpSession::HandleMsg(const SSoundEffectMsg& record) {
  // While paused, incoming effects are not passed on, just as SendSoundEffect refuses to send
  // them.
  if (m_state == RendezvousState_Paused) return;
  const QUIB::TBstr* sender = record.sendingEntity.Get();
  const QUIB::TBstr name = sender ? ScreenNameFromSipUri(*sender) : QUIB::TBstr(u"");
  m_listeners.ForEach([&](IRtavMpSessionListener* l) {
    l->OnSoundEffectReceived(this, name.GetString(), record.url.GetString());
  });
}

// A reason code of 0 reaches listeners as an end without an error.
void TRtavMpSession::HandleMsg(const SDisconnectedMsg& record) {
  EndWith(ErrorCategory_RtavMpServer, record.reasonCode, 0);
}

void TRtavMpSession::HandleReply(uint32_t requestId, int32_t resultCode, bool eject) {
  KVET::CComPtr<IUnknown> context;
  if (requestId == 0 || !m_mapper || m_mapper->LookupRequest(requestId, &context) != S_OK) return;
  // Removed before listeners run, so a repeated reply with the same id finds nothing and is
  // ignored.
  m_mapper->RemoveRequest(requestId);
  KVET::CComPtr<IError> error;
  if (resultCode != 0) KemoMakeError(ErrorCategory_RtavMp, resultCode, 0, nullptr, &error);
  m_listeners.ForEach([&](IRtavMpSessionListener* l) {
    if (eject) {
      // The reply names no user, so the listener has to tell from the context which ejection it
      // belongs to.
      l->OnEjectReply(this, nullptr, context, error);
    } else {
      l->OnSetPropertyReply(this, 0, context, error);
    }
  });
}

}  // namespace ZOLT
