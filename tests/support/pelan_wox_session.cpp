#include "tests/support/pelan_wox_session.h"

#include <openssl/evp.h>

namespace PelanTest {

namespace {
constexpr uint16_t kLoginGroup = 0x0403;
constexpr uint16_t kSessionLogoff = WoxToken('L', 'O');
}  // namespace

bool DecodeWoxKemo(const SWoxPacket& packet, SWoxKemo* out) {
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
  for (size_t i = 0; i < password.size() && i < 8; ++i) {
    char ch = password[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) input.push_back(static_cast<uint8_t>(ch));
  }
  input.insert(input.end(), challenge.begin(), challenge.end());
  Bytes digest(16);
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

TWoxSessionHost::TWoxSessionHost(TWoxLoginHost& host) {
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
    m_kemos.push_back(kemo);
    hook = m_hook;
  }
  if (hook && hook(c, kemo)) return;
  if (kemo.group == kLoginGroup) OnLoginKemo(c, kemo);
}

void TWoxSessionHost::OnLoginKemo(TPelanConnection& c, const SWoxKemo& kemo) {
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
  if (kemo.type == 6 && (!reader.U8(&length) || !reader.Take(length, &name))) return;
  login.screenName.assign(name.begin(), name.end());
  if (!reader.U8(&length) || !reader.Take(length, &login.secret)) return;
  if (kemo.type == 6) {
    reader.U8(&login.signOnFlag);
    reader.Take(reader.Remaining(), &login.extra);
  }
  Bytes plain(m_password.begin(), m_password.end());
  login.secretMatched = login.secret == WoxChallengeDigest(m_identifier, m_password, m_challenge) ||
                        login.secret == plain;
  m_logins.push_back(login);
  const uint8_t result = kemo.type == 6 ? m_result : m_resultAfterPassword;
  Bytes tlvs = m_loginTlvs;
  hold.unlock();
  if (result == 0) return;
  Bytes data{result};
  PutU32(data, 0);
  PutBytes(data, tlvs);
  SendKemo(c, kLoginGroup, 8, 0, data);
}

}  // namespace PelanTest
