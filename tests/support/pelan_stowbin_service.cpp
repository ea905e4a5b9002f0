/*
 * Plays the server's side of a stored list: it answers queries from one held list, checks and
 * applies the client's changes to it, and pushes changes and authorization commands of the test's
 * choosing. Client commands arrive through the server's group handler, are recorded and then
 * dispatched by subtype. A change uses up the next queued answer, or is accepted in full when none
 * is queued, and the accepted records alter the list before the status goes out. One mutex guards
 * the list, the answers and the per-connection records; the internal helpers expect their caller
 * to hold it.
 */
#include "tests/support/pelan_stowbin_service.h"

#include <algorithm>

namespace PelanTest {

namespace {

using ZoltTest::TBodyClass;
using ZoltTest::TBodyItem;

// Item changes take 0x08 to 0x0A and class changes 0x0B to 0x0D, both in the order insert, update,
// delete. The code relies on this to get the kind by subtraction.
enum : uint16_t {
  kError = 0x01,
  kRightsQuery = 0x02,
  kRightsReply = 0x03,
  kListQuery = 0x04,
  kListIfModified = 0x05,
  kListReply = 0x06,
  kItemInsert = 0x08,
  kClassInsert = 0x0B,
  kClassDelete = 0x0D,
  kStatus = 0x0E,
  kNotModified = 0x0F,
  kClusterStart = 0x11,
  kClusterEnd = 0x12,
  kPreauthorize = 0x14,
  kRemoveSelf = 0x16,
  kAuthorizationRequest = 0x18,
  kAuthorizationAnswer = 0x1A,
  kAddedToList = 0x1C,
};
enum : uint16_t { kInsert = 0, kUpdate = 1, kDelete = 2 };
constexpr uint16_t kMoreFlag = 0x0001;
// Counts the KEMO header, so with its 10 bytes a change body may have at most 8182.
constexpr size_t kMaxCommand = 8192;
constexpr size_t kKemoHeader = 10;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A string with info: U16 length, the text, U16 item count, item 2 (language) unless
// the language is empty or "en".
void PutStringWithInfo(Bytes& out, const std::string& text, const std::string& language) {
  PutU16(out, static_cast<uint16_t>(text.size()));
  PutBytes(out, Text(text));
  // English is left unsaid on the wire, and GetStringWithInfo fills in "en" when no language item
  // is present.
  const bool named = !language.empty() && language != "en";
  PutU16(out, named ? 1 : 0);
  if (named) PutTlv(out, 2, Text(language));
}

// A lengthBytes of 1 reads a U8 length, any other value a U16. The text is left untouched when the
// data is cut short.
bool GetText(TReader& in, size_t lengthBytes, std::string* text) {
  uint8_t short8 = 0;
  uint16_t length = 0;
  if (lengthBytes == 1 ? !in.U8(&short8) : !in.U16(&length)) return false;
  if (lengthBytes == 1) length = short8;
  Bytes bytes;
  if (!in.Take(length, &bytes)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

bool GetStringWithInfo(TReader& in, std::string* text, std::string* language) {
  uint16_t items = 0;
  if (!GetText(in, 2, text) || !in.U16(&items)) return false;
  *language = "en";
  // Items other than 2 are read and dropped to keep the position right; if item 2 is repeated, the
  // last one counts.
  for (uint16_t i = 0; i < items; ++i) {
    uint16_t tag = 0;
    std::string value;
    if (!in.U16(&tag) || !GetText(in, 2, &value)) return false;
    if (tag == 2) *language = value;
  }
  return true;
}

// The layout depends on the subtype: a removal ends after the name, and an answer has an accept
// byte between name and reason. The body must be used up exactly, so trailing bytes count as
// malformed.
bool DecodeAuthorization(const SKemo& kemo, SStowbinAuthorization* out) {
  TReader in(kemo.body);
  out->subtype = kemo.type;
  if (!GetText(in, 1, &out->name)) return false;
  if (kemo.type == kRemoveSelf) return in.Remaining() == 0;
  if (kemo.type == kAuthorizationAnswer) {
    uint8_t accept = 0;
    if (!in.U8(&accept)) return false;
    out->accept = accept;
  }
  return GetStringWithInfo(in, &out->reason, &out->language) && in.Remaining() == 0;
}

Bytes ItemRecords(const std::vector<TBodyItem>& items) {
  Bytes out;
  for (const TBodyItem& item : items) ZoltTest::WriteItemRecord(out, item);
  return out;
}

Bytes ClassRecords(const std::vector<TBodyClass>& classes) {
  Bytes out;
  for (const TBodyClass& c : classes) ZoltTest::WriteClassRecord(out, c);
  return out;
}

std::string ItemKey(const TBodyItem& item) {
  return "item " + std::to_string(item.groupId) + "/" + std::to_string(item.itemId);
}

}  // namespace

// Room for every class of the generated lists: 1,000 buddies, 100 groups, 200 of each
// other class up to the last id; attribute lists of 200 (classes) and 1,000 bytes
// (items), names of 48 bytes, 200 items per group.
Bytes StowbinRights(const std::map<int, uint16_t>& limits, int lastClass) {
  // The position in this array is the class id, so every id up to lastClass needs an entry. A
  // given limit wins over the defaults: limits {1: 5} with lastClass 2 yields 1000, 5, 200.
  Bytes counts;
  for (int id = 0; id <= lastClass; ++id) {
    auto given = limits.find(id);
    PutU16(counts, given != limits.end() ? given->second : id == 0 ? 1000 : id == 1 ? 100 : 200);
  }
  Bytes tlvs;
  PutTlvU16(tlvs, 0x02, 200);
  PutTlvU16(tlvs, 0x03, 1000);
  PutTlv(tlvs, 0x04, counts);
  PutTlvU16(tlvs, 0x06, 48);
  PutTlvU16(tlvs, 0x0C, 200);
  return tlvs;
}

SStowbinAnswer SStowbinAnswer::Codes(std::vector<uint16_t> codes) {
  SStowbinAnswer answer;
  answer.codes = std::move(codes);
  return answer;
}

SStowbinAnswer SStowbinAnswer::Error(uint16_t code) {
  SStowbinAnswer answer;
  // Within the struct's scope kError is the kind of answer, not the subtype constant 0x01 of the
  // same name above.
  answer.kind = kError;
  answer.error = code;
  return answer;
}

SStowbinAnswer SStowbinAnswer::Silence() {
  SStowbinAnswer answer;
  answer.kind = kSilence;
  return answer;
}

TPelanStowbinService::TPelanStowbinService(TPelanServer& server)
    : m_server(server), m_rights(StowbinRights()) {
  // The server keeps a handler that holds this object's address, so the service must live until
  // the server's thread has ended.
  server.SetGroupHandler(kStowbinGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanStowbinService::SetList(const ZoltTest::TBody& list) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Replaces the timestamp along with the records; clients are not told and see the new list with
  // their next query.
  m_list = list;
}

ZoltTest::TBody TPelanStowbinService::List() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_list;
}

void TPelanStowbinService::SetReplyParts(int parts) {
  std::lock_guard<std::mutex> hold(m_lock);
  // At least one part, so that a query still gets a reply when the test passes 0 or less.
  m_parts = std::max(parts, 1);
}

void TPelanStowbinService::SetRights(const Bytes& tlvs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rights = tlvs;
}

void TPelanStowbinService::QueueAnswer(const SStowbinAnswer& answer) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Each change command takes one answer from the front, whichever connection it comes from; other
  // commands take none.
  m_answers.push_back(answer);
}

// The caller holds m_lock, as this appends to the connection's record of replies.
void TPelanStowbinService::Reply(TPelanConnection& connection, uint16_t subtype,
                                 uint32_t requestId, const Bytes& body, bool more) {
  SKemo kemo;
  kemo.group = kStowbinGroup;
  kemo.type = subtype;
  kemo.flags = more ? kMoreFlag : 0;
  kemo.requestId = requestId;
  kemo.body = body;
  const Bytes payload = EncodeKemo(kemo);
  // A length above 65535 is recorded as a failure, and the reply is neither sent nor listed in
  // Replies.
  if (payload.size() > 0xFFFF) {
    connection.Fail("reply " + std::to_string(subtype) + " does not fit a frame");
    return;
  }
  connection.Send(kChannelData, payload);
  m_connections[connection.Index()].replies.push_back(subtype);
}

// Runs on the server's thread with the server's lock already held, so the lock order is the
// server's first, then m_lock.
void TPelanStowbinService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Recorded before any check, so Commands also shows malformed commands.
  m_connections[connection.Index()].received.push_back(kemo);
  switch (kemo.type) {
    case kRightsQuery:
      Reply(connection, kRightsReply, kemo.requestId, m_rights);
      break;
    case kListQuery:
      SendList(connection, kemo.requestId);
      break;
    case kListIfModified:
      HandleIfModified(connection, kemo);
      break;
    case kClusterStart:
    case kClusterEnd:
      HandleCluster(connection, kemo);
      break;
    case kPreauthorize:
    case kRemoveSelf:
    case kAuthorizationRequest:
    case kAuthorizationAnswer: {
      // Decoded here only to check the form; Authorizations decodes the recorded command again
      // when the test asks.
      SStowbinAuthorization decoded;
      if (!DecodeAuthorization(kemo, &decoded)) {
        connection.Fail("malformed authorization command " + std::to_string(kemo.type));
      }
      break;
    }
    default:
      // Covers 0x08 to 0x0D, the three item and three class changes, so HandleChange sees no other
      // subtype.
      if (kemo.type >= kItemInsert && kemo.type <= kClassDelete) HandleChange(connection, kemo);
      break;  // activation (7), interaction reports (0x37): recorded only
  }
}

void TPelanStowbinService::SendList(TPelanConnection& connection, uint32_t requestId) {
  const std::vector<Bytes> parts = ZoltTest::SplitBody(m_list, m_parts);
  for (size_t i = 0; i < parts.size(); ++i) {
    // All parts carry the query's request id, and all but the last have the more flag: three parts
    // go out with flags 1, 1, 0.
    Reply(connection, kListReply, requestId, parts[i], i + 1 < parts.size());
  }
}

void TPelanStowbinService::HandleIfModified(TPelanConnection& connection, const SKemo& kemo) {
  TReader in(kemo.body);
  uint32_t timestamp = 0;
  uint16_t count = 0;
  // The timestamp is required, the count may be missing, and nothing may follow: bodies of 4 or 6
  // bytes pass, 5 or 7 fail.
  if (!in.U32(&timestamp) || (in.Remaining() > 0 && !in.U16(&count)) || in.Remaining() > 0) {
    connection.Fail("malformed if-modified query: " + Hex(kemo.body));
    return;
  }
  // Any difference brings the full list, even when the client's timestamp is the later one. The
  // count is not compared.
  if (timestamp != m_list.timestamp) {
    SendList(connection, kemo.requestId);
    return;
  }
  Reply(connection, kNotModified, kemo.requestId, U32Bytes(m_list.timestamp));
}

void TPelanStowbinService::HandleCluster(TPelanConnection& connection, const SKemo& kemo) {
  bool& open = m_connections[connection.Index()].clusterOpen;
  const bool start = kemo.type == kClusterStart;
  // Equal values mean a start while open or an end while closed. The state follows the command
  // anyway, so one slip is not reported again at the next correct command.
  if (open == start) connection.Fail(start ? "cluster started twice" : "cluster end without start");
  open = start;
}

void TPelanStowbinService::HandleChange(TPelanConnection& connection, const SKemo& kemo) {
  const bool isClass = kemo.type >= kClassInsert;
  // For example, 0x0C is a class command and gives 0x0C - 0x0B = 1, an update; 0x0A is an item
  // command and gives 0x0A - 0x08 = 2, a delete.
  const uint16_t kind = static_cast<uint16_t>(kemo.type - (isClass ? kClassInsert : kItemInsert));
  std::vector<TBodyItem> items;
  std::vector<TBodyClass> classes;
  const bool parsed = isClass ? ZoltTest::ReadClassRecords(kemo.body, classes)
                              : ZoltTest::ReadItemRecords(kemo.body, items);
  if (!parsed) {
    connection.Fail("malformed change command " + std::to_string(kemo.type) + ": " +
                    Hex(kemo.body));
    return;
  }
  // Too long a command is recorded as a failure but still answered and applied.
  if (kemo.body.size() + kKemoHeader > kMaxCommand) {
    connection.Fail("change command of " + std::to_string(kemo.body.size()) + " bytes");
  }
  const size_t records = isClass ? classes.size() : items.size();
  // The default is code 0 for every record, which accepts them all.
  SStowbinAnswer answer = SStowbinAnswer::Codes(std::vector<uint16_t>(records, 0));
  if (!m_answers.empty()) {
    answer = m_answers.front();
    m_answers.pop_front();
  }
  // Runs ahead of the list change and the reply, so what it sends reaches the client first. m_lock
  // is held and is not recursive, so the callback must not call this service's locking methods.
  if (answer.before) answer.before(connection);
  // Silence and an error both leave the list and its timestamp as they were.
  if (answer.kind == SStowbinAnswer::kSilence) return;
  if (answer.kind == SStowbinAnswer::kError) {
    Bytes body;
    PutU16(body, answer.error);
    Reply(connection, kError, kemo.requestId, body);
    return;
  }
  std::vector<bool> accepted(records, false);
  // A record is accepted only by a code of 0; one without a code counts as refused. Codes 0, 3 for
  // three records accept just the first. Surplus codes are sent in the status but touch no record.
  for (size_t i = 0; i < records && i < answer.codes.size(); ++i) accepted[i] = answer.codes[i] == 0;
  const std::vector<std::string> misfits =
      isClass ? ApplyClasses(kind, classes, accepted) : ApplyItems(kind, items, accepted);
  for (const std::string& misfit : misfits) connection.Fail(misfit);
  // Goes up once per command, not per record, so a client holding the old timestamp gets the full
  // list from an if-modified query.
  if (std::find(accepted.begin(), accepted.end(), true) != accepted.end()) ++m_list.timestamp;
  Bytes status;
  // Sends the codes as queued; a misfit is reported to the test only and does not alter the
  // status.
  for (uint16_t code : answer.codes) PutU16(status, code);
  Reply(connection, kStatus, kemo.requestId, status);
}

// Applies the accepted records in order, so a later one sees the effect of an earlier one. A
// record that does not fit leaves the list alone and adds a text to the result. The caller holds
// m_lock, and accepted needs an entry for each item.
std::vector<std::string> TPelanStowbinService::ApplyItems(uint16_t kind,
                                                          const std::vector<TBodyItem>& items,
                                                          const std::vector<bool>& accepted) {
  std::vector<std::string> misfits;
  auto& list = m_list.items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!accepted[i]) continue;
    const TBodyItem& item = items[i];
    auto same = [&](const TBodyItem& other) {
      return other.groupId == item.groupId && other.itemId == item.itemId;
    };
    auto found = std::find_if(list.begin(), list.end(), same);
    // True when an insert finds its record already held, or when an update or delete finds none.
    if ((kind == kInsert) == (found != list.end())) {
      misfits.push_back((kind == kInsert ? "insert of a held " : "change of a missing ") +
                        ItemKey(item));
      continue;
    }
    if (kind == kUpdate) *found = item;
    if (kind == kDelete) list.erase(found);
    if (kind != kInsert) continue;
    // After the last record of its group, so that the list keeps each group together.
    auto last = std::find_if(list.rbegin(), list.rend(), [&](const TBodyItem& other) {
      return other.groupId == item.groupId;
    });
    // base() of the reverse match points just behind it. With groups 1, 1, 2 a new item of group 1
    // goes in at index 2; for a group with no records yet, base() is the beginning and the item
    // goes first.
    list.insert(last.base(), item);
  }
  return misfits;
}

// Works as ApplyItems does, but a class is matched by its number alone and a new one goes to the
// end.
std::vector<std::string> TPelanStowbinService::ApplyClasses(
    uint16_t kind, const std::vector<TBodyClass>& classes, const std::vector<bool>& accepted) {
  std::vector<std::string> misfits;
  auto& list = m_list.classes;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (!accepted[i]) continue;
    const TBodyClass& c = classes[i];
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const TBodyClass& other) { return other.number == c.number; });
    if ((kind == kInsert) == (found != list.end())) {
      misfits.push_back((kind == kInsert ? "insert of a held class " : "change of a missing class ") +
                        std::to_string(c.number));
      continue;
    }
    if (kind == kInsert) list.push_back(c);
    if (kind == kUpdate) *found = c;
    if (kind == kDelete) list.erase(found);
  }
  return misfits;
}

// Changes the held list first and then posts the matching commands, so on false the list has
// changed although nothing was sent. Misfits are not reported here.
bool TPelanStowbinService::Reflect(size_t connection, const std::vector<SStowbinChange>& changes,
                                   bool cluster) {
  std::vector<SKemo> commands;
  {
    // Released before Post, which takes the server's lock. Handle takes the two locks in the
    // opposite order, so holding this one across Post could deadlock.
    std::lock_guard<std::mutex> hold(m_lock);
    for (const SStowbinChange& change : changes) {
      const bool isClass = change.subtype >= kClassInsert;
      const uint16_t kind =
          static_cast<uint16_t>(change.subtype - (isClass ? kClassInsert : kItemInsert));
      SKemo kemo;
      kemo.group = kStowbinGroup;
      kemo.type = change.subtype;
      // No client request stands behind a pushed command, so its own subtype serves as the request
      // id.
      kemo.requestId = change.subtype;
      kemo.body = isClass ? ClassRecords(change.classes) : ItemRecords(change.items);
      if (isClass) {
        ApplyClasses(kind, change.classes, std::vector<bool>(change.classes.size(), true));
      } else {
        ApplyItems(kind, change.items, std::vector<bool>(change.items.size(), true));
      }
      ++m_list.timestamp;
      commands.push_back(kemo);
    }
  }
  if (cluster) {
    SKemo start;
    start.group = kStowbinGroup;
    start.type = start.requestId = kClusterStart;
    SKemo end = start;
    end.type = end.requestId = kClusterEnd;
    commands.insert(commands.begin(), start);
    commands.push_back(end);
  }
  // One action sends the whole batch, so no frame from a script or handler can come between the
  // cluster's start and end.
  return m_server.Post(connection, [commands](TPelanConnection& c) {
    for (const SKemo& kemo : commands) c.SendKemo(kemo);
  });
}

bool TPelanStowbinService::SendAuthorization(size_t connection, uint16_t subtype,
                                             const std::string& name, int accept,
                                             const std::string& reason,
                                             const std::string& language) {
  SKemo kemo;
  kemo.group = kStowbinGroup;
  kemo.type = subtype;
  kemo.requestId = subtype;
  // The name's length is a single byte, so names must not exceed 255 bytes.
  PutU8(kemo.body, static_cast<uint8_t>(name.size()));
  PutBytes(kemo.body, Text(name));
  // This subtype carries its reason as a plain U16-length text, left out when empty; the others
  // have a string with info, written even for an empty reason.
  if (subtype == kAddedToList) {
    if (!reason.empty()) {
      PutU16(kemo.body, static_cast<uint16_t>(reason.size()));
      PutBytes(kemo.body, Text(reason));
    }
  } else {
    // A negative accept leaves the byte out, for the subtypes that have none.
    if (accept >= 0) PutU8(kemo.body, static_cast<uint8_t>(accept));
    PutStringWithInfo(kemo.body, reason, language);
  }
  return m_server.Post(connection, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

std::vector<SKemo> TPelanStowbinService::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Returns a copy; a connection that has sent nothing gets an empty record and so an empty
  // result.
  return m_connections[connection].received;
}

std::vector<uint16_t> TPelanStowbinService::Subtypes(size_t connection) {
  std::vector<uint16_t> out;
  // Commands does the locking; taking m_lock here as well would deadlock.
  for (const SKemo& kemo : Commands(connection)) out.push_back(kemo.type);
  return out;
}

std::vector<uint16_t> TPelanStowbinService::Replies(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_connections[connection].replies;
}

std::vector<SStowbinAuthorization> TPelanStowbinService::Authorizations(size_t connection) {
  std::vector<SStowbinAuthorization> out;
  for (const SKemo& kemo : Commands(connection)) {
    SStowbinAuthorization decoded;
    const bool authorization = kemo.type == kPreauthorize || kemo.type == kRemoveSelf ||
                               kemo.type == kAuthorizationRequest ||
                               kemo.type == kAuthorizationAnswer;
    // Malformed commands are left out; Handle has already recorded a failure for them.
    if (authorization && DecodeAuthorization(kemo, &decoded)) out.push_back(decoded);
  }
  return out;
}

}  // namespace PelanTest
