/* A login server and a main server of the scripted PELAN test server, started together
 * on 127.0.0.1 for hosts and tests of the client API. The login server checks one test
 * account with the challenge login and hands out a ticket for the main server, which
 * runs the connection start-up announcing groups 1, 2 and 4 and answers the
 * user-information service (group 2) and the message service (group 4) for the account
 * on every connection. Usable from C (the plain entry points below) and C++
 * (PelanTest::TPelanTestServers).
 *
 * Threads: start and stop on one thread; the servers run on threads of their own. */
#ifndef TESTS_SUPPORT_PELAN_TEST_SERVERS_H
#define TESTS_SUPPORT_PELAN_TEST_SERVERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PelanTestServers PelanTestServers;

/* Starts both servers for the account (UTF-8 texts); null when they cannot start. */
PelanTestServers* PelanTestServersStart(const char* account, const char* password);
/* The login server's port (the address is 127.0.0.1). */
uint16_t PelanTestServersLoginPort(const PelanTestServers* servers);
/* Stops both servers and frees them (null allowed). */
void PelanTestServersStop(PelanTestServers* servers);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <vector>

#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_locate_service.h"
#include "tests/support/pelan_login_service.h"
#include "tests/support/pelan_tolv_service.h"

namespace PelanTest {

class TPelanTestServers {
 public:
  TPelanTestServers();
  // Stops the servers before their services go (the handlers run on their threads).
  ~TPelanTestServers();
  // Starts both (false on failure); groups are announced by the main server.
  bool Start(const std::string& account, const std::string& password,
             const std::vector<uint16_t>& groups = {1, 2, 4});
  uint16_t LoginPort() const { return m_login.Port(); }
  // The cookie the main server takes at sign-on (the login server's ticket carries it).
  static const Bytes& Cookie();

  TPelanServer m_login;
  TPelanServer m_main;
  TPelanLoginService m_loginService;
  TPelanGenericService m_host;
  TPelanLocateService m_locate;
  TPelanTolvService m_tolv;
};

}  // namespace PelanTest
#endif

#endif /* TESTS_SUPPORT_PELAN_TEST_SERVERS_H */
