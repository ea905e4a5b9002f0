/*
 * Plays a UDP gateway on loopback that records datagrams and answers their senders. Start opens
 * both sockets and comes before Poll, which drains the queue and uses the replies set at that
 * moment; the destructor closes whatever was opened, also after a Start that half failed.
 */
#include "tests/support/pelan_wox_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PelanTest {

namespace {

int OpenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the system picks a free one and getsockname must follow
  // bind to learn it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  if (port) *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Bytes WoxGatewayReply(uint32_t address, uint16_t port, uint16_t type) {
  Bytes out;
  PutU16(out, 0x040B);
  PutU16(out, type);
  PutU16(out, 0);
  PutU32(out, 0);
  PutU8(out, 0);
  PutTlvU32(out, 15, address);
  PutTlvU16(out, 18, port);
  return out;
}

TWoxGateway::~TWoxGateway() {
  if (m_socket >= 0) close(m_socket);
  if (m_straySocket >= 0) close(m_straySocket);
}

bool TWoxGateway::Start() {
  m_socket = OpenLoopback(&m_port);
  m_straySocket = OpenLoopback(nullptr);
  return m_socket >= 0 && m_straySocket >= 0;
}

size_t TWoxGateway::Poll() {
  for (;;) {
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &length);
    // The socket is non-blocking, so an empty queue ends the loop with an error return; a datagram
    // of zero bytes gives 0 and is still recorded.
    if (n < 0) break;
    m_requests.emplace_back(buffer, buffer + n);
    m_sender = ntohl(from.sin_addr.s_addr);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&from);
    if (!m_stray.empty()) sendto(m_straySocket, m_stray.data(), m_stray.size(), 0, to, length);
    if (!m_reply.empty()) sendto(m_socket, m_reply.data(), m_reply.size(), 0, to, length);
  }
  return m_requests.size();
}

}  // namespace PelanTest
