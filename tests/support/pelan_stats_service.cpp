/*
 * Has report commands acknowledged with an empty body, builds the interval table and parses
 * reports as TLVs.
 */
#include "tests/support/pelan_stats_service.h"

namespace PelanTest {

TPelanStatsService::TPelanStatsService(TPelanServer& server)
    : TPelanFamilyService(server, kStatsGroup) {
  SetReplies(0x0003, {{0x0004, {}}});
}

Bytes TPelanStatsService::Interval(uint16_t seconds,
                                   const std::vector<std::pair<uint16_t, uint16_t>>& ratios) {
  Bytes body;
  PutU16(body, seconds);
  // The count tells the reader how many TLVs follow; without ratios the body is four bytes.
  PutU16(body, static_cast<uint16_t>(ratios.size()));
  for (const auto& ratio : ratios) PutTlvU16(body, ratio.first, ratio.second);
  return body;
}

bool TPelanStatsService::ReadReport(const Bytes& body, TTlvList* out) {
  return ParseTlvs(body.data(), body.size(), out);
}

}  // namespace PelanTest
