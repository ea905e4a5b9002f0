/*
 * Scans an address text for its exact shape before QuibInetAtoN converts it, and turns a number
 * back into text.
 */
#include "core/peer/peer_address.h"

#include "runtime/inet.h"

namespace ZOLT {

bool PeerParseDotted(const char16_t* text, uint32_t* address) {
  if (!text || !*text) return false;
  int dots = 0, digits = 0;
  for (const char16_t* p = text; *p; ++p) {
    if (*p == u'.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (*p >= u'0' && *p <= u'9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  // "1.2.3" fails with two dots, "1.2.3." with no digit after the third.
  if (dots != 3 || digits == 0) return false;
  uint32_t value = 0;
  if (!QuibInetAtoN(text, &value, nullptr)) return false;
  if (address) *address = value;
  return true;
}

QUIB::TBstr PeerFormatDotted(uint32_t address) {
  QUIB::TBstr text;
  QuibInetNtoA(address, text);
  return text;
}

}  // namespace ZOLT
