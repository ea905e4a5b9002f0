// Message service (KEMO group 4) of the scripted PELAN test server, registered with
// TPelanServer::SetGroupHandler: it routes messages between the accounts signed on to
// the server, one account per connection (named by the test with SetAccount).
//
// - Parameter query (4) is answered with the defaults (5); set-parameters (2) recorded.
// - A channel message (6) to a signed-on account goes to it as 7 with the sender's user
//   block; with TLV 3 the sender gets the acknowledgement (12) under its request id. To
//   an absent account: kept for it when the message carries TLV 6 (acknowledged as
//   above), else error 1 with code 4 (not logged on).
// - Client events (20) and client errors (11) go to the named account with the name
//   replaced by the sender's; to an absent account they are dropped.
// - Stored-message delivery (16): every kept message as 7, then 23 under the request id.
// - Warning (8) is answered with 9 (increase 30 and level 30, in tenths of a percent),
//   report (18) with 19.
//
// Encoding goes through the server's own codec (pelan_codec.h).
//
// Threads: SetAccount and the snapshots may be called from any thread (a mutex guards
// the state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_TOLV_SERVICE_H
#define TESTS_SUPPORT_PELAN_TOLV_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kTolvGroup = 0x0004;

class TPelanTolvService {
 public:
  explicit TPelanTolvService(TPelanServer& server);
  TPelanTolvService(const TPelanTolvService&) = delete;
  TPelanTolvService& operator=(const TPelanTolvService&) = delete;

  // The account signed on through connection `connection` (names compared without
  // spaces and case).
  void SetAccount(size_t connection, const std::string& name);

  // When on, every routed channel-1 message gains an empty TLV 11 (the sender takes
  // typing events), as a peer that announces them would send it.
  void SetAnnounceEvents(bool on);
  // When set, every routed channel-2 proposal carries the address the server saw the
  // proposer at (TLV 4 of the rendezvous data, host order; 0, the default, adds none),
  // as the service vouches for it: peers on loopback then connect directly.
  void SetVerifiedAddress(uint32_t address);
  // Answer warnings with an error of this code (0: the usual answer).
  void SetWarningError(uint16_t code);

  // Snapshots: the group-4 commands a connection sent, in order.
  std::vector<SKemo> Commands(size_t connection);
  // The TLVs (channel data and extra TLVs) of each channel message a connection sent.
  std::vector<TTlvList> MessageTlvs(size_t connection);

 private:
  struct SStored {
    std::string from;
    Bytes message;  // body of the 7 to replay
  };
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  uint16_t m_warnError = 0;
  void Route(TPelanConnection& connection, const SKemo& kemo);
  void Relay(TPelanConnection& connection, const SKemo& kemo);
  Bytes WithVerifiedAddress(uint16_t channel, const Bytes& tlvs) const;
  bool Deliver(size_t target, uint16_t type, const Bytes& body);
  int FindAccount(const std::string& name) const;

  TPelanServer& m_server;
  std::mutex m_lock;
  std::map<size_t, std::string> m_accounts;
  std::map<std::string, std::vector<SStored>> m_stored;  // by normal name
  std::map<size_t, std::vector<SKemo>> m_received;
  bool m_announceEvents = false;
  uint32_t m_verifiedAddress = 0;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_TOLV_SERVICE_H
