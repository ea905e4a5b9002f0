// Own user information (KEMO group 1, subtype 15) pushed by the scripted PELAN test
// server as the host reports a change of the account's aggregate record, for instance
// an away message or a profile set by another instance. The block is written by the
// server's own codec: U8-length name, U16 warning level 0, U16-counted TLVs (1 user
// flags, then the TLVs given, in order).
//
// Threads: any thread (the block goes out on the server's thread).
#ifndef TESTS_SUPPORT_PELAN_SELF_INFO_H
#define TESTS_SUPPORT_PELAN_SELF_INFO_H

#include <stdint.h>

#include <string>

#include "tests/support/pelan_codec.h"
#include "tests/support/pelan_server.h"

namespace PelanTest {

// The aggregate own information of name with the user flags and the TLVs; false when
// there is no such connection.
bool PushSelfInfo(TPelanServer& server, size_t connection, const std::string& name,
                  uint16_t flags, const TTlvList& tlvs);

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_SELF_INFO_H
