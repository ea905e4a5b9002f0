/*
 * Answers group 2 queries from tables the test fills. Handle replies to the rights query directly,
 * records every other command and passes it to Answer, which builds the body and picks the reply's
 * subtype. A finished user-information reply is either sent or, during a hold, queued until
 * ReleaseHeld posts it. The tables, the queue and the logs are guarded by m_lock, which Handle
 * holds while Answer runs.
 */
#include "tests/support/pelan_locate_service.h"

namespace PelanTest {

namespace {

enum : uint16_t {
  kError = 0x01,
  kRightsQuery = 0x02,
  kRightsReply = 0x03,
  kSetEntry = 0x09,
  kSetEntryReply = 0x0A,
  kGetEntry = 0x0B,
  kGetEntryReply = 0x0C,
  kSetKeywords = 0x0F,
  kSetKeywordsReply = 0x10,
  kGetKeywords = 0x11,
  kGetKeywordsReply = 0x12,
  kGroupInfo = 0x13,
  kGroupInfoReply = 0x14,
  kUserInfo = 0x15,
  kUserInfoReply = 0x06,
  kLocation = 0x16,
  kLocationReply = 0x17,
};

Bytes UserRecord(const std::string& name) {
  Bytes out;
  PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  // Warning level, then a TLV count of 1 that covers the flags TLV alone; the TLVs Answer puts
  // after the record are not in this count.
  PutU16(out, 0);
  PutU16(out, 1);
  PutTlvU16(out, 0x01, 0x10);
  return out;
}

// A U8-length name at the reader.
bool ReadName(TReader& reader, std::string* name) {
  uint8_t n = 0;
  Bytes bytes;
  // False when the body ends before the length or the name does; name is then left as it was.
  if (!reader.U8(&n) || !reader.Take(n, &bytes)) return false;
  name->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

TPelanLocateService::TPelanLocateService(TPelanServer& server) : m_server(server) {
  // Set before the handler is registered, so the first rights query already finds a body.
  SetRights(1024, 16, 10, 1024, 32);
  server.SetGroupHandler(kLocateGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanLocateService::SetRights(uint16_t maxText, uint16_t maxCaps, uint16_t maxNames,
                                    uint16_t maxCert, uint16_t maxShortCaps) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rights.clear();
  PutTlvU16(m_rights, 0x01, maxText);
  PutTlvU16(m_rights, 0x02, maxCaps);
  PutTlvU16(m_rights, 0x03, maxNames);
  PutTlvU16(m_rights, 0x04, maxCert);
  PutTlvU16(m_rights, 0x05, maxShortCaps);
}

void TPelanLocateService::SetUserInfo(const std::string& name, const Bytes& tlvs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_info[name] = tlvs;
}

// The kind is 1 for the entry and 2 for the keywords, the values Answer looks up.
void TPelanLocateService::SetDirectory(const std::string& name, uint16_t kind,
                                       const Bytes& record) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_directory[{name, kind}] = record;
}

void TPelanLocateService::SetLocationStatus(uint16_t status) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_locationStatus = status;
}

void TPelanLocateService::SetLocationBlocks(const std::vector<Bytes>& blocks) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_locationBlocks = blocks;
}

// Ending the hold does not send what is queued, and ReleaseHeld does not end the hold; a test
// needs both to return to direct replies.
void TPelanLocateService::HoldUserInfo(bool hold) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_holdUserInfo = hold;
}

size_t TPelanLocateService::ReleaseHeld() {
  std::vector<std::pair<size_t, SKemo>> held;
  {
    // The queue is swapped out under the lock and posted without it, so Handle is not blocked
    // meanwhile. The result counts the replies taken, whatever Post returns.
    std::lock_guard<std::mutex> lock(m_lock);
    held.swap(m_held);
  }
  for (const auto& [connection, kemo] : held)
    m_server.Post(connection, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
  return held.size();
}

void TPelanLocateService::SetUserInfoError(const std::string& name, uint16_t code) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_infoErrors[name] = code;
}

void TPelanLocateService::SetUserInfoBody(const std::string& name, const Bytes& body) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (body.empty()) {
    m_infoBodies.erase(name);
  } else {
    m_infoBodies[name] = body;
  }
}

std::vector<std::pair<std::string, uint32_t>> TPelanLocateService::UserInfoQueries() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queries;
}

std::vector<SLocateCommand> TPelanLocateService::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_commands[connection];
}

void TPelanLocateService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  SKemo reply;
  reply.group = kLocateGroup;
  reply.requestId = kemo.requestId;
  if (kemo.type == kRightsQuery) {
    reply.type = kRightsReply;
    reply.body = m_rights;
    connection.SendKemo(reply);
    return;
  }
  // Recorded before the body is read, so a command with a cut body is listed as well.
  m_commands[connection.Index()].push_back({kemo.type, kemo.body});
  reply.type = 0;
  reply.body = Answer(kemo, &reply.type);
  if (reply.type == 0) return;  // set information: no answer
  // The reply is already built here, so later setters do not change a held one. Error replies to
  // these queries are held too.
  if (kemo.type == kUserInfo && m_holdUserInfo) {
    m_held.emplace_back(connection.Index(), reply);
    return;
  }
  connection.SendKemo(reply);
}

// The reply to a query and its subtype (left 0 for commands without one).
Bytes TPelanLocateService::Answer(const SKemo& kemo, uint16_t* subtype) {
  Bytes out;
  TReader reader(kemo.body);
  std::string name;
  switch (kemo.type) {
    case kUserInfo: {
      uint32_t types = 0;
      // A query that cannot be read leaves the subtype 0: it is neither logged nor answered.
      if (!reader.U32(&types) || !ReadName(reader, &name)) break;
      m_queries.emplace_back(name, types);
      // An error set for the name wins over a whole body, and that over the usual record with its
      // TLVs.
      if (auto error = m_infoErrors.find(name); error != m_infoErrors.end()) {
        *subtype = kError;
        PutU16(out, error->second);
        break;
      }
      *subtype = kUserInfoReply;
      if (auto body = m_infoBodies.find(name); body != m_infoBodies.end()) {
        out = body->second;
        break;
      }
      out = UserRecord(name);
      PutBytes(out, m_info[name]);
      break;
    }
    case kSetEntry:
    case kSetKeywords:
      *subtype = kemo.type == kSetEntry ? kSetEntryReply : kSetKeywordsReply;
      // The sent data is not put in m_directory: a later get still returns what SetDirectory gave.
      PutU16(out, 1);
      break;
    case kGetEntry:
    case kGetKeywords: {
      if (!ReadName(reader, &name)) break;
      const uint16_t kind = kemo.type == kGetEntry ? 1 : 2;
      *subtype = kemo.type == kGetEntry ? kGetEntryReply : kGetKeywordsReply;
      auto found = m_directory.find({name, kind});
      PutU16(out, found == m_directory.end() ? 2 : 1);
      if (found != m_directory.end()) PutBytes(out, found->second);
      break;
    }
    case kGroupInfo:
      *subtype = kGroupInfoReply;
      // Names here carry a U16 length, unlike the U8 of ReadName. A cut name ends the loop and
      // what was gathered is still sent; a name without an entry in m_info is passed over.
      while (reader.Remaining() > 0) {
        uint16_t n = 0;
        Bytes bytes;
        if (!reader.U16(&n) || !reader.Take(n, &bytes)) break;
        name.assign(bytes.begin(), bytes.end());
        if (m_info.count(name) == 0) continue;
        PutBytes(out, UserRecord(name));
        PutU16(out, n);
        PutBytes(out, bytes);
      }
      break;
    case kLocation:
      *subtype = kLocationReply;
      // A status other than 0 is the whole body. With status 0 and blocks of 5 and 8 bytes the
      // body is 21 bytes: status, count 2, then each block after its U16 size.
      PutU16(out, m_locationStatus);
      if (m_locationStatus != 0) break;
      PutU16(out, static_cast<uint16_t>(m_locationBlocks.size()));
      for (const Bytes& block : m_locationBlocks) {
        PutU16(out, static_cast<uint16_t>(block.size()));
        PutBytes(out, block);
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace PelanTest
