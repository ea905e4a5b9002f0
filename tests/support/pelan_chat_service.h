// Chat services of the scripted PELAN test server: chat navigation (group 0x0D) on the
// accounts' main connections, one chat room (group 0x0E) per room connection, the
// gateway (group 0x16), and the group-1 service request that opens a room connection.
//
// - Service request (group 1, type 4) for group 0x0E: answered by a service response
//   (5) under the request's id pointing back at this server with a fresh cookie; the next
//   connection is scripted to sign on with that cookie and announce groups 1 and 0x0E,
//   and belongs to the requesting account and the room its qualifiers name.
// - Navigation: rights (2) answered by 9 with the room limit; a creation (8) by 9 with
//   a room item whose cookie is "room-" and the requested name (one identity per name);
//   room information (4) by 9 with the room item of the identity asked, or by an error
//   (1) with the code set.
// - Room connection, at client online: the newcomer gets the description (2) and the
//   occupants (3); the other occupants get the newcomer (3). A message (5) goes as 6 to
//   every occupant including the sender, a whisper (TLV 2) only to the one named.
//   Typing (0x22) is relayed to the other occupants. Eject (0x24) and uneject (0x25) are
//   answered by 1 with code 0 (or the code set). Pause sends 0xA and records the 0xB
//   answers; the test may end a room connection with a sign-off of the new-login code,
//   or tell it that someone left (4), whether or not that one was in the room.
// - Gateway: configuration request (2) answered by 3 with the TLVs the test set.
//
// Threads: setters and snapshots from any thread (a mutex guards the state); handlers
// on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_CHAT_SERVICE_H
#define TESTS_SUPPORT_PELAN_CHAT_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kChatNavigationGroup = 0x000D;
constexpr uint16_t kChatRoomGroup = 0x000E;
constexpr uint16_t kGatewayGroup = 0x0016;

class TPelanChatService {
 public:
  // Registers its group handlers and its group-1 command handlers.
  TPelanChatService(TPelanServer& server, TPelanGenericService& generic);
  TPelanChatService(const TPelanChatService&) = delete;
  TPelanChatService& operator=(const TPelanChatService&) = delete;

  // The account of a main connection.
  void SetAccount(size_t connection, const std::string& name);
  void SetRoomLimit(uint8_t limit);
  // Room descriptions give a creation time this many seconds ago (default 0: now).
  void SetRoomAge(int32_t seconds);
  // The code eject and uneject answers carry (0: success; 0xFFFF: no answer).
  void SetEjectCode(uint16_t code);
  // The error code room information requests are answered with (0: the room item).
  void SetRoomInfoError(uint16_t code);
  // The TLVs of the gateway's configuration answer.
  void SetGatewayAnswer(const Bytes& tlvs);

  // Commands on the room connection of an account (false: none open).
  bool Pause(const std::string& account);
  bool Resume(const std::string& account);
  bool SignOffNewLogin(const std::string& account);
  bool Depart(const std::string& account, const std::string& leaver);

  // Snapshots: the commands of a group an account sent on any of its connections.
  std::vector<SKemo> Commands(const std::string& account, uint16_t group);
  // Whether the account's room connection is online.
  bool InRoom(const std::string& account);

 private:
  struct SRoomConnection {
    std::string account;
    Bytes roomId;
    bool online = false;
  };
  // Group-1 commands, called by the generic service (its lock held).
  void HandleServiceRequest(TPelanConnection& connection, const SKemo& kemo);
  void HandleNavigation(TPelanConnection& connection, const SKemo& kemo);
  void HandleRoom(TPelanConnection& connection, const SKemo& kemo);
  void HandleGateway(TPelanConnection& connection, const SKemo& kemo);
  void RoomOnline(size_t index);
  void Relay(size_t from, const SKemo& kemo);
  Bytes RoomItem(const Bytes& roomId) const;
  std::vector<size_t> Occupants(const Bytes& roomId) const;
  std::string AccountOf(size_t connection) const;
  int RoomConnectionOf(const std::string& account) const;
  bool PostToRoom(const std::string& account, const SKemo& kemo);
  void Record(size_t connection, const SKemo& kemo);

  TPelanServer& m_server;
  TPelanGenericService& m_generic;
  mutable std::mutex m_lock;
  std::map<size_t, std::string> m_accounts;
  std::map<Bytes, SRoomConnection> m_pendingRooms;  // by cookie
  std::map<size_t, SRoomConnection> m_rooms;        // by connection
  uint8_t m_roomLimit = 5;
  int32_t m_roomAge = 0;
  uint16_t m_ejectCode = 0;
  uint16_t m_roomInfoError = 0;
  uint32_t m_nextCookie = 1;
  Bytes m_gatewayAnswer;
  std::map<std::string, std::vector<SKemo>> m_received;  // by account
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_CHAT_SERVICE_H
