/*
 * Fills the reply table of the family base class with two canned answers and offers helpers for
 * TLV bodies and the sign-on script.
 */
#include "tests/support/pelan_registrar_service.h"

#include <string>

namespace PelanTest {

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TPelanRegistrarService::TPelanRegistrarService(TPelanServer& server)
    : TPelanFamilyService(server, kRegistrarFamily) {
  SetReplies(0x000C, {{0x000D, Tlvs({{1, Text("type the letters")}, {2, {1, 2, 3}}})}});
  SetReplies(0x0004, {{0x0005, Tlvs({{1, Text("created")}})}});
}

TScript TPelanRegistrarService::Script() {
  TScript script;
  script.SendSignOn().ExpectSignOn();
  return script;
}

// TLVs go out in list order with no count in front; an empty list gives an empty body.
Bytes TPelanRegistrarService::Tlvs(const TTlvList& tlvs) {
  Bytes out;
  for (const STlv& tlv : tlvs) PutTlv(out, tlv.tag, tlv.value);
  return out;
}

}  // namespace PelanTest
