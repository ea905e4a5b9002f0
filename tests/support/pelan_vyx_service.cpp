/*
 * Sets the family's default reply table and builds the bodies that tests send. A channel message
 * extends the address builder's output, so both share one layout.
 */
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

Bytes TPelanVyxService::ChannelMessage(const Bytes& cookie, const std::string& sender,
                                       const TTlvList& tlvs) {
  Bytes out = ChannelAddress(cookie, sender);
  // The address ends after the name; these words, warning 0 and TLV count 0, complete the user
  // block.
  PutU16(out, 0);
  PutU16(out, 0);
  for (const STlv& tlv : tlvs) PutTlv(out, tlv.tag, tlv.value);
  return out;
}

Bytes TPelanVyxService::ChannelAddress(const Bytes& cookie, const std::string& name) {
  Bytes out = cookie;
  PutU16(out, 4);
  PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

}  // namespace PelanTest
