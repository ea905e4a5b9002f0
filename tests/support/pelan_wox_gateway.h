// The local gateway of the login-host session's tunnel mode, for tests: a UDP socket on
// 127.0.0.1 (any port) that takes the session's discovery datagrams and answers each
// with the reply set, optionally preceded by a reply from a second socket (another
// port), which a session must ignore. No thread: Poll() serves what has arrived and
// is called from the test's wait loop.
#ifndef TESTS_SUPPORT_PELAN_WOX_GATEWAY_H
#define TESTS_SUPPORT_PELAN_WOX_GATEWAY_H

#include <stdint.h>

#include <vector>

#include "tests/support/pelan_codec.h"

namespace PelanTest {

// A gateway reply: KEMO header 0x040B/0x000F, U8 0, TLV 15 (U32 address), TLV 18 (U16 port).
Bytes WoxGatewayReply(uint32_t address, uint16_t port, uint16_t type = 0x000F);

class TWoxGateway {
 public:
  TWoxGateway() = default;
  ~TWoxGateway();
  TWoxGateway(const TWoxGateway&) = delete;
  TWoxGateway& operator=(const TWoxGateway&) = delete;

  bool Start();
  uint16_t Port() const { return m_port; }
  // The answer to each request (empty: none) and the stray reply sent first (empty: none).
  void SetReply(const Bytes& reply) { m_reply = reply; }
  void SetStrayReply(const Bytes& reply) { m_stray = reply; }
  // Serves the requests that have arrived; returns how many there were in all.
  size_t Poll();
  const std::vector<Bytes>& Requests() const { return m_requests; }
  // The sender of the last request, host order.
  uint32_t LastSender() const { return m_sender; }

 private:
  int m_socket = -1;
  int m_straySocket = -1;
  uint16_t m_port = 0;
  Bytes m_reply;
  Bytes m_stray;
  std::vector<Bytes> m_requests;
  uint32_t m_sender = 0;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_WOX_GATEWAY_H
