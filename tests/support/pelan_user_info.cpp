/*
 * Encodes a user's presence block and posts it to one connection as an arrival command. The TLVs
 * go into a buffer of their own first, because the block states their count ahead of them.
 */
#include "tests/support/pelan_user_info.h"

namespace PelanTest {

namespace {

constexpr uint16_t kUserInfoGroup = 0x0003;
constexpr uint16_t kArrival = 0x0B;

}  // namespace

Bytes UserInfoBlock(const SUserInfo& user) {
  Bytes tlvs;
  // Starts at 1 for the flags TLV, which is written even when the flags are 0; capabilities and a
  // feed time make it 3.
  uint16_t count = 1;
  PutTlvU16(tlvs, 0x0001, user.flags);
  if (!user.capabilities.empty()) {
    Bytes caps;
    for (const Bytes& cap : user.capabilities) PutBytes(caps, cap);
    PutTlv(tlvs, 0x000D, caps);
    ++count;
  }
  if (!user.certificateDigest.empty()) {
    PutTlv(tlvs, 0x001B, user.certificateDigest);
    ++count;
  }
  if (user.buddyFeedTime != 0) {
    PutTlvU32(tlvs, 0x0023, user.buddyFeedTime);
    ++count;
  }
  Bytes out;
  PutU8(out, static_cast<uint8_t>(user.name.size()));
  out.insert(out.end(), user.name.begin(), user.name.end());
  PutU16(out, 0);
  PutU16(out, count);
  PutBytes(out, tlvs);
  return out;
}

bool SendUserInfo(TPelanServer& server, size_t connection, const SUserInfo& user) {
  SKemo kemo;
  kemo.group = kUserInfoGroup;
  kemo.type = kArrival;
  kemo.requestId = kArrival;
  kemo.body = UserInfoBlock(user);
  return server.Post(connection, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

}  // namespace PelanTest
