// User-lookup service (KEMO group 0x0A) of the scripted PELAN test server, registered
// with TPelanServer::SetGroupHandler: a lookup (2) of an e-mail address is answered
// with one TLV 1 per screen name set for that address (3), or with an error (1) with
// the code set for it.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_LOOKUP_SERVICE_H
#define TESTS_SUPPORT_PELAN_LOOKUP_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kLookupGroup = 0x000A;

class TPelanLookupService {
 public:
  explicit TPelanLookupService(TPelanServer& server);
  TPelanLookupService(const TPelanLookupService&) = delete;
  TPelanLookupService& operator=(const TPelanLookupService&) = delete;

  void SetNames(const std::string& address, const std::vector<std::string>& names);
  void SetError(const std::string& address, uint16_t code);
  // The addresses looked up, in order.
  std::vector<std::string> Addresses();

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  std::mutex m_lock;
  std::map<std::string, std::vector<std::string>> m_names;
  std::map<std::string, uint16_t> m_errors;
  std::vector<std::string> m_addresses;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_LOOKUP_SERVICE_H
