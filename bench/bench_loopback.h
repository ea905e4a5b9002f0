// Plain-socket pieces of the loopback TCP baselines beside the peer benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ZoltBench {

// A TCP socket listening on loopback at a port the system picks; *address is where.
inline int ListenOnLoopback(int backlog, sockaddr_in* address) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(address), sizeof *address);
  listen(server, backlog);
  socklen_t length = sizeof *address;
  getsockname(server, reinterpret_cast<sockaddr*>(address), &length);
  return server;
}

}  // namespace ZoltBench
