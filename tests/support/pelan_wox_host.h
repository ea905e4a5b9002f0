// Scripted login host for the login-host connection tests, on the PELAN server's GIRT
// layer (TPelanServer::SetDataHandler): every data frame is a packet, a U16 token of two
// ASCII characters and a payload; packets with token "SX" and KEMO group 0x04F4 are the
// host's session-control (YIR) commands, decoded with this file's own codec.
//
// The host records every packet and command per connection and hands each client
// command to the test's command handler (run on the server's thread), which answers
// with the senders below. A connection's script comes from HostScript: the host's
// sign-on (announcing YIR with TLV 2 unless told not to) and the client's sign-on.
//
// Threads: the handler runs on the server's thread; snapshots and setters may be called
// from any thread (a mutex guards the state).
#ifndef TESTS_SUPPORT_PELAN_WOX_HOST_H
#define TESTS_SUPPORT_PELAN_WOX_HOST_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kWoxGroup = 0x04F4;

constexpr uint16_t WoxToken(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

// Command types of the session control.
enum : uint16_t {
  kYirIdentify = 2,
  kYirConfigure = 3,
  kYirSession = 4,
  kYirPause = 5,
  kYirReady = 6,
  kYirResume = 7
};

struct SWoxPacket {
  uint16_t sequence = 0;  // the GIRT data frame's number
  uint16_t token = 0;
  Bytes payload;          // after the token
};

struct SYirCommand {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t requestId = 0;
  Bytes data;       // after the KEMO header
  TTlvList tlvs;    // data read as TLVs (empty when it is not)
  bool tlvsValid = false;
};

// Codec.
Bytes EncodeWoxPacket(uint16_t token, const Bytes& payload);
bool DecodeWoxPacket(const SFrame& frame, SWoxPacket* out);
// An "SX" packet holding a command of group 0x04F4 (flags 0, request id 0).
Bytes EncodeYirCommand(uint16_t type, const Bytes& data);
// False when the packet is no command of group 0x04F4 or its header is cut short.
bool DecodeYirCommand(const SWoxPacket& packet, SYirCommand* out);
// A configuration item TLV (3): U8 name length, name, U8 value length, value.
Bytes YirConfigItem(const std::string& name, const std::string& value);

class TWoxLoginHost {
 public:
  using TCommandHandler = std::function<void(TPelanConnection&, const SYirCommand&)>;
  using TPacketHandler = std::function<void(TPelanConnection&, const SWoxPacket&)>;

  explicit TWoxLoginHost(TPelanServer& server);
  TWoxLoginHost(const TWoxLoginHost&) = delete;
  TWoxLoginHost& operator=(const TWoxLoginHost&) = delete;

  // The host's sign-on (TLV 2 announces YIR mode) and the client's, whose TLVs must
  // hold the empty TLV 1.
  static TScript HostScript(bool yir = true);
  void SetCommandHandler(TCommandHandler handler);
  // Hears every packet that is not a session-control command (server's thread).
  void SetPacketHandler(TPacketHandler handler);

  // Senders for handlers and posted actions.
  static void SendPacket(TPelanConnection& c, uint16_t token, const Bytes& payload);
  static void SendCommand(TPelanConnection& c, uint16_t type, const Bytes& data = {});

  // Snapshots.
  std::vector<SWoxPacket> Packets(size_t connection);
  std::vector<SYirCommand> Commands(size_t connection);
  // Packets with this token, in order of arrival.
  std::vector<SWoxPacket> PacketsWithToken(size_t connection, uint16_t token);
  // Frames that were not packets (too short for a token).
  size_t Malformed();

 private:
  void Take(TPelanConnection& c, const SFrame& frame);

  std::mutex m_lock;
  TCommandHandler m_handler;
  TPacketHandler m_packetHandler;
  std::map<size_t, std::vector<SWoxPacket>> m_packets;
  std::map<size_t, std::vector<SYirCommand>> m_commands;
  size_t m_malformed = 0;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_WOX_HOST_H
