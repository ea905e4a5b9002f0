/*
 * Sets the default replies in the family base class's table and builds answer bodies for scripting
 * others: results of Entry are joined and passed to SearchAnswer as its entries.
 */
#include "tests/support/pelan_rilk_service.h"

namespace PelanTest {

TPelanRilkService::TPelanRilkService(TPelanServer& server)
    : TPelanFamilyService(server, kRilkGroup) {
  SetReplies(0x0002, {{0x0003, SearchAnswer(5, 0, {})}});
  SetReplies(0x0004, {{0x0005, KeywordAnswer(1, {})}});
}

Bytes TPelanRilkService::Entry(const TTlvList& tlvs) {
  Bytes out;
  PutU16(out, static_cast<uint16_t>(tlvs.size()));
  for (const STlv& tlv : tlvs) PutTlv(out, tlv.tag, tlv.value);
  return out;
}

Bytes TPelanRilkService::SearchAnswer(uint16_t status, uint32_t count, const Bytes& entries) {
  Bytes out;
  PutU16(out, status);
  PutU32(out, count);
  PutBytes(out, entries);
  return out;
}

Bytes TPelanRilkService::KeywordAnswer(uint16_t status, const std::vector<SKeywordItem>& items) {
  Bytes out;
  PutU16(out, status);
  // Unlike the count in SearchAnswer, this one is taken from the list itself, so it agrees with
  // the items written below.
  PutU16(out, static_cast<uint16_t>(items.size()));
  for (const SKeywordItem& item : items) {
    PutU8(out, item.kind);
    PutU8(out, item.flag);
    PutU8(out, static_cast<uint8_t>(item.name.size()));
    out.insert(out.end(), item.name.begin(), item.name.end());
  }
  return out;
}

}  // namespace PelanTest
