/*
 * Parses a verification request in full before recording anything, then builds one reply whose
 * entries follow the request's order. The constructor binds the handler to this object, so the
 * service has to outlive the server's use of it. Handle holds m_lock from parsing through sending,
 * so a snapshot sees a request either whole or not at all.
 */
#include "tests/support/pelan_plugin_service.h"

#include <utility>

namespace PelanTest {

namespace {

// Reads n bytes at *at (false when fewer remain).
bool Take(const Bytes& body, size_t* at, size_t n, Bytes* out) {
  // *at moves only after this check passes, so it stays within body.size() and the unsigned
  // subtraction can't wrap; on failure *at and *out are left as they were.
  if (body.size() - *at < n) return false;
  out->assign(body.begin() + static_cast<long>(*at), body.begin() + static_cast<long>(*at + n));
  *at += n;
  return true;
}

// High byte first: 01 02 gives 0x0102.
bool TakeU16(const Bytes& body, size_t* at, uint16_t* out) {
  Bytes two;
  if (!Take(body, at, 2, &two)) return false;
  *out = static_cast<uint16_t>(two[0] << 8 | two[1]);
  return true;
}

void PutText(Bytes& out, uint16_t tag, const std::string& text) {
  PutTlv(out, tag, Bytes(text.begin(), text.end()));
}

}  // namespace

TPelanPluginService::TPelanPluginService(TPelanServer& server) {
  server.SetGroupHandler(kPluginGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPluginService::SetVerdict(const Bytes& id, const SVerdict& verdict) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_verdicts[id] = verdict;
}

void TPelanPluginService::SetWrongCount(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wrongCount = on;
}

std::vector<TPelanPluginService::SRegistration> TPelanPluginService::Registrations() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_registrations;
}

size_t TPelanPluginService::RequestCount() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_requests;
}

// Entries read before a failure stay in *out, so Handle passes a local list and drops it when this
// returns false.
bool TPelanPluginService::Read(const Bytes& body, std::vector<SRegistration>* out) {
  size_t at = 0;
  Bytes algorithm;
  uint16_t count = 0;
  if (!Take(body, &at, 1, &algorithm) || !TakeU16(body, &at, &count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    SRegistration plugin;
    plugin.algorithm = algorithm[0];
    uint16_t nameLength = 0;
    Bytes name;
    Bytes digestSize;
    uint16_t tail = 0;
    if (!Take(body, &at, 16, &plugin.id) || !TakeU16(body, &at, &nameLength) ||
        !Take(body, &at, nameLength, &name) || !Take(body, &at, 1, &digestSize) ||
        !Take(body, &at, digestSize[0], &plugin.digest) || !TakeU16(body, &at, &tail) || tail != 0)
      return false;
    plugin.name.assign(name.begin(), name.end());
    out->push_back(plugin);
  }
  // Bytes left over after the last plug-in make the request unreadable too.
  return at == body.size();
}

void TPelanPluginService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  if (kemo.type != 0x0002) return;
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<SRegistration> plugins;
  if (!Read(kemo.body, &plugins)) {
    connection.Fail("a plug-in verification request that does not read");
    return;
  }
  ++m_requests;
  m_registrations.insert(m_registrations.end(), plugins.begin(), plugins.end());
  SKemo reply;
  reply.group = kPluginGroup;
  reply.requestId = kemo.requestId;
  reply.type = 0x0003;
  // Only the announced count grows; the entries below still match the request, so two plug-ins are
  // announced as 3.
  PutU16(reply.body, static_cast<uint16_t>(plugins.size() + (m_wrongCount ? 1 : 0)));
  for (const SRegistration& plugin : plugins) {
    // Looked up with count() first, so an id without a scripted verdict gets the defaults and
    // isn't added to m_verdicts.
    const SVerdict verdict = m_verdicts.count(plugin.id) ? m_verdicts[plugin.id] : SVerdict{};
    PutU8(reply.body, verdict.result);
    PutU8(reply.body, verdict.flags);
    // A side buffer, because the count goes out ahead of the TLVs and empty texts are skipped:
    // with only text2 set, the count is 1 and the tag 2.
    Bytes tlvs;
    uint16_t tlvCount = 0;
    for (const auto& [tag, text] : {std::pair{1, verdict.text1}, std::pair{2, verdict.text2}}) {
      if (text.empty()) continue;
      PutText(tlvs, static_cast<uint16_t>(tag), text);
      ++tlvCount;
    }
    PutU16(reply.body, tlvCount);
    PutBytes(reply.body, tlvs);
  }
  connection.SendKemo(reply);
}

}  // namespace PelanTest
