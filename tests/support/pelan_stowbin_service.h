// Stored-list service (KEMO group 0x13) of the scripted PELAN test server, registered
// with TPelanServer::SetGroupHandler and built on the tests' own body codec
// (stowbin_body.h). The host announces the group through TPelanGenericService's group
// list, whose rate reply puts its subtypes in the host's rate class.
//
// The server keeps one stored list. It answers the rights query (2) with the rights TLVs
// (3); the list query (4) with the list (6), whole or cut into parts (every part but the
// last has the more flag); the if-modified query (5) with not-modified (0x0F) when the
// timestamp it carries is the list's, else with the list. Change commands (8 to 0x0D)
// are checked (records well formed, at most 8192 bytes with the header, cluster starts
// (0x11) and ends (0x12) paired) and answered with the next queued answer: status codes
// (0x0E), an error (1) or silence; with none queued every record is accepted. Accepted
// records are applied to the list (an insert of an item or class the list holds, or an
// update or delete of one it lacks, is recorded as a failure) and each command that
// changed it moves the timestamp on by 1. Reflected changes and authorization notices
// go to a connection when the test asks.
//
// Threads: setters, actions and snapshots may be called from any thread (a mutex guards
// the state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_STOWBIN_SERVICE_H
#define TESTS_SUPPORT_PELAN_STOWBIN_SERVICE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"
#include "tests/support/stowbin_body.h"

namespace PelanTest {

constexpr uint16_t kStowbinGroup = 0x0013;

// Rights TLVs with the given item limits per class id (the others as the default) for
// class ids 0 to lastClass.
Bytes StowbinRights(const std::map<int, uint16_t>& limits = {}, int lastClass = 20);

// How the server answers one change command.
struct SStowbinAnswer {
  enum EKind { kCodes, kError, kSilence };
  EKind kind = kCodes;
  std::vector<uint16_t> codes;  // as sent: one per record, or fewer or more
  uint16_t error = 0;
  TAction before;  // when set, run on the connection ahead of the answer

  static SStowbinAnswer Codes(std::vector<uint16_t> codes);
  static SStowbinAnswer Error(uint16_t code);
  static SStowbinAnswer Silence();
};

// One reflected change command: subtype 8 to 0x0A with items, 0x0B to 0x0D with classes.
struct SStowbinChange {
  uint16_t subtype = 0;
  std::vector<ZoltTest::TBodyItem> items;
  std::vector<ZoltTest::TBodyClass> classes;
};

// An authorization command of the client (0x14, 0x16, 0x18, 0x1A), decoded.
struct SStowbinAuthorization {
  uint16_t subtype = 0;
  std::string name;
  int accept = -1;  // 0x1A only
  std::string reason;
  std::string language;  // "en" when the command names none
};

class TPelanStowbinService {
 public:
  // Registers the group handler on the server.
  explicit TPelanStowbinService(TPelanServer& server);
  TPelanStowbinService(const TPelanStowbinService&) = delete;
  TPelanStowbinService& operator=(const TPelanStowbinService&) = delete;

  // The stored list; the number of parts a list reply comes in (1: whole).
  void SetList(const ZoltTest::TBody& list);
  ZoltTest::TBody List();
  void SetReplyParts(int parts);
  // The TLVs of the rights reply (default: room for every class of the generated lists).
  void SetRights(const Bytes& tlvs);
  // Answers for the next change commands, in arrival order.
  void QueueAnswer(const SStowbinAnswer& answer);

  // Sends changes made elsewhere to a connection (framed by 0x11 and 0x12 when cluster
  // is set) and applies them to the list; false when there is no such connection.
  bool Reflect(size_t connection, const std::vector<SStowbinChange>& changes, bool cluster);
  // Sends an authorization notice: 0x15 or 0x19 (name, reason with its language), 0x1B
  // (name, accept byte, reason), 0x1C (name, the reason as a UTF-8 string unless empty).
  bool SendAuthorization(size_t connection, uint16_t subtype, const std::string& name,
                         int accept, const std::string& reason, const std::string& language);

  // Snapshots, per connection in accept order: the group's commands the client sent,
  // their subtypes, the subtypes the server answered with, the authorization commands.
  std::vector<SKemo> Commands(size_t connection);
  std::vector<uint16_t> Subtypes(size_t connection);
  std::vector<uint16_t> Replies(size_t connection);
  std::vector<SStowbinAuthorization> Authorizations(size_t connection);

 private:
  struct SConnectionState {
    std::vector<SKemo> received;
    std::vector<uint16_t> replies;
    bool clusterOpen = false;
  };
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  void Reply(TPelanConnection& connection, uint16_t subtype, uint32_t requestId,
             const Bytes& body, bool more = false);
  void SendList(TPelanConnection& connection, uint32_t requestId);
  void HandleIfModified(TPelanConnection& connection, const SKemo& kemo);
  void HandleCluster(TPelanConnection& connection, const SKemo& kemo);
  void HandleChange(TPelanConnection& connection, const SKemo& kemo);
  // Applies records to the list; each one that does not fit it is a failure text.
  std::vector<std::string> ApplyItems(uint16_t kind, const std::vector<ZoltTest::TBodyItem>& items,
                                      const std::vector<bool>& accepted);
  std::vector<std::string> ApplyClasses(uint16_t kind,
                                        const std::vector<ZoltTest::TBodyClass>& classes,
                                        const std::vector<bool>& accepted);

  TPelanServer& m_server;
  std::mutex m_lock;
  ZoltTest::TBody m_list;
  int m_parts = 1;
  Bytes m_rights;
  std::deque<SStowbinAnswer> m_answers;
  std::map<size_t, SConnectionState> m_connections;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_STOWBIN_SERVICE_H
