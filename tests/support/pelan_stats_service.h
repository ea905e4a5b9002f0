// Statistics service (KEMO group 0x0B) of the scripted PELAN test server: a
// table-answered family (pelan_family_service.h) that records the reports (3) and by
// default acknowledges each with 4; tests push the minimum interval and sampling table
// (2) built with Interval and read reports with ReadReport.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_STATS_SERVICE_H
#define TESTS_SUPPORT_PELAN_STATS_SERVICE_H

#include <utility>
#include <vector>

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kStatsGroup = 0x000B;

class TPelanStatsService : public TPelanFamilyService {
 public:
  explicit TPelanStatsService(TPelanServer& server);

  // A type-2 body: U16 seconds, then the (report type, keep one in n) pairs as a
  // count-prefixed TLV block of U16 values.
  static Bytes Interval(uint16_t seconds, const std::vector<std::pair<uint16_t, uint16_t>>& ratios);
  // The records of a report body as TLVs, in order; false when the body is cut.
  static bool ReadReport(const Bytes& body, TTlvList* out);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_STATS_SERVICE_H
