// Buddy-art service (KEMO group 0x10) of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler. Items travel in their wire form: U16 type, U8 flags,
// U8 id length, id bytes.
//
// The server keeps items by type and id: with data, or pointing to another item. An
// upload (2: U16 type, U16 length, data) is stored under a new id and answered (3) with
// code 0 and the item; it is also held under the MD5 of its data, the id a client
// computes for the item it uploads, so that other users can download it by that id. A download command (6: per entry a user name, U8 1, an item) is
// answered with one reply (7) per entry, all but the last with the more flag: the user,
// the requested item, a code, the returned item, U16 length, data. A held item comes
// back with its data; a pointer with the other item and no data; the placeholder id
// 02 FF FF FF names the user's current item of the type, answered as a pointer to it;
// an unknown item gets code 4. When told, a download is answered with an error (1)
// instead, or not at all.
//
// Threads: setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_PIXO_SERVICE_H
#define TESTS_SUPPORT_PELAN_PIXO_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kPixoGroup = 0x0010;

using TPixoKey = std::pair<uint16_t, Bytes>;  // type, id

Bytes PixoWireItem(uint16_t type, const Bytes& id);

class TPelanPixoService {
 public:
  explicit TPelanPixoService(TPelanServer& server);
  TPelanPixoService(const TPelanPixoService&) = delete;
  TPelanPixoService& operator=(const TPelanPixoService&) = delete;

  void SetItem(uint16_t type, const Bytes& id, const std::string& data);
  void SetPointer(uint16_t type, const Bytes& id, const Bytes& target);
  // The user's current item of the type (the user as the client names it).
  void SetCurrent(const std::string& user, uint16_t type, const Bytes& id);
  // Answer downloads with this error code (0: answer them); or not at all.
  void SetDownloadError(uint16_t code);
  void SetSilent(bool silent);
  // Whether an item of the type and id is held.
  bool Holds(uint16_t type, const Bytes& id);

  // Snapshots: every command subtype per connection; the entries (user, item key) of
  // each download command in order; the data of each upload.
  std::vector<uint16_t> Subtypes(size_t connection);
  std::vector<std::vector<std::pair<std::string, TPixoKey>>> Downloads();
  std::vector<std::string> Uploads();

 private:
  struct SItem {
    std::string data;
    bool pointer = false;
    Bytes target;
  };
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  void HandleUpload(TPelanConnection& connection, const SKemo& kemo);
  void HandleDownload(TPelanConnection& connection, const SKemo& kemo);
  Bytes Answer(const std::string& user, uint16_t type, const Bytes& id);

  std::mutex m_lock;
  std::map<TPixoKey, SItem> m_items;
  std::map<std::pair<std::string, uint16_t>, Bytes> m_current;
  uint16_t m_error = 0;
  bool m_silent = false;
  uint8_t m_nextId = 1;
  std::map<size_t, std::vector<uint16_t>> m_subtypes;
  std::vector<std::vector<std::pair<std::string, TPixoKey>>> m_downloads;
  std::vector<std::string> m_uploads;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PIXO_SERVICE_H
