/*
 * Runs the hub of a hosted message session around one map, from normalized screen name to
 * host-side connection, which holds the host's own in-process end, the online participants and the
 * pending invitees alike. Connections report back through OnStateChange and OnKemoArrival: links
 * that come up or close are announced to the rest, and arriving commands are dispatched and
 * answered under the request's context. The reply to an accepted invite request waits until the
 * invitee's connection comes online or closes. Where the server itself ends a connection, it
 * clears the owner first, so that the end does not come back as an event.
 */
#include "core/peer/generic/ms_server.h"

#include <vector>

#include "core/net/kemo.h"
#include "core/peer/generic/message_session.h"
#include "core/peer/generic/ms_commands.h"
#include "interfaces/net_error.h"
#include "interfaces/peer_message_session.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {

using namespace MSCommand;

// The reply code an invitation that never came online gets, by the error that ended it.
uint16_t InviteFailureCode(IError* error) {
  if (!error) return MessageSessionReply_GeneralFailure;
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  // An error of the Kemo category passes its own code on, cut to 16 bits, so code 4 is answered as
  // 4. If the getters leave the defaults, None and 0, the result is the general failure at the
  // end.
  if (category == ErrorCategory_Kemo) return static_cast<uint16_t>(code);
  if (category == ErrorCategory_Rendezvous && code == RendezvousError_Timeout)
    return MessageSessionReply_Timeout;
  if (category == ErrorCategory_Rendezvous && code == RendezvousError_Rejected)
    return MessageSessionReply_RefusedByClient;
  return MessageSessionReply_GeneralFailure;
}

// A U8 name from the cursor; false when it cannot be read.
bool ReadName(IBuffer* payload, QUIB::TBstr* name) {
  char16_t* text = nullptr;
  if (FAILED(payload->GetUtf8Name(&text))) return false;
  name->Attach(text);
  return true;
}

}  // namespace

// --- Creation -----------------------------------------------------------------------

HRESULT TMSServer::Create(TMSConnection* own, TMSServer** out) {
  if (!own || !out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TMSServer>* made = nullptr;
  HRESULT hr = KVET::CComObject<TMSServer>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  if (!made) return E_OUTOFMEMORY;
  // The reference is taken before Init, which hands this object out as an owner. If Init fails,
  // Release gives up that sole reference and *out stays null.
  made->AddRef();
  hr = made->Init(own);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

// Builds the host's end without a rendezvous session and links the two ends to each other, one
// call per direction. The owner and the map entry are set before linking, so that both are in
// place when the link comes up from the message loop. The map holds the reference; m_hostEnd is a
// raw pointer used to recognise the host's own user.
HRESULT TMSServer::Init(TMSConnection* own) {
  KVET::CComPtr<TMSConnection> hostEnd;
  HRESULT hr = TMSConnection::Create(true, nullptr, nullptr, nullptr, &hostEnd);
  if (FAILED(hr)) return hr;
  hostEnd->SetOwner(this);
  m_hostEnd = hostEnd;
  m_connections[Key(own->ScreenName().GetString())] = hostEnd;
  hostEnd->SetRemoteConnection(own);
  own->SetRemoteConnection(hostEnd);
  return S_OK;
}

// Insertion and lookup both go through this key, so names that normalize alike share one entry. An
// empty result becomes the empty string without GetString being called.
std::u16string TMSServer::Key(const char16_t* name) {
  QUIB::TBstr key(name);
  key.Normalize();
  return key.IsEmpty() ? std::u16string() : std::u16string(key.GetString());
}

TMSConnection* TMSServer::Find(const char16_t* name) const {
  auto it = m_connections.find(Key(name));
  return it == m_connections.end() ? nullptr : it->second.Get();
}

// Searches by pointer, so it needs no name, and leaves the loop at once because erasing
// invalidates the iterator. This may drop the last reference, so callers that go on using the
// connection hold their own. m_hostEnd is cleared along with its entry, or it would dangle.
void TMSServer::Erase(TMSConnection* connection) {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->second.Get() != connection) continue;
    m_connections.erase(it);
    break;
  }
  if (connection == m_hostEnd) m_hostEnd = nullptr;
}

// --- Operations -----------------------------------------------------------------------

HRESULT TMSServer::Invite(const char16_t* invitee, const char16_t* invitation,
                          const char16_t* language, IBuffer* serviceData,
                          IUnknown* inviteContext) {
  // Find also sees pending invitees, so a second invitation to the same name fails while the first
  // is still open.
  if (!m_owner || m_shuttingDown || Find(invitee)) return E_FAIL;
  KVET::CComPtr<IRendezvousSession> session;
  KVET::CComPtr<IProposal> proposal;
  HRESULT hr = m_owner->CreateRendezvousSession(invitee, invitation, language, &session,
                                                &proposal);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<TMSConnection> connection;
  hr = TMSConnection::Create(true, session, inviteContext, proposal, &connection);
  if (FAILED(hr)) return hr;
  connection->SetOwner(this);
  m_connections[Key(invitee)] = connection;
  hr = connection->Connect(serviceData);
  // Undoes the registration, so the name can be invited again. With the owner cleared, the failure
  // reaches the caller only through hr and not also through HandleClosed.
  if (FAILED(hr)) {
    connection->SetOwner(nullptr);
    Erase(connection);
  }
  return hr;
}

HRESULT TMSServer::CancelOne(TMSConnection* connection) {
  KVET::CComPtr<TMSConnection> hold(connection);
  connection->SetOwner(nullptr);
  if (FAILED(connection->CancelProposal()) ||
      FAILED(connection->Disconnect(MessageSessionSignOff_Cancelled)))
    return E_UNEXPECTED;
  return S_OK;
}

HRESULT TMSServer::CancelProposal(const char16_t* name) {
  if (name && *name) {
    TMSConnection* connection = Find(name);
    if (!connection) return E_FAIL;
    KVET::CComPtr<TMSConnection> hold(connection);
    Erase(connection);
    return CancelOne(connection);
  }
  // With an empty name the whole map is moved into a local one first. The loop then walks a
  // container that no callback can change, and the local map keeps the connections alive
  // meanwhile.
  TMap all;
  all.swap(m_connections);
  m_hostEnd = nullptr;
  for (auto& [key, connection] : all)
    if (FAILED(CancelOne(connection))) return E_UNEXPECTED;
  return S_OK;
}

HRESULT TMSServer::Eject(const char16_t* name) {
  TMSConnection* found = Find(name);
  if (!found) return E_FAIL;
  KVET::CComPtr<TMSConnection> connection(found);
  // Without an owner the disconnect cannot arrive in HandleClosed, which would announce the
  // departure a second time.
  connection->SetOwner(nullptr);
  HRESULT hr = connection->Disconnect(MessageSessionSignOff_Ejected);
  if (FAILED(hr)) return hr;
  // Erased before the announcement, so the ejected participant is not among those told. The local
  // reference keeps it alive, since SendUsersLeft still reads its name.
  Erase(connection);
  for (auto& [key, other] : m_connections) SendUsersLeft(other, connection);
  return S_OK;
}

HRESULT TMSServer::Shutdown() {
  if (m_shuttingDown) return S_FALSE;
  // Set before anything is closed: from here on Invite refuses new entries, and a later call, such
  // as the one from FinalRelease, returns S_FALSE.
  m_shuttingDown = true;
  TMap all;
  all.swap(m_connections);
  m_hostEnd = nullptr;
  for (auto& [key, connection] : all) {
    connection->SetOwner(nullptr);
    connection->Disconnect(MessageSessionSignOff_Shutdown);
  }
  return S_OK;
}

// --- Connection events --------------------------------------------------------------

void TMSServer::OnStateChange(TMSConnection* connection, RendezvousState state,
                              IError* error) {
  // Keeps the server alive until the handlers are done, even if one of their calls leads to its
  // last outside reference being released.
  KVET::CComPtr<IUnknown> self(static_cast<IUnknown*>(this));
  if (state == RendezvousState_Connected) HandleOnline(connection);
  if (state == RendezvousState_Closed) HandleClosed(connection, error);
}

// The newcomer first gets the list of all connected users, then the session info; the others get a
// record of the newcomer alone. Entries that are still pending are in the loop too, and a send
// that fails for them is ignored.
void TMSServer::HandleOnline(TMSConnection* connection) {
  SendUsersJoined(connection, nullptr);
  SendInfoUpdate(connection);
  for (auto& [key, other] : m_connections)
    if (other.Get() != connection) SendUsersJoined(other, connection);
  QUIB::TBstr requester;
  KVET::CComPtr<TMSConnection::TContext> context;
  // Taking the context out here settles the invite request: a later close finds none and is
  // treated as an ordinary departure. The reply is skipped if the requester has no entry any more.
  if (FAILED(connection->TransferInviteContext(&requester, &context))) return;
  if (TMSConnection* to = Find(requester.GetString())) SendSuccess(to, context);
}

void TMSServer::HandleClosed(TMSConnection* connection, IError* error) {
  KVET::CComPtr<TMSConnection> hold(connection);
  connection->SetOwner(nullptr);
  Erase(connection);
  QUIB::TBstr requester;
  KVET::CComPtr<TMSConnection::TContext> context;
  // A context still present means that HandleOnline never took it, so the invitation failed before
  // coming online. Only the requester is told then, because the others never saw this user join.
  if (SUCCEEDED(connection->TransferInviteContext(&requester, &context))) {
    if (TMSConnection* to = Find(requester.GetString()))
      SendError(to, InviteFailureCode(error), context);
    return;
  }
  for (auto& [key, other] : m_connections) SendUsersLeft(other, connection);
}

void TMSServer::OnKemoArrival(TMSConnection* connection, const TKemoHeader& header,
                              IBuffer* payload, uint16_t, IUnknown* context) {
  KVET::CComPtr<IUnknown> self(static_cast<IUnknown*>(this));
  // An eject can remove the very connection that asked for it; this reference keeps it valid for
  // the reply below.
  KVET::CComPtr<TMSConnection> hold(connection);
  HRESULT hr = S_OK;
  switch (header.type) {
    case kMessageToHost:
      hr = HandleRelay(connection, payload, context);
      break;
    case kInvite:
    case kEject:
      // Identity is decided by the connection the command came in on, not by anything in its
      // payload. Other participants get the request-denied reply.
      if (connection != m_hostEnd) {
        hr = E_ACCESSDENIED;
      } else if (header.type == kInvite) {
        // Success sends nothing here; HandleOnline or HandleClosed answers later with the stored
        // context. A failure is answered at the end of this method.
        hr = HandleInvite(payload, context);
      } else if (SUCCEEDED(hr = HandleEject(payload))) {
        SendSuccess(connection, context);
      }
      break;
    default:
      SendError(connection, MessageSessionReply_InvalidKemo, context);
      return;
  }
  if (FAILED(hr))
    SendError(connection,
              hr == E_ACCESSDENIED ? MessageSessionReply_RequestDenied
                                   : MessageSessionReply_GeneralFailure,
              context);
}

// --- Requests -------------------------------------------------------------------------

HRESULT TMSServer::HandleRelay(TMSConnection* from, IBuffer* payload, IUnknown* context) {
  tagKemoCookie cookie{};
  uint16_t channel = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(payload->GetBlock(sizeof cookie, reinterpret_cast<uint8_t*>(&cookie))) ||
      FAILED(payload->GetU16(&channel)) || FAILED(payload->GetTlvBlock(&block)) || !block)
    return E_FAIL;
  // The echo tag is an instruction to the server, so it is read and then removed before the block
  // is passed on.
  const bool echo = block->IsTagPresent(kTlvEcho) == S_OK;
  block->RemoveTag(kTlvEcho);
  // The sender record is built from the name of the connection, not from the request. DumpUser
  // leaves the cursor at the end, so it is set back to 0 before the buffer becomes a value.
  KVET::CComPtr<IBuffer> sender;
  if (FAILED(CreateBuffer(&sender)) || FAILED(DumpUser(from, true, sender)) ||
      FAILED(sender->SetPosition(0)) || FAILED(block->SetValueAsBuffer(kTlvSender, sender)))
    return E_FAIL;
  if (block->IsTagPresent(kTlvToEveryone) != S_OK) {
    QUIB::TBstr recipient;
    if (FAILED(block->GetValueAsCharArray(kTlvRecipient, u"utf-8", recipient.GetBstrPtr())))
      return E_FAIL;
    TMSConnection* to = Find(recipient.GetString());
    if (!to || FAILED(SendChannelMsgToClient(to, cookie, channel, block))) return E_FAIL;
    return SendSuccess(from, context);
  }
  // Targets are copied with references first, so a change to the map during sending cannot upset
  // the loop. With A, B and C in the map, a message from A goes to B and C, or with echo to all
  // three. Single send failures are ignored and A still gets success.
  std::vector<KVET::CComPtr<TMSConnection>> targets;
  for (auto& [key, other] : m_connections)
    if (other.Get() != from || echo) targets.push_back(other);
  for (auto& to : targets) SendChannelMsgToClient(to, cookie, channel, block);
  return SendSuccess(from, context);
}

HRESULT TMSServer::HandleInvite(IBuffer* payload, IUnknown* context) {
  QUIB::TBstr invitee, text;
  char16_t* raw = nullptr;
  if (!ReadName(payload, &invitee) || FAILED(payload->GetUtf8String(&raw))) return E_FAIL;
  text.Attach(raw);
  int32_t remaining = 0;
  // Whatever follows the name and the text is service data for the invitee; with 0 bytes left,
  // serviceData stays null.
  payload->GetRemainingBytes(&remaining);
  KVET::CComPtr<IBuffer> serviceData;
  uint8_t* bytes = nullptr;
  if (remaining > 0 && (FAILED(payload->GetPointer(remaining, &bytes)) ||
                        FAILED(CreateBuffer(remaining, bytes, &serviceData))))
    return E_FAIL;
  if (serviceData) serviceData->SetPosition(0);
  return Invite(invitee.GetString(), text.GetString(), nullptr, serviceData, context);
}

HRESULT TMSServer::HandleEject(IBuffer* payload) {
  QUIB::TBstr name;
  if (!ReadName(payload, &name)) return E_FAIL;
  return Eject(name.GetString());
}

// --- Commands -------------------------------------------------------------------------

HRESULT TMSServer::SendError(TMSConnection* to, uint16_t code, IUnknown* context) {
  // Code 0 is success, which is how SendSuccess uses this method. The context carries the id of
  // the request being answered.
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU16(code))) return E_FAIL;
  return to->SendKemo(TMSConnection::kSessionFamily, kReply, payload, context);
}

// Appends one user record: the name, then five 16-bit words, the last three being the state tag,
// its value length of 2 and the value. Records can follow one another in a payload, as in the full
// list.
HRESULT TMSServer::DumpUser(TMSConnection* connection, bool joined, IBuffer* buffer) {
  const QUIB::TBstr name = connection->ScreenName();
  if (FAILED(buffer->PutUtf8Name(name.GetString())) || FAILED(buffer->PutU16(0)) ||
      FAILED(buffer->PutU16(1)) || FAILED(buffer->PutU16(kTlvUserState)) ||
      FAILED(buffer->PutU16(2)) || FAILED(buffer->PutU16(joined ? kUserJoined : 0)))
    return E_FAIL;
  return S_OK;
}

HRESULT TMSServer::SendUsersJoined(TMSConnection* to, TMSConnection* who) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  if (who) {
    if (FAILED(DumpUser(who, true, payload))) return E_FAIL;
  } else {
    // A null who means everyone online. Pending invitees are in the map as well, so the state
    // check keeps them off the list.
    for (auto& [key, connection] : m_connections)
      if (connection->GetState() == RendezvousState_Connected &&
          FAILED(DumpUser(connection, true, payload)))
        return E_FAIL;
  }
  return to->SendKemo(TMSConnection::kSessionFamily, kUsersJoined, payload, nullptr);
}

HRESULT TMSServer::SendUsersLeft(TMSConnection* to, TMSConnection* who) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(DumpUser(who, false, payload)))
    return E_FAIL;
  return to->SendKemo(TMSConnection::kSessionFamily, kUsersLeft, payload, nullptr);
}

HRESULT TMSServer::SendInfoUpdate(TMSConnection* to) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU16(kInfoExchange)) ||
      FAILED(payload->PutU08(0)) || FAILED(payload->PutU16(0)) ||
      FAILED(payload->PutU08(kInfoDetail)) || FAILED(payload->PutU16(0)))
    return E_FAIL;
  return to->SendKemo(TMSConnection::kSessionFamily, kSessionInfo, payload, nullptr);
}

HRESULT TMSServer::SendChannelMsgToClient(TMSConnection* to, const tagKemoCookie& cookie,
                                          uint16_t channel, ITlvBlock* block) {
  // Each recipient gets a payload of its own, because each send has its own header and id.
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) ||
      FAILED(payload->PutBlock(sizeof cookie, reinterpret_cast<const uint8_t*>(&cookie))) ||
      FAILED(payload->PutU16(channel)) || FAILED(KemoDumpObject(block, payload, 0)))
    return E_FAIL;
  return to->SendKemo(TMSConnection::kSessionFamily, kMessageToParticipant, payload, nullptr);
}

}  // namespace ZOLT
