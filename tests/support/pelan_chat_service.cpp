/*
 * Plays the chat side of the scripted server: hands out cookies for room connections, answers
 * navigation queries with room items built from the identity asked for, and relays room traffic
 * between occupants. A room connection passes through three steps: a service request stores the
 * requester's account and room identity under a cookie, the sign-on script moves that entry to the
 * new connection's index, and client online marks it as an occupant. There is no table of rooms;
 * two connections share a room when their identity bytes are equal. One mutex guards the state,
 * and Record and the const helpers take no lock themselves, so their callers must hold it.
 */
#include "tests/support/pelan_chat_service.h"

#include <time.h>
#include <algorithm>

namespace PelanTest {

namespace {

// Command types of several groups in one enum, so the same number recurs: 2 is a rights request in
// navigation, a description in a room and a request at the gateway. The prefix has to match the
// group passed to Command; kError serves both navigation and rooms.
enum : uint16_t {
  kGenericClientOnline = 2,
  kGenericServiceRequest = 4,
  kGenericServiceResponse = 5,
  kError = 1,
  kNavRights = 2,
  kNavExchange = 3,
  kNavRoomInfo = 4,
  kNavCreate = 8,
  kNavAnswer = 9,
  kRoomDescription = 2,
  kRoomJoined = 3,
  kRoomLeft = 4,
  kRoomSend = 5,
  kRoomMessage = 6,
  kRoomPause = 0x0A,
  kRoomResume = 0x0C,
  kRoomTyping = 0x22,
  kRoomEject = 0x24,
  kRoomUneject = 0x25,
  kGatewayRequest = 2,
  kGatewayAnswer = 3,
};

// Key form of an account name: spaces dropped and ASCII capitals lowered, so "Bob Lee" and
// "boblee" compare equal. Names put on the wire keep the spelling they were given.
std::string Normal(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

// Answers pass the request's id here, while commands the service pushes unasked pass their own
// type as the id.
SKemo Command(uint16_t group, uint16_t type, uint32_t requestId, const Bytes& body) {
  SKemo kemo;
  kemo.group = group;
  kemo.type = type;
  kemo.requestId = requestId;
  kemo.body = body;
  return kemo;
}

// U8 length, then the bytes.
void PutName(Bytes& out, const std::string& name) {
  // The length is a single byte, so a name must not exceed 255 bytes.
  PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// An occupant's record: name, U16 0, one TLV 1 (user class, online).
Bytes Participant(const std::string& name) {
  Bytes out;
  PutName(out, name);
  PutU16(out, 0);
  // Number of TLVs that follow; it has to change together with the TLVs written below.
  PutU16(out, 1);
  PutTlvU16(out, 1, 0x0010);
  return out;
}

// Reads a room identity (U16, U8 length, cookie, U16) from the reader.
bool ReadRoomId(TReader& reader, Bytes* id) {
  // The bytes are rebuilt in the order they were read, so the result can be echoed to the client
  // and compared with == as the room's key. On a short read the id is left as it was, though the
  // reader may already have advanced.
  uint16_t exchange = 0, instance = 0;
  uint8_t length = 0;
  Bytes cookie;
  if (!reader.U16(&exchange) || !reader.U8(&length) || !reader.Take(length, &cookie) ||
      !reader.U16(&instance)) {
    return false;
  }
  id->clear();
  PutU16(*id, exchange);
  PutU8(*id, length);
  PutBytes(*id, cookie);
  PutU16(*id, instance);
  return true;
}

// Skips the 3 bytes before the cookie (exchange and length) and the 2 after it (instance). For
// exchange 4 and the name "Foo" the identity is 13 bytes, the cookie "room-Foo" and the result
// "Foo". Five bytes is an identity with an empty cookie, so shorter input could not be sliced. A
// cookie without the prefix is returned whole.
std::string NameFromId(const Bytes& id) {
  // The cookie is "room-" and the name.
  if (id.size() < 5) return std::string();
  const std::string cookie(id.begin() + 3, id.end() - 2);
  return cookie.rfind("room-", 0) == 0 ? cookie.substr(5) : cookie;
}

}  // namespace

// The registered closures hold this object's address, so it must outlive any dispatch to them.
TPelanChatService::TPelanChatService(TPelanServer& server, TPelanGenericService& generic)
    : m_server(server), m_generic(generic) {
  generic.AddRateGroup(kChatRoomGroup);
  generic.SetCommandHandler(kGenericServiceRequest,
                            [this](TPelanConnection& c, const SKemo& k) { HandleServiceRequest(c, k); });
  generic.SetCommandHandler(kGenericClientOnline, [this](TPelanConnection& c, const SKemo&) {
    bool room = false;
    {
      // The lock is released before RoomOnline, which takes the same non-recursive mutex. Client
      // online on a connection not bound to a room, such as an account's main one, is ignored
      // here.
      std::lock_guard<std::mutex> hold(m_lock);
      room = m_rooms.count(c.Index()) != 0;
    }
    if (room) RoomOnline(c.Index());
  });
  server.SetGroupHandler(kChatNavigationGroup,
                         [this](TPelanConnection& c, const SKemo& k) { HandleNavigation(c, k); });
  server.SetGroupHandler(kChatRoomGroup,
                         [this](TPelanConnection& c, const SKemo& k) { HandleRoom(c, k); });
  server.SetGroupHandler(kGatewayGroup,
                         [this](TPelanConnection& c, const SKemo& k) { HandleGateway(c, k); });
}

// Set this before the connection sends chat commands: Record files them under the name known at
// that moment, and a service request copies the name into the room connection it opens.
void TPelanChatService::SetAccount(size_t connection, const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_accounts[connection] = name;
}

void TPelanChatService::SetRoomLimit(uint8_t limit) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_roomLimit = limit;
}

void TPelanChatService::SetRoomAge(int32_t seconds) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_roomAge = seconds;
}

void TPelanChatService::SetEjectCode(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_ejectCode = code;
}

void TPelanChatService::SetRoomInfoError(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_roomInfoError = code;
}

void TPelanChatService::SetGatewayAnswer(const Bytes& tlvs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_gatewayAnswer = tlvs;
}

// A name set for the connection wins over the one its room entry inherited; a connection with
// neither yields an empty name.
std::string TPelanChatService::AccountOf(size_t connection) const {
  auto main = m_accounts.find(connection);
  if (main != m_accounts.end()) return main->second;
  auto room = m_rooms.find(connection);
  return room != m_rooms.end() ? room->second.account : std::string();
}

// Main and room connections of one account resolve to the same normalized key, so their commands
// share one list in order of arrival.
void TPelanChatService::Record(size_t connection, const SKemo& kemo) {
  m_received[Normal(AccountOf(connection))].push_back(kemo);
}

// Requests for another group, or with a truncated room identity, return before any cookie is used
// up or state changed.
void TPelanChatService::HandleServiceRequest(TPelanConnection& connection, const SKemo& kemo) {
  TReader reader(kemo.body);
  // U16 group, then the qualifiers: TLV 1 holding the room identity.
  uint16_t group = 0, tag = 0, length = 0;
  Bytes id;
  if (!reader.U16(&group) || group != kChatRoomGroup || !reader.U16(&tag) ||
      !reader.U16(&length) || !ReadRoomId(reader, &id)) {
    return;
  }
  Bytes cookie;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The counter makes each cookie distinct: the first is "chat-cookie-1", the next
    // "chat-cookie-2". This keeps simultaneous requests apart in m_pendingRooms.
    const std::string text = "chat-cookie-" + std::to_string(m_nextCookie++);
    cookie.assign(text.begin(), text.end());
    m_pendingRooms[cookie] = SRoomConnection{AccountOf(connection.Index()), id, false};
  }
  TScript bind;
  // Runs on the new connection, whose index is not known until then. The cookie is captured by
  // value because this call's locals are gone by that time. Moving the entry out of the pending
  // map means a cookie binds one connection at most.
  bind.Do([this, cookie](TPelanConnection& c) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto pending = m_pendingRooms.find(cookie);
    if (pending == m_pendingRooms.end()) return;
    m_rooms[c.Index()] = pending->second;
    m_pendingRooms.erase(pending);
  });
  // The binding runs first, then the sign-on steps.
  m_server.AddScript(m_generic.SignOnScript(cookie, {1, kChatRoomGroup}, std::move(bind)));
  Bytes body;
  const std::string address = "127.0.0.1:" + std::to_string(m_server.Port());
  PutTlv(body, 0x0005, Bytes(address.begin(), address.end()));
  PutTlv(body, 0x0006, cookie);
  // Sent last, so the pending entry and the script are in place before the client learns where to
  // connect.
  connection.SendKemo(Command(1, kGenericServiceResponse, kemo.requestId, body));
}

// Builds TLV 4 holding the identity followed by the description, all derived from the identity, so
// creation, room information and client online describe a room alike. The caller holds the lock,
// as the room age is read here.
Bytes TPelanChatService::RoomItem(const Bytes& roomId) const {
  const std::string name = NameFromId(roomId);
  Bytes description;
  PutU8(description, 2);
  // Number of TLVs that follow: 0xD6, 0xD3, 0xD1, 0xC9, 0xD2 and 0xCA. Adding or removing one
  // means changing this count.
  PutU16(description, 6);
  PutTlv(description, 0x00D6, Bytes{'u', 's', '-', 'a', 's', 'c', 'i', 'i'});
  PutTlv(description, 0x00D3, Bytes(name.begin(), name.end()));
  PutTlvU16(description, 0x00D1, 1024);
  PutTlvU16(description, 0x00C9, 0x50);
  PutTlvU16(description, 0x00D2, 20);
  // Taken from the clock at every call: with an age of 60, an answer built at time 1000 gives 940,
  // and one built ten seconds later gives 950.
  const int64_t created = static_cast<int64_t>(time(nullptr)) - m_roomAge;
  PutTlvU32(description, 0x00CA, static_cast<uint32_t>(created));
  Bytes value = roomId;
  PutBytes(value, description);
  Bytes item;
  PutTlv(item, 4, value);
  return item;
}

void TPelanChatService::HandleNavigation(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Recorded before parsing, so a test also sees commands that are malformed or get no answer.
  Record(connection.Index(), kemo);
  TReader reader(kemo.body);
  Bytes answer;
  switch (kemo.type) {
    case kNavRights:
      PutTlv(answer, 2, Bytes{m_roomLimit});
      break;
    case kNavCreate: {
      Bytes ignored;
      uint8_t detail = 0;
      uint16_t count = 0;
      // Only the exchange of the requested identity is used later. The detail byte and TLV count
      // are read to reach the TLVs, which are then parsed to the end of the body.
      if (!ReadRoomId(reader, &ignored) || !reader.U8(&detail) || !reader.U16(&count)) return;
      TTlvList tlvs;
      Bytes rest;
      if (!reader.Take(reader.Remaining(), &rest) || !ParseTlvs(rest.data(), rest.size(), &tlvs)) {
        return;
      }
      const STlv* name = FindTlv(tlvs, 0x00D3);
      const std::string cookie = "room-" + (name ? std::string(name->value.begin(), name->value.end())
                                                 : std::string());
      Bytes id;
      // The first two identity bytes are the exchange, high byte first: 00 04 gives 4. ReadRoomId
      // returned at least five bytes, so both exist. With the cookie made from the name and
      // instance 0, the same exchange and name give the same identity again.
      PutU16(id, static_cast<uint16_t>(ignored[0] << 8 | ignored[1]));
      PutName(id, cookie);
      PutU16(id, 0);
      answer = RoomItem(id);
      break;
    }
    case kNavRoomInfo: {
      Bytes id;
      if (!ReadRoomId(reader, &id)) return;
      if (m_roomInfoError != 0) {
        Bytes code;
        PutU16(code, m_roomInfoError);
        connection.SendKemo(Command(kChatNavigationGroup, kError, kemo.requestId, code));
        // Returns rather than breaks, since the shared send below would add a second answer under
        // the same request id.
        return;
      }
      answer = RoomItem(id);
      break;
    }
    case kNavExchange: {
      uint16_t exchange = 0;
      if (!reader.U16(&exchange)) return;
      Bytes value;
      PutU16(value, exchange);
      PutU16(value, 1);
      PutTlv(value, 0x00D3, Bytes{'E', 'x'});
      PutTlv(answer, 3, value);
      break;
    }
    default:
      return;
  }
  connection.SendKemo(Command(kChatNavigationGroup, kNavAnswer, kemo.requestId, answer));
}

// Entries that are bound but not yet online are left out, so a connection still signing on gets no
// room traffic. The order is that of the connection indexes.
std::vector<size_t> TPelanChatService::Occupants(const Bytes& roomId) const {
  std::vector<size_t> out;
  for (const auto& [index, room] : m_rooms) {
    if (room.online && room.roomId == roomId) out.push_back(index);
  }
  return out;
}

void TPelanChatService::RoomOnline(size_t index) {
  std::lock_guard<std::mutex> hold(m_lock);
  SRoomConnection& room = m_rooms[index];
  // Set before the occupants are gathered, so the newcomer appears in the list it receives itself.
  room.online = true;
  Bytes description = room.roomId;
  const Bytes item = RoomItem(room.roomId);
  // Skips the tag and length of the outer TLV, 2 bytes each, leaving the identity and description.
  description.assign(item.begin() + 4, item.end());  // the item's value
  Bytes everyone;
  for (size_t other : Occupants(room.roomId)) PutBytes(everyone, Participant(m_rooms[other].account));
  const Bytes newcomer = Participant(room.account);
  for (size_t other : Occupants(room.roomId)) {
    if (other == index) continue;
    m_server.Post(other, [newcomer](TPelanConnection& c) {
      c.SendKemo(Command(kChatRoomGroup, kRoomJoined, kRoomJoined, newcomer));
    });
  }
  // Both commands go in one closure, which keeps the description ahead of the occupant list.
  m_server.Post(index, [description, everyone](TPelanConnection& c) {
    c.SendKemo(Command(kChatRoomGroup, kRoomDescription, kRoomDescription, description));
    c.SendKemo(Command(kChatRoomGroup, kRoomJoined, kRoomJoined, everyone));
  });
}

void TPelanChatService::HandleRoom(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  Record(connection.Index(), kemo);
  auto room = m_rooms.find(connection.Index());
  // A connection not bound to a room gets no further, but its command has been recorded.
  if (room == m_rooms.end()) return;
  switch (kemo.type) {
    case kRoomSend: {
      TReader reader(kemo.body);
      Bytes cookie, rest;
      uint16_t channel = 0;
      TTlvList tlvs;
      if (!reader.Take(8, &cookie) || !reader.U16(&channel) ||
          !reader.Take(reader.Remaining(), &rest) || !ParseTlvs(rest.data(), rest.size(), &tlvs)) {
        return;
      }
      const STlv* whisper = FindTlv(tlvs, 2);
      const STlv* message = FindTlv(tlvs, 5);
      if (!message) return;
      Bytes body = cookie;
      PutU16(body, 3);
      // An empty TLV 2 marks the relayed message as a whisper; the recipient's name is not passed
      // on.
      if (whisper) PutTlv(body, 2, {});
      PutTlv(body, 3, Participant(room->second.account));
      PutTlv(body, 5, message->value);
      const std::string to = whisper ? Normal(std::string(whisper->value.begin(), whisper->value.end()))
                                     : std::string();
      for (size_t other : Occupants(room->second.roomId)) {
        // Names are compared in normalized form, so a whisper to "boblee" reaches "Bob Lee". The
        // sender is no exception and gets no copy of a whisper to someone else.
        if (!to.empty() && Normal(m_rooms[other].account) != to) continue;
        m_server.Post(other, [body](TPelanConnection& c) {
          c.SendKemo(Command(kChatRoomGroup, kRoomMessage, kRoomMessage, body));
        });
      }
      break;
    }
    case kRoomTyping: {
      TReader reader(kemo.body);
      Bytes head;
      // The first 12 bytes are relayed unchanged, and whatever follows them is dropped. The
      // typist's name is added from the room entry, not taken from the client.
      if (!reader.Take(12, &head)) return;
      Bytes body(head.begin(), head.end());
      Bytes user;
      PutName(user, room->second.account);
      PutU16(user, 0);
      // A TLV count of zero: unlike Participant, this record carries no user class.
      PutU16(user, 0);
      PutTlv(body, 3, user);
      for (size_t other : Occupants(room->second.roomId)) {
        if (other == connection.Index()) continue;
        m_server.Post(other, [body](TPelanConnection& c) {
          c.SendKemo(Command(kChatRoomGroup, kRoomTyping, kRoomTyping, body));
        });
      }
      break;
    }
    case kRoomEject:
    case kRoomUneject: {
      if (m_ejectCode == 0xFFFF) break;  // left unanswered
      Bytes body;
      PutU16(body, m_ejectCode);
      connection.SendKemo(Command(kChatRoomGroup, kError, kemo.requestId, body));
      break;
    }
    default:
      break;
  }
}

void TPelanChatService::HandleGateway(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  Record(connection.Index(), kemo);
  if (kemo.type != kGatewayRequest) return;
  connection.SendKemo(Command(kGatewayGroup, kGatewayAnswer, kemo.requestId, m_gatewayAnswer));
}

// Gives the lowest matching connection index, whether or not that connection is online yet, or -1
// when none matches.
int TPelanChatService::RoomConnectionOf(const std::string& account) const {
  for (const auto& [index, room] : m_rooms) {
    if (Normal(room.account) == Normal(account)) return static_cast<int>(index);
  }
  return -1;
}

// Also false when the server does not accept the post, so a true result covers more than the
// account lookup.
bool TPelanChatService::PostToRoom(const std::string& account, const SKemo& kemo) {
  int index = -1;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    index = RoomConnectionOf(account);
  }
  if (index < 0) return false;
  return m_server.Post(static_cast<size_t>(index), [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

bool TPelanChatService::Pause(const std::string& account) {
  return PostToRoom(account, Command(kChatRoomGroup, kRoomPause, kRoomPause, {}));
}

bool TPelanChatService::Resume(const std::string& account) {
  return PostToRoom(account, Command(kChatRoomGroup, kRoomResume, kRoomResume, {}));
}

bool TPelanChatService::SignOffNewLogin(const std::string& account) {
  int index = -1;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    index = RoomConnectionOf(account);
  }
  if (index < 0) return false;
  Bytes reason;
  PutTlvU16(reason, 0x0009, 1);
  // The reason is sent before the close, within one closure, so nothing else posted can come
  // between them.
  return m_server.Post(static_cast<size_t>(index), [reason](TPelanConnection& c) {
    c.Send(kChannelSignOff, reason);
    c.Close();
  });
}

bool TPelanChatService::Depart(const std::string& account, const std::string& leaver) {
  return PostToRoom(account, Command(kChatRoomGroup, kRoomLeft, kRoomLeft, Participant(leaver)));
}

std::vector<SKemo> TPelanChatService::Commands(const std::string& account, uint16_t group) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<SKemo> out;
  for (const SKemo& kemo : m_received[Normal(account)]) {
    if (kemo.group == group) out.push_back(kemo);
  }
  return out;
}

bool TPelanChatService::InRoom(const std::string& account) {
  std::lock_guard<std::mutex> hold(m_lock);
  const int index = RoomConnectionOf(account);
  // The index is tested first, because -1 cast to size_t would make operator[] insert a bogus
  // entry.
  return index >= 0 && m_rooms[static_cast<size_t>(index)].online;
}

}  // namespace PelanTest
