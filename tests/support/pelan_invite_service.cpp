/*
 * Records the invitations of group 6 and acknowledges or refuses each, with Handle, the setter and
 * the snapshot sharing the state under m_lock.
 */
#include "tests/support/pelan_invite_service.h"

namespace PelanTest {

TPelanInviteService::TPelanInviteService(TPelanServer& server) {
  server.SetGroupHandler(kInviteGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanInviteService::SetRefuse(uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_refuse = code;
}

std::vector<std::pair<std::string, std::string>> TPelanInviteService::Invitations() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_invitations;
}

void TPelanInviteService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  if (kemo.type != 0x0002) return;
  std::lock_guard<std::mutex> hold(m_lock);
  TTlvList tlvs;
  if (!ParseTlvs(kemo.body.data(), kemo.body.size(), &tlvs)) {
    connection.Fail("an invitation with cut TLVs");
    return;
  }
  std::pair<std::string, std::string> invitation;
  // An absent tag leaves its string empty, and of a repeated tag the last value stays.
  for (const STlv& tlv : tlvs) {
    const std::string text(tlv.value.begin(), tlv.value.end());
    if (tlv.tag == 0x0011) invitation.first = text;
    if (tlv.tag == 0x0015) invitation.second = text;
  }
  // Stored before the reply is chosen, so a refused invitation is listed too.
  m_invitations.push_back(invitation);
  SKemo reply;
  reply.group = kInviteGroup;
  reply.requestId = kemo.requestId;
  // With m_refuse 5 the reply is type 1 carrying 5; with 0 it is type 3 with an empty body.
  reply.type = m_refuse ? 0x0001 : 0x0003;
  if (m_refuse) PutU16(reply.body, m_refuse);
  connection.SendKemo(reply);
}

}  // namespace PelanTest
