/*
 * Sets one default reply, an empty 0x0003 to 0x0012, and offers stateless helpers that build
 * notification bodies and parse subscription bodies.
 */
#include "tests/support/pelan_alert_service.h"

namespace PelanTest {

TPelanAlertService::TPelanAlertService(TPelanServer& server)
    : TPelanFamilyService(server, kAlertGroup) {
  SetReplies(0x0012, {{0x0003, {}}});
}

Bytes TPelanAlertService::Notification(const Bytes& cookie, const Bytes& alertId,
                                       const TTlvList& tlvs) {
  // Cookie and id go in as given, without length prefixes, so the caller must supply their exact
  // wire widths.
  Bytes body = cookie;
  PutBytes(body, alertId);
  PutU16(body, static_cast<uint16_t>(tlvs.size()));
  for (const STlv& tlv : tlvs) PutTlv(body, tlv.tag, tlv.value);
  return body;
}

// Appends to out without clearing it; pairs read before a failure stay there.
bool TPelanAlertService::ReadSubscriptions(const Bytes& body,
                                           std::vector<std::pair<Bytes, std::string>>* out) {
  TReader reader(body);
  uint16_t count = 0;
  if (!reader.U16(&count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t one = 0;
    uint16_t tlvs = 0;
    uint16_t tag = 0;
    uint16_t length = 0;
    Bytes id;
    Bytes text;
    // The short-circuit order is the wire order, as each read advances the reader.
    if (!reader.U16(&one) || one != 1 || !reader.Take(16, &id) || !reader.U16(&tlvs) ||
        tlvs != 1 || !reader.U16(&tag) || tag != 0x0080 || !reader.U16(&length) ||
        !reader.Take(length, &text))
      return false;
    out->emplace_back(id, std::string(text.begin(), text.end()));
  }
  // Leftover bytes fail the body; a bare zero count passes.
  return reader.Remaining() == 0;
}

}  // namespace PelanTest
