// A stored-list body codec of the tests' own, on plain byte vectors and independent of
// the core's buffer and record classes, so that one bug cannot hide in both: the body
// is U8 class count, class records, U16 item count, item records, U32 timestamp (all
// big-endian; texts are a U16 byte count and UTF-8 bytes). Also a generator of lists
// of N items in the order a well-formed body carries them: the group-order item, root
// items (privacy, preference and buddy-art items), then each group followed by its
// items. Class and item records are read and written alone too (a change command is a
// run of records), and a body can be cut into the parts of a list reply. The PELAN test
// server's stored-list handler serves these bodies.
#ifndef TESTS_SUPPORT_STOWBIN_BODY_H
#define TESTS_SUPPORT_STOWBIN_BODY_H

#include <cstdint>
#include <string>
#include <vector>

namespace ZoltTest {

using TBodyBytes = std::vector<uint8_t>;

struct TBodyClass {
  uint16_t number = 0;
  std::string name;       // UTF-8
  uint8_t uuid[16] = {};  // wire order
  std::string url;
  TBodyBytes attributes;
};

struct TBodyItem {
  std::string name;  // UTF-8
  uint16_t groupId = 0;
  uint16_t itemId = 0;
  uint16_t classNumber = 0;
  TBodyBytes attributes;
};

struct TBody {
  std::vector<TBodyClass> classes;
  std::vector<TBodyItem> items;
  uint32_t timestamp = 0;
};

namespace stowbin_body_detail {

inline void Put16(TBodyBytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
inline void PutText(TBodyBytes& out, const std::string& text) {
  Put16(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
inline void PutList(TBodyBytes& out, const TBodyBytes& list) {
  Put16(out, static_cast<uint32_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
}

class TReader {
 public:
  explicit TReader(const TBodyBytes& bytes) : m_bytes(bytes) {}
  bool Get16(uint16_t& value) {
    if (m_bytes.size() - m_at < 2) return false;
    value = static_cast<uint16_t>((m_bytes[m_at] << 8) | m_bytes[m_at + 1]);
    m_at += 2;
    return true;
  }
  bool GetBytes(size_t n, uint8_t* out) {
    if (m_bytes.size() - m_at < n) return false;
    for (size_t i = 0; i < n; ++i) out[i] = m_bytes[m_at + i];
    m_at += n;
    return true;
  }
  bool GetText(std::string& text) {
    uint16_t n = 0;
    if (!Get16(n) || m_bytes.size() - m_at < n) return false;
    text.assign(m_bytes.begin() + static_cast<long>(m_at),
                m_bytes.begin() + static_cast<long>(m_at + n));
    m_at += n;
    return true;
  }
  size_t Remaining() const { return m_bytes.size() - m_at; }
  bool GetList(TBodyBytes& list) {
    std::string raw;
    if (!GetText(raw)) return false;
    list.assign(raw.begin(), raw.end());
    return true;
  }

 private:
  const TBodyBytes& m_bytes;
  size_t m_at = 0;
};

}  // namespace stowbin_body_detail

inline void WriteClassRecord(TBodyBytes& out, const TBodyClass& c) {
  using namespace stowbin_body_detail;
  Put16(out, c.number);
  PutText(out, c.name);
  out.insert(out.end(), c.uuid, c.uuid + 16);
  PutText(out, c.url);
  PutList(out, c.attributes);
}

inline void WriteItemRecord(TBodyBytes& out, const TBodyItem& item) {
  using namespace stowbin_body_detail;
  PutText(out, item.name);
  Put16(out, item.groupId);
  Put16(out, item.itemId);
  Put16(out, item.classNumber);
  PutList(out, item.attributes);
}

inline TBodyBytes WriteBody(const TBody& body) {
  using namespace stowbin_body_detail;
  TBodyBytes out;
  out.push_back(static_cast<uint8_t>(body.classes.size()));
  for (const TBodyClass& c : body.classes) WriteClassRecord(out, c);
  Put16(out, static_cast<uint32_t>(body.items.size()));
  for (const TBodyItem& item : body.items) WriteItemRecord(out, item);
  Put16(out, body.timestamp >> 16);
  Put16(out, body.timestamp & 0xFFFF);
  return out;
}

namespace stowbin_body_detail {

inline bool ReadClassRecord(TReader& in, TBodyClass& c) {
  return in.Get16(c.number) && in.GetText(c.name) && in.GetBytes(16, c.uuid) &&
         in.GetText(c.url) && in.GetList(c.attributes);
}

inline bool ReadItemRecord(TReader& in, TBodyItem& item) {
  return in.GetText(item.name) && in.Get16(item.groupId) && in.Get16(item.itemId) &&
         in.Get16(item.classNumber) && in.GetList(item.attributes);
}

}  // namespace stowbin_body_detail

// False when the bytes end before the body does; the records read whole are kept.
inline bool ReadBody(const TBodyBytes& bytes, TBody& body) {
  using namespace stowbin_body_detail;
  TReader in(bytes);
  body = TBody();
  uint8_t classes = 0;
  if (!in.GetBytes(1, &classes)) return false;
  for (int i = 0; i < classes; ++i) {
    TBodyClass c;
    if (!ReadClassRecord(in, c)) return false;
    body.classes.push_back(c);
  }
  uint16_t items = 0;
  if (!in.Get16(items)) return false;
  for (int i = 0; i < items; ++i) {
    TBodyItem item;
    if (!ReadItemRecord(in, item)) return false;
    body.items.push_back(item);
  }
  uint16_t high = 0, low = 0;
  if (!in.Get16(high) || !in.Get16(low)) return false;
  body.timestamp = (uint32_t{high} << 16) | low;
  return true;
}

// The records of a change command (one record after another up to the end); false when
// the bytes hold no record or end inside one.
inline bool ReadItemRecords(const TBodyBytes& bytes, std::vector<TBodyItem>& items) {
  stowbin_body_detail::TReader in(bytes);
  items.clear();
  while (in.Remaining() > 0) {
    TBodyItem item;
    if (!stowbin_body_detail::ReadItemRecord(in, item)) return false;
    items.push_back(item);
  }
  return !items.empty();
}

inline bool ReadClassRecords(const TBodyBytes& bytes, std::vector<TBodyClass>& classes) {
  stowbin_body_detail::TReader in(bytes);
  classes.clear();
  while (in.Remaining() > 0) {
    TBodyClass c;
    if (!stowbin_body_detail::ReadClassRecord(in, c)) return false;
    classes.push_back(c);
  }
  return !classes.empty();
}

// The body cut into `parts` bodies (at least one) as a list reply in parts carries it:
// classes and items shared out in order, each part with the list's timestamp.
inline std::vector<TBodyBytes> SplitBody(const TBody& body, int parts) {
  if (parts < 1) parts = 1;
  std::vector<TBodyBytes> out;
  const size_t n = static_cast<size_t>(parts);
  for (size_t p = 0; p < n; ++p) {
    TBody part;
    part.timestamp = body.timestamp;
    const size_t classBegin = body.classes.size() * p / n;
    const size_t classEnd = body.classes.size() * (p + 1) / n;
    const size_t itemBegin = body.items.size() * p / n;
    const size_t itemEnd = body.items.size() * (p + 1) / n;
    part.classes.assign(body.classes.begin() + static_cast<long>(classBegin),
                        body.classes.begin() + static_cast<long>(classEnd));
    part.items.assign(body.items.begin() + static_cast<long>(itemBegin),
                      body.items.begin() + static_cast<long>(itemEnd));
    out.push_back(WriteBody(part));
  }
  return out;
}

// One TLV of an attribute list.
inline void PutTlv(TBodyBytes& list, uint16_t tag, const TBodyBytes& value) {
  stowbin_body_detail::Put16(list, tag);
  stowbin_body_detail::PutList(list, value);
}

// An order list (attribute 200) of the given ids.
inline TBodyBytes OrderList(const std::vector<uint16_t>& ids) {
  TBodyBytes value;
  for (uint16_t id : ids) stowbin_body_detail::Put16(value, id);
  TBodyBytes list;
  PutTlv(list, 200, value);
  return list;
}

// A list of groups × perGroup buddies (class 0) and rootItems root items cycling
// through deny (3), permit (2), ignore (14) and buddy-art (20) items, plus the
// privacy item (4, mode 4) and the preference item (5) with preference bits and mask.
inline TBody GenerateBody(int groups, int perGroup, int rootItems, uint32_t timestamp = 7) {
  TBody body;
  body.timestamp = timestamp;
  std::vector<uint16_t> groupIds;
  for (int g = 0; g < groups; ++g) groupIds.push_back(static_cast<uint16_t>(g + 1));
  body.items.push_back({"", 0, 0, 1, groups > 0 ? OrderList(groupIds) : TBodyBytes{}});
  TBodyItem privacy{"", 0, 1, 4, {}};
  PutTlv(privacy.attributes, 202, {4});
  body.items.push_back(privacy);
  TBodyItem prefs{"", 0, 2, 5, {}};
  PutTlv(prefs.attributes, 201, {0, 0, 0, 9});
  PutTlv(prefs.attributes, 214, {0, 0, 0, 0x0F});
  body.items.push_back(prefs);
  const uint16_t rootClasses[] = {3, 2, 14, 20};
  for (int r = 0; r < rootItems; ++r) {
    TBodyItem item{"root user " + std::to_string(r), 0, static_cast<uint16_t>(r + 3),
                   rootClasses[r % 4], {}};
    if (item.classNumber == 20) PutTlv(item.attributes, 213, {4, 1, 0x2A});
    body.items.push_back(item);
  }
  for (int g = 0; g < groups; ++g) {
    std::vector<uint16_t> itemIds;
    for (int i = 0; i < perGroup; ++i) itemIds.push_back(static_cast<uint16_t>(i + 1));
    body.items.push_back({"Group " + std::to_string(g), groupIds[g], 0, 1, OrderList(itemIds)});
    for (int i = 0; i < perGroup; ++i) {
      TBodyItem buddy{"buddy " + std::to_string(g) + "_" + std::to_string(i), groupIds[g],
                      itemIds[i], 0, {}};
      PutTlv(buddy.attributes, 305, {'B', 'u', 'd'});
      body.items.push_back(buddy);
    }
  }
  return body;
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_STOWBIN_BODY_H
