// Invitation service (KEMO group 6) of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler: an invitation (2: TLV 0x11 address, TLV 0x15 message)
// is recorded and acknowledged (3), or refused with an error (1) when a code is set.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_INVITE_SERVICE_H
#define TESTS_SUPPORT_PELAN_INVITE_SERVICE_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kInviteGroup = 0x0006;

class TPelanInviteService {
 public:
  explicit TPelanInviteService(TPelanServer& server);
  TPelanInviteService(const TPelanInviteService&) = delete;
  TPelanInviteService& operator=(const TPelanInviteService&) = delete;

  // Refuse invitations with this error code (0: acknowledge them).
  void SetRefuse(uint16_t code);
  // The invitations received: address and message.
  std::vector<std::pair<std::string, std::string>> Invitations();

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  std::mutex m_lock;
  uint16_t m_refuse = 0;
  std::vector<std::pair<std::string, std::string>> m_invitations;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_INVITE_SERVICE_H
