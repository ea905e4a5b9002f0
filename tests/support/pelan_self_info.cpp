/*
 * Builds one self-info command and posts it to a connection; the result is that of Post.
 */
#include "tests/support/pelan_self_info.h"

namespace PelanTest {

bool PushSelfInfo(TPelanServer& server, size_t connection, const std::string& name,
                  uint16_t flags, const TTlvList& tlvs) {
  SKemo kemo;
  kemo.group = 0x0001;
  kemo.type = 15;
  PutU8(kemo.body, static_cast<uint8_t>(name.size()));
  kemo.body.insert(kemo.body.end(), name.begin(), name.end());
  PutU16(kemo.body, 0);
  // The extra 1 is the flags TLV written next, so two entries in tlvs give a count of 3.
  PutU16(kemo.body, static_cast<uint16_t>(tlvs.size() + 1));
  PutTlvU16(kemo.body, 0x0001, flags);
  for (const STlv& tlv : tlvs) PutTlv(kemo.body, tlv.tag, tlv.value);
  return server.Post(connection, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

}  // namespace PelanTest
