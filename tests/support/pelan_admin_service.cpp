/*
 * Fills the default answer table during construction, using two stateless body builders that a
 * test can also call to make fuller answers.
 */
#include "tests/support/pelan_admin_service.h"

namespace PelanTest {

TPelanAdminService::TPelanAdminService(TPelanServer& server)
    : TPelanFamilyService(server, kAdminGroup) {
  // An empty list gives four zero bytes; the confirmation below gives two, since its body carries
  // no TLV count.
  SetReplies(0x0002, {{0x0003, InfoAnswer({})}});
  SetReplies(0x0004, {{0x0005, InfoAnswer({})}});
  SetReplies(0x0006, {{0x0007, ConfirmAnswer(0, {})}});
  SetReplies(0x0008, {{0x0009, {}}});
}

Bytes TPelanAdminService::InfoAnswer(const TTlvList& tlvs) {
  Bytes body;
  PutU16(body, 0);
  PutU16(body, static_cast<uint16_t>(tlvs.size()));
  for (const STlv& tlv : tlvs) PutTlv(body, tlv.tag, tlv.value);
  return body;
}

Bytes TPelanAdminService::ConfirmAnswer(uint16_t status, const Bytes& tlvs) {
  Bytes body;
  PutU16(body, status);
  PutBytes(body, tlvs);
  return body;
}

}  // namespace PelanTest
