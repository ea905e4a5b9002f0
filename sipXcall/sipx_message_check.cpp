/*
 * Parses a received SIP message just far enough to accept it, answer it with a 400 or drop it.
 * CheckSipMessage finds the end of the headers, checks the start line, splits the rest into
 * THeader views, groups the needed ones in TFound and judges their counts and values. The views
 * point into the caller's bytes and TFound points into the header vector, so both must outlive the
 * check; only the Call-ID and the reply are copied out. The verdict starts as kDrop, which is what
 * each early return leaves.
 */
#include "sipXcall/sipx_message_check.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace SipX {

namespace {

// The name is already in its long form and the value trimmed, for comparing; line keeps the
// received spelling, folds included, for echoing in a reply.
struct THeader {
  std::string_view name;
  std::string_view value;
  std::string_view line;  // the whole (unfolded) text as received
};

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!std::isalnum(c) && !std::strchr("-.!%*_+`'~", c)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The header's long name for its compact form.
std::string_view LongName(std::string_view name) {
  if (name.size() != 1) return name;
  switch (std::tolower(static_cast<unsigned char>(name[0]))) {
    case 'v': return "Via";
    case 'f': return "From";
    case 't': return "To";
    case 'i': return "Call-ID";
    case 'l': return "Content-Length";
    default: return name;
  }
}

// Splits the header section into lines, folded continuations joined; false on a line
// without a colon or a bad name.
bool SplitHeaders(std::string_view section, std::vector<THeader>* headers) {
  size_t at = 0;
  while (at < section.size()) {
    size_t end = section.find("\r\n", at);
    if (end == std::string_view::npos) end = section.size();
    // Moves end past each line break that is followed by a space or tab. For "A: 1\r\n 2\r\nB: 3"
    // it goes from 4 to 8, where 'B' follows, so the first line is "A: 1\r\n 2" and the next
    // starts at 10.
    while (end + 2 < section.size() && (section[end + 2] == ' ' || section[end + 2] == '\t')) {
      end = section.find("\r\n", end + 2);
      if (end == std::string_view::npos) end = section.size();
    }
    const std::string_view line = section.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = Trim(line.substr(0, colon));
    if (!IsToken(name)) return false;
    headers->push_back({LongName(name), Trim(line.substr(colon + 1)), line});
    at = end + 2;
  }
  return true;
}

// The start line: a request (method, URI, version) or a status line; the method of a
// request in *method, empty for a response.
bool ParseStartLine(std::string_view line, std::string_view* method) {
  if (line.substr(0, 8) == "SIP/2.0 ") {
    // In "SIP/2.0 200 OK" the code is "200" and position 11 must be a space; a shorter line yields
    // fewer than three characters and fails the size test.
    const std::string_view code = line.substr(8, 3);
    *method = {};
    return code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
           std::isdigit(static_cast<unsigned char>(code[1])) &&
           std::isdigit(static_cast<unsigned char>(code[2])) && code[0] >= '1' &&
           code[0] <= '6' && (line.size() == 11 || line[11] == ' ');
  }
  // The first and last spaces bound the URI, so an extra space anywhere ends up inside it and is
  // refused below.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  *method = line.substr(0, first);
  const std::string_view uri = line.substr(first + 1, last - first - 1);
  return IsToken(*method) && !uri.empty() && uri.find(' ') == std::string_view::npos &&
         line.substr(last + 1) == "SIP/2.0";
}

bool AllDigits(std::string_view text) {
  // Nine digits at most, so the value fits even a 32-bit unsigned long and std::stoul cannot throw
  // on it.
  if (text.empty() || text.size() > 9) return false;
  for (const unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// Lists rather than single pointers, because a duplicate From, To, Call-ID, CSeq or Content-Length
// has to be noticed. The pointers hold only while the header vector does not grow.
struct TFound {
  std::vector<const THeader*> via;
  std::vector<const THeader*> from, to, callId, cseq, contentLength;
};

TFound Collect(const std::vector<THeader>& headers) {
  TFound found;
  for (const THeader& header : headers) {
    if (EqualsNoCase(header.name, "Via")) found.via.push_back(&header);
    if (EqualsNoCase(header.name, "From")) found.from.push_back(&header);
    if (EqualsNoCase(header.name, "To")) found.to.push_back(&header);
    if (EqualsNoCase(header.name, "Call-ID")) found.callId.push_back(&header);
    if (EqualsNoCase(header.name, "CSeq")) found.cseq.push_back(&header);
    if (EqualsNoCase(header.name, "Content-Length")) found.contentLength.push_back(&header);
  }
  return found;
}

// "<number> <method>", with the request's method when there is one.
bool GoodCSeq(std::string_view value, std::string_view method) {
  const size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  const std::string_view cseqMethod = Trim(value.substr(space));
  // The method is compared with case, as SIP methods are case-sensitive; a response passes an
  // empty method and skips the comparison.
  return AllDigits(value.substr(0, space)) && IsToken(cseqMethod) &&
         (method.empty() || cseqMethod == method);
}

// A 400 for the request, when its routing headers allow an answer.
std::string BadRequest(const TFound& found, std::string_view method) {
  // Responses and ACK never get an answer in SIP, and an empty string tells the caller to drop the
  // message.
  if (method.empty() || method == "ACK" || found.via.empty() || found.from.size() != 1 ||
      found.to.size() != 1 || found.callId.size() != 1 || found.cseq.size() != 1)
    return {};
  std::string reply = "SIP/2.0 400 Bad Request\r\n";
  // All Via lines go back in the order received, since the response retraces that path.
  for (const THeader* via : found.via) reply.append(via->line).append("\r\n");
  reply.append(found.from[0]->line).append("\r\n");
  reply.append(found.to[0]->line);
  // A response needs a To tag; one the peer already sent is kept, so "To: <sip:a@b>" becomes "To:
  // <sip:a@b>;tag=bad".
  if (found.to[0]->value.find(";tag=") == std::string_view::npos) reply.append(";tag=bad");
  reply.append("\r\n").append(found.callId[0]->line).append("\r\n");
  reply.append(found.cseq[0]->line).append("\r\nContent-Length: 0\r\n\r\n");
  return reply;
}

}  // namespace

TCheck CheckSipMessage(const char* data, size_t length) {
  TCheck check;
  if (!data || length == 0 || length > kMaxSipMessage) return check;
  const std::string_view bytes(data, length);
  const size_t headerEnd = bytes.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return check;
  const std::string_view head = bytes.substr(0, headerEnd);
  // This has to come before any IsToken call: strchr also matches the terminator of its string, so
  // a NUL would count as a token character.
  if (head.find('\0') != std::string_view::npos) return check;
  const size_t lineEnd = head.find("\r\n");
  std::string_view method;
  // A message with no line after the start line stops here, which also keeps lineEnd + 2 below
  // from wrapping around.
  if (lineEnd == std::string_view::npos || !ParseStartLine(head.substr(0, lineEnd), &method))
    return check;
  std::vector<THeader> headers;
  const bool split = SplitHeaders(head.substr(lineEnd + 2), &headers);
  const TFound found = Collect(headers);
  const size_t bodyBytes = length - headerEnd - 4;
  size_t bodyLength = bodyBytes;
  // The order matters: each size test stands before the [0] access that depends on it.
  bool good = split && !found.via.empty() && found.from.size() == 1 && found.to.size() == 1 &&
              found.callId.size() == 1 && !found.callId[0]->value.empty() &&
              found.cseq.size() == 1 && GoodCSeq(found.cseq[0]->value, method) &&
              found.contentLength.size() <= 1;
  if (good && found.contentLength.size() == 1) {
    const std::string_view value = found.contentLength[0]->value;
    good = AllDigits(value) && std::stoul(std::string(value)) <= bodyBytes;
    // Bytes beyond Content-Length are left out of the message: with headerEnd 300 and 420 bytes
    // received, 116 are body, and a Content-Length of 100 gives a length of 404. Without the
    // header the body takes all 116.
    if (good) bodyLength = std::stoul(std::string(value));
  }
  if (good) {
    check.verdict = ECheck::kAccept;
    check.length = headerEnd + 4 + bodyLength;
    check.callId = std::string(found.callId[0]->value);
    return check;
  }
  // After a failed split the header list is incomplete, so its counts cannot support a reply.
  if (!split) return check;
  check.reply = BadRequest(found, method);
  if (!check.reply.empty()) check.verdict = ECheck::kBadRequest;
  return check;
}

}  // namespace SipX
