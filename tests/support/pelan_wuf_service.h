// The "wuf" logging server as a scripted PELAN test server: a server instance of its
// own, reached with a ticket of the named service. SignOnScript() sends the server's
// sign-on and checks the client's (TLV 8 the ticket's cookie, TLV 4 the screen name, no
// main-server cookie TLV 6); every command of
// family 0x0595 is then recorded with the connection it came on and its record decoded
// (two reserved U32s, then TLVs). Nothing is answered.
//
// Encoding goes through the server's own codec (pelan_codec.h).
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_WUF_SERVICE_H
#define TESTS_SUPPORT_PELAN_WUF_SERVICE_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kWufGroup = 0x0595;

struct SWufRecord {
  size_t connection = 0;
  SKemo kemo;
  // The record body: false when it is shorter than its reserved words or its TLVs run
  // past the end.
  bool wellFormed = false;
  uint32_t reserved[2] = {0, 0};
  TTlvList tlvs;
};

class TPelanWufService {
 public:
  // Registers the family handler on the server.
  explicit TPelanWufService(TPelanServer& server);
  TPelanWufService(const TPelanWufService&) = delete;
  TPelanWufService& operator=(const TPelanWufService&) = delete;

  // What the client's sign-on must carry.
  void SetAccount(const Bytes& cookie, const std::string& screenName);
  // Script of one connection: the server's sign-on, then the client's checked.
  TScript SignOnScript();

  // Every family-0x0595 command, in arrival order.
  std::vector<SWufRecord> Records();

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  std::string CheckSignOn(const SSignOn& signOn);

  std::mutex m_lock;
  Bytes m_cookie;
  std::string m_name;
  std::vector<SWufRecord> m_records;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_WUF_SERVICE_H
