// Address texts of the peer sockets and the mapper: dotted IPv4 text (exactly four
// decimal parts, nothing else) to a host-order number and back.
// Threads: any; no state.
#ifndef CORE_PEER_PEER_ADDRESS_H
#define CORE_PEER_PEER_ADDRESS_H

#include <stdint.h>

#include "runtime/bstr.h"

namespace ZOLT {

// True when text is "a.b.c.d" with four decimal parts of at most 255 (the address to
// *address when it is not null); false for names, short forms, ports and null.
bool PeerParseDotted(const char16_t* text, uint32_t* address);
inline bool PeerIsDotted(const char16_t* text) { return PeerParseDotted(text, nullptr); }
// "a.b.c.d" of a host-order address.
QUIB::TBstr PeerFormatDotted(uint32_t address);

}  // namespace ZOLT

#endif  // CORE_PEER_PEER_ADDRESS_H
