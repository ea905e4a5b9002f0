// Checks and forms of the texts that proxy handshakes put on the wire: SOCKS fields
// (one byte per character, at most 255 bytes), HTTP header texts (no control
// characters), and the strict dotted IPv4 form that decides whether a destination is
// sent as an address or as a name. Stateless: any thread.
#ifndef CORE_NET_PROXY_TEXT_H
#define CORE_NET_PROXY_TEXT_H

#include <stdint.h>

namespace ZOLT {

// True for exactly four decimal parts of 0..255 joined by dots ("10.1.2.3"); the
// address in host order (first part in the top byte) goes to *address when not null.
bool ParseDottedAddress(const char16_t* text, uint32_t* address);

// True when text (null counts as empty) fits a SOCKS field: at most 255 characters,
// none above 255.
bool FitsSocksField(const char16_t* text);

// True when text (null counts as empty) holds no control character (below 0x20, or
// 0x7F) and, with latin1Only, no character above 255.
bool IsHeaderText(const char16_t* text, bool latin1Only);

// True for a port a request can carry (1..65535).
inline bool IsWirePort(int32_t port) { return port > 0 && port <= 0xFFFF; }

}  // namespace ZOLT

#endif  // CORE_NET_PROXY_TEXT_H
