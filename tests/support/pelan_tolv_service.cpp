/*
 * Records each message-service command a connection sends, then answers it or passes it on to the
 * connection of the account it names. Handle holds the mutex for the whole command, so the helpers
 * it calls use the shared maps without locking. Forwarded bodies are rebuilt with the sender's
 * account name, which has to be set before the connection sends. Messages kept for an absent
 * account wait in m_stored until that account asks for them.
 */
#include "tests/support/pelan_tolv_service.h"

#include <cctype>

namespace PelanTest {

namespace {

enum : uint16_t {
  kError = 1,
  kSetParams = 2,
  kQueryParams = 4,
  kParams = 5,
  kToHost = 6,
  kToClient = 7,
  kWarn = 8,
  kWarnReply = 9,
  kClientError = 11,
  kHostAck = 12,
  kDeliverStored = 16,
  kReport = 18,
  kReportReply = 19,
  kClientEvent = 20,
  kStoredDelivered = 23,
};
constexpr uint16_t kNotLoggedOn = 4;
constexpr uint16_t kTlvAck = 3;
constexpr uint16_t kTlvOffline = 6;
constexpr uint16_t kTlvEvents = 11;
constexpr uint16_t kTlvChannelData = 5;
constexpr uint16_t kRendezvousChannel = 2;
// Rendezvous data: U16 kind (0 a proposal), 8-byte cookie, 16-byte service, TLVs.
constexpr size_t kRendezvousHead = 26;
constexpr uint16_t kTlvVerified = 4;

// Gives the form in which names are compared and used as keys: "Test User" and "testuser" both
// become "testuser". The cast to unsigned char is needed because tolower is undefined for negative
// values, which UTF-8 bytes can give where char is signed.
std::string Normal(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

SKemo Command(uint16_t type, uint32_t requestId, const Bytes& body) {
  SKemo kemo;
  kemo.group = kTolvGroup;
  kemo.type = type;
  kemo.requestId = requestId;
  kemo.body = body;
  return kemo;
}

// The length goes into one byte, so a name may have at most 255 bytes.
Bytes NameBytes(const std::string& name) {
  Bytes out;
  PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// The leading cookie, channel and name of a command body; rest is what follows.
struct SAddress {
  Bytes cookie;
  uint16_t channel = 0;
  std::string name;
  Bytes rest;
};

// Needs at least 11 bytes (cookie 8, channel 2, name length 1) plus the name; a 4-byte name puts
// rest at offset 15. On false, out may be partly filled. An empty rest is accepted.
bool ReadAddress(const Bytes& body, SAddress* out) {
  TReader reader(body);
  uint8_t length = 0;
  Bytes name;
  if (!reader.Take(8, &out->cookie) || !reader.U16(&out->channel) || !reader.U8(&length) ||
      !reader.Take(length, &name)) {
    return false;
  }
  out->name.assign(name.begin(), name.end());
  reader.Take(reader.Remaining(), &out->rest);
  return true;
}

}  // namespace

TPelanTolvService::TPelanTolvService(TPelanServer& server) : m_server(server) {
  // The handler captures this, so the service must stay alive for as long as the server can call
  // it.
  server.SetGroupHandler(kTolvGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanTolvService::SetWarningError(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_warnError = code;
}

void TPelanTolvService::SetAccount(size_t connection, const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_accounts[connection] = name;
}

std::vector<SKemo> TPelanTolvService::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Returns a copy; an index that has sent nothing gets an empty entry and so an empty list.
  return m_received[connection];
}

std::vector<TTlvList> TPelanTolvService::MessageTlvs(size_t connection) {
  std::vector<TTlvList> out;
  // Commands takes the mutex and returns a copy. Locking here as well would deadlock, as
  // std::mutex is not recursive. Unreadable messages are skipped, so positions can differ from
  // those in Commands.
  for (const SKemo& kemo : Commands(connection)) {
    SAddress address;
    TTlvList tlvs;
    if (kemo.type == kToHost && ReadAddress(kemo.body, &address) &&
        ParseTlvs(address.rest.data(), address.rest.size(), &tlvs)) {
      out.push_back(tlvs);
    }
  }
  return out;
}

// The caller holds the mutex. When several connections share a name, the lowest index is returned,
// as the map is ordered by index.
int TPelanTolvService::FindAccount(const std::string& name) const {
  for (const auto& [connection, account] : m_accounts) {
    if (Normal(account) == Normal(name)) return static_cast<int>(connection);
  }
  return -1;
}

bool TPelanTolvService::Deliver(size_t target, uint16_t type, const Bytes& body) {
  SKemo kemo = Command(type, 0, body);
  // The command is captured by value, so the action does not depend on this call's locals. Request
  // id 0 marks it as no reply to a request of the target.
  return m_server.Post(target, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

void TPelanTolvService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_received[connection.Index()].push_back(kemo);
  switch (kemo.type) {
    case kQueryParams: {
      Bytes body;
      PutU16(body, 0);
      PutU32(body, 3);
      PutU16(body, 512);
      PutU16(body, 999);
      PutU16(body, 999);
      PutU32(body, 1000);
      connection.SendKemo(Command(kParams, kemo.requestId, body));
      break;
    }
    case kToHost:
      Route(connection, kemo);
      break;
    case kClientEvent:
    case kClientError:
      Relay(connection, kemo);
      break;
    case kDeliverStored: {
      const std::string own = Normal(m_accounts[connection.Index()]);
      // Kept messages go out before the closing 23, in the order they arrived. They are then
      // erased, so a second request gets only the 23.
      for (const SStored& stored : m_stored[own]) connection.SendKemo(Command(kToClient, 0, stored.message));
      m_stored.erase(own);
      connection.SendKemo(Command(kStoredDelivered, kemo.requestId, {}));
      break;
    }
    case kWarn: {
      if (m_warnError != 0) {
        Bytes error;
        PutU16(error, m_warnError);
        connection.SendKemo(Command(kError, kemo.requestId, error));
        break;
      }
      Bytes body;
      PutU16(body, 30);
      PutU16(body, 30);
      connection.SendKemo(Command(kWarnReply, kemo.requestId, body));
      break;
    }
    case kReport:
      connection.SendKemo(Command(kReportReply, kemo.requestId, {}));
      break;
    default:
      break;  // set-parameters and the rest are only recorded
  }
}

void TPelanTolvService::Route(TPelanConnection& connection, const SKemo& kemo) {
  SAddress address;
  TTlvList tlvs;
  if (!ReadAddress(kemo.body, &address) ||
      !ParseTlvs(address.rest.data(), address.rest.size(), &tlvs)) {
    connection.Fail("a channel message that cannot be read");
    return;
  }
  // The sender's name comes from the connection's account, not from anything in the message.
  const std::string from = m_accounts[connection.Index()];
  // 7: cookie, channel, the sender's user block (name, warning 0, no TLVs), the TLVs.
  Bytes message = address.cookie;
  PutU16(message, address.channel);
  PutBytes(message, NameBytes(from));
  PutU16(message, 0);
  PutU16(message, 0);
  PutBytes(message, WithVerifiedAddress(address.channel, address.rest));
  // Tag 11 with length 0 adds four bytes after the last TLV.
  if (m_announceEvents && address.channel == 1) {
    PutU16(message, kTlvEvents);
    PutU16(message, 0);
  }
  const int target = FindAccount(address.name);
  // The index is checked before the cast, since -1 would become a huge size_t. A failed post
  // counts as an absent account.
  const bool delivered = target >= 0 && Deliver(static_cast<size_t>(target), kToClient, message);
  if (!delivered) {
    if (!FindTlv(tlvs, kTlvOffline)) {
      Bytes error;
      PutU16(error, kNotLoggedOn);
      connection.SendKemo(Command(kError, kemo.requestId, error));
      return;
    }
    // The finished body is kept, so later changes to the announce or address settings do not
    // affect it.
    m_stored[Normal(address.name)].push_back(SStored{from, message});
  }
  if (FindTlv(tlvs, kTlvAck)) {
    Bytes ack = address.cookie;
    PutU16(ack, address.channel);
    // The acknowledgement repeats the name as the sender spelled it, not its normal form.
    PutBytes(ack, NameBytes(address.name));
    connection.SendKemo(Command(kHostAck, kemo.requestId, ack));
  }
}

// The message's TLVs, the rendezvous data of a proposal with TLV 4 set to the verified
// address (any TLV 4 the proposer wrote is dropped); anything else as it came.
Bytes TPelanTolvService::WithVerifiedAddress(uint16_t channel, const Bytes& rest) const {
  TTlvList tlvs;
  if (m_verifiedAddress == 0 || channel != kRendezvousChannel ||
      !ParseTlvs(rest.data(), rest.size(), &tlvs))
    return rest;
  Bytes out;
  for (const STlv& tlv : tlvs) {
    TTlvList inner;
    // The size test comes first because the subscripts and the subtraction below rely on those 26
    // bytes. A kind other than 0 fails the test and its TLV is copied unchanged.
    const bool proposal = tlv.tag == kTlvChannelData && tlv.value.size() >= kRendezvousHead &&
                          tlv.value[0] == 0 && tlv.value[1] == 0 &&
                          ParseTlvs(tlv.value.data() + kRendezvousHead,
                                    tlv.value.size() - kRendezvousHead, &inner);
    if (!proposal) {
      PutTlv(out, tlv.tag, tlv.value);
      continue;
    }
    Bytes data(tlv.value.begin(), tlv.value.begin() + kRendezvousHead);
    for (const STlv& field : inner)
      if (field.tag != kTlvVerified) PutTlv(data, field.tag, field.value);
    // The new TLV takes 8 bytes (tag 2, length 2, address 4) and comes last. A 26-byte head with
    // one 6-byte TLV grows from 32 to 40 bytes.
    PutU16(data, kTlvVerified);
    PutU16(data, 4);
    PutU32(data, m_verifiedAddress);
    // Writing the outer TLV from the rebuilt data gives it the new length.
    PutTlv(out, tlv.tag, data);
  }
  return out;
}

void TPelanTolvService::SetVerifiedAddress(uint32_t address) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_verifiedAddress = address;
}

void TPelanTolvService::SetAnnounceEvents(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_announceEvents = on;
}

// Keeps the command type, so a 20 arrives as a 20, and copies the bytes after the name without
// parsing them. Unlike in Route, an unreadable body is dropped without failing the connection, and
// the sender gets no reply.
void TPelanTolvService::Relay(TPelanConnection& connection, const SKemo& kemo) {
  SAddress address;
  if (!ReadAddress(kemo.body, &address)) return;
  const int target = FindAccount(address.name);
  if (target < 0) return;
  Bytes body = address.cookie;
  PutU16(body, address.channel);
  PutBytes(body, NameBytes(m_accounts[connection.Index()]));
  PutBytes(body, address.rest);
  Deliver(static_cast<size_t>(target), kemo.type, body);
}

}  // namespace PelanTest
