// The login-host session's side of the scripted login host (on TWoxLoginHost's packet
// handler): KEMO commands inside "SX" and "DV" packets, the challenge login of group
// 0x0403 (digest checked with this file's own MD5 over the host's copy of the
// password), the reconnect-ticket request "tm", and a hook for everything else.
//
// Threads: the handler runs on the server's thread; setters and snapshots may be
// called from any thread (a mutex guards the state). Set the login behaviour before
// the client signs on.
#ifndef TESTS_SUPPORT_PELAN_WOX_SESSION_H
#define TESTS_SUPPORT_PELAN_WOX_SESSION_H

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_wox_host.h"

namespace PelanTest {

struct SWoxKemo {
  uint16_t token = 0;  // "SX" or "DV"
  uint16_t group = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t requestId = 0;
  Bytes extension;  // the header's TLV block (flag 0x8000)
  Bytes data;       // after the header
};

bool DecodeWoxKemo(const SWoxPacket& packet, SWoxKemo* out);
// A KEMO command packet (header without extension, then data).
Bytes EncodeWoxKemo(uint16_t token, uint16_t group, uint16_t type, uint32_t requestId,
                    const Bytes& data, uint16_t flags = 0);
// The challenge digest: MD5 over identifier, the password's first 8 bytes with
// everything but ASCII letters and digits removed and letters lowered, the challenge.
Bytes WoxChallengeDigest(uint8_t identifier, const std::string& password, const Bytes& challenge);

struct SWoxLogin {
  std::string screenName;
  Bytes secret;       // password bytes or digest, as sent
  bool secretMatched = false;
  uint8_t signOnFlag = 0;
  Bytes extra;        // bytes after the flag
  uint16_t type = 0;  // 6 login request, 7 manual password
};

class TWoxSessionHost {
 public:
  // Answers a command (true) or leaves it to the host's default handling (false).
  using TKemoHook = std::function<bool(TPelanConnection&, const SWoxKemo&)>;

  explicit TWoxSessionHost(TWoxLoginHost& host);

  // Login behaviour: the host's copy of the password, challenge and identifier sent
  // in the authenticate response (raw: the response's data exactly, when not empty),
  // the login result (0: no answer) and the response's TLV block; the result after a
  // manual password.
  void SetLogin(const std::string& password, const Bytes& challenge, uint8_t identifier,
                uint8_t result, const Bytes& tlvs = {}, uint8_t resultAfterPassword = 1);
  void SetRawChallengeResponse(const Bytes& data);
  // The reconnect ticket sent in answer to "tm" (empty: none).
  void SetReconnectTicket(const Bytes& ticket);
  void SetKemoHook(TKemoHook hook);

  static void SendKemo(TPelanConnection& c, uint16_t group, uint16_t type, uint32_t requestId,
                       const Bytes& data, uint16_t flags = 0, uint16_t token = WoxToken('S', 'X'));

  std::vector<SWoxKemo> Kemos();
  std::vector<SWoxLogin> Logins();

 private:
  void Take(TPelanConnection& c, const SWoxPacket& packet);
  void OnLoginKemo(TPelanConnection& c, const SWoxKemo& kemo);

  std::mutex m_lock;
  std::string m_password;
  Bytes m_challenge;
  uint8_t m_identifier = 0;
  uint8_t m_result = 1;
  uint8_t m_resultAfterPassword = 1;
  Bytes m_loginTlvs;
  Bytes m_rawChallengeResponse;
  Bytes m_ticket;
  TKemoHook m_hook;
  std::vector<SWoxKemo> m_kemos;
  std::vector<SWoxLogin> m_logins;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_WOX_SESSION_H
