/*
 * Answers one command group from a table: each arriving command is logged, and the replies set for
 * its type are sent back in order under the request's id. A type with no entry is logged but left
 * unanswered. Push sends a command unasked, outside the table. A mutex guards the log and the
 * table.
 */
#include "tests/support/pelan_family_service.h"

#include <utility>

namespace PelanTest {

TPelanFamilyService::TPelanFamilyService(TPelanServer& server, uint16_t group)
    : m_server(server), m_group(group) {
  server.SetGroupHandler(group, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanFamilyService::SetReplies(uint16_t type, std::vector<SFamilyReply> replies) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_replies[type] = std::move(replies);
}

bool TPelanFamilyService::Push(size_t connection, uint16_t type, const Bytes& body) {
  SKemo kemo;
  kemo.group = m_group;
  kemo.type = type;
  kemo.body = body;
  return m_server.Post(connection, [kemo](TPelanConnection& c) { c.SendKemo(kemo); });
}

std::vector<SKemo> TPelanFamilyService::Commands() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_commands;
}

// Takes no lock itself: Commands() locks and returns a copy, and locking here as well would lock
// the same mutex twice.
std::vector<SKemo> TPelanFamilyService::Commands(uint16_t type) {
  std::vector<SKemo> out;
  for (const SKemo& kemo : Commands()) {
    if (kemo.type == type) out.push_back(kemo);
  }
  return out;
}

void TPelanFamilyService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  std::vector<SFamilyReply> replies;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_commands.push_back(kemo);
    auto found = m_replies.find(kemo.type);
    // Copied so that sending happens outside the lock, unaffected by a SetReplies call meanwhile.
    if (found != m_replies.end()) replies = found->second;
  }
  for (const SFamilyReply& reply : replies) {
    SKemo answer;
    answer.group = m_group;
    answer.type = reply.type;
    answer.flags = reply.flags;
    answer.requestId = kemo.requestId;
    answer.body = reply.body;
    connection.SendKemo(answer);
  }
}

}  // namespace PelanTest
