/*
 * Keeps items by type and id and serves uploads and downloads from that one store. An item holds
 * data or points to another id, and m_current maps a user and type to an id, so a client may need
 * several downloads to reach the data. Handle takes m_lock for the whole command; the upload and
 * download helpers and Answer rely on that and must not call the public methods, which lock it
 * again.
 */
#include "tests/support/pelan_pixo_service.h"

#include <cctype>

#include "runtime/digest.h"

namespace PelanTest {

namespace {

enum : uint16_t { kError = 0x01, kUpload = 0x02, kUploadReply = 0x03, kDownload = 0x06,
                  kDownloadReply = 0x07 };
constexpr uint16_t kMoreFlag = 0x0001;
// A download of this id asks for the user's current item; Answer looks it up in m_current, not in
// m_items.
const Bytes kCurrentId = {0x02, 0xFF, 0xFF, 0xFF};

SKemo Command(uint16_t type, uint32_t requestId, const Bytes& body, bool more = false) {
  SKemo kemo;
  kemo.group = kPixoGroup;
  kemo.type = type;
  kemo.flags = more ? kMoreFlag : 0;
  kemo.requestId = requestId;
  kemo.body = body;
  return kemo;
}

bool ReadItem(TReader& reader, TPixoKey* out) {
  // The flags are read only to move past them, so they play no part in the key.
  uint8_t flags = 0;
  uint8_t n = 0;
  return reader.U16(&out->first) && reader.U8(&flags) && reader.U8(&n) &&
         reader.Take(n, &out->second);
}

// Screen names compare without spaces and case.
std::string Normal(const std::string& name) {
  std::string out;
  for (char c : name) {
    // tolower is undefined for negative values other than EOF, which UTF-8 bytes give where char
    // is signed, hence the cast.
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

// The header takes four bytes, so a 16-byte id gives a 20-byte item.
Bytes PixoWireItem(uint16_t type, const Bytes& id) {
  Bytes out;
  PutU16(out, type);
  PutU8(out, 0);
  PutU8(out, static_cast<uint8_t>(id.size()));
  PutBytes(out, id);
  return out;
}

TPelanPixoService::TPelanPixoService(TPelanServer& server) {
  server.SetGroupHandler(kPixoGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPixoService::SetItem(uint16_t type, const Bytes& id, const std::string& data) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_items[{type, id}] = SItem{data, false, {}};
}

void TPelanPixoService::SetPointer(uint16_t type, const Bytes& id, const Bytes& target) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_items[{type, id}] = SItem{"", true, target};
}

void TPelanPixoService::SetCurrent(const std::string& user, uint16_t type, const Bytes& id) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_current[{Normal(user), type}] = id;
}

void TPelanPixoService::SetDownloadError(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_error = code;
}

void TPelanPixoService::SetSilent(bool silent) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_silent = silent;
}

bool TPelanPixoService::Holds(uint16_t type, const Bytes& id) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A pointer counts as held, even if its target is not in the store.
  return m_items.count({type, id}) != 0;
}

void TPelanPixoService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Each subtype is recorded first, including those that get no answer.
  m_subtypes[connection.Index()].push_back(kemo.type);
  if (kemo.type == kUpload) HandleUpload(connection, kemo);
  if (kemo.type == kDownload) HandleDownload(connection, kemo);
}

void TPelanPixoService::HandleUpload(TPelanConnection& connection, const SKemo& kemo) {
  TReader reader(kemo.body);
  uint16_t type = 0;
  uint16_t length = 0;
  Bytes data;
  if (!reader.U16(&type) || !reader.U16(&length) || !reader.Take(length, &data) ||
      reader.Remaining() != 0) {
    connection.Fail("a malformed upload");
    return;
  }
  const Bytes id = {0x10, m_nextId++};
  m_items[{type, id}] = SItem{std::string(data.begin(), data.end()), false, {}};
  QUIB::TMd5Digest md5;
  md5.Update(data.data(), static_cast<int>(data.size()));
  Bytes digest(16);
  md5.Finish(digest.data(), static_cast<int>(digest.size()));
  // The item is also filed under the MD5 of its data, so Holds and downloads find it by either id.
  m_items[{type, digest}] = m_items[{type, id}];
  m_uploads.emplace_back(data.begin(), data.end());
  Bytes body;
  PutU8(body, 0);
  PutBytes(body, PixoWireItem(type, id));
  connection.SendKemo(Command(kUploadReply, kemo.requestId, body));
}

void TPelanPixoService::HandleDownload(TPelanConnection& connection, const SKemo& kemo) {
  TReader reader(kemo.body);
  std::vector<std::pair<std::string, TPixoKey>> entries;
  while (reader.Remaining() > 0) {
    uint8_t n = 0;
    uint8_t count = 0;
    Bytes user;
    TPixoKey item;
    // One item is read for each entry, so any other count is malformed.
    if (!reader.U8(&n) || !reader.Take(n, &user) || !reader.U8(&count) || count != 1 ||
        !ReadItem(reader, &item)) {
      connection.Fail("a malformed download entry");
      return;
    }
    entries.emplace_back(std::string(user.begin(), user.end()), item);
  }
  // Recorded before the silent and error checks, so a test sees requests that got no data.
  m_downloads.push_back(entries);
  if (m_silent) return;
  // One error answers the whole command, however many entries it has.
  if (m_error) {
    Bytes body;
    PutU16(body, m_error);
    connection.SendKemo(Command(kError, kemo.requestId, body));
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes body = Answer(entries[i].first, entries[i].second.first, entries[i].second.second);
    // Each entry gets its own reply under the same request id, with the flag on all but the last:
    // three entries give more, more, none. A request without entries gets no reply.
    connection.SendKemo(Command(kDownloadReply, kemo.requestId, body, i + 1 < entries.size()));
  }
}

Bytes TPelanPixoService::Answer(const std::string& user, uint16_t type, const Bytes& id) {
  Bytes body;
  PutU8(body, static_cast<uint8_t>(user.size()));
  body.insert(body.end(), user.begin(), user.end());
  PutBytes(body, PixoWireItem(type, id));
  Bytes returned = id;
  std::string data;
  uint8_t code = 0;
  // Only a direct hit returns data. A current item or a pointer returns just the id it leads to,
  // one step at a time, and the client must ask again with that id. If nothing is found, the code
  // is 4 and the requested id goes back.
  if (id == kCurrentId) {
    auto current = m_current.find({Normal(user), type});
    if (current == m_current.end()) code = 4;
    else returned = current->second;
  } else {
    auto item = m_items.find({type, id});
    if (item == m_items.end()) code = 4;
    else if (item->second.pointer) returned = item->second.target;
    else data = item->second.data;
  }
  PutU8(body, code);
  PutBytes(body, PixoWireItem(type, returned));
  PutU16(body, static_cast<uint16_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

std::vector<uint16_t> TPelanPixoService::Subtypes(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A connection that sent nothing gives an empty list, since operator[] creates the entry.
  return m_subtypes[connection];
}

std::vector<std::vector<std::pair<std::string, TPixoKey>>> TPelanPixoService::Downloads() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_downloads;
}

std::vector<std::string> TPelanPixoService::Uploads() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_uploads;
}

}  // namespace PelanTest
