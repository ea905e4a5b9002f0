// Plug-in verification service (KEMO group 0x22) of the scripted PELAN test server,
// registered with TPelanServer::SetGroupHandler: a verification request (2: U8 digest
// algorithm, U16 count, per plug-in a 16-byte id, U16-length UTF-8 name, U8 digest
// size, digest, U16 0) is recorded and answered (3) with a verdict per plug-in, in the
// order of the request: the scripted result for its id (0 by default), flags and two
// texts as TLVs 1 and 2. An extra entry can be scripted to answer with a wrong count.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_PLUGIN_SERVICE_H
#define TESTS_SUPPORT_PELAN_PLUGIN_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kPluginGroup = 0x0022;

class TPelanPluginService {
 public:
  // One plug-in of a request as received.
  struct SRegistration {
    Bytes id;  // 16 bytes as sent
    std::string name;
    uint8_t algorithm = 0;
    Bytes digest;
  };
  // The answer for one plug-in.
  struct SVerdict {
    uint8_t result = 0;
    uint8_t flags = 0;
    std::string text1;
    std::string text2;
  };

  explicit TPelanPluginService(TPelanServer& server);
  TPelanPluginService(const TPelanPluginService&) = delete;
  TPelanPluginService& operator=(const TPelanPluginService&) = delete;

  // The verdict for a plug-in id in its wire form (16 bytes).
  void SetVerdict(const Bytes& id, const SVerdict& verdict);
  // Answers every request with one entry more than it had.
  void SetWrongCount(bool on);
  // Every plug-in of every request, in order.
  std::vector<SRegistration> Registrations();
  size_t RequestCount();

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  bool Read(const Bytes& body, std::vector<SRegistration>* out);

  std::mutex m_lock;
  std::map<Bytes, SVerdict> m_verdicts;
  bool m_wrongCount = false;
  std::vector<SRegistration> m_registrations;
  size_t m_requests = 0;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PLUGIN_SERVICE_H
