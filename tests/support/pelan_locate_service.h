// User-information service (KEMO group 2) of the scripted PELAN test server, registered
// with TPelanServer::SetGroupHandler. It answers the rights query (2) with the rights
// TLVs (3), records every set-information command (4) and directory set (9 entry, 0x0F
// keywords, answered with result 1), answers user-information queries (0x15) with the
// user's record and the TLVs set for that user, directory gets (0x0B entry, 0x11
// keywords) with result 1 and the record set for the user (or result 2 when none),
// group-information queries (0x13) with a record and name for each user it knows, and
// location queries (0x16) with the status set and, with status 0, the blocks set.
//
// User-information queries are logged (name and types asked); a test may hold their
// replies behind a gate until it releases them, and answer a name with an error (1).
//
// Records are written by the service's own writer: U8-length name, U16 warning 0, one
// TLV (1 flags 0x10).
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_LOCATE_SERVICE_H
#define TESTS_SUPPORT_PELAN_LOCATE_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kLocateGroup = 0x0002;

// One recorded command: its subtype and body.
struct SLocateCommand {
  uint16_t subtype = 0;
  Bytes body;
};

class TPelanLocateService {
 public:
  explicit TPelanLocateService(TPelanServer& server);
  TPelanLocateService(const TPelanLocateService&) = delete;
  TPelanLocateService& operator=(const TPelanLocateService&) = delete;

  // The rights reply: text size, full capabilities, group-info names, certificate size,
  // short capabilities.
  void SetRights(uint16_t maxText, uint16_t maxCaps, uint16_t maxNames, uint16_t maxCert,
                 uint16_t maxShortCaps);
  // The reply TLVs of a user's information (after the record).
  void SetUserInfo(const std::string& name, const Bytes& tlvs);
  // A user's directory entry or keywords: a U16 TLV count and the TLVs.
  void SetDirectory(const std::string& name, uint16_t kind, const Bytes& record);
  void SetLocationStatus(uint16_t status);
  // The TLV blocks (each its TLVs' bytes) of a location query's successful answer.
  void SetLocationBlocks(const std::vector<Bytes>& blocks);
  // User-information replies wait while held; ReleaseHeld sends those waiting (their
  // number). An error code answers the name's queries with an error reply (0: none).
  void HoldUserInfo(bool hold);
  size_t ReleaseHeld();
  void SetUserInfoError(const std::string& name, uint16_t code);
  // The whole body of the name's user-information replies, sent as it stands (a record
  // the client cannot read, say); an empty body gives the usual reply again.
  void SetUserInfoBody(const std::string& name, const Bytes& body);
  // The user-information queries received: name and types, in order.
  std::vector<std::pair<std::string, uint32_t>> UserInfoQueries();

  // Every command after the rights query, per connection.
  std::vector<SLocateCommand> Commands(size_t connection);

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  Bytes Answer(const SKemo& kemo, uint16_t* subtype);

  TPelanServer& m_server;
  std::mutex m_lock;
  bool m_holdUserInfo = false;
  std::vector<std::pair<size_t, SKemo>> m_held;
  std::map<std::string, uint16_t> m_infoErrors;
  std::map<std::string, Bytes> m_infoBodies;
  std::vector<std::pair<std::string, uint32_t>> m_queries;
  Bytes m_rights;
  std::map<std::string, Bytes> m_info;
  std::map<std::pair<std::string, uint16_t>, Bytes> m_directory;
  uint16_t m_locationStatus = 0;
  std::vector<Bytes> m_locationBlocks;
  std::map<size_t, std::vector<SLocateCommand>> m_commands;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_LOCATE_SERVICE_H
