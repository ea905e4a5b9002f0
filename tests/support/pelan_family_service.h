// A table-answered KEMO family of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler: every command of the group is recorded, and a command
// whose type has replies in the table is answered with them, in order, under its
// request id. Tests set the table per case and push unsolicited commands (request id
// 0) to a connection. The family services (pelan_admin_service.h and its neighbours)
// give each group its default table and its body builders.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_FAMILY_SERVICE_H
#define TESTS_SUPPORT_PELAN_FAMILY_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kKemoMoreFlag = 0x0001;

struct SFamilyReply {
  uint16_t type = 0;
  Bytes body;
  uint16_t flags = 0;
};

class TPelanFamilyService {
 public:
  TPelanFamilyService(TPelanServer& server, uint16_t group);
  TPelanFamilyService(const TPelanFamilyService&) = delete;
  TPelanFamilyService& operator=(const TPelanFamilyService&) = delete;

  uint16_t Group() const { return m_group; }
  // The replies to a command of the type (none: the command is only recorded).
  void SetReplies(uint16_t type, std::vector<SFamilyReply> replies);
  // Sends a command of the group with request id 0 on an open connection.
  bool Push(size_t connection, uint16_t type, const Bytes& body);

  // Snapshots: every command received, in order, and those of one type.
  std::vector<SKemo> Commands();
  std::vector<SKemo> Commands(uint16_t type);

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  TPelanServer& m_server;
  const uint16_t m_group;
  std::mutex m_lock;
  std::map<uint16_t, std::vector<SFamilyReply>> m_replies;
  std::vector<SKemo> m_commands;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_FAMILY_SERVICE_H
