// Administration service (KEMO group 7) of the scripted PELAN test server: a
// table-answered family (pelan_family_service.h) whose default table answers an
// information request (2) with 3, a change (4) with 5, a confirmation (6) with 7 and
// a deletion (8) with 9, each holding nothing but the fixed fields.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_ADMIN_SERVICE_H
#define TESTS_SUPPORT_PELAN_ADMIN_SERVICE_H

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kAdminGroup = 0x0007;

class TPelanAdminService : public TPelanFamilyService {
 public:
  explicit TPelanAdminService(TPelanServer& server);

  // The body of an information or change answer: U16 0, the U16 TLV count, the TLVs.
  static Bytes InfoAnswer(const TTlvList& tlvs);
  // The body of a confirmation answer: U16 status, then the TLV bytes as given.
  static Bytes ConfirmAnswer(uint16_t status, const Bytes& tlvs);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_ADMIN_SERVICE_H
