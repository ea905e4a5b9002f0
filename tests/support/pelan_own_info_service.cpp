/*
 * Records two commands about the client's own instance and answers neither. The handlers append
 * under m_lock, the snapshots return copies, and Statuses is worked out from Records on each call.
 */
#include "tests/support/pelan_own_info_service.h"

namespace PelanTest {

namespace {
enum : uint16_t { kIdleTime = 17, kOwnInfo = 30 };
constexpr uint16_t kStatusTag = 0x0006;
}  // namespace

TPelanOwnInfoService::TPelanOwnInfoService(TPelanGenericService& host) {
  host.SetCommandHandler(kIdleTime, [this](TPelanConnection& connection, const SKemo& kemo) {
    TReader reader(kemo.body);
    uint32_t seconds = 0;
    // A body too short for a U32 fails the connection and leaves no entry.
    if (!reader.U32(&seconds)) {
      connection.Fail("a short idle-time command");
      return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_idle.push_back(seconds);
  });
  host.SetCommandHandler(kOwnInfo, [this](TPelanConnection& connection, const SKemo& kemo) {
    TTlvList tlvs;
    if (!ParseTlvs(kemo.body.data(), kemo.body.size(), &tlvs)) {
      connection.Fail("a malformed own-information record");
      return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_records.push_back(tlvs);
  });
}

std::vector<uint32_t> TPelanOwnInfoService::IdleTimes() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_idle;
}

std::vector<TTlvList> TPelanOwnInfoService::Records() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_records;
}

std::vector<uint32_t> TPelanOwnInfoService::Statuses() {
  std::vector<uint32_t> out;
  // Records takes the lock itself, so it must not be held here. Records without a readable status
  // are skipped, so positions can differ from those in Records.
  for (const TTlvList& tlvs : Records()) {
    uint32_t status = 0;
    if (const STlv* tlv = FindTlv(tlvs, kStatusTag); tlv && TlvInteger(*tlv, &status))
      out.push_back(status);
  }
  return out;
}

}  // namespace PelanTest
