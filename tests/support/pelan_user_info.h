// User blocks with announced information for the scripted PELAN test server: a user's
// name, warning level and TLVs for class flags (1), capabilities (0x0D, 16-byte
// UUIDs), the certificate digest (0x1B) and the buddy-feed update time (0x23), sent
// as a presence arrival (group 3, subtype 0x0B) on a connection.
//
// Threads: SendUserInfo may be called from any thread (it posts to the server's thread).
#ifndef TESTS_SUPPORT_PELAN_USER_INFO_H
#define TESTS_SUPPORT_PELAN_USER_INFO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

struct SUserInfo {
  std::string name;
  uint16_t flags = 0x0010;
  // Each 16 bytes, in wire order; the TLV is left out when empty.
  std::vector<Bytes> capabilities;
  // Left out when empty.
  Bytes certificateDigest;
  // Left out when 0.
  uint32_t buddyFeedTime = 0;
};

Bytes UserInfoBlock(const SUserInfo& user);

// One arrival notice carrying the user's block; false when there is no such connection.
bool SendUserInfo(TPelanServer& server, size_t connection, const SUserInfo& user);

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_USER_INFO_H
