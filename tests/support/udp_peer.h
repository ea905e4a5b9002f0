// Plain UDP helpers of the peer tests: a blocking loopback datagram socket bound to a
// chosen address, and free ports; independent of the production socket classes.
#ifndef TESTS_SUPPORT_UDP_PEER_H
#define TESTS_SUPPORT_UDP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace PeerTest {

inline sockaddr_in AddressOf(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(host.c_str());
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A UDP socket bound to host:port (port 0: any); -1 on failure.
inline int BindUdp(const std::string& host, int port = 0) {
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = AddressOf(host, port);
  if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    if (descriptor >= 0) close(descriptor);
    return -1;
  }
  return descriptor;
}

inline int UdpPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A UDP port free on every given host at the time of the call (0 when none was found).
inline int FreeUdpPort(const std::vector<std::string>& hosts) {
  for (int tries = 0; tries < 20; ++tries) {
    int first = BindUdp(hosts.front());
    int port = UdpPort(first);
    bool free = true;
    for (size_t i = 1; i < hosts.size() && free; ++i) {
      int other = BindUdp(hosts[i], port);
      free = other >= 0;
      if (other >= 0) close(other);
    }
    close(first);
    if (free) return port;
  }
  return 0;
}

// One datagram within ms of the real clock; false when none came.
inline bool ReceiveUdp(int descriptor, std::vector<uint8_t>* data, sockaddr_in* from, int ms) {
  pollfd set = {descriptor, POLLIN, 0};
  if (poll(&set, 1, ms) <= 0) return false;
  uint8_t block[65536];
  socklen_t length = sizeof *from;
  ssize_t got = recvfrom(descriptor, block, sizeof block, 0, reinterpret_cast<sockaddr*>(from),
                         &length);
  if (got < 0) return false;
  data->assign(block, block + got);
  return true;
}

inline void SendUdp(int descriptor, const std::vector<uint8_t>& data, const sockaddr_in& to) {
  sendto(descriptor, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

inline std::string HostOf(const sockaddr_in& address) { return inet_ntoa(address.sin_addr); }

}  // namespace PeerTest

#endif  // TESTS_SUPPORT_UDP_PEER_H
