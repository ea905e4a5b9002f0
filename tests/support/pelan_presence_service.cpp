/*
 * Answers presence commands as they arrive and builds notices on demand, both from state under
 * m_lock. Handle notes the subtype first, then replies or updates the temporary set. SendNotices
 * turns user records into command bodies and hands them to the server to send on the chosen
 * connection. Art items are looked up by name while the bodies are built, so they have to be set
 * before SendNotices is called.
 */
#include "tests/support/pelan_presence_service.h"

namespace PelanTest {

namespace {

enum : uint16_t { kError = 0x01, kRightsQuery = 0x02, kRightsReply = 0x03, kAddTemporary = 0x0F,
                  kRemoveTemporary = 0x10 };

SKemo Command(uint16_t type, uint32_t requestId, const Bytes& body) {
  SKemo kemo;
  kemo.group = kPresenceGroup;
  kemo.type = type;
  kemo.requestId = requestId;
  kemo.body = body;
  return kemo;
}

// U8-length names back to back; false when one runs past the end.
bool ReadNames(const Bytes& body, std::vector<std::string>* out) {
  // An empty body is valid and gives no names; names read before a cut one stay in *out.
  TReader reader(body);
  while (reader.Remaining() > 0) {
    uint8_t n = 0;
    Bytes name;
    if (!reader.U8(&n) || !reader.Take(n, &name)) return false;
    out->emplace_back(name.begin(), name.end());
  }
  return true;
}

void PutName(Bytes& out, const std::string& name) {
  PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

}  // namespace

Bytes PresenceUserBlock(const SPresenceUser& user, bool pixo, const Bytes& pixoItems) {
  Bytes out;
  PutName(out, user.name);
  PutU16(out, user.warning);
  // The count precedes the TLVs, so each condition here has to match one below; the leading 1 is
  // the flags TLV, which is always written. With idleMinutes 5 and pixo set, but no away time or
  // capabilities, it is 1 + 1 + 1 = 3.
  PutU16(out, static_cast<uint16_t>(1 + (user.idleMinutes ? 1 : 0) + (user.awayTime ? 1 : 0) +
                                    (user.capabilities.empty() ? 0 : 1) + (pixo ? 1 : 0)));
  PutTlvU16(out, 0x0001, user.flags);
  if (user.idleMinutes) PutTlvU16(out, 0x0004, user.idleMinutes);
  if (!user.capabilities.empty()) PutTlv(out, 0x000D, user.capabilities);
  if (user.awayTime) {
    Bytes time;
    PutU32(time, user.awayTime);
    PutTlv(out, 0x0027, time);
  }
  // Depends on pixo alone, so an empty pixoItems still gives a TLV, as counted above.
  if (pixo) PutTlv(out, 0x001D, pixoItems);
  return out;
}

TPelanPresenceService::TPelanPresenceService(TPelanServer& server) : m_server(server) {
  server.SetGroupHandler(kPresenceGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPresenceService::SetRights(uint16_t maxBuddies, uint16_t maxTemporary,
                                      uint16_t maxVyx) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_maxBuddies = maxBuddies;
  m_maxTemporary = maxTemporary;
  m_maxVyx = maxVyx;
}

void TPelanPresenceService::SetRefuseTemporary(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_refuse = code;
}

void TPelanPresenceService::SetPixoItems(const std::string& name, const Bytes& items) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_pixoItems[name] = items;
}

void TPelanPresenceService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_subtypes[connection.Index()].push_back(kemo.type);
  switch (kemo.type) {
    case kRightsQuery: {
      Bytes tlvs;
      PutTlvU16(tlvs, 0x01, m_maxBuddies);
      PutTlvU16(tlvs, 0x03, m_maxVyx);
      PutTlvU16(tlvs, 0x04, m_maxTemporary);
      connection.SendKemo(Command(kRightsReply, kemo.requestId, tlvs));
      break;
    }
    case kAddTemporary:
    case kRemoveTemporary: {
      std::vector<std::string> names;
      // Names are parsed before m_refuse is looked at, so a cut name fails the connection even
      // while refusing.
      if (!ReadNames(kemo.body, &names)) {
        connection.Fail("a temporary-buddy command with a cut name");
        break;
      }
      if (m_refuse) {
        Bytes body;
        PutU16(body, m_refuse);
        connection.SendKemo(Command(kError, kemo.requestId, body));
        break;
      }
      // Accepted commands get no reply. The set ignores a repeated add and the removal of a name
      // it doesn't hold.
      for (const std::string& name : names) {
        if (kemo.type == kAddTemporary) {
          m_temporary.insert(name);
        } else {
          m_temporary.erase(name);
        }
      }
      break;
    }
    default:
      break;
  }
}

// perCommand has to be at least 1 for i to advance. Five users with perCommand 2 give commands of
// 2, 2 and 1 records; no users give no commands, though Post is still called and decides the
// result.
bool TPelanPresenceService::SendNotices(size_t connection, uint16_t subtype,
                                        const std::vector<SPresenceUser>& users,
                                        size_t perCommand) {
  std::vector<Bytes> bodies;
  std::unique_lock<std::mutex> hold(m_lock);
  for (size_t i = 0; i < users.size(); i += perCommand) {
    Bytes body;
    for (size_t j = i; j < users.size() && j < i + perCommand; ++j) {
      if (subtype == 0x0A) {
        PutName(body, users[j].name);
      } else {
        auto items = m_pixoItems.find(users[j].name);
        const bool pixo = items != m_pixoItems.end();
        const Bytes block = PresenceUserBlock(users[j], pixo, pixo ? items->second : Bytes());
        body.insert(body.end(), block.begin(), block.end());
      }
    }
    bodies.push_back(body);
  }
  // The bodies are complete, so m_lock is released before calling into the server, whose thread
  // takes it in Handle; the lambda owns copies and touches no service state.
  hold.unlock();
  return m_server.Post(connection, [bodies, subtype](TPelanConnection& c) {
    for (const Bytes& body : bodies) c.SendKemo(Command(subtype, subtype, body));
  });
}

std::vector<uint16_t> TPelanPresenceService::Subtypes(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  // operator[] adds an empty list for an index not seen yet, so such a connection reads as having
  // no commands.
  return m_subtypes[connection];
}

std::set<std::string> TPelanPresenceService::TemporaryBuddies() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_temporary;
}

}  // namespace PelanTest
