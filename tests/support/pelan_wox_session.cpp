/*
 * Answers the packets that the login host does not take as its own commands: the ticket request
 * and the challenge login. Take sorts by token, records the decoded command, offers it to the
 * test's hook and, if the hook declines, passes login commands to OnLoginKemo. The challenge and
 * identifier from SetLogin go out in the challenge reply and are used again to check the returned
 * digest, so they must not change in between. Hooks and sends run without the lock.
 */
#include "tests/support/pelan_wox_session.h"

#include <string.h>

namespace PelanTest {

namespace {
constexpr uint16_t kLoginGroup = 0x0403;

// MD5 (RFC 1321), written here so the host checks digests independently of the client
// and of the process's crypto configuration.
uint32_t Rotate(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

Bytes Md5(Bytes message) {
  // Rotation for each step, one row per round of 16. The values run from 4 to 23, which keeps both
  // shifts in Rotate below 32.
  static const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t k[64];
  for (int i = 0; i < 64; ++i) {
    // Each constant is the whole part of 2^32 times |sin(i + 1)|, in radians. For i = 0 the sine
    // is about 0.84147, which gives 0xD76AA478.
    double v = __builtin_fabs(__builtin_sin(static_cast<double>(i + 1)));
    k[i] = static_cast<uint32_t>(v * 4294967296.0);
  }
  // Taken before the padding is added, since the trailer must hold the length of the message
  // alone.
  const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  // Padding is 0x80 and then zeros until 8 bytes are left in a block for the length. A 3-byte
  // message gets 52 zeros and fills one block; a 56-byte message needs a second.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  uint32_t a0 = 0x67452301, b0 = 0xEFCDAB89, c0 = 0x98BADCFE, d0 = 0x10325476;
  for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = &message[chunk + 4 * static_cast<size_t>(i)];
      // Words are little-endian. The cast keeps a top byte of 0x80 or more from being shifted into
      // the sign bit of an int.
      m[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    uint32_t a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // The old a must be added before the registers move along, and b changes last because c
      // takes its old value.
      f += a + k[i] + m[g];
      a = d;
      d = c;
      c = b;
      b += Rotate(f, kShift[i]);
    }
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  Bytes digest;
  for (uint32_t word : {a0, b0, c0, d0})
    for (int i = 0; i < 4; ++i) digest.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return digest;
}
constexpr uint16_t kSessionLogoff = WoxToken('L', 'O');
}  // namespace

bool DecodeWoxKemo(const SWoxPacket& packet, SWoxKemo* out) {
  // An "SX" packet gets here when the login host could not read it as a command of group 0x04F4,
  // for example because it has another group.
  if (packet.token != WoxToken('S', 'X') && packet.token != WoxToken('D', 'V')) return false;
  TReader reader(packet.payload);
  out->token = packet.token;
  if (!reader.U16(&out->group) || !reader.U16(&out->type) || !reader.U16(&out->flags) ||
      !reader.U32(&out->requestId)) {
    return false;
  }
  if (out->flags & 0x8000) {
    uint16_t length = 0;
    if (!reader.U16(&length) || !reader.Take(length, &out->extension)) return false;
  }
  return reader.Take(reader.Remaining(), &out->data);
}

Bytes EncodeWoxKemo(uint16_t token, uint16_t group, uint16_t type, uint32_t requestId,
                    const Bytes& data, uint16_t flags) {
  Bytes out;
  PutU16(out, token);
  PutU16(out, group);
  PutU16(out, type);
  PutU16(out, flags);
  PutU32(out, requestId);
  PutBytes(out, data);
  return out;
}

Bytes WoxChallengeDigest(uint8_t identifier, const std::string& password, const Bytes& challenge) {
  Bytes input{identifier};
  // The limit of 8 counts bytes before filtering: "Ab-1 Cdef9" is cut to "Ab-1 Cde" and gives
  // "ab1cde".
  for (size_t i = 0; i < password.size() && i < 8; ++i) {
    char ch = password[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) input.push_back(static_cast<uint8_t>(ch));
  }
  input.insert(input.end(), challenge.begin(), challenge.end());
  return Md5(input);
}

TWoxSessionHost::TWoxSessionHost(TWoxLoginHost& host) {
  // This takes the login host's single packet-handler slot, replacing an earlier handler, and
  // captures this object, which must outlive the deliveries.
  host.SetPacketHandler([this](TPelanConnection& c, const SWoxPacket& p) { Take(c, p); });
}

void TWoxSessionHost::SetLogin(const std::string& password, const Bytes& challenge,
                               uint8_t identifier, uint8_t result, const Bytes& tlvs,
                               uint8_t resultAfterPassword) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_password = password;
  m_challenge = challenge;
  m_identifier = identifier;
  m_result = result;
  m_loginTlvs = tlvs;
  m_resultAfterPassword = resultAfterPassword;
}

void TWoxSessionHost::SetRawChallengeResponse(const Bytes& data) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_rawChallengeResponse = data;
}

void TWoxSessionHost::SetReconnectTicket(const Bytes& ticket) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_ticket = ticket;
}

void TWoxSessionHost::SetKemoHook(TKemoHook hook) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_hook = std::move(hook);
}

void TWoxSessionHost::SendKemo(TPelanConnection& c, uint16_t group, uint16_t type,
                               uint32_t requestId, const Bytes& data, uint16_t flags,
                               uint16_t token) {
  c.Send(kChannelData, EncodeWoxKemo(token, group, type, requestId, data, flags));
}

std::vector<SWoxKemo> TWoxSessionHost::Kemos() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_kemos;
}

std::vector<SWoxLogin> TWoxSessionHost::Logins() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_logins;
}

void TWoxSessionHost::Take(TPelanConnection& c, const SWoxPacket& packet) {
  if (packet.token == WoxToken('t', 'm')) {
    Bytes ticket;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      ticket = m_ticket;
    }
    if (ticket.empty()) return;
    // The ticket's length is one byte, so a ticket must stay within 255 bytes.
    Bytes reply{4, 3, 'Y', 'I', 'R', static_cast<uint8_t>(ticket.size())};
    PutBytes(reply, ticket);
    TWoxLoginHost::SendPacket(c, WoxToken('t', 'm'), reply);
    return;
  }
  if (packet.token == kSessionLogoff) return;
  SWoxKemo kemo;
  if (!DecodeWoxKemo(packet, &kemo)) return;
  TKemoHook hook;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Recorded before the hook runs, so Kemos also lists the commands that the hook answers
    // itself.
    m_kemos.push_back(kemo);
    hook = m_hook;
  }
  if (hook && hook(c, kemo)) return;
  if (kemo.group == kLoginGroup) OnLoginKemo(c, kemo);
}

void TWoxSessionHost::OnLoginKemo(TPelanConnection& c, const SWoxKemo& kemo) {
  // A unique_lock, so that it can be released before the reply is sent.
  std::unique_lock<std::mutex> hold(m_lock);
  if (kemo.type == 4) {
    Bytes data = m_rawChallengeResponse;
    if (data.empty()) {
      PutU8(data, static_cast<uint8_t>(m_challenge.size()));
      PutBytes(data, m_challenge);
      PutU8(data, m_identifier);
    }
    hold.unlock();
    SendKemo(c, kLoginGroup, 5, 0, data);
    return;
  }
  if (kemo.type != 6 && kemo.type != 7) return;
  SWoxLogin login;
  login.type = kemo.type;
  TReader reader(kemo.data);
  uint8_t length = 0;
  Bytes name;
  // Type 7 carries no name, so its data starts at the secret and screenName stays empty. A field
  // cut short drops the login without a record in Logins or an answer.
  if (kemo.type == 6 && (!reader.U8(&length) || !reader.Take(length, &name))) return;
  login.screenName.assign(name.begin(), name.end());
  if (!reader.U8(&length) || !reader.Take(length, &login.secret)) return;
  if (kemo.type == 6) {
    // These reads are unchecked on purpose of tolerance: a login that ends right after the secret
    // is still recorded.
    reader.U8(&login.signOnFlag);
    reader.Take(reader.Remaining(), &login.extra);
  }
  Bytes plain(m_password.begin(), m_password.end());
  // Either the digest or the plain password bytes count as a match. The match is only recorded:
  // the answer below is the configured result, even for a wrong password.
  login.secretMatched = login.secret == WoxChallengeDigest(m_identifier, m_password, m_challenge) ||
                        login.secret == plain;
  m_logins.push_back(login);
  const uint8_t result = kemo.type == 6 ? m_result : m_resultAfterPassword;
  Bytes tlvs = m_loginTlvs;
  hold.unlock();
  if (result == 0) return;
  // The answer is the result byte, a U32 of 0 and then the configured TLV block.
  Bytes data{result};
  PutU32(data, 0);
  PutBytes(data, tlvs);
  SendKemo(c, kLoginGroup, 8, 0, data);
}

}  // namespace PelanTest
