/*
 * Joins a login server and a main server into one unit that starts and stops together, and wraps
 * it in a plain C handle. Start first brings both servers up, then scripts them, because the login
 * ticket carries the main server's port. The same cookie goes into that ticket and into the main
 * server's sign-on.
 */
#include "tests/support/pelan_test_servers.h"

#include <new>

#include "core/signon/vonk_settings.h"

namespace PelanTest {

namespace {
const Bytes kCookie = {0x51, 0x45, 0x4C, 0x01, 0x02, 0x03};
}  // namespace

const Bytes& TPelanTestServers::Cookie() { return kCookie; }

TPelanTestServers::TPelanTestServers() : m_loginService(m_login), m_host(m_main), m_locate(m_main), m_tolv(m_main) {}

TPelanTestServers::~TPelanTestServers() {
  m_login.Stop();
  m_main.Stop();
}

bool TPelanTestServers::Start(const std::string& account, const std::string& password,
                              const std::vector<uint16_t>& groups) {
  // When only the second start fails, the login server keeps running until the destructor stops
  // it.
  if (!m_login.Start() || !m_main.Start()) return false;
  m_loginService.SetAccount(account, password);
  m_loginService.SetProductText(ZOLT::kVonkProductText);
  m_loginService.SetTicket("127.0.0.1", m_main.Port(), kCookie);
  m_login.SetDefaultScript(TPelanLoginService::LoginScript());
  m_host.SetCookie(kCookie);
  m_host.SetGroups(groups);
  // Every connection of a test signs on as the one account (reconnects included).
  for (size_t connection = 0; connection < 16; ++connection)
    m_tolv.SetAccount(connection, account);
  m_main.SetDefaultScript(m_host.SignOnScript());
  return true;
}

}  // namespace PelanTest

struct PelanTestServers {
  PelanTest::TPelanTestServers servers;
};

extern "C" PelanTestServers* PelanTestServersStart(const char* account, const char* password) {
  if (!account || !password) return nullptr;
  PelanTestServers* made = new (std::nothrow) PelanTestServers();
  // Deleting after a failed start runs the destructor, which also stops a server that did start.
  if (made && !made->servers.Start(account, password)) {
    delete made;
    made = nullptr;
  }
  return made;
}

extern "C" uint16_t PelanTestServersLoginPort(const PelanTestServers* servers) {
  return servers ? servers->servers.LoginPort() : 0;
}

extern "C" void PelanTestServersStop(PelanTestServers* servers) {
  delete servers;
}
