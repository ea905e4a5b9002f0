/*
 * Feeds raw SIP messages to CheckSipMessage and checks the verdict it returns. A table covers one
 * message shape per row across accept, bad request and drop. Two further tests look at what comes
 * with a verdict: the length and Call-ID of an accepted message, and the reply text of a bad
 * request.
 */
#include "sipXcall/sipx_message_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using SipX::CheckSipMessage;
using SipX::ECheck;

// Stops after Call-ID, with no CSeq and no blank line, so a case must append both to form a
// complete message. The last two tests repeat its Via and Call-ID values, so change them together.
const std::string kHead =
    "INVITE sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK1\r\n"
    "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: c1\r\n";

struct TCase {
  const char* name;
  std::string bytes;
  ECheck verdict;
};

TEST(SipMessageCheck, VerdictPerShape) {
  // Rows expecting kBadRequest keep the whole of kHead and spoil only Content-Length or CSeq. A
  // missing Via, or a missing or repeated Call-ID, expects kDrop instead.
  const TCase cases[] = {
      {"good", kHead + "CSeq: 1 INVITE\r\nContent-Length: 4\r\n\r\nbody", ECheck::kAccept},
      {"compact names", "OPTIONS sip:b@h SIP/2.0\r\nv: SIP/2.0/UDP h;branch=z9hG4bK2\r\n"
                        "f: <sip:a@h>;tag=1\r\nt: <sip:b@h>\r\ni: c2\r\nCSeq: 2 OPTIONS\r\n"
                        "l: 0\r\n\r\n", ECheck::kAccept},
      {"length past the bytes", kHead + "CSeq: 1 INVITE\r\nContent-Length: 400\r\n\r\nbody",
       ECheck::kBadRequest},
      {"length not a number", kHead + "CSeq: 1 INVITE\r\nContent-Length: x\r\n\r\n",
       ECheck::kBadRequest},
      {"CSeq of another method", kHead + "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n",
       ECheck::kBadRequest},
      {"two Call-IDs", kHead + "Call-ID: c9\r\nCSeq: 1 INVITE\r\n\r\n", ECheck::kDrop},
      {"no Call-ID", "INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>;tag=1\r\n"
                     "To: <sip:b@h>\r\nCSeq: 1 INVITE\r\n\r\n", ECheck::kDrop},
      {"no Via", "BYE sip:b@h SIP/2.0\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
                 "Call-ID: c\r\nCSeq: 1 BYE\r\n\r\n", ECheck::kDrop},
      {"no end of headers", kHead + "CSeq: 1 INVITE\r\n", ECheck::kDrop},
      {"bad start line", "HELLO\r\n" + kHead.substr(kHead.find("Via")) + "CSeq: 1 INVITE\r\n\r\n",
       ECheck::kDrop},
      {"header without colon", kHead + "CSeq: 1 INVITE\r\nnonsense\r\n\r\n", ECheck::kDrop},
      {"bad response", "SIP/2.0 9xx Odd\r\n\r\n", ECheck::kDrop},
      {"keep-alive", "\r\n\r\n", ECheck::kDrop},
      {"over the limit", kHead + "CSeq: 1 INVITE\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       ECheck::kDrop},
  };
  for (const TCase& one : cases) {
    const auto check = CheckSipMessage(one.bytes.data(), one.bytes.size());
    // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
    EXPECT_EQ(check.verdict, one.verdict) << one.name;
  }
}

TEST(SipMessageCheck, AcceptedLengthEndsAtTheDeclaredBody) {
  const std::string bytes = kHead + "CSeq: 1 INVITE\r\nContent-Length: 2\r\n\r\nbody";
  const auto check = CheckSipMessage(bytes.data(), bytes.size());
  ASSERT_EQ(check.verdict, ECheck::kAccept);
  // Content-Length is 2 but four body bytes follow, so the length must end after "bo" and leave
  // out "dy".
  EXPECT_EQ(check.length, bytes.size() - 2);
  EXPECT_EQ(check.callId, "c1");
}

TEST(SipMessageCheck, BadRequestAnswersWithTheRequestsRoutingHeaders) {
  const std::string bytes = kHead + "CSeq: 7 INVITE\r\nContent-Length: 99\r\n\r\n";
  const auto check = CheckSipMessage(bytes.data(), bytes.size());
  ASSERT_EQ(check.verdict, ECheck::kBadRequest);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(check.reply.rfind("SIP/2.0 400 ", 0), 0u);
  EXPECT_NE(check.reply.find("Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK1\r\n"),
            std::string::npos);
  EXPECT_NE(check.reply.find("Call-ID: c1\r\n"), std::string::npos);
  EXPECT_NE(check.reply.find("CSeq: 7 INVITE\r\n"), std::string::npos);
  EXPECT_NE(check.reply.find(";tag="), std::string::npos);
}

}  // namespace
