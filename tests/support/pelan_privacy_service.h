// Privacy service (KEMO group 9) of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler: it answers the rights query (2) with the rights TLVs
// (3: 1 permit entries, 2 deny entries) and records every other command the client
// sends - the permit mask (4) and the list commands (5 to 0x0B), names decoded.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_PRIVACY_SERVICE_H
#define TESTS_SUPPORT_PELAN_PRIVACY_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kPrivacyGroup = 0x0009;

// One command of the client after the rights query.
struct SPrivacyCommand {
  uint16_t subtype = 0;
  std::vector<std::string> names;  // list commands
  uint32_t mask = 0;               // 4 only
};

class TPelanPrivacyService {
 public:
  // Registers the group handler on the server.
  explicit TPelanPrivacyService(TPelanServer& server);
  TPelanPrivacyService(const TPelanPrivacyService&) = delete;
  TPelanPrivacyService& operator=(const TPelanPrivacyService&) = delete;

  void SetRights(uint16_t maxPermits, uint16_t maxDenies);

  // Snapshots per connection: every command subtype (the rights query included), and
  // the commands after the rights query.
  std::vector<uint16_t> Subtypes(size_t connection);
  std::vector<SPrivacyCommand> Commands(size_t connection);

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  std::mutex m_lock;
  uint16_t m_maxPermits = 200;
  uint16_t m_maxDenies = 200;
  std::map<size_t, std::vector<uint16_t>> m_subtypes;
  std::map<size_t, std::vector<SPrivacyCommand>> m_commands;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PRIVACY_SERVICE_H
