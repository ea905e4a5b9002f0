/*
 * Runs one chat room over its own service connection. Join checks the manager's room limit and
 * connects the service; requests then leave through SendKemo, and OnKemoArrival passes what comes
 * back to a handler by subtype, which updates the room's state and tells the listeners. Answers to
 * message, eject and uneject requests meet in HandleFailure, where the request's context object
 * carries what is needed to finish the work. The occupant map, the pending proposals and the
 * ejected names depend on one another: an arriving occupant settles its invitation, and inviting
 * an ejected user sends an uneject first. Join needs what both Init methods set.
 */
#include "core/messaging/chat_room.h"

#include <algorithm>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/messaging/chat_support.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_tolv.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TChatRoom)

namespace {

// Command subtypes of the room's service. Those in the switch of OnKemoArrival arrive from the
// server; kSendMessage, kPauseAck, kEject and kUneject are sent from here, and kClientError and
// kTyping go both ways.
constexpr uint16_t kError = 0x01;
constexpr uint16_t kDescriptionUpdate = 0x02;
constexpr uint16_t kJoined = 0x03;
constexpr uint16_t kLeft = 0x04;
constexpr uint16_t kSendMessage = 0x05;
constexpr uint16_t kMessage = 0x06;
constexpr uint16_t kClientError = 0x09;
constexpr uint16_t kPause = 0x0A;
constexpr uint16_t kPauseAck = 0x0B;
constexpr uint16_t kResume = 0x0C;
constexpr uint16_t kTyping = 0x22;
constexpr uint16_t kEject = 0x24;
constexpr uint16_t kUneject = 0x25;
constexpr uint16_t kOwner = 0x30;

constexpr uint16_t kChatChannel = 3;
// TLV tags inside message and typing payloads. An outgoing message carries either kTagPublic or
// kTagWhisper, and on arrival the presence of kTagWhisper is what marks a whisper.
constexpr uint16_t kTagPublic = 1;
constexpr uint16_t kTagWhisper = 2;
constexpr uint16_t kTagSender = 3;
constexpr uint16_t kTagMessage = 5;
constexpr uint16_t kTagEnd = 6;

// TLV tags of the room description, read by LoadDescription.
constexpr int32_t kTagCharset = 0x00D6;
constexpr int32_t kTagLanguage = 0x00D7;
constexpr int32_t kTagName = 0x00D3;
constexpr int32_t kTagFullName = 0x006A;
constexpr int32_t kTagDescription = 0x00CC;
constexpr int32_t kTagDescriptionUrl = 0x00CD;
constexpr int32_t kTagFlags = 0x00C9;
constexpr int32_t kTagCreationTime = 0x00CA;
constexpr int32_t kTagMaxMessage = 0x00D1;
constexpr int32_t kTagSecondMaxMessage = 0x00DA;
constexpr int32_t kTagMaxOccupants = 0x00D2;

// Tags in the service data of an invitation, written by BuildServiceData.
constexpr uint16_t kTagProposalRoom = 10001;
constexpr uint16_t kTagProposalKey = 10003;
constexpr uint16_t kTagProposalRollover = 10004;
constexpr uint16_t kTagProposalHiddenName = 10005;

// Bits of m_roomFlags, which LoadDescription fills. Until a description has set them, whispers and
// typing notices are not sent.
constexpr uint32_t kFlagWhispers = 0x10;
constexpr uint32_t kFlagTyping = 0x40;

// Codes with meaning only inside their error category: the first two belong to
// ErrorCategory_Disconnect, the next two to ErrorCategory_Rendezvous. kCancelTimedOut is a reason
// given to IProposal::Cancel and not an error code, so it need not match kRendezvousTimeout.
constexpr int32_t kDisconnectNewLogin = 1;
constexpr int32_t kDisconnectEjected = 3;
constexpr int32_t kRendezvousTimeout = 3;
constexpr int32_t kRendezvousRejected = 4;
constexpr CancelReason kCancelTimedOut = 2;

// {5A3E1C77-94B2-4D0B-8E6F-1B2C3D4E5F60}, {5A3E1C78-...}
constexpr GUID IID_SMessageContext = {
    0x5A3E1C77, 0x94B2, 0x4D0B, {0x8E, 0x6F, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};
// Differs from the id above in its first field (0x5A3E1C78 against 0x5A3E1C77). The two must stay
// distinct, because each one identifies its own kind of request context.
constexpr GUID IID_SUnejectContext = {
    0x5A3E1C78, 0x94B2, 0x4D0B, {0x8E, 0x6F, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};

// Makes the key for m_occupants and m_ignored. The argument must already be in the form
// ChatNormalName gives, or lookups miss entries stored under that form.
std::u16string Key(const QUIB::TBstr& normal) { return std::u16string(normal.GetString()); }

// Replaces text with a TLV's text when the TLV is there.
void ReadText(ITlvBlock* block, int32_t tag, const QUIB::TBstr& charset, QUIB::TBstr& text) {
  char16_t* value = nullptr;
  if (SUCCEEDED(block->GetValueAsEncodedString(tag, charset.GetString(), &value)) && value) {
    text = value;
  }
  // Freed outside the condition, so the string is released on both paths.
  QuibFreeString(value);
}

// A missing or unreadable TLV leaves the value as it was, so a partial description update does not
// reset fields it does not mention.
void ReadInteger(ITlvBlock* block, int32_t tag, int32_t& value) {
  int32_t read = 0;
  if (SUCCEEDED(block->GetValueAsInteger(tag, &read))) value = read;
}

// An error answer that says the command succeeded: none, or a server error of code 0.
bool IsSuccess(IError* error) {
  if (!error) return true;
  ErrorCategory category = ErrorCategory_None;
  // Starts at -1 so that a GetCode that fails without writing is not taken for the success code 0.
  int32_t code = -1;
  error->GetCategory(&category);
  error->GetCode(&code);
  return category == ErrorCategory_Kemo && code == 0;
}

// Judges success by whether an error object was made, since the result of KemoMakeError is not
// looked at. The caller's pointer must be null beforehand.
HRESULT MakeError(ErrorCategory category, int32_t code, int32_t subcode, IError** out) {
  KemoMakeError(category, code, subcode, nullptr, out);
  return *out ? S_OK : E_FAIL;
}

}  // namespace

// A sent message or ejection: the whisper recipient or ejected user (empty for a public
// message) and the caller's context.
struct TChatRoom::SMessageContext
    : public TRequestContext<TChatRoom::SMessageContext, &IID_SMessageContext> {
  QUIB::TBstr name;
  // Handed back to the listeners with the answer, so that a caller can match it to its request.
  KVET::CComPtr<IUnknown> context;
};

// An uneject sent before an invitation: the proposal to send once it succeeds.
struct TChatRoom::SUnejectContext
    : public TRequestContext<TChatRoom::SUnejectContext, &IID_SUnejectContext> {
  QUIB::TBstr name;
  KVET::CComPtr<IProposal> proposal;
  // Kept because the proposal is sent later, from HandleUnejectAnswer, when the arguments of the
  // original call are gone.
  int32_t timeoutSeconds = 0;
};

// Undoes the links to objects that may outlive the room. The manager keeps a plain pointer to the
// room, so it is told first, while m_manager is still held; proposals and the service lose their
// owner pointer before the room lets go of them, so that neither calls back into a destroyed
// object.
void TChatRoom::FinalRelease() {
  if (m_manager) m_manager->OnRoomDestroyed(this);
  for (const auto& proposal : m_pending) proposal->SetOwner(nullptr);
  m_pending.clear();
  m_occupants.clear();
  m_ignored.clear();
  if (m_service) m_service->SetOwner(nullptr);
  m_key.Release();
  m_cms.Release();
  m_rendezvousChannel.Release();
  m_imChannel.Release();
  m_manager.Release();
  m_session.Release();
  m_service.Release();
}

// --- Set-up ------------------------------------------------------------------------

HRESULT TChatRoom::Init(ISession* session, IService* service) {
  // Both arguments are required. After this the service reports arrivals, timeouts and state
  // changes to the room as its IServiceOwner, and the two channels provide messages (1) and
  // invitations (2). A failure part way returns E_FAIL with the members set so far still in place.
  if (!session || !service) return E_POINTER;
  m_session = session;
  m_service = service;
  service->SetReconnect(true);
  if (FAILED(service->SetOwner(static_cast<IServiceOwner*>(this)))) return E_FAIL;
  KVET::CComPtr<ITolvManager> tolv;
  if (FAILED(session->GetManager(4, nullptr, IID_ITolvManager, reinterpret_cast<void**>(&tolv))) ||
      !tolv ||
      FAILED(tolv->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&m_imChannel))) ||
      FAILED(tolv->GetChannel(2, IID_IRendezvousChannel,
                              reinterpret_cast<void**>(&m_rendezvousChannel)))) {
    return E_FAIL;
  }
  return S_OK;
}

// Gives the room the manager it asks for the room limit, the connection state and child rooms. The
// reference is dropped in FinalRelease.
HRESULT TChatRoom::Init(IChatManagerInternal* manager) {
  m_manager = manager;
  return S_OK;
}

HRESULT TChatRoom::LoadRoomId(IBuffer* buffer) { return m_id.Load(buffer); }

HRESULT TChatRoom::DumpRoomId(IBuffer* buffer) { return m_id.Dump(buffer); }

HRESULT TChatRoom::SetRoomId(const SChatRoomId& id) {
  m_id = id;
  return S_OK;
}

// A different room gives S_FALSE, which SUCCEEDED accepts, so callers have to compare with S_OK.
// IsInRoom and IsSecure answer in the same way.
HRESULT TChatRoom::IsSameRoom(const SChatRoomId& id) { return m_id == id ? S_OK : S_FALSE; }

HRESULT TChatRoom::SetInviteFlags(ChatInviteFlags flags) {
  m_inviteFlags = flags;
  return S_OK;
}

// Reads a detail byte, which is not used further, and then a count-prefixed TLV block. The failing
// return comes before any member changes, so a malformed header leaves the old description whole;
// after it, TLVs that are absent simply keep their earlier values.
HRESULT TChatRoom::LoadDescription(IBuffer* buffer) {
  uint8_t detail = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (!buffer || FAILED(buffer->GetU08(&detail)) ||
      FAILED(buffer->GetCountPrefixedTlvBlock(&block)) || !block) {
    return E_FAIL;
  }
  // The charset has to be known before the ReadText calls below, which decode with it. Without a
  // charset TLV the texts are read as us-ascii.
  QUIB::TBstr charset(u"us-ascii");
  char16_t* text = nullptr;
  if (SUCCEEDED(block->GetValueAsString(kTagCharset, &text)) && text) charset = text;
  QuibFreeString(text);
  // Cleared after the free so that a failed read of the language does not leave the old pointer to
  // be freed a second time.
  text = nullptr;
  if (SUCCEEDED(block->GetValueAsString(kTagLanguage, &text)) && text) m_language = text;
  QuibFreeString(text);
  ReadText(block, kTagName, charset, m_name);
  ReadText(block, kTagFullName, charset, m_fullyQualifiedName);
  ReadText(block, kTagDescription, charset, m_description);
  ReadText(block, kTagDescriptionUrl, charset, m_descriptionUrl);
  uint32_t flags = 0;
  if (SUCCEEDED(block->GetValueAsUnsignedInteger(kTagFlags, &flags))) m_roomFlags = flags;
  ReadInteger(block, kTagCreationTime, m_creationTime);
  ReadInteger(block, kTagMaxMessage, m_maxMessageLength);
  ReadInteger(block, kTagSecondMaxMessage, m_secondMaxMessageLength);
  ReadInteger(block, kTagMaxOccupants, m_maxOccupants);
  return S_OK;
}

// --- Getters -----------------------------------------------------------------------

HRESULT TChatRoom::GetName(char16_t** out) { return ChatCopyString(m_name, out); }

HRESULT TChatRoom::GetFullyQualifiedName(char16_t** out) {
  // Falls back to the plain name while no full name has been received.
  return ChatCopyString(m_fullyQualifiedName.IsEmpty() ? m_name : m_fullyQualifiedName, out);
}

HRESULT TChatRoom::GetDescription(char16_t** out) { return ChatCopyString(m_description, out); }

HRESULT TChatRoom::GetDescriptionUrl(char16_t** out) {
  return ChatCopyString(m_descriptionUrl, out);
}

HRESULT TChatRoom::GetLanguage(char16_t** out) { return ChatCopyString(m_language, out); }

HRESULT TChatRoom::GetExchangeId(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_id.Exchange();
  return S_OK;
}

HRESULT TChatRoom::GetInstanceNumber(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_id.Instance();
  return S_OK;
}

HRESULT TChatRoom::GetCreationTime(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_creationTime;
  return S_OK;
}

HRESULT TChatRoom::GetMaxMessageLength(int32_t* max, int32_t* second) {
  if (!max) return E_POINTER;
  *max = m_maxMessageLength;
  // A second limit of 0 or less counts as not given, and the first limit is returned in its place:
  // with 1024 and 0 the caller gets 1024 twice. The second pointer is optional, the first is not.
  if (second) *second = m_secondMaxMessageLength > 0 ? m_secondMaxMessageLength : m_maxMessageLength;
  return S_OK;
}

HRESULT TChatRoom::GetMaxOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxOccupants;
  return S_OK;
}

HRESULT TChatRoom::GetNumOccupants(int32_t* out) {
  if (!out) return E_POINTER;
  *out = static_cast<int32_t>(m_occupants.size());
  return S_OK;
}

// Builds a fresh list of the occupants' screen names as the participants give them, not the
// normalized map keys. The output is set only once the list is complete, so a failure part way
// leaves it null.
HRESULT TChatRoom::GetOccupantList(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IStringList> list;
  if (FAILED(CreateStringList(&list))) return E_FAIL;
  for (const auto& entry : m_occupants) {
    if (!entry.second) return E_UNEXPECTED;
    char16_t* name = nullptr;
    if (FAILED(entry.second->GetScreenName(&name))) return E_FAIL;
    HRESULT hr = list->AddString(name);
    QuibFreeString(name);
    if (FAILED(hr)) return E_FAIL;
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT TChatRoom::GetInviteFlags(ChatInviteFlags* out) {
  if (!out) return E_POINTER;
  *out = m_inviteFlags;
  return S_OK;
}

HRESULT TChatRoom::GetRateMonitor(IRateMonitor** out) {
  if (!out) return E_POINTER;
  if (!m_service) return E_UNEXPECTED;
  // The monitor is asked for by the subtype of sent messages, so it describes the rate limit for
  // messages and whispers rather than for other commands.
  return m_service->GetRateMonitor(kSendMessage, out);
}

// A room is secure exactly while it has a key, which is also what the SecureInvite methods
// require.
HRESULT TChatRoom::IsSecure() { return m_key ? S_OK : S_FALSE; }

// --- Presence in the room ----------------------------------------------------------

HRESULT TChatRoom::Join() {
  // S_FALSE means the room is already joined and nothing was done.
  if (IsInRoom() == S_OK) return S_FALSE;
  if (!m_manager || !m_service) return E_UNEXPECTED;
  int32_t count = 0, max = 0;
  if (FAILED(m_manager->GetNumConcurrentRooms(&count)) ||
      FAILED(m_manager->GetMaxConcurrentRooms(&max))) {
    return E_FAIL;
  }
  // Refuses when the limit is met: with 5 rooms open and a limit of 5 the room is not connected,
  // with 4 open it is. While the manager still reports 0 for both, the join is refused as well.
  if (count == max) return kRoomLimitReached;
  return m_service->Connect();
}

HRESULT TChatRoom::Leave() {
  if (!m_service) return E_UNEXPECTED;
  return m_service->Disconnect();
}

// True only for a service that is fully online; a missing service or a failed query counts as not
// being in the room. SendChatMessage relies on S_OK here to use m_service without testing it
// again.
HRESULT TChatRoom::IsInRoom() {
  ConnectionState state = ConnectionState_Offline;
  if (!m_service || FAILED(m_service->GetState(&state))) return S_FALSE;
  return state == ConnectionState_Online ? S_OK : S_FALSE;
}

// Lets the connection go ahead only while the manager's own service is online.
HRESULT TChatRoom::OnConnect() {
  if (!m_manager) return E_UNEXPECTED;
  ConnectionState state = ConnectionState_Offline;
  if (FAILED(m_manager->GetState(&state)) || state != ConnectionState_Online) return E_FAIL;
  return S_OK;
}

HRESULT TChatRoom::OnStateChange(IService*, ConnectionState state, IError* error) {
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  if (error && SUCCEEDED(error->GetCategory(&category)) && SUCCEEDED(error->GetCode(&code)) &&
      category == ErrorCategory_Disconnect && code == kDisconnectNewLogin) {
    // Within the disconnect category, code 1 is rewritten to 3 in the error object itself, before
    // the listeners run, so for a room they see an ejection and not a new login. Other categories
    // and codes pass unchanged.
    error->SetCode(kDisconnectEjected);
  }
  // Holds the room during the calls, since a listener may release the last outside reference.
  KVET::CComPtr<IChatRoom> self(this);
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnStateChange(this, state, error); });
  return S_OK;
}

// --- Messages ----------------------------------------------------------------------

HRESULT TChatRoom::CreateMessage(const char16_t* text, const char16_t* language, IIm** out) {
  if (!out) return E_POINTER;
  if (!m_imChannel) return E_UNEXPECTED;
  return m_imChannel->CreateMessage(text, language, 0, out);
}

HRESULT TChatRoom::SendMessage(IIm* im, IUnknown* context) {
  HRESULT hr = SendChatMessage(nullptr, im, context);
  // A message that really went out ends the typing state, so the next SetInputState for typing
  // differs from the stored value and is sent again. An empty message (S_FALSE) sends nothing and
  // leaves the state alone.
  if (SUCCEEDED(hr) && hr != S_FALSE) m_lastInputState = InputState_None;
  return hr;
}

HRESULT TChatRoom::SendWhisper(const char16_t* name, IIm* im, IUnknown* context) {
  // Whispers depend on the flag from the room description; without it nothing is sent.
  if ((m_roomFlags & kFlagWhispers) == 0) return E_FAIL;
  if (!name || !*name) return E_INVALIDARG;
  return SendChatMessage(name, im, context);
}

// Shared by SendMessage and SendWhisper; a null recipient means a public message. The payload is
// the message's 8-byte cookie, the channel, the public or whisper TLV, an empty kTagEnd TLV and
// the dumped message. Fails while the room is paused or not joined, and returns S_FALSE for a
// message without text.
HRESULT TChatRoom::SendChatMessage(const char16_t* recipient, IIm* im, IUnknown* context) {
  if (!im) return E_POINTER;
  if (IsInRoom() != S_OK || m_paused) return E_FAIL;
  char16_t* text = nullptr;
  if (FAILED(im->GetText(&text))) return E_FAIL;
  const bool empty = !text || !*text;
  QuibFreeString(text);
  if (empty) return S_FALSE;
  tagKemoCookie cookie;
  KVET::CComPtr<IBuffer> form;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(im->GetTolvCookie(&cookie)) || FAILED(KemoDumpObject(im, 1, &form, nullptr)) ||
      !form) {
    return E_FAIL;
  }
  int32_t size = 0;
  form->GetTotalBytes(&size);
  // The limit is compared with the dumped form in bytes, not with the number of characters in the
  // text. With a limit of 1000, a form of 1000 bytes is sent and one of 1001 is refused.
  if (size > m_maxMessageLength) return kMessageTooLong;
  // The form goes back to its start before it is copied into the message TLV.
  form->SetPosition(0);
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutBlock(8, cookie.bytes)) ||
      FAILED(payload->PutU16(kChatChannel)) ||
      FAILED(recipient ? KemoPutEncodedStringTlv(payload, kTagWhisper, u"utf-8", recipient)
                       : KemoPutEmptyTlv(payload, kTagPublic)) ||
      FAILED(KemoPutEmptyTlv(payload, kTagEnd)) ||
      FAILED(KemoPutBufferTlv(payload, kTagMessage, form))) {
    return E_FAIL;
  }
  // Travels with the request and comes back as the context of its answer, where HandleFailure
  // takes the caller's own context out of it.
  KVET::CComPtr<SMessageContext> request(new SMessageContext);
  if (!request) return E_OUTOFMEMORY;
  request->name = recipient;
  request->context = context;
  return m_service->SendKemo(kSendMessage, payload, static_cast<IUnknown*>(request.Get()));
}

HRESULT TChatRoom::SetInputState(InputState state) {
  // Repeating the current state sends nothing, so callers may report on every keystroke. The same
  // S_FALSE is returned when the room does not support typing notices.
  if ((m_roomFlags & kFlagTyping) == 0 || state == m_lastInputState) return S_FALSE;
  if (!m_service) return E_UNEXPECTED;
  // A typing notice belongs to no message, so its cookie field is filled with zeros.
  static const uint8_t kZeros[8] = {};
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutBlock(8, kZeros)) ||
      FAILED(payload->PutU16(kChatChannel)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(state))) ||
      FAILED(KemoPutEmptyTlv(payload, kTagPublic)) || FAILED(KemoPutEmptyTlv(payload, kTagEnd))) {
    return E_FAIL;
  }
  HRESULT hr = m_service->SendKemo(kTyping, payload, nullptr);
  // Stored only after a successful send, so a failed notice can be tried again with the same
  // state.
  if (SUCCEEDED(hr)) m_lastInputState = state;
  return hr;
}

// Reports a problem with a received message back to its sender. The message is identified by its
// own cookie, and the field order (cookie, channel, name, code) is the one HandleClientError
// reads. A null name is sent as an empty one.
HRESULT TChatRoom::SendClientError(const char16_t* name, IIm* im, ClientErrorCode code) {
  if (!im) return E_POINTER;
  if (!m_service) return E_UNEXPECTED;
  tagKemoCookie cookie;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(im->GetTolvCookie(&cookie)) || FAILED(CreateKemoPayload(&payload)) ||
      FAILED(payload->PutBlock(8, cookie.bytes)) || FAILED(payload->PutU16(kChatChannel)) ||
      FAILED(payload->PutUtf8Name(name ? name : u"")) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(code)))) {
    return E_FAIL;
  }
  return m_service->SendKemo(kClientError, payload, nullptr);
}

// --- Ignored and ejected users -----------------------------------------------------

HRESULT TChatRoom::Ignore(const char16_t* name) {
  // Ignoring is local: nothing is sent to the server, and HandleMessage drops messages whose
  // sender's normalized name is a key here. The value keeps the name as the caller wrote it, and
  // ignoring the same name again replaces the entry.
  m_ignored[Key(ChatNormalName(name))] = QUIB::TBstr(name ? name : u"");
  return S_OK;
}

HRESULT TChatRoom::Unignore(const char16_t* name) {
  return m_ignored.erase(Key(ChatNormalName(name))) ? S_OK : S_FALSE;
}

bool TChatRoom::IsOccupant(const QUIB::TBstr& normal) const {
  return m_occupants.count(Key(normal)) != 0;
}

bool TChatRoom::IsEjected(const QUIB::TBstr& normal) const {
  for (const QUIB::TBstr& name : m_ejected) {
    // m_ejected holds normalized names, so the argument must be normalized too.
    if (name.Compare(normal.GetString()) == 0) return true;
  }
  return false;
}

void TChatRoom::ForgetEjected(const QUIB::TBstr& normal) {
  for (auto it = m_ejected.begin(); it != m_ejected.end(); ++it) {
    if (it->Compare(normal.GetString()) == 0) {
      // Erasing invalidates the iterator, hence the immediate return. One removal is enough,
      // because HandleEjectAnswer does not add a name that is already listed.
      m_ejected.erase(it);
      return;
    }
  }
}

// Sends a command whose whole payload is one name. The context comes back with the answer; Eject
// and SendUneject each pass their own type, which HandleFailure tells apart by the request's
// subtype.
HRESULT TChatRoom::SendNamed(uint16_t subtype, const char16_t* name, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutUtf8Name(name ? name : u""))) {
    return E_FAIL;
  }
  return m_service->SendKemo(subtype, payload, context);
}

HRESULT TChatRoom::Eject(const char16_t* name, IUnknown* context) {
  if (!name || !*name) return E_INVALIDARG;
  KVET::CComPtr<SMessageContext> request(new SMessageContext);
  if (!request) return E_OUTOFMEMORY;
  request->name = name;
  request->context = context;
  return SendNamed(kEject, name, static_cast<IUnknown*>(request.Get()));
}

// --- Invitations -------------------------------------------------------------------

HRESULT TChatRoom::Invite(const char16_t* name, const char16_t* text, const char16_t* language,
                          ChatInviteFlags flags, IProposal** out, int32_t timeoutSeconds) {
  // Hands the proposal to the caller, who then follows its outcome. The room does not track it, so
  // it is not in m_pending and no OnInviteReply is made for it by way of FinishProposal.
  if (!out) return E_POINTER;
  return SendInvitation(name, text, language, nullptr, nullptr, false, flags, out, nullptr,
                        timeoutSeconds);
}

HRESULT TChatRoom::Invite2(const char16_t* name, const char16_t* text, const char16_t* language,
                           ChatInviteFlags flags, IUnknown* context, int32_t timeoutSeconds) {
  // Here the room keeps the proposal and owns its outcome, which reaches the listeners through
  // OnInviteReply together with the context.
  return SendInvitation(name, text, language, nullptr, nullptr, false, flags, nullptr, context,
                        timeoutSeconds);
}

HRESULT TChatRoom::SecureInvite(const char16_t* name, const char16_t* text,
                                const char16_t* language, IX509Certificate* signer,
                                IX509Certificate* recipient, ChatInviteFlags flags,
                                IProposal** out, int32_t timeoutSeconds) {
  // A room without a key has nothing to put into a secure invitation.
  if (!m_key) return E_UNEXPECTED;
  if (!signer || !recipient || !out) return E_POINTER;
  return SendInvitation(name, text, language, signer, recipient, true, flags, out, nullptr,
                        timeoutSeconds);
}

HRESULT TChatRoom::SecureInvite2(const char16_t* name, const char16_t* text,
                                 const char16_t* language, IX509Certificate* signer,
                                 IX509Certificate* recipient, ChatInviteFlags flags,
                                 IUnknown* context, int32_t timeoutSeconds) {
  if (!m_key) return E_UNEXPECTED;
  if (!signer || !recipient) return E_POINTER;
  return SendInvitation(name, text, language, signer, recipient, true, flags, nullptr, context,
                        timeoutSeconds);
}

// Writes the tagged fields that tell the invitee which room is meant. A plain invitation begins
// with tag 10001, then the length of the room id and the id itself, the latter two from
// DumpPrefixedId. The key field follows only for a secure invitation, and rollover and hidden name
// are empty TLVs whose presence is the message.
HRESULT TChatRoom::BuildServiceData(IX509Certificate* signer, IX509Certificate* recipient,
                                    bool secure, ChatInviteFlags flags, IBuffer** out) {
  KVET::CComPtr<IBuffer> data;
  if (FAILED(CreateBuffer(&data)) || FAILED(data->PutU16(kTagProposalRoom)) ||
      FAILED(DumpPrefixedId(data))) {
    return E_FAIL;
  }
  if (secure && (FAILED(data->PutU16(kTagProposalKey)) ||
                 FAILED(DumpPrefixedIdAndKey(data, signer, recipient)))) {
    return E_FAIL;
  }
  if ((flags & ChatInviteFlags_Rollover) && FAILED(KemoPutEmptyTlv(data, kTagProposalRollover))) {
    return E_FAIL;
  }
  if ((flags & ChatInviteFlags_HiddenName) &&
      FAILED(KemoPutEmptyTlv(data, kTagProposalHiddenName))) {
    return E_FAIL;
  }
  data->SetPosition(0);
  *out = data.Detach();
  return S_OK;
}

HRESULT TChatRoom::SendInvitation(const char16_t* name, const char16_t* text,
                                  const char16_t* language, IX509Certificate* signer,
                                  IX509Certificate* recipient, bool secure,
                                  ChatInviteFlags flags, IProposal** out, IUnknown* context,
                                  int32_t timeoutSeconds) {
  if (out) *out = nullptr;
  if (!m_rendezvousChannel) return E_UNEXPECTED;
  if (!name || !*name) return E_INVALIDARG;
  const QUIB::TBstr normal = ChatNormalName(name);
  // Someone already in the room, or with an invitation the room still tracks, is not invited
  // again. Names are compared in normal form, so another spelling with the same normal form is
  // caught too.
  if (IsOccupant(normal) || FindPending(normal)) return kAlreadyInvited;
  KVET::CComPtr<IProposal> proposal;
  KVET::CComPtr<IBuffer> data;
  if (FAILED(m_rendezvousChannel->CreateProposal(RVID_Chat, &proposal)) || !proposal ||
      FAILED(proposal->SetInvitation(text ? text : u"")) ||
      FAILED(proposal->SetLanguage(language ? language : u"")) ||
      FAILED(proposal->SetContext(context)) ||
      FAILED(BuildServiceData(signer, recipient, secure, flags, &data)) ||
      (secure && FAILED(proposal->SetSecureFlag(true))) ||
      FAILED(proposal->SetServiceData(data))) {
    return E_FAIL;
  }
  // An ejected user could not enter, so the uneject goes first and the proposal is sent by
  // HandleUnejectAnswer once it succeeds. Until then success here means just that the uneject was
  // sent.
  HRESULT hr = IsEjected(normal) ? SendUneject(name, proposal, timeoutSeconds)
                                 : proposal->Send(name, timeoutSeconds);
  if (FAILED(hr)) return E_FAIL;
  if (out) {
    *out = proposal.Detach();
    return S_OK;
  }
  // Tracked from here on: m_pending holds the reference, and as owner the room receives the
  // proposal's error, rejection and timeout calls.
  m_pending.push_back(proposal);
  proposal->SetOwner(this);
  return S_OK;
}

HRESULT TChatRoom::SendUneject(const char16_t* name, IProposal* proposal,
                               int32_t timeoutSeconds) {
  // The proposal knows its invitee from now on, so that a second invitation to the
  // same name is refused while the uneject runs.
  KVET::CComPtr<IProposalInternal> internal;
  if (SUCCEEDED(proposal->QueryInterface(IID_IProposalInternal,
                                         reinterpret_cast<void**>(&internal))) && internal) {
    internal->SetProposeeName(name);
  }
  KVET::CComPtr<SUnejectContext> request(new SUnejectContext);
  if (!request) return E_OUTOFMEMORY;
  request->name = name;
  // Keeps the proposal alive until the uneject is answered, even when the room does not list it in
  // m_pending.
  request->proposal = proposal;
  request->timeoutSeconds = timeoutSeconds;
  return SendNamed(kUneject, name, static_cast<IUnknown*>(request.Get()));
}

// The single end of a tracked invitation: removes it from m_pending, detaches the room as owner
// and tells the listeners. A null error means the invitee came. A proposal that is not pending
// gives E_FAIL and no call, so one that has already been finished is not reported twice.
HRESULT TChatRoom::FinishProposal(IProposal* proposal, IError* error) {
  // Erasing the list entry may drop the last other reference, and the proposal is still used
  // afterwards.
  KVET::CComPtr<IProposal> kept(proposal);
  auto found = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const KVET::CComPtr<IProposal>& p) { return p.Get() == proposal; });
  if (found == m_pending.end()) return E_FAIL;
  // Removed before the listeners run, so that a listener can invite the same name again from
  // within OnInviteReply.
  m_pending.erase(found);
  char16_t* name = nullptr;
  KVET::CComPtr<IUnknown> context;
  proposal->GetProposeeName(&name);
  proposal->GetContext(&context);
  proposal->SetOwner(nullptr);
  KVET::CComPtr<IChatRoom> self(this);
  m_listeners.ForEach(
      [&](IChatRoomListener* l) { l->OnInviteReply(this, name, context, error); });
  QuibFreeString(name);
  return S_OK;
}

// Cancels the tracked invitations to one name, or the whole list when the name is null or empty.
// Returns S_FALSE when nothing matched. The listeners get no OnInviteReply for these.
HRESULT TChatRoom::CancelProposal(const char16_t* name) {
  std::vector<KVET::CComPtr<IProposal>> cancelled;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (name && *name && !IsProposedTo(*it, ChatNormalName(name))) {
      ++it;
      continue;
    }
    cancelled.push_back(*it);
    it = m_pending.erase(it);
  }
  // Cancelling waits until the list has been walked, so that nothing it sets off can disturb the
  // iteration. The owner is cleared first to keep the proposal from reporting its cancellation to
  // the room.
  for (const auto& proposal : cancelled) {
    proposal->SetOwner(nullptr);
    proposal->Cancel(CancelReason_Cancelled);
  }
  return cancelled.empty() ? S_FALSE : S_OK;
}

bool TChatRoom::IsProposedTo(IProposal* proposal, const QUIB::TBstr& normal) {
  char16_t* proposee = nullptr;
  proposal->GetProposeeName(&proposee);
  const bool same = ChatNormalName(proposee).Compare(normal.GetString()) == 0;
  QuibFreeString(proposee);
  return same;
}

// Returns a pointer that m_pending holds; a caller that keeps it past a change to the list needs
// its own reference, as FinishProposal takes.
IProposal* TChatRoom::FindPending(const QUIB::TBstr& normal) {
  for (const auto& proposal : m_pending) {
    if (IsProposedTo(proposal, normal)) return proposal;
  }
  return nullptr;
}

HRESULT TChatRoom::OnProposalError(IProposal* proposal, IError* error) {
  return FinishProposal(proposal, error);
}

HRESULT TChatRoom::OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer*) {
  KVET::CComPtr<IError> error;
  // The reject reason travels as the subcode, so listeners can tell one refusal from another.
  MakeError(ErrorCategory_Rendezvous, kRendezvousRejected, reason, &error);
  return FinishProposal(proposal, error);
}

HRESULT TChatRoom::OnProposalTimeout(IProposal* proposal) {
  // Held across both Cancel and FinishProposal, which drops the room's own reference.
  KVET::CComPtr<IProposal> kept(proposal);
  proposal->Cancel(kCancelTimedOut);
  KVET::CComPtr<IError> error;
  MakeError(ErrorCategory_Rendezvous, kRendezvousTimeout, 0, &error);
  return FinishProposal(proposal, error);
}

// --- Other operations --------------------------------------------------------------

HRESULT TChatRoom::RequestChildRooms(IChatInfoRequestor* requestor, IUnknown* context) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->RequestRoomChildren(requestor, this, context);
}

HRESULT TChatRoom::DumpPrefixedId(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  // The length comes first so that a reader can skip or bound the id. It is written as 16 bits.
  if (FAILED(buffer->PutU16(static_cast<uint16_t>(m_id.GetLength()))) ||
      FAILED(m_id.Dump(buffer))) {
    return E_FAIL;
  }
  return S_OK;
}

// --- Arrivals ----------------------------------------------------------------------

HRESULT TChatRoom::OnKemoArrival(IService*, uint16_t subtype, IBuffer* payload,
                                 uint16_t requestSubtype, IUnknown* context, bool) {
  if (!payload) return E_POINTER;
  KVET::CComPtr<IChatRoom> self(this);  // a listener may drop the room meanwhile
  switch (subtype) {
    case kError: {
      KVET::CComPtr<IError> error;
      KemoMakeError(payload, &error);
      // An error answer may also report success (see IsSuccess), so the handlers behind this call
      // deal with both outcomes.
      return HandleFailure(requestSubtype, context, error);
    }
    case kDescriptionUpdate: return HandleDescriptionUpdate(payload);
    case kJoined: return HandleJoined(payload);
    case kLeft: return HandleLeft(payload);
    case kMessage: return HandleMessage(payload);
    case kClientError: return HandleClientError(payload);
    case kPause: return HandlePause();
    case kResume: return HandleResume();
    case kTyping: return HandleTyping(payload);
    case kOwner: return HandleOwner(payload);
    default: return E_NOTIMPL;
  }
}

HRESULT TChatRoom::OnTimeout(IService*, uint16_t requestSubtype, IUnknown* context) {
  // A message that gets no answer is not treated as a failure. Other requests turn their timeout
  // into a service error and take the same path as an error from the server.
  if (requestSubtype == kSendMessage) return S_OK;
  KVET::CComPtr<IChatRoom> self(this);
  KVET::CComPtr<IError> error;
  MakeError(ErrorCategory_Service, kServiceRequestTimeout, 0, &error);
  return HandleFailure(requestSubtype, context, error);
}

HRESULT TChatRoom::HandleFailure(uint16_t requestSubtype, IUnknown* context, IError* error) {
  switch (requestSubtype) {
    case kSendMessage: {
      SMessageContext* request = SMessageContext::From(context);
      if (!request) return E_UNEXPECTED;
      // Held separately so that the caller's context stays valid while the listeners run.
      KVET::CComPtr<IUnknown> callerContext(request->context);
      m_listeners.ForEach(
          [&](IChatRoomListener* l) { l->OnHostError(this, callerContext, error); });
      return S_OK;
    }
    case kEject: {
      SMessageContext* request = SMessageContext::From(context);
      return request ? HandleEjectAnswer(request, error) : E_UNEXPECTED;
    }
    case kUneject: {
      SUnejectContext* request = SUnejectContext::From(context);
      return request ? HandleUnejectAnswer(request, error) : E_UNEXPECTED;
    }
    default:
      // Requests sent without a context, such as typing notices and client errors, need no
      // follow-up.
      return S_OK;
  }
}

HRESULT TChatRoom::HandleEjectAnswer(SMessageContext* request, IError* error) {
  const bool success = IsSuccess(error);
  if (success) {
    const QUIB::TBstr normal = ChatNormalName(request->name.GetString());
    // Remembered so that a later invitation knows to uneject first; the check keeps the list free
    // of duplicates.
    if (!IsEjected(normal)) m_ejected.push_back(normal);
  }
  // An answer with code 0 is an error object too, so it is replaced by null and the listeners can
  // take null as success.
  IError* told = success ? nullptr : error;
  m_listeners.ForEach([&](IChatRoomListener* l) {
    l->OnEjectReply(this, request->name.GetString(), request->context, told);
  });
  return S_OK;
}

HRESULT TChatRoom::HandleUnejectAnswer(SUnejectContext* request, IError* error) {
  const QUIB::TBstr normal = ChatNormalName(request->name.GetString());
  if (IsSuccess(error)) {
    if (!IsEjected(normal)) return E_UNEXPECTED;
    ForgetEjected(normal);
    // The delayed half of SendInvitation: the proposal goes out with the name and timeout given to
    // the original call.
    return request->proposal->Send(request->name.GetString(), request->timeoutSeconds);
  }
  KVET::CComPtr<IProposalInternal> internal;
  request->proposal->QueryInterface(IID_IProposalInternal, reinterpret_cast<void**>(&internal));
  if (internal) internal->SetProposeeName(request->name.GetString());
  // A proposal tracked by the room ends through OnInviteReply. One handed to the caller by Invite
  // or SecureInvite is not in m_pending, so FinishProposal fails and the error goes to the
  // proposal itself.
  if (FinishProposal(request->proposal, error) == S_OK) return S_OK;
  return internal ? internal->OnProposalError(error) : E_FAIL;
}

HRESULT TChatRoom::HandleDescriptionUpdate(IBuffer* payload) {
  // The payload holds the room id followed by the description, both read from the same buffer.
  // Loading the id into a local first means that a failure in either part leaves m_id and the
  // description unchanged.
  TChatRoomId id;
  if (FAILED(id.Load(payload)) || FAILED(LoadDescription(payload))) return E_FAIL;
  m_id = id;
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnInfoUpdate(this); });
  return S_OK;
}

void TChatRoom::OccupantJoined(IParticipant* participant) {
  char16_t* name = nullptr;
  if (FAILED(participant->GetScreenName(&name))) return;
  const QUIB::TBstr screenName(name);
  QuibFreeString(name);
  const QUIB::TBstr normal = ChatNormalName(screenName.GetString());
  // A user already listed is not announced again. This matters because HandleMessage also calls
  // here for a sender it may know already.
  if (IsOccupant(normal)) return;
  m_occupants[Key(normal)] = participant;
  // The user is entered in the map before the invitation is finished, so IsOccupant already
  // refuses a new invitation made from OnInviteReply. Listeners hear of the accepted invitation
  // first and of the arrival second.
  if (IProposal* invitation = FindPending(normal)) FinishProposal(invitation, nullptr);
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnUserJoined(this, participant); });
}

// The payload is a run of participants up to its end. If one cannot be read the loop stops, since
// the start of the next is unknown; those before it stay joined and the result is still S_OK.
HRESULT TChatRoom::HandleJoined(IBuffer* payload) {
  while (payload->AtEndOfBuffer() != S_OK) {
    KVET::CComPtr<IParticipant> participant;
    if (FAILED(KemoMakeObject(CLSID_Participant, payload, 0, IID_IParticipant,
                              reinterpret_cast<void**>(&participant))) ||
        !participant) {
      break;
    }
    OccupantJoined(participant);
  }
  return S_OK;
}

HRESULT TChatRoom::HandleLeft(IBuffer* payload) {
  while (payload->AtEndOfBuffer() != S_OK) {
    KVET::CComPtr<IParticipant> participant;
    if (FAILED(KemoMakeObject(CLSID_Participant, payload, 0, IID_IParticipant,
                              reinterpret_cast<void**>(&participant))) ||
        !participant) {
      break;
    }
    char16_t* name = nullptr;
    participant->GetScreenName(&name);
    // Removed before the call, so a listener that asks for the count or the list sees the room
    // without this user. The call is made even for a name that was not listed.
    m_occupants.erase(Key(ChatNormalName(name)));
    QuibFreeString(name);
    m_listeners.ForEach([&](IChatRoomListener* l) { l->OnUserLeft(this, participant); });
  }
  return S_OK;
}

HRESULT TChatRoom::HandleMessage(IBuffer* payload) {
  tagKemoCookie cookie;
  uint16_t channel = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(payload->GetBlock(8, cookie.bytes)) || FAILED(payload->GetU16(&channel)) ||
      FAILED(payload->GetTlvBlock(&block)) || !block) {
    return E_FAIL;
  }
  // Messages on other channels, and below those without a readable sender or text, are dropped
  // with S_OK rather than reported as failures.
  if (channel != kChatChannel) return S_OK;
  KVET::CComPtr<IParticipant> sender;
  if (FAILED(KemoMakeObject(CLSID_Participant, block, kTagSender, 0, IID_IParticipant,
                            reinterpret_cast<void**>(&sender))) ||
      !sender) {
    return S_OK;
  }
  char16_t* name = nullptr;
  sender->GetScreenName(&name);
  const bool ignored = m_ignored.count(Key(ChatNormalName(name))) != 0;
  QuibFreeString(name);
  // Ignored senders are dropped before the message is decoded, so they are not added as occupants
  // here either.
  if (ignored) return S_OK;
  // Presence of the tag is enough; its value is not read.
  const int32_t whisper = block->IsTagPresent(kTagWhisper) == S_OK ? 1 : 0;
  KVET::CComPtr<IIm> im;
  if (FAILED(KemoMakeObject(CLSID_Im, block, kTagMessage, 1, IID_IIm,
                            reinterpret_cast<void**>(&im))) ||
      !im) {
    return S_OK;
  }
  // Gives the new message object the cookie from the wire, which SendClientError needs to refer to
  // it.
  im->SetTolvCookie(cookie);
  ParticipantState state = 0;
  // A sender with a nonzero state is entered as an occupant if not yet known, ahead of the
  // message, so listeners learn of the user before the first text from them.
  if (SUCCEEDED(sender->GetState(&state)) && state != 0) OccupantJoined(sender);
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnMessageReceived(this, sender, im, whisper); });
  return S_OK;
}

HRESULT TChatRoom::HandleClientError(IBuffer* payload) {
  tagKemoCookie cookie;
  uint16_t channel = 0, code = 0;
  char16_t* name = nullptr;
  if (FAILED(payload->GetBlock(8, cookie.bytes)) || FAILED(payload->GetU16(&channel)) ||
      FAILED(payload->GetUtf8Name(&name)) || FAILED(payload->GetU16(&code))) {
    // The code is read after the name, so the name may already be allocated when a read fails.
    QuibFreeString(name);
    return E_FAIL;
  }
  m_listeners.ForEach(
      [&](IChatRoomListener* l) { l->OnClientError(this, name, cookie, code, payload); });
  QuibFreeString(name);
  return S_OK;
}

HRESULT TChatRoom::HandlePause() {
  // Set before the listeners run, so a message they try to send is refused by SendChatMessage. The
  // acknowledgement goes out last, after the listeners have been told.
  m_paused = true;
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnPaused(this); });
  KVET::CComPtr<IBuffer> payload;
  if (!m_service || FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  return m_service->SendKemo(kPauseAck, payload, nullptr);
}

HRESULT TChatRoom::HandleResume() {
  // Cleared before the listeners run, so that they can send again from within OnResumed.
  m_paused = false;
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnResumed(this); });
  return S_OK;
}

HRESULT TChatRoom::HandleTyping(IBuffer* payload) {
  tagKemoCookie cookie;
  uint16_t channel = 0, state = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(payload->GetBlock(8, cookie.bytes)) || FAILED(payload->GetU16(&channel)) ||
      FAILED(payload->GetU16(&state)) || FAILED(payload->GetTlvBlock(&block)) || !block) {
    return E_FAIL;
  }
  KVET::CComPtr<IUser> user;
  // States above InputState_Typed are dropped, so listeners see only values up to that one. The
  // layout read here matches what SetInputState writes, with the user added.
  if (state > InputState_Typed || FAILED(KemoMakeUser(block, kTagSender, &user)) || !user) {
    return S_OK;
  }
  char16_t* name = nullptr;
  if (FAILED(user->GetScreenName(&name))) return S_OK;
  m_listeners.ForEach([&](IChatRoomListener* l) { l->OnInputStateChange(this, name, state); });
  QuibFreeString(name);
  return S_OK;
}

HRESULT TChatRoom::HandleOwner(IBuffer* payload) {
  char16_t* owner = nullptr;
  if (FAILED(payload->GetUtf8Name(&owner))) return E_FAIL;
  const QUIB::TBstr normal = ChatNormalName(owner);
  QuibFreeString(owner);
  // Goes through the whole map so that the former owner loses the mark as the new one gains it:
  // with a and b present and b named, a gets false and b gets true. Keys are already normalized,
  // so only the received name needs it.
  for (auto& entry : m_occupants) {
    if (entry.second) entry.second->SetOwner(normal.Compare(entry.first.c_str()) == 0);
  }
  return S_OK;
}

}  // namespace ZOLT
