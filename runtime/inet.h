// Small text utilities of the runtime's C API: IPv4 addresses as dotted text and
// host-order numbers (the first dotted part in the top byte), host-and-port texts,
// private address ranges, URL percent-encoding of UTF-16 text through UTF-8, and the
// canonical form of a screen name.
//
// Out-strings are the caller's. Every function but the screen-name domain list is
// stateless and may be called from any thread; the domain list is process-wide and
// unlocked: set it up (or let the first canonicalisation install the defaults of
// runtime/sn_domains.h) before other threads use it.
#ifndef RUNTIME_INET_H
#define RUNTIME_INET_H

#include "runtime/bstr.h"

extern "C" {

// Parses "a.b.c.d" with an optional ":port"; address and port may be null. The short
// forms are taken: "10.1" is 10.0.0.1, a single number is the whole address, and the
// last part fills the bytes left. Refused: a part above 255 before the last, a last
// part too large for the bytes it fills, a negative part, more than four parts,
// anything else after the last part than ':' or the end, and a port outside 0..65535.
// An empty text is 0.0.0.0. Without a port, *port is 0.
QUIB_API bool QuibInetAtoN(const char16_t* text, uint32_t* address, int32_t* port);
// "%d.%d.%d.%d" and "%d.%d.%d.%d:%d".
QUIB_API void QuibInetNtoA(uint32_t address, QUIB::TBstr& out);
QUIB_API void QuibInetNtoAEx(uint32_t address, int32_t port, QUIB::TBstr& out);
// Splits at the first ':' into host and the decimal port after it; without ':' the
// host is the whole text and the port defaultPort. Returns the port (also stored in
// *port when port is not null). The host is not checked.
QUIB_API int32_t QuibInetParse(const char16_t* text, int32_t defaultPort, QUIB::TBstr& host,
                               int32_t* port);
// False for a null or empty text and for exactly "0.0.0.0"; no parsing.
QUIB_API bool QuibInetIsValid(const char16_t* text);
// True for addresses in 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; false for any
// other address and for a text that does not parse.
QUIB_API bool QuibInetIsNonroutable(const char16_t* text);

// The UTF-8 bytes of text: a space becomes '+', ASCII letters and digits and the
// bytes in keep stay, every other byte becomes %XX (upper-case hex). False only when
// memory runs out. QuibUrlEncode keeps "!'()*-._".
QUIB_API bool QuibUrlEncodeEx(const char16_t* text, const char* keep, QUIB::TBstr& out);
QUIB_API bool QuibUrlEncode(const char16_t* text, QUIB::TBstr& out);
// Reverses the encoding: %XX gives that byte, '+' a space, other units below 256 are
// taken as bytes; the bytes are read as UTF-8. False (out unchanged) for a '%' not
// followed by two hex digits and for a unit above 255.
QUIB_API bool QuibUrlDecode(const char16_t* text, QUIB::TBstr& out);

// Replaces the domain list with copies of the first count entries (stopping at a null
// entry). Nothing happens for a null list or a count below 1.
QUIB_API void QuibSetScreenNameDomains(const char16_t* const* domains, int32_t count);
// out = the name in screen-name normal form (spaces removed, A-Z lowered), without
// "@domain" when the text after its first '@' is exactly one of the listed domains.
QUIB_API void QuibCanonicalizeScreenName(const char16_t* name, QUIB::TBstr& out);

}  // extern "C"

namespace QUIB {

// Module hook run by the runtime's shut-down: destroys the domain list.
void InetTerm();

}  // namespace QUIB

#endif  // RUNTIME_INET_H
