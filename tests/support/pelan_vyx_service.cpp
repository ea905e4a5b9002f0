#include "tests/support/pelan_vyx_service.h"

namespace PelanTest {

TPelanVyxService::TPelanVyxService(TPelanServer& server)
    : TPelanFamilyService(server, kVyxGroup) {
  SetReplies(0x0002, {{0x0003, Reply({'r', 'e', 'p', 'l', 'y'})}});
}

Bytes TPelanVyxService::Reply(const Bytes& bytes) {
  Bytes out;
  PutTlv(out, 0x0001, bytes);
  return out;
}

}  // namespace PelanTest
