/*
 * Carries commands between the host and one participant, over a stream on a rendezvous session or
 * over a direct link to a peer object in the same process. Both routes meet in OnConnect,
 * ProcessData and OnDisconnect, so the handshake is shared: the host announces itself, the
 * participant answers, and each side goes online. SendKemo picks an id, writes the header and
 * chooses the route; in-process commands travel through the message queue. Participants match
 * replies to requests with m_mapper, while the host side hands its owner a TContext holding the id
 * to answer with. SetState reports the progress to m_owner.
 */
#include "core/peer/generic/ms_connection.h"

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_error.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"
#include "runtime/random.h"

namespace ZOLT {

namespace {

// The families the host serves, and what the participant says it speaks of them.
constexpr uint16_t kHostOnlineWords[] = {1, 14};
// Two groups of four, each beginning with a family from the host's list (1 and 14). The callers of
// SendService pass the counts 2 and 8 as literals, which must be changed along with these arrays.
constexpr uint16_t kClientOnlineWords[] = {1, 3, 0x0010, 5982, 14, 1, 0x0010, 5982};

// The value of the first TLV with the tag in a TLV run from the cursor to the end;
// false when there is none or the run cannot be read.
bool FindTlv(IBuffer* buffer, uint16_t tag, uint16_t* length, int32_t* at) {
  if (!buffer) return false;
  for (;;) {
    int32_t remaining = 0;
    // A TLV needs at least 4 bytes, for its tag and its length. Fewer remaining bytes end the
    // search.
    if (FAILED(buffer->GetRemainingBytes(&remaining)) || remaining < 4) return false;
    uint16_t t = 0, n = 0;
    // The length must fit in what follows the 4 header bytes: with 10 bytes remaining, a length of
    // 6 passes and 7 ends the search.
    if (FAILED(buffer->GetU16(&t)) || FAILED(buffer->GetU16(&n)) || n > remaining - 4)
      return false;
    if (t == tag) {
      *length = n;
      // The cursor is left on the first byte of the value, and the callers read the value straight
      // from there.
      buffer->GetPosition(at);
      return true;
    }
    if (FAILED(buffer->SkipBytes(n))) return false;
  }
}

}  // namespace

// The posted item of an in-process delivery: the target and the command, or without a
// command the start of the link.
class TMSConnection::TMessage : public KVET::TEventMessage<TMSConnection> {
 public:
  TMessage(TMSConnection* target, IBuffer* payload)
      : KVET::TEventMessage<TMSConnection>(target), m_payload(payload) {}
  HRESULT Dispatch() override {
    // Without a payload the item starts the link. LinkUp checks the state again, since the link
    // may have been cut while the item was queued.
    if (!m_payload) {
      m_target->LinkUp();
      return S_OK;
    }
    // SendKemo leaves the position behind the header it wrote, so the buffer is rewound for Load.
    // It is the sender's own buffer object, which must therefore not be reused after sending.
    m_payload->SetPosition(0);
    m_target->Deliver(m_payload);
    return S_OK;
  }

 private:
  KVET::CComPtr<IBuffer> m_payload;
};

// --- Contexts -----------------------------------------------------------------------

TMSConnection::TContext* TMSConnection::TContext::Make(const QUIB::TBstr& requester,
                                                       uint32_t requestId) {
  // Returned with one reference for the caller to take over, or null when the object could not be
  // made.
  KVET::CComObject<TContext>* made = nullptr;
  if (FAILED(KVET::CComObject<TContext>::CreateInstance(&made)) || !made) return nullptr;
  made->AddRef();
  made->requester = requester;
  made->requestId = requestId;
  return made;
}

TMSConnection::TContext* TMSConnection::TContext::From(IUnknown* unknown) {
  if (!unknown) return nullptr;
  IUnknown* found = nullptr;
  // An object that does not answer this IID gives null, which RequestIdFor treats as a command
  // nobody asked for.
  if (FAILED(unknown->QueryInterface(kMSConnectionContextIid, reinterpret_cast<void**>(&found))) ||
      !found)
    return nullptr;
  found->Release();  // the caller's reference keeps it
  return static_cast<TContext*>(found);
}

// --- Creation -----------------------------------------------------------------------

HRESULT TMSConnection::Create(bool hostSide, IRendezvousSession* session,
                              IUnknown* inviteContext, IProposal* proposal,
                              TMSConnection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The invite context belongs to the request that caused an invitation, and just the host side
  // invites.
  if (!hostSide && inviteContext) return E_INVALIDARG;
  KVET::CComObject<TMSConnection>* made = nullptr;
  HRESULT hr = KVET::CComObject<TMSConnection>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  if (!made) return E_OUTOFMEMORY;
  made->AddRef();
  hr = made->Init(hostSide, session, inviteContext, proposal);
  if (FAILED(hr)) {
    // Drops the one reference, so the half-made connection is destroyed. FinalRelease copes with
    // members that were not set yet, the mapper among them.
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

HRESULT TMSConnection::Init(bool hostSide, IRendezvousSession* session,
                            IUnknown* inviteContext, IProposal* proposal) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_RequestMapper, IID_IRequestMapper,
                                        reinterpret_cast<void**>(&m_mapper));
  if (FAILED(hr)) return hr;
  if (!m_mapper) return E_FAIL;
  m_mapper->SetConfiguration(kRequestTimeoutSeconds, kPurgeSeconds);
  m_hostSide = hostSide;
  m_proposal = proposal;
  if (session) {
    m_session = session;
    m_session->SetOwner(this);
    // Set directly, not through SetState, as there is no owner to tell yet. GetState shows it as
    // connecting. LinkUp, in contrast, needs kClosed and so does nothing for a connection with a
    // session.
    m_state = kAttached;
  }
  m_inviteContext = inviteContext;
  return S_OK;
}

void TMSConnection::FinalRelease() {
  DropStream();
  if (m_session) {
    m_session->SetOwner(nullptr);
    m_session.Release();
  }
  if (m_peer) {
    // The two ends point at each other, so the peer's pointer is cleared too; otherwise its next
    // Post would target a destroyed connection.
    m_peer->m_peer = nullptr;
    m_peer = nullptr;
  }
  if (m_mapper) m_mapper->PurgeRequests(false);
  m_mapper.Release();
  m_owner = nullptr;
}

void TMSConnection::DropStream() {
  if (!m_girt) return;
  // Unhooked before the release, so that a stream still held elsewhere, for instance by
  // Disconnect, sends no more events here.
  m_girt->SetOwner(nullptr);
  m_girt.Release();
}

// --- Names and simple calls ---------------------------------------------------------

RendezvousState TMSConnection::GetState() const {
  if (m_state == kClosed) return RendezvousState_Closed;
  // The steps between closed and online, such as kAttached or kHostWaiting, are shown to the
  // outside as connecting.
  return m_state == kOnline ? RendezvousState_Connected : RendezvousState_Connecting;
}

QUIB::TBstr TMSConnection::ScreenName() {
  // Asked from the session on first use and kept. An empty answer is not final: the next call asks
  // again.
  if (m_screenName.IsEmpty() && m_session) m_session->GetScreenName(m_screenName.GetBstrPtr());
  return m_screenName;
}

HRESULT TMSConnection::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  const QUIB::TBstr name = ScreenName();
  *out = name.Copy();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TMSConnection::SetScreenName(const char16_t* name) {
  // The name can be set once, and just without a session, which otherwise supplies it.
  if (m_session || !m_screenName.IsEmpty()) return E_FAIL;
  if (!m_screenName.TryAssign(name)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TMSConnection::Accept() {
  // Accept and Reject belong to the invited side of a rendezvous session. An in-process link has
  // no session and gets E_UNEXPECTED.
  if (m_hostSide || !m_session) return E_UNEXPECTED;
  return m_session->Accept(nullptr);
}

HRESULT TMSConnection::Reject(RejectReason reason) {
  if (m_hostSide || !m_session) return E_UNEXPECTED;
  return m_session->Reject(reason);
}

HRESULT TMSConnection::Connect(IBuffer* serviceData) {
  // The counterpart of Accept: the host side starts the proposal and the participant answers it.
  if (!m_hostSide || !m_session) return E_UNEXPECTED;
  return m_session->Start(serviceData, kProposalTimeoutSeconds);
}

HRESULT TMSConnection::CancelProposal() {
  if (!m_hostSide) return E_UNEXPECTED;
  // Once online the invitation was answered: the sign-off tells the participant, and
  // a cancel of the accepted proposal would only end its session with another reason.
  if (m_proposal && m_state != kOnline) m_proposal->Cancel(1);
  return S_OK;
}

HRESULT TMSConnection::TransferInviteContext(QUIB::TBstr* requester, TContext** context) {
  // The context can be taken once. After that m_inviteContext is empty and a further call returns
  // E_UNEXPECTED.
  TContext* held = TContext::From(m_inviteContext);
  if (!held) return E_UNEXPECTED;
  if (requester) *requester = held->requester;
  if (context) {
    // Referenced before m_inviteContext is released below, since that may be the last other
    // reference.
    held->AddRef();
    *context = held;
  }
  m_inviteContext.Release();
  return S_OK;
}

// --- In-process link ----------------------------------------------------------------

void TMSConnection::SetRemoteConnection(TMSConnection* peer) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  // Sets this end alone; the other end needs its own call. Null means that the peer has gone, and
  // is handled like a disconnect without a reason.
  m_peer = peer;
  if (!peer) {
    OnDisconnect(nullptr, nullptr, nullptr);
    return;
  }
  // The host's end has no name of its own and takes the participant's, which later names the
  // requester in ProcessData.
  if (m_screenName.IsEmpty()) m_screenName = peer->ScreenName();
  // The link comes up from the message loop, as every in-process delivery does.
  Post(nullptr);
}

void TMSConnection::LinkUp() {
  // The peer may have gone since the item was posted, or the link may already be up. In both cases
  // nothing happens.
  if (m_peer && m_state == kClosed) OnConnect(nullptr, nullptr);
}

HRESULT TMSConnection::Post(IBuffer* payload) {
  // A command is addressed to the peer, while the start item, which has no payload, goes to this
  // connection itself.
  auto* message = new TMessage(payload ? m_peer : this, payload);
  if (!message) return E_OUTOFMEMORY;
  message->AddRef();
  HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), message);
  message->Release();
  return hr;
}

// --- Rendezvous session events ------------------------------------------------------

HRESULT TMSConnection::OnStateChange(IRendezvousSession*, RendezvousState state,
                                     IError* error) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  switch (state) {
    case RendezvousState_Proposed:
    case RendezvousState_Accepted:
    case RendezvousState_Connecting:
      // The steps before the session is connected are merged into one; the owner needs no finer
      // detail.
      SetState(kConnecting, nullptr);
      break;
    case RendezvousState_Connected:
      // A connected session only makes the stream possible. The state stays short of online until
      // the handshake over that stream is done.
      CreateGirtStream();
      break;
    case RendezvousState_Closed:
      DropStream();
      SetState(kClosed, error);
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT TMSConnection::OnStreamStateChange(IRendezvousSession*, int32_t id,
                                           RendezvousState state, IError* error) {
  // Stream 0 is the one CreateGirtStream opens; events of others do not concern this connection.
  if (id != 0) return S_OK;
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  if (state == RendezvousState_Proposed) SetState(kConnecting, nullptr);
  if (state == RendezvousState_Closed) {
    DropStream();
    SetState(kClosed, error);
  }
  return S_OK;
}

HRESULT TMSConnection::OnDataProposal(IRendezvousSession*, IBuffer*) { return S_OK; }

HRESULT TMSConnection::CreateGirtStream() {
  // One connection has one stream. A second connected event must not replace the one in use.
  if (m_girt) return E_UNEXPECTED;
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  HRESULT hr = m_session->GetStream(0, &input, &output);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> signOn;
  // The side that does not listen proves itself by sending the session's cookie in its sign-on.
  // The listener sends none and checks the one it receives in OnConnect.
  if (m_session->IsListener() == S_FALSE) {
    if (FAILED(CreateBuffer(&signOn)) || FAILED(signOn->PutU16(kCookieTlv)) ||
        FAILED(signOn->PutU16(sizeof(tagKemoCookie))) ||
        FAILED(m_session->DumpCookie(0, signOn)))
      return E_FAIL;
    // Rewound so that the sign-on is read from its first TLV.
    signOn->SetPosition(0);
  }
  KVET::CComPtr<IGirtStream> girt;
  hr = DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                reinterpret_cast<void**>(&girt));
  if (FAILED(hr)) return hr;
  if (!girt) return E_FAIL;
  // The owner is set before Attach so that no early event is missed, and taken back if Attach
  // fails.
  girt->SetOwner(this);
  hr = girt->Attach(input, output, m_hostSide ? GirtConnectFlags_WaitForPeer : 0, signOn);
  if (FAILED(hr)) {
    girt->SetOwner(nullptr);
    return hr;
  }
  m_girt = girt;
  return S_OK;
}

// --- Stream events ------------------------------------------------------------------

HRESULT TMSConnection::CheckCookie(IBuffer* signOn) {
  uint16_t length = 0;
  int32_t at = 0;
  // A missing sign-on, a missing TLV and a wrong length all count as failure. On success the
  // cursor is already on the cookie, so GetBlock reads it directly.
  if (!FindTlv(signOn, kCookieTlv, &length, &at) || length != sizeof(tagKemoCookie))
    return E_FAIL;
  tagKemoCookie cookie{};
  if (FAILED(signOn->GetBlock(sizeof cookie, reinterpret_cast<uint8_t*>(&cookie))))
    return E_FAIL;
  return m_session->VerifyCookie(0, cookie);
}

HRESULT TMSConnection::OnConnect(IGirtStream* stream, IBuffer* signOn) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  // An in-process link passes no stream and skips the check. A failed check closes the connection
  // before any command is sent.
  if (stream && m_session && m_session->IsListener() == S_OK && FAILED(CheckCookie(signOn))) {
    if (m_girt) m_girt->Disconnect(nullptr);
    DropStream();
    SetState(kClosed, nullptr);
    return E_FAIL;
  }
  // The host speaks first and the participant just waits. Each waiting state admits one particular
  // answer in HandleServiceKemo.
  if (m_hostSide) {
    SendService(kHostOnline, kHostOnlineWords, 2);
    SetState(kHostWaiting, nullptr);
  } else {
    SetState(kParticipantWaiting, nullptr);
  }
  return S_OK;
}

HRESULT TMSConnection::OnDisconnect(IGirtStream*, IBuffer* reason, IError* error) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  KVET::CComPtr<IError> made;
  uint16_t length = 0;
  int32_t at = 0;
  uint16_t code = 0;
  // An error given by the stream wins. Otherwise the reason TLV written by Disconnect is turned
  // into one, provided its value is exactly 2 bytes long; without it the closing is reported with
  // no error.
  if (!error && FindTlv(reason, kSignOffReasonTlv, &length, &at) && length == 2 &&
      SUCCEEDED(reason->GetU16(&code)))
    KemoMakeError(ErrorCategory_Disconnect, code, 0, nullptr, &made);
  DropStream();
  SetState(kClosed, error ? error : made.Get());
  return S_OK;
}

HRESULT TMSConnection::ProcessData(IGirtStream*, IBuffer* payload) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  TKemoHeader header;
  if (!payload) return E_POINTER;
  HRESULT hr = header.Load(payload);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IUnknown> context;
  uint16_t requestType = 0;
  if (m_hostSide) {
    // The host's owner gets the requester's name and the id of the command. Passing this context
    // back to SendKemo gives the reply the same id.
    context.Attach(TContext::Make(ScreenName(), header.requestId));
  } else {
    // The entry is removed as soon as it is found, so a request's context is handed out once. An
    // id that is not filed leaves the context null.
    if (SUCCEEDED(m_mapper->LookupRequest(header.requestId, &context)))
      m_mapper->RemoveRequest(header.requestId);
    // The command type sits in the low 16 bits of a participant's ids: an id of 0x00000005 gives
    // type 5, a message to the host.
    requestType = static_cast<uint16_t>(header.requestId & 0xFFFF);
  }
  if (header.group == kServiceFamily) {
    // Service commands drive the handshake and are not passed to the owner; families other than
    // these two are ignored.
    HandleServiceKemo(header.type);
  } else if (header.group == kSessionFamily && m_owner) {
    m_owner->OnKemoArrival(this, header, payload, requestType, context);
  }
  return S_OK;
}

void TMSConnection::Deliver(IBuffer* payload) { ProcessData(nullptr, payload); }

void TMSConnection::HandleServiceKemo(uint16_t type) {
  // The state is part of the condition, so a repeated or untimely online command has no effect.
  // The participant is online once it has answered, the host when that answer arrives.
  if (!m_hostSide && m_state == kParticipantWaiting && type == kHostOnline) {
    SendService(kClientOnline, kClientOnlineWords, 8);
    SetState(kOnline, nullptr);
  } else if (m_hostSide && m_state == kHostWaiting && type == kClientOnline) {
    SetState(kOnline, nullptr);
  }
}

// --- Sending ------------------------------------------------------------------------

HRESULT TMSConnection::SendService(uint16_t type, const uint16_t* words, int32_t count) {
  KVET::CComPtr<IBuffer> payload;
  HRESULT hr = CreateKemoPayload(&payload);
  if (FAILED(hr)) return hr;
  for (int32_t i = 0; i < count; ++i)
    if (FAILED(payload->PutU16(words[i]))) return E_FAIL;
  return SendKemo(kServiceFamily, type, payload, nullptr);
}

HRESULT TMSConnection::RequestIdFor(uint16_t type, IUnknown* context, uint32_t* id) {
  if (m_hostSide) {
    // A reply must carry the id of its request, which the context holds. Anything else from the
    // host gets a random id with the bit that marks it as unasked.
    if (TContext* request = TContext::From(context)) {
      *id = request->requestId;
    } else {
      QuibGenerateRandom(reinterpret_cast<unsigned char*>(id), sizeof *id);
      *id |= kUnaskedIdBit;
    }
    return S_OK;
  }
  // Without a context no reply is awaited, so the bare type serves as the id and the mapper is
  // left alone.
  if (!context) {
    *id = type;
    return S_OK;
  }
  HRESULT hr = m_mapper->GenerateIdWithData(type, id);
  if (FAILED(hr)) return hr;
  return m_mapper->AddRequest(*id, context);
}

HRESULT TMSConnection::SendKemo(uint16_t family, uint16_t type, IBuffer* payload,
                                IUnknown* context) {
  if (!payload) return E_POINTER;
  // Checked before an id is made, so that a request without a link is not filed in the mapper.
  if (!m_girt && !m_peer) return E_UNEXPECTED;
  uint32_t id = 0;
  HRESULT hr = RequestIdFor(type, context, &id);
  if (FAILED(hr)) return hr;
  const TKemoHeader header(family, type, id);
  // The header is written at the very start, in front of the body the caller has put in, wherever
  // the position was left.
  payload->SetPosition(0);
  hr = header.Dump(payload);
  if (FAILED(hr)) return hr;
  // A stream sends at once. Without one the command is queued for the peer, which handles it from
  // the message loop and not inside this call.
  if (m_girt) return m_girt->SendData(payload);
  return Post(payload);
}

// --- Closing ------------------------------------------------------------------------

HRESULT TMSConnection::Disconnect(uint16_t reason) {
  KVET::CComPtr<IRendezvousSessionOwner> self(this);
  if (m_girt) {
    KVET::CComPtr<IBuffer> signOff;
    // Just the host gives a reason: tag, length 2, then the code, as OnDisconnect reads it. A
    // participant signs off without one.
    if (m_hostSide && SUCCEEDED(CreateBuffer(&signOff))) {
      signOff->PutU16(kSignOffReasonTlv);
      signOff->PutU16(2);
      signOff->PutU16(reason);
      signOff->SetPosition(0);
    }
    // The stream may report its end during Disconnect, and OnDisconnect then drops m_girt. This
    // second reference keeps the stream alive until the call returns.
    KVET::CComPtr<IGirtStream> girt(m_girt);
    girt->Disconnect(signOff);
    return S_OK;
  }
  if (m_peer) {
    TMSConnection* peer = m_peer;
    // Cleared before the peer is told, so that a Disconnect coming back from the peer's owner
    // finds no link here and does not go round in circles.
    m_peer = nullptr;
    peer->SetRemoteConnection(nullptr);
    return S_OK;
  }
  return S_FALSE;
}

void TMSConnection::SetState(State state, IError* error) {
  // The session and its stream can both report the same closing; the owner hears of the first one,
  // with its error.
  if (m_state == state) return;
  m_state = state;
  if (m_owner) m_owner->OnStateChange(this, GetState(), error);
}

}  // namespace ZOLT
