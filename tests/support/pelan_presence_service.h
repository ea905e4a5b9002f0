// Presence service (KEMO group 3) of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler. The host announces the group through
// TPelanGenericService's group list.
//
// It answers the rights query (2) with the rights TLVs (3), keeps the temporary buddies
// the client adds (0x0F) and removes (0x10) - or refuses those commands with an error
// reply (1) when told to - and records every command. Presence notices go to a
// connection when the test asks: arrivals (0x0B) and departures (0x0C) carry user
// blocks written by the service's own writer (name, U16 warning level, U16-counted TLVs:
// 1 user flags; 4 idle minutes, 0x0D capabilities and 0x27 away-message time when set;
// 0x1D the user's buddy-art items when the test set them), rejections (0x0A) names
// only; away is user flag 0x20; a batch is cut into commands of a given number of
// records.
//
// Threads: setters, actions and snapshots may be called from any thread (a mutex guards
// the state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_PRESENCE_SERVICE_H
#define TESTS_SUPPORT_PELAN_PRESENCE_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kPresenceGroup = 0x0003;

// One user block of a notice.
struct SPresenceUser {
  std::string name;
  uint16_t flags = 0x0010;
  uint16_t warning = 0;
  uint16_t idleMinutes = 0;  // idle for that long (0: not idle)
  uint32_t awayTime = 0;     // the away message's time (0: none)
  Bytes capabilities{};      // TLV 0x0D, 16 bytes per capability (empty: no TLV)
};

// The service's own writer of a user block; with pixo, pixoItems (items in their wire
// form, PixoWireItem; empty: none) go into TLV 0x1D.
Bytes PresenceUserBlock(const SPresenceUser& user, bool pixo = false, const Bytes& pixoItems = {});

class TPelanPresenceService {
 public:
  // Registers the group handler on the server.
  explicit TPelanPresenceService(TPelanServer& server);
  TPelanPresenceService(const TPelanPresenceService&) = delete;
  TPelanPresenceService& operator=(const TPelanPresenceService&) = delete;

  // Rights reply limits: buddies, temporary buddies, VYX broadcast entries.
  void SetRights(uint16_t maxBuddies, uint16_t maxTemporary, uint16_t maxVyx);
  // Refuse the temporary-buddy commands with this error code (0: accept them).
  void SetRefuseTemporary(uint16_t code);
  // The buddy-art items (wire form) the user's notices carry from now on (empty: a TLV
  // 0x1D without items).
  void SetPixoItems(const std::string& name, const Bytes& items);

  // Notices of subtype 0x0A, 0x0B or 0x0C for users, perCommand records a command;
  // false when there is no such connection.
  bool SendNotices(size_t connection, uint16_t subtype, const std::vector<SPresenceUser>& users,
                   size_t perCommand);

  // Snapshots: the group's command subtypes per connection; the temporary buddies held
  // (the names as the client sent them).
  std::vector<uint16_t> Subtypes(size_t connection);
  std::set<std::string> TemporaryBuddies();

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  TPelanServer& m_server;
  std::mutex m_lock;
  uint16_t m_maxBuddies = 1000;
  uint16_t m_maxTemporary = 100;
  uint16_t m_maxVyx = 10;
  uint16_t m_refuse = 0;
  std::map<size_t, std::vector<uint16_t>> m_subtypes;
  std::set<std::string> m_temporary;
  std::map<std::string, Bytes> m_pixoItems;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PRESENCE_SERVICE_H
