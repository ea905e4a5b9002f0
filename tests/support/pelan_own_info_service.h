// The own-presence commands of the generic service (KEMO group 1) of the scripted
// PELAN test server: it records what a client asserts about its own instance, the
// own-information record (30: the user record's TLVs) and the idle time (17: U32
// seconds). Registered as command handlers of a TPelanGenericService.
//
// Threads: the snapshots may be called from any thread (a mutex guards them); the
// handlers run on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_OWN_INFO_SERVICE_H
#define TESTS_SUPPORT_PELAN_OWN_INFO_SERVICE_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include "tests/support/pelan_generic_service.h"

namespace PelanTest {

class TPelanOwnInfoService {
 public:
  explicit TPelanOwnInfoService(TPelanGenericService& host);
  TPelanOwnInfoService(const TPelanOwnInfoService&) = delete;
  TPelanOwnInfoService& operator=(const TPelanOwnInfoService&) = delete;

  // Every idle time received, in order.
  std::vector<uint32_t> IdleTimes();
  // The TLVs of every own-information record received, in order.
  std::vector<TTlvList> Records();
  // The status values (TLV 6) of the records that carry one, in order.
  std::vector<uint32_t> Statuses();

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_idle;
  std::vector<TTlvList> m_records;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_OWN_INFO_SERVICE_H
