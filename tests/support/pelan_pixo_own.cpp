/*
 * Sends the item list from a client's own information back with changed flags. Handle unwraps the
 * list, asks the pixo service about each item and sends one command for the whole list, so a
 * malformed item means no answer at all.
 */
#include "tests/support/pelan_pixo_own.h"

namespace PelanTest {

namespace {
enum : uint16_t { kPixoReply = 33, kOwnUserInfo = 30, kPixoItemsTag = 0x1D };
constexpr uint8_t kFlagUpload = 0x40;
constexpr uint8_t kFlagRefused = 0xC0;

// The value of TLV 0x1D of the asserted information (a TLV sequence), false when it has
// none or is cut.
bool PixoItemsOf(const Bytes& body, Bytes* items) {
  TTlvList tlvs;
  if (!ParseTlvs(body.data(), body.size(), &tlvs)) return false;
  const STlv* found = FindTlv(tlvs, kPixoItemsTag);
  if (!found) return false;
  *items = found->value;
  return true;
}
}  // namespace

TPelanPixoOwnItems::TPelanPixoOwnItems(TPelanGenericService& host, TPelanPixoService& pixo)
    : m_pixo(pixo) {
  host.SetCommandHandler(kOwnUserInfo, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPixoOwnItems::Handle(TPelanConnection& connection, const SKemo& kemo) {
  Bytes items;
  // Information without the item TLV, or that does not parse, gets no answer and is not counted.
  if (!PixoItemsOf(kemo.body, &items)) return;
  TReader reader(items);
  Bytes answer;
  while (reader.Remaining() > 0) {
    uint16_t type = 0;
    uint8_t flags = 0, n = 0;
    Bytes id;
    if (!reader.U16(&type) || !reader.U8(&flags) || !reader.U8(&n) || !reader.Take(n, &id)) {
      connection.Fail("a malformed buddy-art item in the own user information");
      return;
    }
    uint8_t answered = flags;
    // A refusal skips the lookup. Bits are only added: flags 0x01 become 0xC1 when refused, 0x41
    // when the item is missing, and stay 0x01 when it is held.
    if (m_refuse)
      answered = static_cast<uint8_t>(flags | kFlagRefused);
    else if (!m_pixo.Holds(type, id))
      answered = static_cast<uint8_t>(flags | kFlagUpload);
    PutU16(answer, type);
    PutU8(answer, answered);
    PutU8(answer, n);
    PutBytes(answer, id);
  }
  SKemo reply;
  reply.group = kGenericGroup;
  reply.type = kPixoReply;
  reply.requestId = 0;
  reply.body = answer;
  // Counted before the send, so a test that has seen the answer reads the new number.
  ++m_reports;
  connection.SendKemo(reply);
}

}  // namespace PelanTest
