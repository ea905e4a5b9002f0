// Account registration service (KEMO family 0x17 without a sign-on) of the scripted
// PELAN test server, for a server instance of its own (the login service holds family
// 0x17 on the main one): a table-answered family (pelan_family_service.h) whose default
// table answers a challenge request (0x0C) with a challenge (0x0D: TLV 1 "type the
// letters", TLV 2 the image bytes 1 2 3) and an account request (4) with the account
// (5: TLV 1 "created"). Script() is the framing sign-on of a connection.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_REGISTRAR_SERVICE_H
#define TESTS_SUPPORT_PELAN_REGISTRAR_SERVICE_H

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kRegistrarFamily = 0x0017;

class TPelanRegistrarService : public TPelanFamilyService {
 public:
  explicit TPelanRegistrarService(TPelanServer& server);

  // The sign-ons of a registration connection (the server's, then the client's).
  static TScript Script();
  // A body of TLVs.
  static Bytes Tlvs(const TTlvList& tlvs);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_REGISTRAR_SERVICE_H
