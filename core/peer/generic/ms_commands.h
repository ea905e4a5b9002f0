// The commands of a message session (family 0x000E) and the TLVs of its messages, as
// both the host and the participants speak them.
#ifndef CORE_PEER_GENERIC_MS_COMMANDS_H
#define CORE_PEER_GENERIC_MS_COMMANDS_H

#include <cstdint>

namespace ZOLT::MSCommand {

constexpr uint16_t kReply = 0x0001;
constexpr uint16_t kSessionInfo = 0x0002;
constexpr uint16_t kUsersJoined = 0x0003;
constexpr uint16_t kUsersLeft = 0x0004;
constexpr uint16_t kMessageToHost = 0x0005;
constexpr uint16_t kMessageToParticipant = 0x0006;
constexpr uint16_t kClientError = 0x0009;
constexpr uint16_t kEject = 0x0024;
constexpr uint16_t kSessionOwner = 0x0030;
constexpr uint16_t kInvite = 0xF001;

// The message channel of session messages; others are not read.
constexpr uint16_t kChannel = 3;

// TLVs of a message: to everyone, to one recipient, the sender's record, the IM, send
// it back to the sender too.
constexpr uint16_t kTlvToEveryone = 1;
constexpr uint16_t kTlvRecipient = 2;
constexpr uint16_t kTlvSender = 3;
constexpr uint16_t kTlvIm = 5;
constexpr uint16_t kTlvEcho = 6;

// The TLV of a user record, and its value for joined users.
constexpr uint16_t kTlvUserState = 1;
constexpr uint16_t kUserJoined = 0x0010;

// The session information the host sends: exchange, empty name, instance, detail
// level, no TLVs.
constexpr uint16_t kInfoExchange = 0xFF01;
constexpr uint8_t kInfoDetail = 2;

// The IM's buffer form in TLV 5, and the participant record's form.
constexpr int32_t kImForm = 1;
constexpr int32_t kUserForm = 0;

}  // namespace ZOLT::MSCommand

#endif  // CORE_PEER_GENERIC_MS_COMMANDS_H
