// TQelCustomSession: creation, the host's operations, properties and the events of the
// current adapter.
#include "client/peer/qel_custom_session.h"

#include <cstring>

#include "client/conversations/qel_participant.h"
#include "client/peer/qel_cs_message_adapter.h"
#include "client/peer/qel_cs_off_ans_adapter.h"
#include "client/peer/qel_cs_stream_adapter.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/qel_types.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr int32_t kModeTag = 0x2711;
constexpr int32_t kDataTag = 0x2712;
// A TLV header is a U16 tag followed by a U16 length, so the length sits at offset 2 and the value
// starts at offset 4.
constexpr int32_t kTlvHeaderBytes = 4;
constexpr int32_t kMaxTlvValue = 0xFFFF;
// The buffer form of an IM (its MIME-channel form).
constexpr int32_t kImBufferForm = 1;
// The upper bound put_Property accepts. A new mode needs this raised and a case in both
// CreateAdapter overloads.
constexpr int32_t kLastMode = QelCustomSessionMode_Message;

HRESULT NewBuffer(IBuffer** out) {
  *out = nullptr;
  // A success that yields no object is turned into E_FAIL, so callers can use the buffer after
  // checking the result alone.
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  return *out ? S_OK : E_FAIL;
}

}  // namespace

// --- Invite contexts -----------------------------------------------------------------

HRESULT TQelCustomSession::TInviteContext::Create(const char16_t* name, TInviteContext** out) {
  *out = nullptr;
  // The transaction id is fixed at creation. Invite hands it to the host and FinishInvite reads it
  // back from the context, which is how the host matches a result to its call.
  auto* made = new TInviteContext(TQelContext::GetNextTransId());
  if (!made) return E_OUTOFMEMORY;
  if (!made->m_invitee.TryAssign(name ? name : u"")) {
    made->Release();
    return E_OUTOFMEMORY;
  }
  *out = made;
  return S_OK;
}

// --- Creation ------------------------------------------------------------------------

HRESULT TQelCustomSession::Create(TQelSession* session, const char16_t* serviceId,
                                  IProposal* proposal, TQelCustomSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* made = new TQelCustomSession();
  if (!made) return E_OUTOFMEMORY;
  // Init runs on a complete object, so a failure at any step is undone by Release, with
  // FinalRelease coping with whatever was set up so far.
  HRESULT hr = QelGuard([&] { return made->Init(session, serviceId, proposal); });
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

// Sets up either an incoming session, from a proposal, or an outgoing one, from a service id. The
// adapter stays in a local until its creation has succeeded, and registration comes last, when the
// object can already answer calls.
HRESULT TQelCustomSession::Init(TQelSession* session, const char16_t* serviceId,
                                IProposal* proposal) {
  if (!session) return E_UNEXPECTED;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  hr = Handle()->Secondary().GetCustomAgent(m_agent.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TQelCsAdapter> adapter;
  if (proposal) {
    m_state = QelSecondarySessionState_ReceivedProposal;
    hr = proposal->GetServiceUuid(&m_service);
    // The service id comes from the proposal here; the serviceId argument is not looked at on this
    // path.
    if (FAILED(hr)) return hr;
    TQelPtr<ITlvBlock> block;
    hr = proposal->GetServiceTlvBlock(block.Out());
    if (FAILED(hr) || !block) return FAILED(hr) ? hr : E_INVALIDARG;
    hr = CreateAdapter(proposal, adapter.Out());
    if (FAILED(hr)) return hr;
    // The result is ignored on purpose of the flow: an invitation without a data TLV is still
    // valid, and m_data then stays null.
    GetData(block.Get(), m_data.Out());
  } else {
    m_state = QelSecondarySessionState_Offline;
    if (!serviceId) return E_INVALIDARG;
    // The id must be parsed before the adapter is made, because CreateAdapter creates the outgoing
    // proposal for m_service.
    hr = DwemCLSIDFromString(serviceId, &m_service);
    if (FAILED(hr)) return hr;
    // An outgoing session starts in mode 0. The host can pick another through put_Property while
    // the state is still Offline.
    hr = CreateAdapter(QelCustomSessionMode_Proposal, adapter.Out());
    if (FAILED(hr)) return hr;
  }
  m_adapter = std::move(adapter);
  m_adapter->SetOwner(this);
  m_participants.SetSession(session);
  hr = Handle()->Secondary().RegisterSecondarySession(this);
  // Recorded so that FinalRelease unregisters only what was registered, for instance not after a
  // failure earlier in Init.
  m_registered = SUCCEEDED(hr);
  return hr;
}

// The transport ends without events: nothing may hold this object past its release.
void TQelCustomSession::FinalRelease() {
  if (m_adapter) {
    // The owner is cleared before EndSession, so a state report made while the transport closes
    // cannot call into an object being destroyed.
    m_adapter->SetOwner(nullptr);
    m_adapter->EndSession();
  }
  if (m_registered && GetSession()) Handle()->Secondary().UnregisterSecondarySession(this);
  m_registered = false;
}

RendezvousSecurity TQelCustomSession::SecurityMode() {
  TQelSessionHandle* session = Handle();
  // The comparison is with S_OK, not SUCCEEDED, so an S_FALSE answer counts as disabled. Without a
  // session handle the answer is also no security.
  return session && session->IsSecurityEnabled(true) == S_OK ? RendezvousSecurity_IfPossible
                                                             : RendezvousSecurity_None;
}

// The mode comes from TLV 0x2711; a missing or unreadable one, or a mode past 2, makes
// no adapter.
HRESULT TQelCustomSession::CreateAdapter(IProposal* proposal, TQelCsAdapter** out) {
  TQelPtr<ITlvBlock> block;
  HRESULT hr = proposal->GetServiceTlvBlock(block.Out());
  if (FAILED(hr) || !block) return E_INVALIDARG;
  // The preset of -1 matches no mode, so a value left unwritten would fall to the default case
  // rather than pass as mode 0.
  int32_t mode = -1;
  if (block->IsTagPresent(kModeTag) != S_OK || FAILED(block->GetValueAsInteger(kModeTag, &mode)))
    return E_INVALIDARG;
  switch (mode) {
    case QelCustomSessionMode_Proposal: {
      TQelCsOffAnsAdapter* made = nullptr;
      // False marks the incoming side, so the adapter starts in state 50 and follows the proposal
      // that was received.
      hr = TQelCsOffAnsAdapter::Create(proposal, false, &made);
      *out = made;
      return hr;
    }
    case QelCustomSessionMode_Stream: {
      TQelPtr<IRendezvousSession> rendezvous;
      // The agent turns the received proposal into a session object, and the adapter then drives
      // that object instead of the proposal.
      hr = m_agent->ReceiveProposalRS(proposal, rendezvous.Out());
      if (FAILED(hr)) return hr;
      TQelCsStreamAdapter* made = nullptr;
      hr = TQelCsStreamAdapter::Create(rendezvous.Get(), &made);
      *out = made;
      return hr;
    }
    case QelCustomSessionMode_Message: {
      TQelPtr<IMessageSession> messages;
      hr = m_agent->ReceiveProposalMS(proposal, messages.Out());
      if (FAILED(hr)) return hr;
      char16_t* raw = nullptr;
      // A proposer name that cannot be read does not stop the session: null goes on in its place,
      // and the same holds for the invitation text below.
      const QUIB::TBstr proposer =
          QelTakeText(SUCCEEDED(proposal->GetProposerName(&raw)) ? raw : nullptr);
      // The first string has been handed to QelTakeText. Clearing raw keeps it from being taken a
      // second time if GetInvitation succeeds without writing.
      raw = nullptr;
      const QUIB::TBstr invitation =
          QelTakeText(SUCCEEDED(proposal->GetInvitation(&raw)) ? raw : nullptr);
      TQelCsMessageAdapter* made = nullptr;
      hr = TQelCsMessageAdapter::Create(messages.Get(), proposer.GetString(),
                                        invitation.GetString(), &made);
      *out = made;
      return hr;
    }
    default:
      return E_INVALIDARG;
  }
}

// Builds the transport for an outgoing session. It is used by Init and again when the host changes
// the mode, so it leaves m_adapter alone and returns the new adapter to the caller.
HRESULT TQelCustomSession::CreateAdapter(int32_t mode, TQelCsAdapter** out) {
  *out = nullptr;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  switch (mode) {
    case QelCustomSessionMode_Proposal: {
      TQelPtr<IRendezvousChannel> channel;
      hr = session->Secondary().GetRendezvousChannel(channel.Out());
      if (FAILED(hr)) return hr;
      TQelPtr<IProposal> proposal;
      // Mode 0 needs no session object from the agent: a bare proposal for the service is enough,
      // and the adapter sends it when the host invites.
      hr = channel->CreateProposal(m_service, proposal.Out());
      if (FAILED(hr) || !proposal) return FAILED(hr) ? hr : E_FAIL;
      TQelCsOffAnsAdapter* made = nullptr;
      // True marks the originating side, so the adapter starts in state 0.
      hr = TQelCsOffAnsAdapter::Create(proposal.Get(), true, &made);
      *out = made;
      return hr;
    }
    case QelCustomSessionMode_Stream: {
      TQelPtr<IRendezvousSession> rendezvous;
      hr = m_agent->CreateRendezvousSession(m_service, nullptr, SecurityMode(), rendezvous.Out());
      if (FAILED(hr)) return hr;
      TQelCsStreamAdapter* made = nullptr;
      hr = TQelCsStreamAdapter::Create(rendezvous.Get(), &made);
      *out = made;
      return hr;
    }
    case QelCustomSessionMode_Message: {
      TQelPtr<IMessageSession> messages;
      hr = m_agent->CreateMessageSession(m_service, nullptr, SecurityMode(), messages.Out());
      if (FAILED(hr)) return hr;
      TQelCsMessageAdapter* made = nullptr;
      // Both texts are null because nothing has been received yet; the incoming overload fills
      // them from the proposal.
      hr = TQelCsMessageAdapter::Create(messages.Get(), nullptr, nullptr, &made);
      *out = made;
      return hr;
    }
    default:
      return E_INVALIDARG;
  }
}

// --- Data TLVs -----------------------------------------------------------------------

HRESULT TQelCustomSession::SerializeData(IIm* im, IBuffer** out) {
  // Writes an IM as a whole data TLV, header included. The length is not known until the IM has
  // been dumped, so a zero holds its place and is overwritten afterwards.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!im) return E_POINTER;
  TQelPtr<IBufferable> bufferable;
  HRESULT hr = im->QueryInterface(IID_IBufferable, bufferable.OutVoid());
  if (FAILED(hr) || !bufferable) return FAILED(hr) ? hr : E_NOINTERFACE;
  TQelPtr<IBuffer> buffer;
  hr = NewBuffer(buffer.Out());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = buffer->PutU16(kDataTag)) || FAILED(hr = buffer->PutU16(0)) ||
      FAILED(hr = bufferable->Dump(buffer.Get(), kImBufferForm)))
    return hr;
  int32_t position = 0;
  hr = buffer->GetPosition(&position);
  if (FAILED(hr)) return hr;
  // The position counts from the start of the new buffer, header included. An IM that dumps to 20
  // bytes leaves it at 24, so 24 - 4 = 20 is stored at offset 2. The largest value that fits is
  // 65535 bytes, at position 65539.
  const int32_t length = position - kTlvHeaderBytes;
  // A longer value would need a length the U16 cannot carry.
  if (length > kMaxTlvValue) return E_INVALIDARG;
  hr = buffer->PutU16AtPosition(2, static_cast<uint16_t>(length));
  if (FAILED(hr)) return hr;
  *out = buffer.Detach();
  return S_OK;
}

// The reverse of SerializeData, except that the block has already split off the header, so the
// buffer loaded here holds the value alone.
HRESULT TQelCustomSession::DeserializeData(ITlvBlock* block, IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!block) return E_POINTER;
  // A missing tag has its own error, which lets a caller tell a message without data from one
  // whose data cannot be read.
  if (block->IsTagPresent(kDataTag) != S_OK) return ZOLT_E_NOT_FOUND;
  TQelPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(kDataTag, value.Out());
  if (FAILED(hr) || !value) return FAILED(hr) ? hr : E_FAIL;
  TQelPtr<IIm> im;
  hr = DwemCreateSimpleInstance(CLSID_Im, IID_IIm, im.OutVoid());
  if (FAILED(hr) || !im) return FAILED(hr) ? hr : E_FAIL;
  TQelPtr<IBufferable> bufferable;
  hr = im->QueryInterface(IID_IBufferable, bufferable.OutVoid());
  if (FAILED(hr) || !bufferable) return FAILED(hr) ? hr : E_NOINTERFACE;
  // The form must be the one SerializeData dumps with. The IM is handed out only after loading
  // succeeds, so a caller never gets a half-filled one.
  hr = bufferable->Load(value.Get(), kImBufferForm);
  if (FAILED(hr)) return hr;
  *out = im.Detach();
  return S_OK;
}

// For callers that hold raw service data: the buffer is parsed into TLVs first and the block
// overload does the rest.
HRESULT TQelCustomSession::DeserializeData(IBuffer* buffer, IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!buffer) return E_POINTER;
  TQelPtr<ITlvBlock> block;
  HRESULT hr = buffer->GetTlvBlock(block.Out());
  if (FAILED(hr) || !block) return FAILED(hr) ? hr : E_FAIL;
  return DeserializeData(block.Get(), out);
}

HRESULT TQelCustomSession::GetData(ITlvBlock* block, TQelIm** out) {
  TQelPtr<IIm> im;
  HRESULT hr = DeserializeData(block, im.Out());
  if (FAILED(hr)) return hr;
  return TQelIm::Create(GetSession(), im.Get(), out);
}

// Makes the service data of an invitation, in the layout the incoming CreateAdapter and GetData
// read back: the mode TLV first, then the data TLV if the host has set any data.
HRESULT TQelCustomSession::BuildServiceData(IBuffer** out) {
  TQelPtr<IBuffer> buffer;
  HRESULT hr = NewBuffer(buffer.Out());
  if (FAILED(hr)) return hr;
  // Tag, length 2 and a U16 mode make six bytes. With an IM that dumps to 20 bytes, the 24-byte
  // data TLV follows and the whole comes to 30.
  if (FAILED(hr = buffer->PutU16(kModeTag)) || FAILED(hr = buffer->PutU16(2)) ||
      FAILED(hr = buffer->PutU16(static_cast<uint16_t>(m_adapter->Mode()))))
    return hr;
  if (m_data) {
    TQelPtr<IIm> im;
    hr = m_data->get_Im(im.Out());
    if (FAILED(hr)) return hr;
    TQelPtr<IBuffer> data;
    hr = SerializeData(im.Get(), data.Out());
    if (FAILED(hr)) return hr;
    hr = buffer->PutBuffer(data.Get());
    if (FAILED(hr)) return hr;
  }
  *out = buffer.Detach();
  return S_OK;
}

// --- IUnknown and the host's operations ----------------------------------------------

HRESULT TQelCustomSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The four ids share one pointer, so asking for IUnknown through any of them gives the same
  // address, as COM identity requires.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelSecondarySession ||
      iid == IID_IQelCustomSession)
    *out = static_cast<IQelCustomSession*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

HRESULT TQelCustomSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_Custom;
  return S_OK;
}

HRESULT TQelCustomSession::Accept() { return m_adapter ? m_adapter->Accept() : E_UNEXPECTED; }

HRESULT TQelCustomSession::Reject(int32_t reason) {
  return m_adapter ? m_adapter->Reject(reason) : E_UNEXPECTED;
}

HRESULT TQelCustomSession::CancelProposal(const char16_t* name) {
  return m_adapter ? m_adapter->CancelProposal(name) : E_UNEXPECTED;
}

HRESULT TQelCustomSession::Invite(const char16_t* name, const char16_t* invitation,
                                  int32_t* transactionId) {
  if (!m_adapter) return E_UNEXPECTED;
  TQelPtr<IBuffer> serviceData;
  // The service data is built at each call, so it carries the mode and data as they stand now,
  // including changes made since the last invite.
  HRESULT hr = BuildServiceData(serviceData.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TInviteContext> context;
  if (FAILED(TInviteContext::Create(name, context.Out()))) return E_OUTOFMEMORY;
  // The id is written before the adapter runs, so a caller can already know it if a result arrives
  // early. It is therefore also set when the invite then fails.
  if (transactionId) *transactionId = context->GetTransId();
  hr = m_adapter->Invite(name, invitation, serviceData.Get(), context.Get());
  if (FAILED(hr)) return hr;
  // The invite is listed only once the adapter has taken it, so a failed call adds nothing to the
  // Invitees property.
  m_invites.push_back(std::move(context));
  return S_OK;
}

HRESULT TQelCustomSession::Eject(const char16_t* name, const char16_t*, int32_t* transactionId) {
  if (!m_adapter) return E_UNEXPECTED;
  TQelPtr<TQelContext> context;
  // Create also writes the transaction id for the host; OnEjectResult later takes the same id from
  // this context. The text argument is not used.
  HRESULT hr = TQelContext::Create(transactionId, context.Out());
  if (FAILED(hr)) return hr;
  return m_adapter->Eject(name, context.Get());
}

HRESULT TQelCustomSession::EndSession() {
  if (!m_adapter) return E_UNEXPECTED;
  // Ending can fire events whose handlers release the session or replace its adapter, so both are
  // held until the call is over.
  AddRef();
  TQelPtr<TQelCsAdapter> adapter;
  adapter.Assign(m_adapter.Get());
  HRESULT hr = adapter->EndSession();
  // The owner is cleared only after EndSession, unlike in FinalRelease, so the host still receives
  // what the adapter reports while closing. m_adapter itself stays, and properties can still be
  // read.
  adapter->SetOwner(nullptr);
  Release();
  return hr;
}

HRESULT TQelCustomSession::SendData(const char16_t* name, int32_t flags, IQelIm* data) {
  if (!data) return E_POINTER;
  if (!m_adapter) return E_UNEXPECTED;
  TQelPtr<TQelIm> im;
  HRESULT hr = TQelIm::FromUnknown(data, im.Out());
  if (FAILED(hr) || !im) return FAILED(hr) ? hr : E_INVALIDARG;
  TQelPtr<IIm> core;
  hr = im->get_Im(core.Out());
  if (FAILED(hr)) return hr;
  // The adapter sends the core IM, but the host's own object travels as the context, so
  // OnSendDataResult can give the host back the object it passed in.
  return m_adapter->SendData(name, flags, core.Get(), data);
}

HRESULT TQelCustomSession::GetStream(const char16_t* name, int32_t index, IQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The output is already null here because an adapter may refuse without writing it, as the
  // stream adapter does for index 1.
  return m_adapter ? m_adapter->GetStream(name, index, out) : E_UNEXPECTED;
}

// --- Properties ----------------------------------------------------------------------

HRESULT TQelCustomSession::GetAdapterText(HRESULT (TQelCsAdapter::*get)(char16_t**),
                                          VARIANT* out) {
  char16_t* raw = nullptr;
  // A text the adapter does not have returns its error and leaves the VARIANT empty: in stream
  // mode, Invitation gives QEL_E_NOT_FOUND. A success with a null string becomes an empty BSTR
  // instead.
  HRESULT hr = (m_adapter.Get()->*get)(&raw);
  if (FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  out->bstrVal = QuibAllocString(raw ? raw : u"");
  // The adapter's string belongs to this method and is freed once copied; the copy in the VARIANT
  // belongs to the caller.
  QuibFreeString(raw);
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

// Lists the names of the invites still in m_invites, which FinishInvite shortens as results come
// in. With none left the caller gets an array of zero elements, not an empty VARIANT.
HRESULT TQelCustomSession::GetInvitees(VARIANT* out) const {
  SAFEARRAYBOUND bound{static_cast<uint32_t>(m_invites.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  // The elements are written directly into the array's storage, which nobody else can reach until
  // it is put in out.
  auto* items = static_cast<VARIANT*>(array->pvData);
  for (size_t i = 0; i < m_invites.size(); ++i) {
    items[i].vt = VT_BSTR;
    items[i].bstrVal = QuibAllocString(m_invites[i]->Invitee().GetString());
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT TQelCustomSession::get_Property(int32_t id, VARIANT* out) {
  if (!m_adapter) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // All zero bytes make a VT_EMPTY variant, which is what the caller sees for cases that return
  // without setting a type.
  std::memset(out, 0, sizeof(*out));
  switch (id) {
    case QelSecondarySessionProp_Session:
      return GetSessionDispatch(out);
    case QelSecondarySessionProp_ServiceId:
      out->vt = VT_I4;
      out->lVal = QelSecondarySessionServiceId_Custom;
      return S_OK;
    case QelSecondarySessionProp_State:
      out->vt = VT_I4;
      out->lVal = m_state;
      return S_OK;
    case QelSecondarySessionProp_Invitation:
      return GetAdapterText(&TQelCsAdapter::GetInvitation, out);
    case QelSecondarySessionProp_Secure:
      out->vt = VT_BOOL;
      out->boolVal = VARIANT_FALSE;
      return S_OK;
    case QelSecondarySessionProp_RemoteUserName:
      return GetAdapterText(&TQelCsAdapter::GetRemoteUserName, out);
    case QelSecondarySessionProp_Participants:
      return m_participants.Get(out);
    case QelSecondarySessionProp_MaxParticipants:
      out->vt = VT_I4;
      return m_adapter->GetMaxAttendees(&out->lVal);
    case QelSecondarySessionProp_Invitees:
      return GetInvitees(out);
    case QelSecondarySessionProp_SessionName:
      return GetAdapterText(&TQelCsAdapter::GetSessionName, out);
    // This is the UUID of the custom service as text, while the secondary session property above
    // gives only the kind of session as a number.
    case QelCustomSessionProp_ServiceId: {
      char16_t* raw = nullptr;
      HRESULT hr = QelUuidToString(m_service, &raw);
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      out->bstrVal = QuibAllocString(raw);
      QuibFreeString(raw);
      return out->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case QelCustomSessionProp_Mode:
      out->vt = VT_I4;
      out->lVal = m_adapter->Mode();
      return S_OK;
    case QelCustomSessionProp_Data:
      // Having no data is not an error: the result is S_OK with an empty VARIANT.
      if (!m_data) return S_OK;
      out->vt = VT_DISPATCH;
      out->pdispVal = static_cast<IQelIm*>(m_data.Get());
      // The VARIANT owns a reference of its own, which the caller drops by clearing it.
      out->pdispVal->AddRef();
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelCustomSession::put_Property(int32_t id, VARIANT value) {
  if (!m_adapter) return E_UNEXPECTED;
  if (id == QelCustomSessionProp_Mode) {
    // The mode can change only before anything has been sent or received, since each mode has its
    // own transport object.
    if (m_state != QelSecondarySessionState_Offline) return E_FAIL;
    if (value.lVal < 0 || value.lVal > kLastMode) return E_INVALIDARG;
    TQelPtr<TQelCsAdapter> adapter;
    // The new adapter is made before the old one is touched, so if creation fails the session
    // keeps working in its former mode.
    HRESULT hr = CreateAdapter(value.lVal, adapter.Out());
    if (FAILED(hr)) return hr;
    // The replaced adapter may outlive this call if someone else holds it, so it loses its owner
    // before the new one takes its place.
    m_adapter->SetOwner(nullptr);
    m_adapter = std::move(adapter);
    m_adapter->SetOwner(this);
    return S_OK;
  }
  if (id == QelCustomSessionProp_Data) {
    TQelSessionHandle* session = Handle();
    if (!session) return E_UNEXPECTED;
    TQelPtr<TQelIm> im;
    HRESULT hr = session->VariantToIm(value, im.Out(), nullptr);
    if (FAILED(hr)) return hr;
    // The old data is replaced only after the conversion has succeeded. The new data goes out with
    // the next Invite.
    m_data = std::move(im);
    return S_OK;
  }
  return E_INVALIDARG;
}

// --- Adapter reports -----------------------------------------------------------------

void TQelCustomSession::OnStateChange(TQelCsAdapter* adapter, int32_t state, HRESULT result) {
  // Reports from an adapter that is no longer the current one are dropped, here and in the other
  // report methods, so a replaced transport cannot change the state.
  if (!IsCurrent(adapter)) return;
  TQelSessionHandle* session = Handle();
  // The state is stored before the event fires, so a handler that reads the State property sees
  // the new value. It is stored even when there is no session left to fire through.
  m_state = state;
  // The list is filled on going online only if it is empty, so participants already reported by
  // the adapter are not entered again. This precedes the event, so its handler can read them.
  if (state == QelSecondarySessionState_Online && m_participants.Count() == 0)
    adapter->InitParticipants(m_participants);
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(state);
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, args);
}

void TQelCustomSession::OnUserJoined(TQelCsAdapter* adapter, IParticipant* participant) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !participant || !session) return;
  TQelPtr<TQelParticipant> listed;
  // The lookup must come before Add, after which the participant would be found either way and a
  // join could not be told from a change.
  const bool known = m_participants.Find(participant, listed.Out()) == S_OK;
  TQelPtr<TQelParticipant> added;
  if (FAILED(m_participants.Add(participant, added.Out())) || !added) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(added.Get());
  // A change event takes two more arguments than a join: the participant a second time and a zero.
  if (known) {
    args.AddDispatch(added.Get());
    args.AddI4(0);
  }
  session->Events().FireEvent(known ? QelEvent_OnParticipantChange : QelEvent_OnParticipantJoined,
                              args);
}

// Shared by both OnUserLeft overloads. The zero and the two empty strings are fixed, as the
// adapter reports carry no further details of a departure.
void TQelCustomSession::FireLeft(TQelParticipant* participant) {
  TQelSessionHandle* session = Handle();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(participant);
  args.AddI4(0);
  args.AddBstr(u"");
  args.AddBstr(u"");
  session->Events().FireEvent(QelEvent_OnParticipantLeft, args);
}

void TQelCustomSession::OnUserLeft(TQelCsAdapter* adapter, IParticipant* participant) {
  if (!IsCurrent(adapter) || !participant) return;
  TQelPtr<TQelParticipant> removed;
  m_participants.Remove(participant, removed.Out());
  FireLeft(removed.Get());
}

void TQelCustomSession::OnUserLeft(TQelCsAdapter* adapter, const char16_t* name) {
  if (!IsCurrent(adapter)) return;
  TQelPtr<TQelParticipant> removed;
  // Only S_OK means that an entry was removed; a name that is not on the list ends here without an
  // event.
  if (m_participants.Remove(name, removed.Out()) != S_OK) return;
  FireLeft(removed.Get());
}

void TQelCustomSession::FinishInvite(IUnknown* context, const char16_t* name, HRESULT result) {
  // The list may hold the last reference to the context.
  TQelPtr<IUnknown> hold;
  hold.Assign(context);
  // The adapter's name is only the fallback. The stream adapter passes null, for example, and the
  // name then comes from the context stored by Invite.
  QUIB::TBstr invitee(name ? name : u"");
  for (auto it = m_invites.begin(); it != m_invites.end(); ++it) {
    // Contexts are matched by address, not by name, so two invites to the same person stay
    // distinct.
    if (static_cast<IUnknown*>(it->Get()) != context) continue;
    invitee = (*it)->Invitee();
    // The name is copied first because erasing may destroy the context. Erasing also invalidates
    // the iterator, so the loop must stop here. The event fires later, when Invitees no longer
    // lists this one.
    m_invites.erase(it);
    break;
  }
  TQelSessionHandle* session = Handle();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(invitee.GetString());
  args.AddI4(TQelContext::TransIdOf(context));
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnInviteResult, args);
}

void TQelCustomSession::OnInviteResult(TQelCsAdapter* adapter, const char16_t* name,
                                       IUnknown* context, HRESULT result) {
  if (!IsCurrent(adapter)) return;
  TQelPtr<TQelCustomSession> alive;
  // The host's handler may release its last reference to the session, so one is held until
  // FinishInvite has returned.
  alive.Assign(this);
  FinishInvite(context, name, result);
}

void TQelCustomSession::OnEjectResult(TQelCsAdapter* adapter, const char16_t* name,
                                      IUnknown* context, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  // The id is the one Eject gave the host, so the result can be matched to its call.
  args.AddI4(TQelContext::TransIdOf(context));
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnEjectResult, args);
}

void TQelCustomSession::OnDataReceived(TQelCsAdapter* adapter, const char16_t* name, IIm* im) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session || !im) return;
  TQelPtr<TQelParticipant> sender;
  // A sender who is not on the list does not stop the data: the event then carries a null
  // participant.
  m_participants.Find(name ? name : u"", sender.Out());
  TQelPtr<TQelIm> wrapped;
  // The host works with wrapped IMs, so the core one is wrapped for this session first; if that
  // fails, no event fires.
  if (FAILED(TQelIm::Create(session->Session(), im, wrapped.Out())) || !wrapped) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(sender.Get());
  args.AddDispatch(static_cast<IQelIm*>(wrapped.Get()));
  session->Events().FireEvent(QelEvent_OnCustomDataReceived, args);
}

void TQelCustomSession::OnSendDataResult(TQelCsAdapter* adapter, const char16_t* name,
                                         IUnknown* context, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session) return;
  TQelPtr<TQelParticipant> peer;
  m_participants.Find(name ? name : u"", peer.Out());
  TQelPtr<IDispatch> object;
  // The context is the object the host passed to SendData. It is asked for IDispatch because event
  // arguments carry that interface, and without a context the argument is null.
  if (context) context->QueryInterface(IID_IDispatch, object.OutVoid());
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(peer.Get());
  args.AddDispatch(object.Get());
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnCustomSendDataResult, args);
}

}  // namespace QELOS
