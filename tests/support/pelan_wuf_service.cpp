/*
 * Checks a client's sign-on against the account the test has set, and records the commands of one
 * group without answering. SetAccount must come before the client signs on, because CheckSignOn
 * compares with the values held at that moment.
 */
#include "tests/support/pelan_wuf_service.h"

namespace PelanTest {
namespace {

constexpr uint16_t kTlvSignOnName = 4;
constexpr uint16_t kTlvSignOnCookie = 8;

}  // namespace

TPelanWufService::TPelanWufService(TPelanServer& server) {
  server.SetGroupHandler(kWufGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanWufService::SetAccount(const Bytes& cookie, const std::string& screenName) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_cookie = cookie;
  m_name = screenName;
}

TScript TPelanWufService::SignOnScript() {
  TScript script;
  script.SendSignOn();
  // The check captures this object, so the service must outlive the script.
  script.ExpectSignOn({}, [this](const SSignOn& signOn) { return CheckSignOn(signOn); });
  return script;
}

std::string TPelanWufService::CheckSignOn(const SSignOn& signOn) {
  std::lock_guard<std::mutex> hold(m_lock);
  const STlv* cookie = FindTlv(signOn.tlvs, kTlvSignOnCookie);
  if (!cookie || cookie->value != m_cookie) return "sign-on TLV 8 is not the ticket's cookie";
  const STlv* name = FindTlv(signOn.tlvs, kTlvSignOnName);
  if (!name || std::string(name->value.begin(), name->value.end()) != m_name) {
    return "sign-on TLV 4 is not the screen name";
  }
  if (FindTlv(signOn.tlvs, kTlvCookie)) return "sign-on carries TLV 6";
  return {};
}

std::vector<SWufRecord> TPelanWufService::Records() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_records;
}

void TPelanWufService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  SWufRecord record;
  record.connection = connection.Index();
  record.kemo = kemo;
  TReader reader(kemo.body);
  // Each step runs only if the one before it succeeded. A body under eight bytes therefore never
  // reaches the TLV parser, which starts right after the two words.
  record.wellFormed = reader.U32(&record.reserved[0]) && reader.U32(&record.reserved[1]) &&
                      ParseTlvs(kemo.body.data() + reader.Position(), reader.Remaining(),
                                &record.tlvs);
  // Decoding needs no lock, as it works on locals. The record is kept even when it is not well
  // formed.
  std::lock_guard<std::mutex> hold(m_lock);
  m_records.push_back(std::move(record));
}

}  // namespace PelanTest
