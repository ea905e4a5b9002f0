/*
 * Plays the host's part in the group 1 start-up: a script sends the sign-on and host online, and
 * Handle then records each command of the group and answers it from state the test has set.
 * Setters, snapshots and Handle share that state under m_lock, and the private builders RateReply,
 * SelfName and SelfInfo expect the lock to be held already. Commands the host starts itself
 * (pause, resume, migration, rate change, error, instance news) are built first, then posted to
 * the server for the connection, and do not pass through Handle.
 */
#include "tests/support/pelan_generic_service.h"

#include <utility>

namespace PelanTest {

namespace {
// Subtypes of group 1, for both directions. Where the host sends one that answers no request id,
// the type often doubles as the id, as in Command(kHostOnline, kHostOnline, ...).
enum : uint16_t {
  kClientOnline = 2,
  kHostOnline = 3,
  kServiceRequest = 4,
  kServiceRedirect = 5,
  kRateQuery = 6,
  kRateReply = 7,
  kRatePause = 11,
  kResume = 13,
  kRateChange = 10,
  kSelfInfoQuery = 14,
  kSelfInfo = 15,
  kMigrate = 18,
  kClientVersions = 23,
  kHostVersions = 24,
  kError = 1,
};
constexpr uint16_t kTlvClientName = 0x0003;
constexpr uint16_t kTlvReconnecting = 0x0094;
constexpr uint16_t kRateClass = 1;

// One rate class record of 35 bytes: the U16 class id, eight U32 values and a U8 (2 + 32 + 1). The
// order of the values is the layout. Of the eight only the average can vary; its default 5000 lies
// above the alert 2500 and the limit 2000 written with it.
Bytes RateRecord(uint16_t id, uint32_t average = 5000) {
  Bytes out;
  PutU16(out, id);
  // window, clear, alert, limit, disconnect, current average, max average, since last
  for (uint32_t v : {80u, 3000u, 2500u, 2000u, 1000u, average, 6000u, 0u}) PutU32(out, v);
  PutU8(out, 0);
  return out;
}

// A user block: the name, warning level 0, then `count` TLVs.
void PutGenericUserBlock(Bytes& out, const std::string& name, uint16_t count, const Bytes& tlvs) {
  // The length is one byte, so a name must not exceed 255 characters; both SetSelfName overloads
  // cut to that before storing.
  PutU8(out, static_cast<uint8_t>(name.size()));
  for (char c : name) out.push_back(static_cast<uint8_t>(c));
  PutU16(out, 0);
  // The count is written as given and not checked against the bytes, so callers must keep the two
  // in step.
  PutU16(out, count);
  PutBytes(out, tlvs);
}
}  // namespace

// The registered handler keeps this pointer, so the service must stay alive for as long as the
// server may deliver group 1 commands.
TPelanGenericService::TPelanGenericService(TPelanServer& server) : m_server(server) {
  server.SetGroupHandler(kGenericGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanGenericService::SetGroups(const std::vector<uint16_t>& groups) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_groups = groups;
}

void TPelanGenericService::SetHostVersion(uint16_t group, uint16_t version) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_versions[group] = version;
}

void TPelanGenericService::SetCookie(const Bytes& cookie) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_cookie = cookie;
}

void TPelanGenericService::SetAnswerSelfInfo(bool answer) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_answerSelfInfo = answer;
}

// A later handler for the same type replaces the earlier one. It runs from Handle with m_lock
// held, and the mutex is not recursive, so it must not call a method of this service that takes
// the lock; the static RateNotice takes none. Handlers for types 6, 14 and 23 are not reached,
// since Handle deals with those itself, and one for type 4 runs only while no redirect or error is
// set.
void TPelanGenericService::SetCommandHandler(uint16_t type, TGroupHandler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_commandHandlers[type] = std::move(handler);
}

// Replaces the answer set before. Kind and body change under one lock, so Handle cannot pair a
// redirect with an error's body. Host "h" and port 80 give the address TLV the text h:80.
void TPelanGenericService::SetServiceRedirect(const std::string& host, uint16_t port,
                                              const Bytes& cookie) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_serviceAnswer = kRedirect;
  m_serviceReply.clear();
  const std::string address = host + ":" + std::to_string(port);
  PutTlv(m_serviceReply, 0x0005, Bytes(address.begin(), address.end()));
  PutTlv(m_serviceReply, 0x0006, cookie);
}

// The code stands first as a bare U16 and the subcode follows in a TLV, unlike the redirect, whose
// body is TLVs only.
void TPelanGenericService::SetServiceError(uint16_t code, uint16_t subcode) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_serviceAnswer = kServiceError;
  m_serviceReply.clear();
  PutU16(m_serviceReply, code);
  PutTlvU16(m_serviceReply, 0x0008, subcode);
}

SKemo TPelanGenericService::Command(uint16_t type, uint32_t requestId, const Bytes& body) {
  SKemo kemo;
  kemo.group = kGenericGroup;
  kemo.type = type;
  kemo.requestId = requestId;
  kemo.body = body;
  return kemo;
}

TScript TPelanGenericService::SignOnScript() {
  std::vector<uint16_t> groups;
  Bytes cookie;
  {
    // Copies are taken under the lock and the script is built after its release. A script keeps
    // the groups it was built with, so SetGroups must come before this call to show in host
    // online, while the rate reply reads the groups when it is asked for.
    std::lock_guard<std::mutex> hold(m_lock);
    cookie = m_cookie;
    groups = m_groups;
  }
  return SignOnScript(cookie, groups);
}

// These groups go into the rate reply only, not into host online, and add to those of SetGroups.
void TPelanGenericService::AddRateGroup(uint16_t group) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rateGroups.push_back(group);
}


TScript TPelanGenericService::SignOnScript(const Bytes& cookie,
                                           const std::vector<uint16_t>& groups, TScript start) {
  Bytes online;
  for (uint16_t group : groups) PutU16(online, group);
  // The steps of start run first, then the fixed order: server sign-on, client sign-on, host
  // online.
  TScript script = std::move(start);
  script.SendSignOn();
  script.ExpectSignOn(cookie, [](const SSignOn& signOn) -> std::string {
    if (!FindTlv(signOn.tlvs, kTlvClientName)) return "no client name";
    if (!FindTlv(signOn.tlvs, kTlvReconnecting)) return "no reconnect TLV";
    return std::string();
  });
  script.SendKemo(Command(kHostOnline, kHostOnline, online));
  return script;
}

// Reads m_groups and m_rateGroups without locking, so the caller must hold m_lock.
Bytes TPelanGenericService::RateReply() const {
  // One class holding every announced group's subtypes 1 to 32.
  std::vector<uint16_t> groups = m_groups;
  groups.insert(groups.end(), m_rateGroups.begin(), m_rateGroups.end());
  Bytes out;
  PutU16(out, 1);
  PutBytes(out, RateRecord(kRateClass));
  PutU16(out, kRateClass);
  // The count must match the pairs written below: two groups give 64 pairs of group and subtype,
  // 256 bytes. A U16 holds the count for up to 2047 groups (65504 pairs).
  PutU16(out, static_cast<uint16_t>(groups.size() * 32));
  for (uint16_t group : groups) {
    for (uint16_t subtype = 1; subtype <= 32; ++subtype) {
      PutU16(out, group);
      PutU16(out, subtype);
    }
  }
  return out;
}

void TPelanGenericService::SetSelfName(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_selfName = name.substr(0, 255);
}

void TPelanGenericService::SetSelfName(size_t connection, const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_selfNames[connection] = name.substr(0, 255);
}

// A name set for the connection wins over the common one. It takes no lock, because it is reached
// from Handle and PushInstance with m_lock held.
std::string TPelanGenericService::SelfName(size_t connection) const {
  auto named = m_selfNames.find(connection);
  return named != m_selfNames.end() ? named->second : m_selfName;
}

Bytes TPelanGenericService::SelfInfo(size_t connection) const {
  // The user block under the connection's name with the TLVs set, the further blocks,
  // and the own instance's block when its TLVs are set.
  const std::string name = SelfName(connection);
  Bytes out;
  PutGenericUserBlock(out, name, m_selfTlvCount, m_selfTlvs);
  PutBytes(out, m_selfMoreBlocks);
  if (m_instanceTlvCount != 0) PutGenericUserBlock(out, name, m_instanceTlvCount, m_instanceTlvs);
  return out;
}

void TPelanGenericService::SetOwnInstanceTlvs(uint16_t count, const Bytes& tlvs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_instanceTlvCount = count;
  m_instanceTlvs = tlvs;
}

void TPelanGenericService::SetSelfTlvs(uint16_t count, const Bytes& tlvs, const Bytes& moreBlocks) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_selfTlvCount = count;
  m_selfTlvs = tlvs;
  m_selfMoreBlocks = moreBlocks;
}

void TPelanGenericService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  // Held until the reply has been sent, so a setter on another thread takes effect between
  // commands and not in the middle of one.
  std::lock_guard<std::mutex> hold(m_lock);
  // Recorded before the switch, so commands that get no answer still show in the snapshots.
  m_received[connection.Index()].push_back(kemo);
  switch (kemo.type) {
    case kClientVersions: {
      Bytes versions;
      TReader reader(kemo.body);
      uint16_t group = 0, highest = 0;
      // The body is pairs of group and version; highest is read only to step over it. A body that
      // ends inside a pair stops the loop, and the pairs before it are still answered. With no
      // entries set, groups 1 and 2 come back with versions 4 and 1.
      while (reader.U16(&group) && reader.U16(&highest)) {
        auto it = m_versions.find(group);
        PutU16(versions, group);
        PutU16(versions, it != m_versions.end() ? it->second : (group == kGenericGroup ? 4 : 1));
      }
      connection.SendKemo(Command(kHostVersions, kHostVersions, versions));
      break;
    }
    case kRateQuery:
      connection.SendKemo(Command(kRateReply, kRateReply, RateReply()));
      break;
    case kServiceRequest:
      // A chosen answer goes back under the request's id; without one the request goes to the
      // test's own handler, if there is one.
      if (m_serviceAnswer != kNoAnswer) {
        connection.SendKemo(Command(m_serviceAnswer == kRedirect ? kServiceRedirect : kError,
                                    kemo.requestId, m_serviceReply));
      } else {
        RunCommandHandler(connection, kemo);
      }
      break;
    case kSelfInfoQuery:
      if (m_answerSelfInfo) connection.SendKemo(Command(kSelfInfo, kemo.requestId, SelfInfo(connection.Index())));
      break;
    default:
      RunCommandHandler(connection, kemo);
      break;
  }
}

void TPelanGenericService::RunCommandHandler(TPelanConnection& connection, const SKemo& kemo) {
  if (auto extra = m_commandHandlers.find(kemo.type); extra != m_commandHandlers.end())
    extra->second(connection, kemo);
}

bool TPelanGenericService::PushInstance(size_t connection, uint16_t instance, bool online) {
  Bytes block;
  {
    // SelfName needs the lock; it is released again before the finished block is posted.
    std::lock_guard<std::mutex> hold(m_lock);
    const std::string name = SelfName(connection);
    PutU8(block, static_cast<uint8_t>(name.size()));
    for (char c : name) block.push_back(static_cast<uint8_t>(c));
  }
  PutU16(block, 0);  // warning level
  PutU16(block, 3);  // TLVs: class flags, upper flags, instance number
  // Each row is a tag and a U16 value, written below with length 2. Online sets the class flags to
  // 0x10, gone to 0. For the name "self" the whole block is 27 bytes (5 + 2 + 2 + 3 * 6).
  const uint16_t tlvs[3][2] = {{0x01, static_cast<uint16_t>(online ? 0x10 : 0)}, {0x1F, 0},
                               {0x14, instance}};
  for (const auto& tlv : tlvs) {
    PutU16(block, tlv[0]);
    PutU16(block, 2);
    PutU16(block, tlv[1]);
  }
  // The block is captured by value, so the posted function does not depend on this call's locals.
  return m_server.Post(connection, [block](TPelanConnection& c) {
    c.SendKemo(Command(kSelfInfo, 0, block));
  });
}

bool TPelanGenericService::Pause(size_t connection) {
  return m_server.Post(connection, [](TPelanConnection& c) {
    c.SendKemo(Command(kRatePause, kRatePause, {}));
  });
}

bool TPelanGenericService::Resume(size_t connection) {
  return m_server.Post(connection, [](TPelanConnection& c) {
    c.SendKemo(Command(kResume, kResume, {}));
  });
}

bool TPelanGenericService::Migrate(size_t connection, const std::vector<uint16_t>& groups,
                                   const std::string& host, uint16_t port, const Bytes& cookie) {
  Bytes body;
  // The count marks where the group list ends and the TLVs begin; with no groups it is 0 and the
  // TLVs follow at once.
  PutU16(body, static_cast<uint16_t>(groups.size()));
  for (uint16_t group : groups) PutU16(body, group);
  std::string address = host + ":" + std::to_string(port);
  PutTlv(body, 0x0005, Bytes(address.begin(), address.end()));
  PutTlv(body, 0x0006, cookie);
  return m_server.Post(connection, [body](TPelanConnection& c) {
    c.SendKemo(Command(kMigrate, kMigrate, body));
  });
}

bool TPelanGenericService::RateChange(size_t connection, uint16_t code) {
  const SKemo change = RateChangeCommand(code, 5000);
  return m_server.Post(connection, [change](TPelanConnection& c) { c.SendKemo(change); });
}

SKemo TPelanGenericService::RateNotice(uint32_t average) { return RateChangeCommand(2, average); }

// The code comes first, then the full class record, 37 bytes in all. RateNotice(1500) gives code 2
// with an average under the record's limit of 2000.
SKemo TPelanGenericService::RateChangeCommand(uint16_t code, uint32_t average) {
  Bytes body;
  PutU16(body, code);
  PutBytes(body, RateRecord(kRateClass, average));
  return Command(kRateChange, 0x80000001u, body);
}

bool TPelanGenericService::Error(size_t connection, uint32_t requestId, uint16_t code) {
  Bytes body;
  PutU16(body, code);
  return m_server.Post(connection, [body, requestId](TPelanConnection& c) {
    c.SendKemo(Command(kError, requestId, body));
  });
}

std::vector<uint16_t> TPelanGenericService::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<uint16_t> out;
  // Indexing the map adds an empty list for a connection that has sent nothing yet, so the result
  // is then empty rather than an error.
  for (const SKemo& kemo : m_received[connection]) out.push_back(kemo.type);
  return out;
}

Bytes TPelanGenericService::LastBody(size_t connection, uint16_t type) {
  // Bodies takes m_lock itself, so it must not be held here.
  std::vector<Bytes> bodies = Bodies(connection, type);
  return bodies.empty() ? Bytes() : std::move(bodies.back());
}

std::vector<Bytes> TPelanGenericService::Bodies(size_t connection, uint16_t type) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<Bytes> bodies;
  for (const SKemo& kemo : m_received[connection]) {
    if (kemo.type == type) bodies.push_back(kemo.body);
  }
  return bodies;
}

bool TPelanGenericService::Online(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const SKemo& kemo : m_received[connection]) {
    if (kemo.type == kClientOnline) return true;
  }
  return false;
}

TTlvList TPelanGenericService::SignOnTlvs(size_t connection) {
  // Taken from the server's own frames and not from m_received, which holds group 1 commands only.
  // The first frame on the sign-on channel that decodes decides; with none the list is empty.
  std::vector<SFrame> frames = m_server.Received(connection);
  for (const SFrame& frame : frames) {
    SSignOn signOn;
    if (frame.channel == kChannelSignOn && DecodeSignOn(frame.payload, &signOn)) return signOn.tlvs;
  }
  return TTlvList();
}

}  // namespace PelanTest
