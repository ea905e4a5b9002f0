/*
 * Asks the chat navigation service about exchanges and rooms and turns its answers into exchange
 * and room objects for the requestor. A request is built as a payload and sent with a
 * TChatContext; that context comes back in OnKemoArrival or OnTimeout, which lead to FireComplete
 * or FireError. HandleNavigation walks the items of an answer, updates m_exchanges and m_rooms and
 * gives the described objects to the context. Init must come first, since sending needs m_service,
 * and start-up is reported complete only when a room limit arrives.
 */
#include "core/messaging/chat_manager.h"

#include <stdio.h>

#include <algorithm>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/messaging/chat_support.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/security/certificate_holder.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/security_cms.h"
#include "runtime/digest.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TChatManager)

namespace {

constexpr uint16_t kError = 0x01;
constexpr uint16_t kQueryRights = 0x02;
constexpr uint16_t kExchangeInfo = 0x03;
constexpr uint16_t kRoomInfo = 0x04;
constexpr uint16_t kCreateRoom = 0x08;
constexpr uint16_t kNavigation = 0x09;

constexpr uint16_t kItemRedirect = 1;
constexpr uint16_t kItemMaxRooms = 2;
constexpr uint16_t kItemExchange = 3;
constexpr uint16_t kItemRoom = 4;
constexpr int32_t kKemoGeneralFailure = 28;

constexpr uint8_t kDetailChildren = 8;
constexpr uint8_t kDetailRoom = 2;

constexpr uint16_t kTagCharset = 0x00D6;
constexpr uint16_t kTagName = 0x00D3;
constexpr uint16_t kTagLanguage = 0x00D7;
constexpr uint16_t kTagContentType = 0x00DB;

constexpr int32_t kSecureExchange = 2;
constexpr int32_t kPrivateExchange = 4;
constexpr int32_t kChatRoomGroup = 14;

constexpr int32_t kTagProposalRoom = 10001;
constexpr int32_t kTagProposalKey = 10003;
constexpr int32_t kTagProposalRollover = 10004;
constexpr int32_t kTagProposalHiddenName = 10005;

// Stands in the room id of a creation request, where the room has no cookie of its own yet.
const uint8_t kCreateCookie[] = {'c', 'r', 'e', 'a', 't', 'e'};

// {0E5D21A4-7C3B-4F0A-9B61-2D84C7E35A90}
constexpr GUID IID_TChatContext = {
    0x0E5D21A4, 0x7C3B, 0x4F0A, {0x9B, 0x61, 0x2D, 0x84, 0xC7, 0xE3, 0x5A, 0x90}};

}  // namespace

// What every navigation request carries: its requestor, the object it is about and a
// count of the objects an answer described.
class TChatManager::TChatContext
    : public TRequestContext<TChatManager::TChatContext, &IID_TChatContext> {
 public:
  // The object the request is about, null for creation requests. When it is a room, HandleRoomItem
  // loads the first room described into it.
  IUnknown* GetObject() { return m_object; }
  virtual HRESULT HandleData(IUnknown* object) = 0;
  virtual HRESULT FireComplete() = 0;
  virtual HRESULT FireError(IError* error) = 0;

 protected:
  KVET::CComPtr<IUnknown> m_object;
  int32_t m_count = 0;
};

namespace {

// Exchange-children and room-children requests: the first object described is the one
// asked about; every later one goes to the result list.
class TChatInfoContext : public TChatManager::TChatContext {
 public:
  TChatInfoContext(IChatInfoRequestor* requestor, IUnknown* object, IUnknown* context)
      : m_requestor(requestor), m_context(context) {
    m_object = object;
  }
  HRESULT HandleData(IUnknown* object) override {
    // For an exchange, an answer of one exchange item followed by two room items gives a list of
    // two: the exchange is counted here and left out.
    if (m_count++ == 0) return S_OK;
    // The list is made at the first child, so an answer without children reports a null list.
    if (!m_list && FAILED(CreateObjectList(&m_list))) return E_FAIL;
    return m_list->AddObject(object);
  }
  HRESULT FireComplete() override {
    return m_requestor ? m_requestor->OnChatInfoComplete(m_object, m_context, m_list) : S_OK;
  }
  HRESULT FireError(IError* error) override {
    return m_requestor ? m_requestor->OnChatInfoError(m_object, m_context, error) : S_OK;
  }

 private:
  KVET::CComPtr<IChatInfoRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  KVET::CComPtr<IObjectList> m_list;
};

// Room requests (creation, room information): keeps the first room described.
class TChatRoomContext : public TChatManager::TChatContext {
 public:
  TChatRoomContext(IChatRoomRequestor* requestor, IUnknown* room, const char16_t* name,
                   IUnknown* context)
      : m_requestor(requestor), m_name(name), m_context(context) {
    m_object = room;
  }
  HRESULT HandleData(IUnknown* object) override {
    ++m_count;
    if (!m_room && object) {
      object->QueryInterface(IID_IChatRoom, reinterpret_cast<void**>(&m_room));
    }
    return S_OK;
  }
  HRESULT FireComplete() override {
    if (!m_requestor) return S_OK;
    if (!m_room) {
      // An answer that describes no room is no success.
      KVET::CComPtr<IError> error;
      KemoMakeError(ErrorCategory_Kemo, kKemoGeneralFailure, &error);
      return FireError(error);
    }
    return m_requestor->OnRequestRoomComplete(m_name.GetString(), m_context, m_room);
  }
  HRESULT FireError(IError* error) override {
    if (!m_requestor) return S_OK;
    return m_requestor->OnRequestRoomError(m_name.GetString(), m_context, error);
  }

 private:
  KVET::CComPtr<IChatRoomRequestor> m_requestor;
  KVET::CComPtr<IChatRoom> m_room;
  QUIB::TBstr m_name;
  KVET::CComPtr<IUnknown> m_context;
};

// The character set a room name travels in: the narrowest that holds it, with UCS-2
// in place of UTF-8.
QUIB::TBstr NameCharset(const QUIB::TBstr& name) {
  QUIB::TBstr charset = name.GetBestEncoding();
  if (charset.CompareNoCase(u"utf-8") == 0) charset = u"unicode-2-0";
  return charset;
}

}  // namespace

TChatManager::~TChatManager() {
  m_exchanges.clear();
  m_rooms.clear();
}

HRESULT TChatManager::Init(ISession* session, IService* service) {
  if (!session || !service) return E_POINTER;
  m_session = session;
  m_service = service;
  // Reconnecting is switched on for the service as a whole; OnStateChange cancels it while no room
  // is held.
  service->SetReconnect(true);
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TChatManager::RequestAvailableExchanges(IChatInfoRequestor*, IUnknown*) {
  return E_NOTIMPL;
}

HRESULT TChatManager::RequestRoom(IChatRoomRequestor* requestor, int32_t exchange,
                                  const char16_t* name, const char16_t* language,
                                  int32_t instance, IUnknown* context) {
  return SendCreation(requestor, exchange, name, language, instance, context);
}

HRESULT TChatManager::RequestPrivateRoom(IChatRoomRequestor* requestor, const char16_t* name,
                                         const char16_t* language, IUnknown* context) {
  return SendCreation(requestor, kPrivateExchange, name, language, 0, context);
}

HRESULT TChatManager::RequestSecureRoom(IChatRoomRequestor* requestor, const char16_t* name,
                                        const char16_t* language, IUnknown* context) {
  return SendCreation(requestor, kSecureExchange, name, language, 0, context);
}

// The payload is a room id with the creation cookie, a U08 1, a TLV count and the TLVs. The answer
// arrives as a room item in HandleNavigation and is reported through TChatRoomContext.
HRESULT TChatManager::SendCreation(IChatRoomRequestor* requestor, int32_t exchange,
                                   const char16_t* name, const char16_t* language,
                                   int32_t instance, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  const QUIB::TBstr roomName(name ? name : u"");
  // The name is encoded in this character set and the set is sent beside it; both TLVs must use
  // the same value or the name cannot be decoded.
  const QUIB::TBstr charset = NameCharset(roomName);
  const bool hasLanguage = language && *language;
  KVET::CComPtr<IBuffer> payload;
  TChatRoomId id;
  id.Init(exchange, sizeof(kCreateCookie), kCreateCookie, instance);
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(id.Dump(payload)) ||
      FAILED(payload->PutU08(1))) {
    return E_FAIL;
  }
  // The count is written as 0 and patched once the optional TLVs are known. Character set and name
  // make 2; a secure room with a language reaches 4.
  int32_t countAt = 0;
  payload->GetPosition(&countAt);
  uint16_t count = 2;
  if (FAILED(payload->PutU16(0)) || FAILED(KemoPutStringTlv(payload, kTagCharset, charset.GetString())) ||
      FAILED(KemoPutEncodedStringTlv(payload, kTagName, charset.GetString(), roomName.GetString()))) {
    return E_FAIL;
  }
  if (hasLanguage) {
    if (FAILED(KemoPutStringTlv(payload, kTagLanguage, language))) return E_FAIL;
    ++count;
  }
  if (exchange == kSecureExchange) {
    if (FAILED(KemoPutStringTlv(payload, kTagContentType, u"application/pkcs7-mime"))) {
      return E_FAIL;
    }
    ++count;
  }
  if (FAILED(payload->PutU16AtPosition(countAt, count))) return E_FAIL;
  // No object is given, so HandleRoomItem finds or creates the room by the id in the answer.
  KVET::CComPtr<TChatContext> request(new TChatRoomContext(requestor, nullptr, name, context));
  if (!request) return E_OUTOFMEMORY;
  return m_service->SendKemo(kCreateRoom, payload, static_cast<IUnknown*>(request.Get()));
}

// Asks for the description of a room already in hand. The room travels as the request's object, so
// the first room item of the answer fills this same instance. The caller has checked m_service.
HRESULT TChatManager::SendRoomInfo(IChatRoomRequestor* requestor, IChatRoom_Manager* room,
                                   IUnknown* context) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(room->DumpRoomId(payload)) ||
      FAILED(payload->PutU08(kDetailRoom))) {
    return E_FAIL;
  }
  KVET::CComPtr<TChatContext> request(new TChatRoomContext(requestor, room, nullptr, context));
  if (!request) return E_OUTOFMEMORY;
  return m_service->SendKemo(kRoomInfo, payload, static_cast<IUnknown*>(request.Get()));
}

HRESULT TChatManager::RequestProposedRoom(IChatRoomRequestor* requestor, IProposal* proposal,
                                          IUnknown* context) {
  if (!proposal) return E_POINTER;
  if (!m_service) return E_UNEXPECTED;
  // The tags read below have their meaning only in a chat proposal, so another service is refused
  // before its block is read.
  GUID service = GUID_NULL;
  if (FAILED(proposal->GetServiceUuid(&service)) || !IsEqualGUID(service, RVID_Chat)) {
    return E_INVALIDARG;
  }
  KVET::CComPtr<ITlvBlock> block;
  KVET::CComPtr<IBuffer> roomValue;
  TChatRoomId id;
  if (FAILED(proposal->GetServiceTlvBlock(&block)) || !block ||
      FAILED(block->GetValueAsBuffer(kTagProposalRoom, &roomValue)) || !roomValue ||
      FAILED(id.Load(roomValue))) {
    return E_FAIL;
  }
  // Both flags are given by the presence of their tag alone; the TLV values are not read.
  ChatInviteFlags flags = 0;
  if (block->IsTagPresent(kTagProposalRollover) == S_OK) flags |= ChatInviteFlags_Rollover;
  if (block->IsTagPresent(kTagProposalHiddenName) == S_OK) flags |= ChatInviteFlags_HiddenName;
  // A room already known is reused as it is; flags and key go only into a room created here.
  KVET::CComPtr<IChatRoom_Manager> room(FindRoom(id));
  if (!room) {
    KVET::CComPtr<IBuffer> keyData;
    block->GetValueAsBuffer(kTagProposalKey, &keyData);
    // A secure room is joined only with the key its proposer signed: a fresh key of our
    // own could read no one's messages.
    if (id.Exchange() == kSecureExchange &&
        (!keyData || FAILED(CheckKeySigner(keyData, proposal)))) {
      return E_FAIL;
    }
    if (FAILED(CreateRoom(id, flags, keyData, &room))) return E_FAIL;
  }
  return SendRoomInfo(requestor, room, context);
}

// Gives S_OK only when the key message verifies, its signer's certificate names the proposer and
// that certificate passes the e-mail signer check. The chain stops at the first failure with hr
// still E_FAIL. An empty subject is refused, since otherwise it would match an empty proposer
// name.
HRESULT TChatManager::CheckKeySigner(IBuffer* keyData, IProposal* proposal) {
  KVET::CComPtr<ICmsServices> cms;
  KVET::CComPtr<IBuffer> content;
  KVET::CComPtr<IX509Certificate> signer;
  char16_t* proposer = nullptr;
  char16_t* subject = nullptr;
  keyData->SetPosition(0);
  HRESULT hr = E_FAIL;
  if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_SecurityServices, IID_ICmsServices,
                                         reinterpret_cast<void**>(&cms))) &&
      cms && SUCCEEDED(cms->VerifyMessage(keyData, &content, &signer)) && signer &&
      SUCCEEDED(proposal->GetProposerName(&proposer)) &&
      SUCCEEDED(CertificateHolderName(signer, &subject)) &&
      ChatNormalName(subject).GetLength() > 0 &&
      ChatNormalName(subject).Compare(ChatNormalName(proposer).GetString()) == 0 &&
      signer->Verify(CertificateUsage_EmailSigner) == S_OK) {
    hr = S_OK;
  }
  QuibFreeString(proposer);
  QuibFreeString(subject);
  // Rewound again after verification, because CreateRoom passes the same buffer on to SecureInit.
  keyData->SetPosition(0);
  return hr;
}

// Gets a room object from the session for this id and prepares it in order: Init, id, flags, then
// the key for a secure exchange. The caller owns the reference left in out.
HRESULT TChatManager::CreateRoom(const TChatRoomId& id, ChatInviteFlags flags, IBuffer* keyData,
                                 IChatRoom_Manager** out) {
  *out = nullptr;
  if (!m_session) return E_FAIL;
  KVET::CComPtr<IBuffer> qualifiers;
  if (FAILED(CreateBuffer(&qualifiers)) || FAILED(qualifiers->PutU16(1)) ||
      FAILED(qualifiers->PutU16(static_cast<uint16_t>(id.GetLength()))) ||
      FAILED(id.Dump(qualifiers))) {
    return E_FAIL;
  }
  qualifiers->SetPosition(0);
  KVET::CComPtr<IChatRoom_Manager> room;
  if (FAILED(m_session->GetManager(kChatRoomGroup, qualifiers, IID_IChatRoom_Manager,
                                   reinterpret_cast<void**>(&room))) ||
      !room || FAILED(room->Init(this)) || FAILED(room->SetRoomId(id.Get())) ||
      FAILED(room->SetInviteFlags(flags))) {
    return E_FAIL;
  }
  // A proposed secure room comes with a key that CheckKeySigner accepted; a room created from a
  // navigation answer passes null.
  if (id.Exchange() == kSecureExchange && FAILED(room->SecureInit(keyData))) return E_FAIL;
  // Registered last, so FindRoom does not find a room that failed one of the steps above.
  // OnRoomDestroyed takes it out again.
  m_rooms.push_back(room);
  *out = room.Detach();
  return S_OK;
}

// The pointer comes back without a reference added for the caller; both callers put it in a
// CComPtr.
IChatRoom_Manager* TChatManager::FindRoom(const TChatRoomId& id) {
  for (IChatRoom_Manager* room : m_rooms) {
    if (room->IsSameRoom(id.Get()) == S_OK) return room;
  }
  return nullptr;
}

IChatExchange_Manager* TChatManager::FindExchange(int32_t id) {
  for (const auto& exchange : m_exchanges) {
    int32_t known = -1;
    if (SUCCEEDED(exchange->GetId(&known)) && known == id) return exchange;
  }
  return nullptr;
}

// Builds the prefix, a space and a run of digits taken from an MD5 over the screen name and the
// clock, so that names differ between users and between moments. The same arguments give the same
// name.
HRESULT TChatManager::MakeRoomName(const char16_t* prefix, const char16_t* screenName,
                                   uint32_t microseconds, char16_t** out) {
  if (!out) return E_POINTER;
  QUIB::TMd5Digest md5;
  const QUIB::TBstr name(screenName ? screenName : u"");
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t unit = name.GetAt(i);
    // Low byte first, as with the clock bytes and the digest words below, so that the result does
    // not depend on the machine's byte order.
    const unsigned char bytes[2] = {static_cast<unsigned char>(unit & 0xFF),
                                    static_cast<unsigned char>(unit >> 8)};
    md5.Update(bytes, 2);
  }
  const unsigned char clock[4] = {
      static_cast<unsigned char>(microseconds), static_cast<unsigned char>(microseconds >> 8),
      static_cast<unsigned char>(microseconds >> 16), static_cast<unsigned char>(microseconds >> 24)};
  md5.Update(clock, 4);
  unsigned char digest[16];
  md5.Finish(digest, 16);
  auto word = [&](int at) {
    return static_cast<uint32_t>(digest[at]) | static_cast<uint32_t>(digest[at + 1]) << 8 |
           static_cast<uint32_t>(digest[at + 2]) << 16 | static_cast<uint32_t>(digest[at + 3]) << 24;
  };
  // The longest case is a space, twice ten digits and the closing zero: 22 of the 32 bytes.
  char numbers[32];
  // The second number is padded to ten digits: the words 7 and 42 give " 70000000042".
  snprintf(numbers, sizeof(numbers), " %u%010u", word(0), word(4));
  QUIB::TBstr text(prefix ? prefix : u"");
  for (const char* p = numbers; *p; ++p) text.Insert(text.GetLength(), static_cast<char16_t>(*p));
  return ChatCopyString(text, out);
}

HRESULT TChatManager::GenerateRoomName(const char16_t* prefix, char16_t** out) {
  if (!m_session) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  char16_t* screenName = nullptr;
  m_session->GetScreenName(&screenName);
  // If screenName is still null, MakeRoomName hashes an empty name and the clock alone tells names
  // apart.
  HRESULT hr = MakeRoomName(prefix, screenName, QuibGetMicroseconds(), out);
  QuibFreeString(screenName);
  return hr;
}

HRESULT TChatManager::GetMaxConcurrentRooms(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxConcurrentRooms;
  return S_OK;
}

HRESULT TChatManager::GetNumConcurrentRooms(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t count = 0;
  for (IChatRoom_Manager* room : m_rooms) {
    KVET::CComPtr<IChatRoom> chat;
    // m_rooms also holds rooms that were only described or proposed, so a room counts only when
    // IsInRoom answers S_OK.
    if (SUCCEEDED(room->QueryInterface(IID_IChatRoom, reinterpret_cast<void**>(&chat))) && chat &&
        chat->IsInRoom() == S_OK) {
      ++count;
    }
  }
  *out = count;
  return S_OK;
}

HRESULT TChatManager::RequestExchangeChildren(IChatInfoRequestor* requestor,
                                              IChatExchange_Manager* exchange,
                                              IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!exchange) return E_POINTER;
  int32_t id = 0;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(exchange->GetId(&id)) || FAILED(CreateKemoPayload(&payload)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(id)))) {
    return E_FAIL;
  }
  // The exchange becomes the request's object. It is not a room, so HandleRoomItem goes by the id
  // for the rooms described.
  KVET::CComPtr<TChatContext> request(new TChatInfoContext(requestor, exchange, context));
  if (!request) return E_OUTOFMEMORY;
  return m_service->SendKemo(kExchangeInfo, payload, static_cast<IUnknown*>(request.Get()));
}

// Uses the same command as SendRoomInfo; the detail byte kDetailChildren and a TChatInfoContext,
// which collects a list, make the difference.
HRESULT TChatManager::RequestRoomChildren(IChatInfoRequestor* requestor, IChatRoom_Manager* room,
                                          IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!room) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(room->DumpRoomId(payload)) ||
      FAILED(payload->PutU08(kDetailChildren))) {
    return E_FAIL;
  }
  KVET::CComPtr<TChatContext> request(new TChatInfoContext(requestor, room, context));
  if (!request) return E_OUTOFMEMORY;
  return m_service->SendKemo(kRoomInfo, payload, static_cast<IUnknown*>(request.Get()));
}

// Drops the room from m_rooms so that FindRoom, the room count and OnStateChange no longer see it.
// A room that is not in the list is no error.
HRESULT TChatManager::OnRoomDestroyed(IChatRoom_Manager* room) {
  auto found = std::find(m_rooms.begin(), m_rooms.end(), room);
  if (found != m_rooms.end()) m_rooms.erase(found);
  return S_OK;
}

HRESULT TChatManager::GetState(ConnectionState* out) {
  if (!out) return E_POINTER;
  if (!m_service) return E_UNEXPECTED;
  return m_service->GetState(out);
}

// Sends the rights query without a context, since no requestor waits for it. HandleNavigation
// calls StartupComplete when an answer carries the room limit.
HRESULT TChatManager::OnStartup(IService* service, bool) {
  KVET::CComPtr<IBuffer> payload;
  if (!service || FAILED(CreateKemoPayload(&payload)) ||
      FAILED(service->SendKemoEx(kQueryRights, payload, nullptr, false, true))) {
    return E_FAIL;
  }
  return S_FALSE;  // start-up ends with the rights answer
}

// Errors go to the request they answer and navigation replies to HandleNavigation; other subtypes
// are accepted and ignored.
HRESULT TChatManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* payload,
                                    uint16_t requestSubtype, IUnknown* context, bool) {
  if (!payload) return E_POINTER;
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    KemoMakeError(payload, &error);
    HandleFailure(requestSubtype, context, error);
    return S_OK;
  }
  if (subtype == kNavigation) return HandleNavigation(payload, context);
  return S_OK;
}

HRESULT TChatManager::OnTimeout(IService*, uint16_t requestSubtype, IUnknown* context) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error);
  HandleFailure(requestSubtype, context, error);
  return S_OK;
}

// Only these three commands are sent with a TChatContext; a failed rights query has no requestor
// to notify.
void TChatManager::HandleFailure(uint16_t requestSubtype, IUnknown* context, IError* error) {
  if (requestSubtype != kRoomInfo && requestSubtype != kCreateRoom &&
      requestSubtype != kExchangeInfo) {
    return;
  }
  if (TChatContext* request = TChatContext::From(context)) request->FireError(error);
}

HRESULT TChatManager::OnStateChange(IService* service, ConnectionState state, IError*) {
  // Without a room there is nothing to come back to, so the pending reconnect is dropped; with at
  // least one room it goes on.
  if (state == ConnectionState_ReconnectPending && m_rooms.empty() && service) {
    service->Disconnect();
  }
  return S_OK;
}

// An answer is a run of items: U16 tag, U16 length, value. Each value is cut into a buffer of its
// own, so a handler works on its item alone and unknown tags are skipped whole. The first item
// that fails ends the walk.
HRESULT TChatManager::HandleNavigation(IBuffer* payload, IUnknown* context) {
  KVET::CComPtr<TChatContext> request(TChatContext::From(context));
  bool rightsKnown = false;
  bool firstRoom = true;
  while (payload->AtEndOfBuffer() != S_OK) {
    uint16_t tag = 0, length = 0;
    KVET::CComPtr<IBuffer> item;
    if (FAILED(payload->GetU16(&tag)) || FAILED(payload->GetU16(&length)) ||
        FAILED(payload->GetBuffer(length, &item)) || !item) {
      return E_FAIL;
    }
    HRESULT hr = S_OK;
    switch (tag) {
      case kItemMaxRooms: {
        uint8_t max = 0;
        hr = item->GetU08(&max);
        if (SUCCEEDED(hr)) {
          m_maxConcurrentRooms = max;
          rightsKnown = true;
        }
        break;
      }
      case kItemExchange:
        hr = HandleExchangeItem(item, request);
        break;
      case kItemRoom:
        // The flag is cleared after one room item, so only that one may load into the request's
        // own room.
        hr = HandleRoomItem(item, request, firstRoom);
        firstRoom = false;
        break;
      case kItemRedirect:
      default:
        break;
    }
    if (FAILED(hr)) return hr;
  }
  // Both calls wait for the end of the walk: by then the limit is stored and the described objects
  // have been handed to the request.
  if (rightsKnown && m_service) m_service->StartupComplete();
  if (request) request->FireComplete();
  return S_OK;
}

HRESULT TChatManager::HandleExchangeItem(IBuffer* item, TChatContext* context) {
  uint16_t id = 0;
  // Read by position because LoadDescription reads the same U16 again from the cursor.
  if (FAILED(item->GetU16AtPosition(0, &id))) return E_FAIL;
  KVET::CComPtr<IChatExchange_Manager> exchange(FindExchange(id));
  if (!exchange) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_ChatExchange, IID_IChatExchange_Manager,
                                        reinterpret_cast<void**>(&exchange))) ||
        !exchange || FAILED(exchange->Init(this)) || FAILED(exchange->SetId(id))) {
      return E_FAIL;
    }
    // From here on, later answers find this exchange by its id and refresh it instead of creating
    // a second one.
    m_exchanges.push_back(exchange);
  }
  if (FAILED(exchange->LoadDescription(item))) return E_FAIL;
  if (context) context->HandleData(exchange);
  return S_OK;
}

HRESULT TChatManager::HandleRoomItem(IBuffer* item, TChatContext* context, bool first) {
  if (!context) return E_POINTER;
  TChatRoomId id;
  if (FAILED(id.Load(item))) return E_FAIL;
  KVET::CComPtr<IChatRoom_Manager> room;
  // When the request is about a room, the first item describes that room, so it is loaded into the
  // object the requestor already holds rather than looked up.
  if (first && context->GetObject()) {
    context->GetObject()->QueryInterface(IID_IChatRoom_Manager, reinterpret_cast<void**>(&room));
  }
  // Next come the known rooms, and last a new one without flags or key. The answer to a creation
  // request takes this path, as its context has no object.
  if (!room) room = FindRoom(id);
  if (!room && FAILED(CreateRoom(id, 0, nullptr, &room))) return E_FAIL;
  if (FAILED(room->LoadDescription(item))) return E_FAIL;
  return context->HandleData(room);
}

}  // namespace ZOLT
