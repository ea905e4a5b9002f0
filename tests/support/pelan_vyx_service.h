// VYX query service (KEMO group 0x15) of the scripted PELAN test server: a
// table-answered family (pelan_family_service.h) whose default table answers a query
// (2) with one reply (3) holding TLV 1 "reply". Tests give a query several replies,
// the leading ones with the more-to-come flag.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_VYX_SERVICE_H
#define TESTS_SUPPORT_PELAN_VYX_SERVICE_H

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kVyxGroup = 0x0015;

class TPelanVyxService : public TPelanFamilyService {
 public:
  explicit TPelanVyxService(TPelanServer& server);

  // A reply body: TLV 1 holding the bytes.
  static Bytes Reply(const Bytes& bytes);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_VYX_SERVICE_H
