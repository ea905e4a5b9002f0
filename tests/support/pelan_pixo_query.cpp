/*
 * Sends a queried item list back with the items marked that the pixo service lacks. The answer is
 * completed before it is sent, so a malformed item fails the connection without a partial reply or
 * a count.
 */
#include "tests/support/pelan_pixo_query.h"

namespace PelanTest {

namespace {
enum : uint16_t { kPixoReply = 33, kPixoQuery = 34 };
constexpr uint8_t kFlagUpload = 0x40;
}  // namespace

TPelanPixoQuery::TPelanPixoQuery(TPelanGenericService& host, TPelanPixoService& pixo) : m_pixo(pixo) {
  host.SetCommandHandler(kPixoQuery, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanPixoQuery::Handle(TPelanConnection& connection, const SKemo& kemo) {
  TReader reader(kemo.body);
  Bytes answer;
  while (reader.Remaining() > 0) {
    uint16_t type = 0;
    uint8_t flags = 0, n = 0;
    Bytes id;
    if (!reader.U16(&type) || !reader.U8(&flags) || !reader.U8(&n) || !reader.Take(n, &id)) {
      connection.Fail("a malformed buddy-art query");
      return;
    }
    PutU16(answer, type);
    // The client's own flags are kept: 0x01 comes back as 0x41 for a missing item and as 0x01 for
    // a held one.
    PutU8(answer, m_pixo.Holds(type, id) ? flags : static_cast<uint8_t>(flags | kFlagUpload));
    PutU8(answer, n);
    PutBytes(answer, id);
  }
  SKemo reply;
  reply.group = kGenericGroup;
  reply.type = kPixoReply;
  reply.requestId = kemo.requestId;
  reply.body = answer;
  ++m_queries;  // counted before the client can act on the answer
  connection.SendKemo(reply);
}

}  // namespace PelanTest
