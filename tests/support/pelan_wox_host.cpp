/*
 * Splits data frames into token packets, picks out the session-control commands and keeps both per
 * connection for the test to read. Take decodes and records a frame under the lock, then calls at
 * most one of the two handlers with the lock released. The static senders use the matching
 * encoders and touch no shared state.
 */
#include "tests/support/pelan_wox_host.h"

namespace PelanTest {

namespace {
constexpr uint16_t kCommandToken = WoxToken('S', 'X');
constexpr uint16_t kTlvEmpty = 1;
constexpr uint16_t kTlvYir = 2;
}  // namespace

Bytes EncodeWoxPacket(uint16_t token, const Bytes& payload) {
  Bytes out;
  PutU16(out, token);
  PutBytes(out, payload);
  return out;
}

bool DecodeWoxPacket(const SFrame& frame, SWoxPacket* out) {
  TReader reader(frame.payload);
  if (!reader.U16(&out->token)) return false;
  out->sequence = frame.sequence;
  // The token read above proves that two bytes are there, so the skip stays in range; a two-byte
  // frame gives an empty payload.
  out->payload.assign(frame.payload.begin() + 2, frame.payload.end());
  return true;
}

Bytes EncodeYirCommand(uint16_t type, const Bytes& data) {
  Bytes out;
  PutU16(out, kCommandToken);
  PutU16(out, kWoxGroup);
  PutU16(out, type);
  PutU16(out, 0);
  PutU32(out, 0);
  PutBytes(out, data);
  return out;
}

bool DecodeYirCommand(const SWoxPacket& packet, SYirCommand* out) {
  if (packet.token != kCommandToken) return false;
  TReader reader(packet.payload);
  uint16_t group = 0;
  // Reading stops at the first field that fails, so out may be partly filled when the result is
  // false.
  if (!reader.U16(&group) || group != kWoxGroup || !reader.U16(&out->type) ||
      !reader.U16(&out->flags) || !reader.U32(&out->requestId)) {
    return false;
  }
  // Flag 0x8000 puts a length-prefixed block between header and data. With length 6, eight bytes
  // are passed over before data begins.
  if (out->flags & 0x8000) {
    uint16_t length = 0;
    Bytes skipped;
    if (!reader.U16(&length) || !reader.Take(length, &skipped)) return false;
  }
  reader.Take(reader.Remaining(), &out->data);
  // A body that is no TLV list still makes a valid command; only tlvsValid records the difference.
  out->tlvsValid = ParseTlvs(out->data.data(), out->data.size(), &out->tlvs);
  return true;
}

Bytes YirConfigItem(const std::string& name, const std::string& value) {
  Bytes item;
  // Each length is one byte, so name and value must stay within 255 bytes. "ab" and "1" give 02 61
  // 62 01 31.
  PutU8(item, static_cast<uint8_t>(name.size()));
  PutBytes(item, Bytes(name.begin(), name.end()));
  PutU8(item, static_cast<uint8_t>(value.size()));
  PutBytes(item, Bytes(value.begin(), value.end()));
  Bytes out;
  PutTlv(out, 3, item);
  return out;
}

TWoxLoginHost::TWoxLoginHost(TPelanServer& server) {
  // The handler captures this object, which must stay alive while the server can deliver frames.
  server.SetDataHandler([this](TPelanConnection& c, const SFrame& frame) { Take(c, frame); });
}

TScript TWoxLoginHost::HostScript(bool yir) {
  Bytes tlvs;
  PutTlvU16(tlvs, kTlvMaxPayload, 8192);
  if (yir) PutTlv(tlvs, kTlvYir, {});
  TScript script;
  script.SendSignOnPayload(EncodeSignOn(1, tlvs))
      .ExpectSignOn({}, [](const SSignOn& signOn) -> std::string {
        const STlv* empty = FindTlv(signOn.tlvs, kTlvEmpty);
        return empty && empty->value.empty() ? std::string() : "no empty TLV 1";
      });
  return script;
}

void TWoxLoginHost::SetCommandHandler(TCommandHandler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_handler = std::move(handler);
}

void TWoxLoginHost::SetPacketHandler(TPacketHandler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_packetHandler = std::move(handler);
}

void TWoxLoginHost::SendPacket(TPelanConnection& c, uint16_t token, const Bytes& payload) {
  c.Send(kChannelData, EncodeWoxPacket(token, payload));
}

void TWoxLoginHost::SendCommand(TPelanConnection& c, uint16_t type, const Bytes& data) {
  c.Send(kChannelData, EncodeYirCommand(type, data));
}

void TWoxLoginHost::Take(TPelanConnection& c, const SFrame& frame) {
  SWoxPacket packet;
  SYirCommand command;
  TCommandHandler handler;
  TPacketHandler packetHandler;
  bool isCommand = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!DecodeWoxPacket(frame, &packet)) {
      ++m_malformed;
      return;
    }
    // A command is stored here as a packet too, and in m_commands under the same lock, so no
    // snapshot falls between the two.
    m_packets[c.Index()].push_back(packet);
    isCommand = DecodeYirCommand(packet, &command);
    if (isCommand) m_commands[c.Index()].push_back(command);
    // The handlers are copied so they can run unlocked: one that takes a snapshot or sets a
    // handler would otherwise deadlock on m_lock.
    handler = m_handler;
    packetHandler = m_packetHandler;
  }
  if (isCommand && handler) handler(c, command);
  if (!isCommand && packetHandler) packetHandler(c, packet);
}

std::vector<SWoxPacket> TWoxLoginHost::Packets(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Indexing adds an empty list for a connection that has sent nothing, so an early call returns
  // an empty result.
  return m_packets[connection];
}

std::vector<SYirCommand> TWoxLoginHost::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_commands[connection];
}

std::vector<SWoxPacket> TWoxLoginHost::PacketsWithToken(size_t connection, uint16_t token) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<SWoxPacket> out;
  for (const SWoxPacket& p : m_packets[connection])
    if (p.token == token) out.push_back(p);
  return out;
}

size_t TWoxLoginHost::Malformed() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_malformed;
}

}  // namespace PelanTest
