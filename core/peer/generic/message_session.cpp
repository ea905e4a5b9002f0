/*
 * Acts as one user's end of a message session. Requests build a payload and pass through
 * SendRequest, which wraps the name and the caller's context in a TContext and sends it along over
 * m_connection. Replies and host commands come in at OnKemoArrival, which picks a handler; the
 * handlers update m_participants and m_state and call m_owner. InitSend or InitRecv has to succeed
 * before requests can go out, because they create the connection. A hosted session also holds
 * m_host, which inviting and cancelling need.
 */
#include "core/peer/generic/message_session.h"

#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/peer/generic/ms_commands.h"
#include "core/peer/generic/ms_server.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "interfaces/net_error.h"

namespace ZOLT {

namespace {

using namespace MSCommand;

QUIB::TBstr NameOf(IParticipant* participant) {
  QUIB::TBstr name;
  participant->GetScreenName(name.GetBstrPtr());
  return name;
}

// A payload that starts as messages and client errors do: the message's cookie, then
// the channel.
HRESULT StartImPayload(IIm* im, IBuffer** out) {
  tagKemoCookie cookie{};
  im->GetTolvCookie(&cookie);
  KVET::CComPtr<IBuffer> payload;
  // The local pointer owns the payload until Detach, so a failed write frees it and leaves *out
  // untouched.
  HRESULT hr = CreateKemoPayload(&payload);
  if (FAILED(hr)) return hr;
  if (FAILED(payload->PutBlock(sizeof cookie, reinterpret_cast<const uint8_t*>(&cookie))) ||
      FAILED(payload->PutU16(kChannel)))
    return E_FAIL;
  *out = payload.Detach();
  return S_OK;
}

}  // namespace

// --- Contexts -------------------------------------------------------------------------

TMessageSession::TContext* TMessageSession::TContext::Make(const char16_t* name,
                                                           IUnknown* context) {
  // The result carries one reference that the caller must take over, as SendRequest does with
  // Attach. Null means that the object or the copy of the name could not be made.
  KVET::CComObject<TContext>* made = nullptr;
  if (FAILED(KVET::CComObject<TContext>::CreateInstance(&made)) || !made) return nullptr;
  made->AddRef();
  if (!made->name.TryAssign(name)) {
    made->Release();
    return nullptr;
  }
  made->context = context;
  return made;
}

TMessageSession::TContext* TMessageSession::TContext::From(IUnknown* unknown) {
  if (!unknown) return nullptr;
  IUnknown* found = nullptr;
  // The private IID is the type check: a foreign context does not answer it and gives null, so the
  // downcast below is reached just for a TContext.
  if (FAILED(unknown->QueryInterface(kMessageSessionContextIid,
                                     reinterpret_cast<void**>(&found))) ||
      !found)
    return nullptr;
  found->Release();  // the caller's reference keeps it
  return static_cast<TContext*>(found);
}

// --- Creation and the end ---------------------------------------------------------------

HRESULT TMessageSession::Create(TMessageSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TMessageSession>* made = nullptr;
  HRESULT hr = KVET::CComObject<TMessageSession>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  if (!made) return E_OUTOFMEMORY;
  // This is the reference handed to the caller.
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT TMessageSession::InitSend(IGenericAgentInternal* agent, const GUID& service,
                                  const char16_t*, bool secure) {
  if (!agent) return E_POINTER;
  if (secure) return E_NOTIMPL;
  m_agent = agent;
  m_service = service;
  QUIB::TBstr ownName;
  HRESULT hr = agent->GetScreenName(ownName.GetBstrPtr());
  if (FAILED(hr)) return hr;
  // No rendezvous session is passed: this is the participant side of an in-process link, and the
  // host created below is given it as its own user's connection.
  hr = TMSConnection::Create(false, nullptr, nullptr, nullptr, &m_connection);
  if (FAILED(hr)) return hr;
  // The name has to be set before the host gets the connection. The host's side of an in-process
  // link copies it in SetRemoteConnection, and SetScreenName refuses a second name.
  m_connection->SetScreenName(ownName.GetString());
  m_connection->SetOwner(this);
  hr = TMSServer::Create(m_connection, &m_host);
  if (FAILED(hr)) {
    // Without a host the connection leads nowhere, so it is undone; later requests then fail with
    // E_UNEXPECTED.
    DropConnection();
    return hr;
  }
  m_host->SetOwner(this);
  return S_OK;
}

HRESULT TMessageSession::InitRecv(IGenericAgentInternal* agent, IProposal* proposal) {
  if (!agent || !proposal) return E_POINTER;
  m_agent = agent;
  proposal->GetServiceUuid(&m_service);
  KVET::CComPtr<IRendezvousSession> session;
  HRESULT hr = agent->ReceiveRawRS(proposal, &session);
  if (FAILED(hr)) return hr;
  // The connection takes its screen name from the rendezvous session when first asked, so none is
  // set here.
  hr = TMSConnection::Create(false, session, nullptr, nullptr, &m_connection);
  if (FAILED(hr)) return hr;
  m_connection->SetOwner(this);
  // Accept and Reject work in the proposed state alone. It is set here by hand because the
  // connection itself reports just closed, connecting or connected.
  ChangeState(RendezvousState_Proposed, nullptr);
  return S_OK;
}

void TMessageSession::DropConnection() {
  if (!m_connection) return;
  // The owner is cleared first: someone else may still hold the connection, and it must not call
  // back into a session that has let go of it.
  m_connection->SetOwner(nullptr);
  m_connection.Release();
}

void TMessageSession::FinalRelease() {
  if (m_host) {
    // The host forgets this session before it shuts down, so its closing events are not sent to an
    // object that is being destroyed.
    m_host->SetOwner(nullptr);
    m_host->Shutdown();
    m_host.Release();
  }
  DropConnection();
  m_owner = nullptr;
}

// --- Simple operations ------------------------------------------------------------------

HRESULT TMessageSession::SetOwner(IMessageSessionOwner* owner) {
  // The pointer is kept without a reference, so an owner that goes away first must set null here
  // before it does.
  m_owner = owner;
  return S_OK;
}

HRESULT TMessageSession::GetName(char16_t** out) { return out ? E_NOTIMPL : E_POINTER; }
HRESULT TMessageSession::GetCreationTime(uint32_t* out) { return out ? E_NOTIMPL : E_POINTER; }
HRESULT TMessageSession::GetMaxOccupants(int32_t* out) { return out ? E_NOTIMPL : E_POINTER; }

HRESULT TMessageSession::GetNumOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_participants.GetCount();
  return S_OK;
}

HRESULT TMessageSession::GetOccupantList(IObjectList** out) {
  if (!out) return E_POINTER;
  return m_participants.Get(out);
}

HRESULT TMessageSession::GetState(RendezvousState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TMessageSession::Accept() {
  // Nothing but InitRecv leads to the proposed state, so a hosted session gets E_UNEXPECTED here.
  // So does a joined one whose state has already moved on.
  if (m_state != RendezvousState_Proposed || !m_connection) return E_UNEXPECTED;
  return m_connection->Accept();
}

HRESULT TMessageSession::Reject(RejectReason reason) {
  if (m_state != RendezvousState_Proposed || !m_connection) return E_UNEXPECTED;
  return m_connection->Reject(reason);
}

HRESULT TMessageSession::CreateMessage(const char16_t* text, const char16_t* language,
                                       IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_agent) return E_UNEXPECTED;
  KVET::CComPtr<ITolvManagerInternal> manager;
  KVET::CComPtr<IImChannel> channel;
  HRESULT hr = m_agent->GetTolvManager(&manager);
  if (FAILED(hr)) return hr;
  if (!manager) return E_UNEXPECTED;
  // Messages are made by the agent's own IM channel, not by the session, so they can be created
  // before the session is connected.
  hr = manager->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&channel));
  if (FAILED(hr)) return hr;
  return channel->CreateMessage(text, language, 0, out);
}

HRESULT TMessageSession::CreateRendezvousSession(const char16_t* peer,
                                                 const char16_t* invitation,
                                                 const char16_t* language,
                                                 IRendezvousSession** session,
                                                 IProposal** proposal) {
  if (!m_agent) return E_UNEXPECTED;
  // The service is the one stored by InitSend or InitRecv. Security is fixed to none, in line with
  // InitSend refusing a secure session.
  return m_agent->CreateRawRS(m_service, peer, invitation, language, RendezvousSecurity_None,
                              session, proposal);
}

HRESULT TMessageSession::CancelProposal(const char16_t* name) {
  if (!m_host) return E_FAIL;
  return m_host->CancelProposal(name);
}

HRESULT TMessageSession::Close() {
  // A hosted session ends through its host and returns the host's result. A joined one just lets
  // its connection go and returns S_FALSE; the connection is unhooked first, so the owner hears no
  // state change from this.
  if (m_host) return m_host->Shutdown();
  DropConnection();
  return S_FALSE;
}

// --- Requests ---------------------------------------------------------------------------

HRESULT TMessageSession::SendRequest(uint16_t type, IBuffer* payload, const char16_t* name,
                                     IUnknown* context) {
  if (!m_connection) return E_UNEXPECTED;
  KVET::CComPtr<IUnknown> request;
  // Attach takes over the reference from Make without adding one. The connection files the context
  // under the request's id and gives it back with the reply, where HandleReply unpacks it.
  request.Attach(TContext::Make(name, context));
  if (!request) return E_OUTOFMEMORY;
  return m_connection->SendKemo(TMSConnection::kSessionFamily, type, payload, request);
}

HRESULT TMessageSession::SendMessage(const char16_t* recipient, IIm* im, IUnknown* context) {
  if (!im) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  HRESULT hr = StartImPayload(im, &payload);
  if (FAILED(hr)) return hr;
  const bool everyone = !recipient || !*recipient;
  // A null or empty recipient writes the empty TLV 1, for everyone; "bob" writes TLV 2 with the
  // name in UTF-8 instead. The IM follows as TLV 5 in both cases.
  if (FAILED(everyone ? KemoPutEmptyTlv(payload, kTlvToEveryone)
                      : KemoPutEncodedStringTlv(payload, kTlvRecipient, u"utf-8", recipient)) ||
      FAILED(KemoPutObjectTlv(payload, kTlvIm, im, kImForm)))
    return E_FAIL;
  return SendRequest(kMessageToHost, payload, recipient, context);
}

HRESULT TMessageSession::Invite(const char16_t* invitee, const char16_t* invitation,
                                const char16_t* language, IBuffer* serviceData,
                                IUnknown* context) {
  (void)language;  // the invitation carries no language
  if (!m_host) return E_FAIL;
  // The check uses the local list, which holds the users announced so far. Someone invited but not
  // yet joined is not in it and passes.
  if (m_participants.Find(invitee, nullptr) == S_OK) return MS_E_ALREADY_PARTICIPANT;
  KVET::CComPtr<IBuffer> payload;
  HRESULT hr = CreateKemoPayload(&payload);
  if (FAILED(hr)) return hr;
  hr = payload->PutUtf8Name(invitee);
  if (FAILED(hr)) return hr;
  // The whole service data goes out, wherever the caller left its position (a buffer
  // just written is positioned at its end).
  if (serviceData && FAILED(serviceData->SetPosition(0))) return E_FAIL;
  // The payload is the invitee's name, the invitation text (empty when null) and then the raw
  // service data, which runs to the end without a length of its own.
  if (FAILED(payload->PutUtf8String(invitation ? invitation : u"")) ||
      (serviceData && FAILED(KemoConcatBuffers(payload, serviceData))))
    return E_FAIL;
  if (serviceData) {
    int32_t total = 0;
    payload->GetTotalBytes(&total);
    payload->SetPosition(total);
  }
  return SendRequest(kInvite, payload, invitee, context);
}

HRESULT TMessageSession::Eject(const char16_t* name, IUnknown* context) {
  KVET::CComPtr<IBuffer> payload;
  HRESULT hr = CreateKemoPayload(&payload);
  if (FAILED(hr)) return hr;
  hr = payload->PutUtf8Name(name);
  if (FAILED(hr)) return hr;
  // Unlike Invite, this does not need m_host: the request goes over the connection, so a joined
  // session can send it too.
  return SendRequest(kEject, payload, name, context);
}

HRESULT TMessageSession::SendClientError(const char16_t* peer, IIm* im, ClientErrorCode code) {
  if (!im) return E_POINTER;
  if (!m_connection) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  HRESULT hr = StartImPayload(im, &payload);
  if (FAILED(hr)) return hr;
  hr = payload->PutUtf8Name(peer);
  if (FAILED(hr)) return hr;
  if (FAILED(payload->PutU16(static_cast<uint16_t>(code)))) return E_FAIL;
  // No context is passed, so the id is the bare command type and nothing is filed for a reply. A
  // reply to it would be dropped in HandleReply for want of a TContext.
  return m_connection->SendKemo(TMSConnection::kSessionFamily, kClientError, payload, nullptr);
}

// --- The own connection's events --------------------------------------------------------

void TMessageSession::ChangeState(RendezvousState state, IError* error) {
  // A repeated state is dropped together with its error. The connection reports connecting for
  // several of its inner states, so repeats are normal.
  if (m_state == state) return;
  // Stored before the owner is called, so that GetState inside the callback already gives the new
  // state.
  m_state = state;
  if (m_owner) m_owner->OnStateChange(this, state, error);
}

void TMessageSession::OnStateChange(TMSConnection*, RendezvousState state, IError* error) {
  // The owner may release the session from its callback; this reference keeps it alive until the
  // method returns.
  KVET::CComPtr<IMessageSession> self(this);
  // An online connection has only finished its handshake. The session counts as connected once the
  // host's session information arrives in HandleSessionInfo.
  if (state == RendezvousState_Connected) return;  // joining is marked by the host
  // A hosted session cannot go on without its own user, so the closing of the own link ends the
  // host as well, before the owner is told.
  if (state == RendezvousState_Closed && m_host) m_host->Shutdown();
  ChangeState(state, error);
}

void TMessageSession::OnKemoArrival(TMSConnection*, const TKemoHeader& header,
                                    IBuffer* payload, uint16_t requestType,
                                    IUnknown* context) {
  KVET::CComPtr<IMessageSession> self(this);
  switch (header.type) {
    case kReply:
      HandleReply(payload, requestType, context);
      break;
    case kSessionInfo:
      HandleSessionInfo();
      break;
    case kUsersJoined:
    case kUsersLeft:
      HandleUsers(payload, header.type == kUsersJoined);
      break;
    case kMessageToParticipant:
      HandleMessage(payload);
      break;
    case kSessionOwner:
      HandleSessionOwner(payload);
      break;
    default:
      break;
  }
}

void TMessageSession::HandleReply(IBuffer* payload, uint16_t requestType, IUnknown* context) {
  TContext* request = TContext::From(context);
  // Commands sent without a context, and ids the connection no longer knows, end here: there is no
  // name or caller's context to report.
  if (!request || !m_owner) return;
  int32_t at = 0;
  uint16_t code = 0;
  // The code is read by position, not taken from the stream, because KemoMakeError is to build the
  // error from the payload starting at the code. A code of 0 means success and leaves the error
  // null.
  if (FAILED(payload->GetPosition(&at)) || FAILED(payload->GetU16AtPosition(at, &code))) return;
  KVET::CComPtr<IError> error;
  if (code != 0) KemoMakeError(payload, &error);
  const char16_t* name = request->name.GetString();
  // Replies share one command, so the request type, which the connection takes from the low 16
  // bits of the id, decides which callback is due.
  switch (requestType) {
    case kMessageToHost:
      m_owner->OnSendMessageReply(this, name, request->context, error);
      break;
    case kInvite:
      m_owner->OnInviteReply(this, name, request->context, error);
      break;
    case kEject:
      m_owner->OnEjectReply(this, name, request->context, error);
      break;
    default:
      break;
  }
}

void TMessageSession::HandleSessionInfo() {
  // The first session information marks the user as joined; a later one is reported as a change of
  // the session.
  if (m_state < RendezvousState_Connected) {
    ChangeState(RendezvousState_Connected, nullptr);
  } else if (m_owner) {
    m_owner->OnSessionChange(this);
  }
}

void TMessageSession::HandleUsers(IBuffer* payload, bool joined) {
  for (;;) {
    int32_t remaining = 0;
    // One command may carry several user records back to back. The loop ends when no bytes remain
    // or a record cannot be read; the records before it have already taken effect.
    if (FAILED(payload->GetRemainingBytes(&remaining)) || remaining <= 0) return;
    KVET::CComPtr<IParticipant> user;
    if (FAILED(KemoMakeObject(CLSID_Participant, payload, kUserForm, IID_IParticipant,
                              reinterpret_cast<void**>(&user))) ||
        !user)
      return;
    const QUIB::TBstr name = NameOf(user);
    KVET::CComPtr<IParticipant> listed;
    const bool known = m_participants.Find(name.GetString(), &listed) == S_OK;
    // A second join of a listed name and the leaving of an unknown one are both ignored, so a name
    // is listed once.
    if (joined && !known) {
      m_participants.Add(user);
      // Users announced before the session is connected are listed without a callback; the owner
      // finds them through GetOccupantList when it hears of the connected state.
      if (m_state == RendezvousState_Connected && m_owner) m_owner->OnUserJoined(this, user);
    } else if (!joined && known) {
      // The owner is told while the participant is still listed, and gets the listed object, not
      // the copy just read from the payload.
      if (m_owner) m_owner->OnUserLeft(this, listed);
      m_participants.Remove(listed);
    }
  }
}

void TMessageSession::HandleMessage(IBuffer* payload) {
  tagKemoCookie cookie{};
  uint16_t channel = 0;
  KVET::CComPtr<ITlvBlock> block;
  // The fields are read in the order StartImPayload writes them. The cookie is read just to reach
  // the channel, and a message on another channel is dropped.
  if (FAILED(payload->GetBlock(sizeof cookie, reinterpret_cast<uint8_t*>(&cookie))) ||
      FAILED(payload->GetU16(&channel)) || channel != kChannel ||
      FAILED(payload->GetTlvBlock(&block)) || !block)
    return;
  KVET::CComPtr<IParticipant> sender;
  KVET::CComPtr<IIm> im;
  // Both the sender's record and the IM must be readable; otherwise the message is dropped without
  // telling the owner.
  if (FAILED(KemoMakeObject(CLSID_Participant, block, kTlvSender, kUserForm, IID_IParticipant,
                            reinterpret_cast<void**>(&sender))) ||
      FAILED(KemoMakeObject(CLSID_Im, block, kTlvIm, kImForm, IID_IIm,
                            reinterpret_cast<void**>(&im))))
    return;
  if (m_owner) m_owner->OnMessageReceived(this, sender, im);
}

void TMessageSession::HandleSessionOwner(IBuffer* payload) {
  char16_t* raw = nullptr;
  if (FAILED(payload->GetUtf8Name(&raw))) return;
  QUIB::TBstr owner;
  // Attach hands the raw string to the TBstr, which frees it on each way out.
  owner.Attach(raw);
  KVET::CComPtr<IObjectList> list;
  if (FAILED(m_participants.Get(&list)) || !list) return;
  int32_t count = 0;
  list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IUnknown> item;
    KVET::CComPtr<IParticipant> participant;
    if (FAILED(list->GetObject(i, &item)) || !item ||
        FAILED(item->QueryInterface(IID_IParticipant, reinterpret_cast<void**>(&participant))))
      continue;
    // The flag is written for each listed participant, not just the match, so a former owner loses
    // it when another name is announced.
    participant->SetOwner(NameOf(participant).CompareNormal(owner.GetString()) == 0);
  }
}

}  // namespace ZOLT
