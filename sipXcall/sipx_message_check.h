// The checks a SIP message from a peer passes before the stack sees it: the size limit,
// the start line, header lines, exactly one From, To, Call-ID and CSeq (whose method is
// the request's), at least one Via, and a Content-Length that the bytes hold. A request
// that fails but can still be answered gets a 400 built here; anything else fails
// silently.
//
// Threads: any; pure functions of the bytes.
#ifndef SIPXCALL_SIPX_MESSAGE_CHECK_H
#define SIPXCALL_SIPX_MESSAGE_CHECK_H

#include <cstddef>
#include <string>

namespace SipX {

// The largest message taken (UDP or tunnel).
constexpr size_t kMaxSipMessage = 16 * 1024;

enum class ECheck { kAccept, kBadRequest, kDrop };

struct TCheck {
  ECheck verdict = ECheck::kDrop;
  size_t length = 0;  // kAccept: the bytes of the message (headers and body)
  std::string reply;  // kBadRequest: the 400 response to send back
  std::string callId; // kAccept: the Call-ID value
};

TCheck CheckSipMessage(const char* data, size_t length);

}  // namespace SipX

#endif  // SIPXCALL_SIPX_MESSAGE_CHECK_H
