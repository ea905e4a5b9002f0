// VYX query service (KEMO group 0x15) of the scripted PELAN test server: a
// table-answered family (pelan_family_service.h) whose default table answers a query
// (2) with one reply (3) holding TLV 1 "reply". Tests give a query several replies,
// the leading ones with the more-to-come flag. The VYX messages of channel 4 travel
// through the message service (pelan_tolv_service.h); the builders below make the
// group-4 bodies a test pushes on that channel.
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_VYX_SERVICE_H
#define TESTS_SUPPORT_PELAN_VYX_SERVICE_H

#include <string>

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kVyxGroup = 0x0015;

class TPelanVyxService : public TPelanFamilyService {
 public:
  explicit TPelanVyxService(TPelanServer& server);

  // A reply body: TLV 1 holding the bytes.
  static Bytes Reply(const Bytes& bytes);
  // A channel-4 message to the client (group 4, type 7): cookie, channel 4, the
  // sender's user block (name, warning 0, no TLVs) and the TLVs.
  static Bytes ChannelMessage(const Bytes& cookie, const std::string& sender,
                              const TTlvList& tlvs);
  // The address of a client event (20) or client error (11) on channel 4: cookie,
  // channel 4, the U8-length name; the caller appends the code and data.
  static Bytes ChannelAddress(const Bytes& cookie, const std::string& name);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_VYX_SERVICE_H
