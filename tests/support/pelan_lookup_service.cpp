/*
 * Answers address lookups from two maps that a test fills, and keeps a list of what was asked.
 * Handle holds the setters' lock for the whole exchange, so a reply reflects one state of both
 * maps.
 */
#include "tests/support/pelan_lookup_service.h"

namespace PelanTest {

TPelanLookupService::TPelanLookupService(TPelanServer& server) {
  server.SetGroupHandler(kLookupGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanLookupService::SetNames(const std::string& address,
                                   const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_names[address] = names;
}

void TPelanLookupService::SetError(const std::string& address, uint16_t code) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_errors[address] = code;
}

std::vector<std::string> TPelanLookupService::Addresses() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_addresses;
}

void TPelanLookupService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  // Other subtypes are ignored, with neither an answer nor a failure.
  if (kemo.type != 0x0002) return;
  std::lock_guard<std::mutex> hold(m_lock);
  const std::string address(kemo.body.begin(), kemo.body.end());
  m_addresses.push_back(address);
  SKemo reply;
  reply.group = kLookupGroup;
  reply.requestId = kemo.requestId;
  auto error = m_errors.find(address);
  // An error set for an address wins over any names set for it.
  if (error != m_errors.end()) {
    reply.type = 0x0001;
    PutU16(reply.body, error->second);
  } else {
    reply.type = 0x0003;
    // An address without names gets a reply with an empty body, not an error.
    for (const std::string& name : m_names[address])
      PutTlv(reply.body, 0x0001, Bytes(name.begin(), name.end()));
  }
  connection.SendKemo(reply);
}

}  // namespace PelanTest
