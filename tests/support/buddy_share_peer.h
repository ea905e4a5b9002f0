// A scripted buddy-list sharing peer on the in-process message switch, with its own
// codec of the sharing proposal's service data, written apart from the core's buffer
// and TLV classes: TLV 0x2711 holds, per group, the name (U16 length, UTF-8), a U16
// count and each user name (U16 length, UTF-8); TLV 0x2712 the same group heads and,
// per buddy, a U16 length and a TLV block holding TLV 1, the friendly name.
//
// The peer is a signed-on user with no channel handler: what the core sends it stays
// in the switch's record, where the peer reads it; what it sends goes in through the
// switch's injection knobs, so it can propose any bytes (lies included), answer from
// another name, or never answer at all.
//
// Test thread only; header only.
#ifndef TESTS_SUPPORT_BUDDY_SHARE_PEER_H
#define TESTS_SUPPORT_BUDDY_SHARE_PEER_H

#include <stdint.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "interfaces/peer_rendezvous.h"
#include "tests/support/rendezvous_codec.h"
#include "tests/support/tolv_switch.h"

namespace BuddyShareTest {

using RendezvousTest::Bytes;
using RendezvousTest::Cookie;

constexpr uint16_t kTlvUserNames = 0x2711;
constexpr uint16_t kTlvFriendlyNames = 0x2712;

struct SBuddy {
  std::string user;      // UTF-8
  std::string friendly;  // UTF-8; empty for none
  bool operator==(const SBuddy&) const = default;
};

struct SGroup {
  std::string name;  // UTF-8
  std::vector<SBuddy> buddies;
  bool operator==(const SGroup&) const = default;
};

inline void PrintTo(const SBuddy& b, std::ostream* out) {
  *out << "{" << b.user << "|" << b.friendly << "}";
}
inline void PrintTo(const SGroup& g, std::ostream* out) {
  *out << g.name << ":";
  for (const SBuddy& b : g.buddies) PrintTo(b, out);
}

// What a sharing proposal's service data said.
struct SShared {
  std::vector<SGroup> groups;
  bool friendlyNames = false;  // TLV 0x2712 was there
};

inline void PutText(Bytes& out, const std::string& text) {
  RendezvousTest::Put16(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// The value of TLV 0x2711.
inline Bytes UserNamesValue(const std::vector<SGroup>& groups) {
  Bytes out;
  for (const SGroup& group : groups) {
    PutText(out, group.name);
    RendezvousTest::Put16(out, static_cast<uint16_t>(group.buddies.size()));
    for (const SBuddy& buddy : group.buddies) PutText(out, buddy.user);
  }
  return out;
}

// One buddy's entry of TLV 0x2712: U16 length, then TLV 1.
inline Bytes FriendlyEntry(const std::string& friendly) {
  Bytes tlv;
  RendezvousTest::PutTlv(tlv, {1, Bytes(friendly.begin(), friendly.end())});
  Bytes out;
  RendezvousTest::Put16(out, static_cast<uint16_t>(tlv.size()));
  out.insert(out.end(), tlv.begin(), tlv.end());
  return out;
}

// The value of TLV 0x2712.
inline Bytes FriendlyNamesValue(const std::vector<SGroup>& groups) {
  Bytes out;
  for (const SGroup& group : groups) {
    PutText(out, group.name);
    RendezvousTest::Put16(out, static_cast<uint16_t>(group.buddies.size()));
    for (const SBuddy& buddy : group.buddies) {
      const Bytes entry = FriendlyEntry(buddy.friendly);
      out.insert(out.end(), entry.begin(), entry.end());
    }
  }
  return out;
}

// The service data as a sender writes it: TLV 0x2711, then TLV 0x2712 when asked.
inline Bytes ServiceData(const std::vector<SGroup>& groups, bool friendlyNames) {
  Bytes out;
  RendezvousTest::PutTlv(out, {kTlvUserNames, UserNamesValue(groups)});
  if (friendlyNames) RendezvousTest::PutTlv(out, {kTlvFriendlyNames, FriendlyNamesValue(groups)});
  return out;
}

// A strict reader of one TLV value: every field whole, nothing left over.
class TReader {
 public:
  explicit TReader(const Bytes& in) : m_in(in) {}
  bool AtEnd() const { return m_at == m_in.size(); }
  std::optional<uint16_t> U16() {
    if (m_in.size() - m_at < 2) return std::nullopt;
    const uint16_t v = static_cast<uint16_t>(m_in[m_at] << 8 | m_in[m_at + 1]);
    m_at += 2;
    return v;
  }
  std::optional<Bytes> Block(size_t n) {
    if (m_in.size() - m_at < n) return std::nullopt;
    Bytes out(m_in.begin() + static_cast<long>(m_at), m_in.begin() + static_cast<long>(m_at + n));
    m_at += n;
    return out;
  }
  std::optional<std::string> Text() {
    const std::optional<uint16_t> n = U16();
    if (!n) return std::nullopt;
    const std::optional<Bytes> bytes = Block(*n);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

 private:
  const Bytes& m_in;
  size_t m_at = 0;
};

inline std::optional<std::vector<SGroup>> ReadUserNames(const Bytes& value) {
  TReader in(value);
  std::vector<SGroup> groups;
  while (!in.AtEnd()) {
    SGroup group;
    std::optional<std::string> name = in.Text();
    std::optional<uint16_t> count = in.U16();
    if (!name || !count) return std::nullopt;
    group.name = *name;
    for (uint16_t i = 0; i < *count; ++i) {
      std::optional<std::string> user = in.Text();
      if (!user) return std::nullopt;
      group.buddies.push_back({*user, ""});
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Fills the friendly names in; the groups must match TLV 0x2711's exactly, and every
// entry must hold exactly one TLV 1.
inline bool ReadFriendlyNames(const Bytes& value, std::vector<SGroup>& groups) {
  TReader in(value);
  for (SGroup& group : groups) {
    std::optional<std::string> name = in.Text();
    std::optional<uint16_t> count = in.U16();
    if (!name || *name != group.name || !count || *count != group.buddies.size()) return false;
    for (SBuddy& buddy : group.buddies) {
      std::optional<uint16_t> length = in.U16();
      std::optional<Bytes> entry = length ? in.Block(*length) : std::nullopt;
      std::optional<std::vector<RendezvousTest::STlv>> tlvs =
          entry ? RendezvousTest::ParseTlvs(*entry, 0) : std::nullopt;
      if (!tlvs || tlvs->size() != 1 || (*tlvs)[0].tag != 1) return false;
      buddy.friendly.assign((*tlvs)[0].value.begin(), (*tlvs)[0].value.end());
    }
  }
  return in.AtEnd();
}

// The service data of a proposal (its TLVs above 10000); nothing when malformed.
inline std::optional<SShared> ReadServiceData(const RendezvousTest::SChannelData& proposal) {
  const RendezvousTest::STlv* users = proposal.Find(kTlvUserNames);
  if (!users) return std::nullopt;
  std::optional<std::vector<SGroup>> groups = ReadUserNames(users->value);
  if (!groups) return std::nullopt;
  SShared shared;
  shared.groups = std::move(*groups);
  if (const RendezvousTest::STlv* friendly = proposal.Find(kTlvFriendlyNames)) {
    if (!ReadFriendlyNames(friendly->value, shared.groups)) return std::nullopt;
    shared.friendlyNames = true;
  }
  return shared;
}

// The whole size of the service data in a proposal: every TLV above 10000 with its
// header.
inline size_t ServiceDataSize(const RendezvousTest::SChannelData& proposal) {
  size_t size = 0;
  for (const RendezvousTest::STlv& tlv : proposal.tlvs) {
    if (tlv.tag > 10000) size += 4 + tlv.value.size();
  }
  return size;
}

// The last proposal that passed the switch from one user to another, read by the
// codec above; nothing when there was none.
inline std::optional<RendezvousTest::SChannelData> LastProposal(const ZoltTest::TTolvSwitch& net,
                                                                const std::u16string& from,
                                                                const std::u16string& to) {
  std::optional<RendezvousTest::SChannelData> last;
  for (const ZoltTest::SSwitchMessage& m : net.Messages()) {
    if (m.channel != 2 || m.errorCode >= 0 ||
        ZoltTest::SwitchNormal(m.to) != ZoltTest::SwitchNormal(to) ||
        ZoltTest::SwitchNormal(m.from) != ZoltTest::SwitchNormal(from)) {
      continue;
    }
    std::optional<RendezvousTest::SChannelData> data = RendezvousTest::ParseChannelData(m.data);
    if (data && data->kind == 0) last = data;
  }
  return last;
}

class TBuddySharePeer {
 public:
  TBuddySharePeer(ZoltTest::TTolvSwitch& net, std::u16string name)
      : m_net(net), m_name(std::move(name)) {
    m_net.SignOn(m_name);
  }

  const std::u16string& Name() const { return m_name; }

  // Proposes the service TLVs to a user (a first proposal of buddy sharing, sent as
  // 'from', by default the peer itself); returns the cookie.
  Cookie Propose(const std::u16string& to, const Bytes& serviceTlvs, std::u16string from = u"") {
    RendezvousTest::SChannelData data;
    data.kind = 0;
    data.cookie = NextCookie();
    data.service = RendezvousTest::GuidBytes(RVID_ShareBuddies);
    data.tlvs.push_back({10, RendezvousTest::U16(1)});
    data.tlvs.push_back({15, {}});
    Bytes message = RendezvousTest::EncodeChannelData(data);
    message.insert(message.end(), serviceTlvs.begin(), serviceTlvs.end());
    m_net.InjectChannelData(from.empty() ? m_name : from, to, 2, data.cookie, message);
    return data.cookie;
  }

  // The last proposal a user sent the peer.
  std::optional<RendezvousTest::SChannelData> LastProposalFrom(const std::u16string& from) const {
    return LastProposal(m_net, from, m_name);
  }

  // Messages of any kind a user sent the peer.
  size_t MessagesFrom(const std::u16string& from) const {
    size_t count = 0;
    for (const ZoltTest::SSwitchMessage& m : m_net.Messages()) count += ToMe(m, from) ? 1 : 0;
    return count;
  }

  // Answers to a proposal of that cookie, sent as 'from' (the peer by default).
  void Accept(const std::u16string& to, const Cookie& cookie, std::u16string from = u"") {
    Answer(to, cookie, 2, {}, from);
  }
  void Cancel(const std::u16string& to, const Cookie& cookie, uint16_t reason) {
    Answer(to, cookie, 1, {{11, RendezvousTest::U16(reason)}}, u"");
  }
  void Reject(const std::u16string& to, const Cookie& cookie, uint16_t reason) {
    m_net.InjectClientError(m_name, to, 2, cookie, 3, RendezvousTest::RejectData(reason, {}));
  }
  // A counter-proposal (sequence 2) of the same exchange.
  void Counter(const std::u16string& to, const Cookie& cookie) {
    Answer(to, cookie, 0, {{10, RendezvousTest::U16(2)}}, u"");
  }

 private:
  bool ToMe(const ZoltTest::SSwitchMessage& m, const std::u16string& from) const {
    return ZoltTest::SwitchNormal(m.to) == ZoltTest::SwitchNormal(m_name) &&
           ZoltTest::SwitchNormal(m.from) == ZoltTest::SwitchNormal(from);
  }
  void Answer(const std::u16string& to, const Cookie& cookie, uint16_t kind,
              std::vector<RendezvousTest::STlv> tlvs, const std::u16string& from) {
    RendezvousTest::SChannelData data;
    data.kind = kind;
    data.cookie = cookie;
    data.service = RendezvousTest::GuidBytes(RVID_ShareBuddies);
    data.tlvs = std::move(tlvs);
    m_net.InjectChannelData(from.empty() ? m_name : from, to, 2, cookie,
                            RendezvousTest::EncodeChannelData(data));
  }
  Cookie NextCookie() {
    Cookie cookie{};
    cookie[0] = 0xB5;
    cookie[7] = static_cast<uint8_t>(++m_cookies);
    return cookie;
  }

  ZoltTest::TTolvSwitch& m_net;
  std::u16string m_name;
  uint8_t m_cookies = 0;
};

}  // namespace BuddyShareTest

#endif  // TESTS_SUPPORT_BUDDY_SHARE_PEER_H
