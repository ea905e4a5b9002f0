// Alert service (KEMO group 0x18) of the scripted PELAN test server: a table-answered
// family (pelan_family_service.h) that records capabilities (6), display capabilities
// (0x16), subscriptions (0x12, answered with 3), acknowledgements (0x15) and interactive
// alerts (0x23); tests push notifications (7) and interactive alerts (0x23) built with
// the helpers below.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_ALERT_SERVICE_H
#define TESTS_SUPPORT_PELAN_ALERT_SERVICE_H

#include <string>
#include <utility>
#include <vector>

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kAlertGroup = 0x0018;

class TPelanAlertService : public TPelanFamilyService {
 public:
  explicit TPelanAlertService(TPelanServer& server);

  // A notification body: the 8-byte cookie, the 16-byte alert id, the U16 TLV count and
  // the TLVs.
  static Bytes Notification(const Bytes& cookie, const Bytes& alertId, const TTlvList& tlvs);
  // The (alert id bytes, text) pairs of a subscriptions command; false when it is cut.
  static bool ReadSubscriptions(const Bytes& body,
                                std::vector<std::pair<Bytes, std::string>>* out);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_ALERT_SERVICE_H
