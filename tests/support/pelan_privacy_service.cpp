/*
 * Logs client commands per connection and replies only to the rights query, with the limits last
 * set. Handle runs under m_lock, so the snapshots never see a half-handled command. The subtype is
 * logged before the body is read; the decoded command follows once parsing ends, whether or not it
 * succeeded.
 */
#include "tests/support/pelan_privacy_service.h"

namespace PelanTest {

namespace {
enum : uint16_t { kRightsQuery = 0x02, kRightsReply = 0x03, kPermitMask = 0x04 };
}  // namespace

TPelanPrivacyService::TPelanPrivacyService(TPelanServer& server) {
  server.SetGroupHandler(kPrivacyGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPrivacyService::SetRights(uint16_t maxPermits, uint16_t maxDenies) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_maxPermits = maxPermits;
  m_maxDenies = maxDenies;
}

void TPelanPrivacyService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_subtypes[connection.Index()].push_back(kemo.type);
  if (kemo.type == kRightsQuery) {
    SKemo reply;
    reply.group = kPrivacyGroup;
    reply.type = kRightsReply;
    reply.requestId = kemo.requestId;
    PutTlvU16(reply.body, 0x01, m_maxPermits);
    PutTlvU16(reply.body, 0x02, m_maxDenies);
    connection.SendKemo(reply);
    return;
  }
  SPrivacyCommand command;
  command.subtype = kemo.type;
  TReader reader(kemo.body);
  // The mask body has to be exactly four bytes; a fifth would leave Remaining() at 1 and fail the
  // connection.
  if (kemo.type == kPermitMask) {
    if (!reader.U32(&command.mask) || reader.Remaining() != 0) connection.Fail("bad mask command");
  } else {
    while (reader.Remaining() > 0) {
      uint8_t n = 0;
      Bytes name;
      if (!reader.U8(&n) || !reader.Take(n, &name)) {
        connection.Fail("a list command with a cut name");
        break;
      }
      command.names.emplace_back(name.begin(), name.end());
    }
  }
  // Reached after a failed parse too: a list command is then kept with the names read before the
  // cut one.
  m_commands[connection.Index()].push_back(command);
}

std::vector<uint16_t> TPelanPrivacyService::Subtypes(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_subtypes[connection];
}

std::vector<SPrivacyCommand> TPelanPrivacyService::Commands(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_commands[connection];
}

}  // namespace PelanTest
