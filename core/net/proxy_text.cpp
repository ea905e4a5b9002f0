/*
 * Each check walks a null-terminated text once and stops at the first character that breaks its
 * rule.
 */
#include "core/net/proxy_text.h"

namespace ZOLT {

bool ParseDottedAddress(const char16_t* text, uint32_t* address) {
  if (!text) return false;
  uint32_t value = 0;
  const char16_t* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != u'.') return false;
    uint32_t number = 0;
    int digits = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
      number = number * 10 + static_cast<uint32_t>(*p - u'0');
      // Tested at each digit, so number cannot overflow: "256" fails on its third digit and "0001"
      // on its fourth, while "010" passes as decimal 10.
      if (++digits > 3 || number > 255) return false;
    }
    if (digits == 0) return false;
    value = (value << 8) | number;
  }
  if (*p != 0) return false;
  // Reached only once the whole text has passed, so a failed parse leaves *address untouched.
  if (address) *address = value;
  return true;
}

bool FitsSocksField(const char16_t* text) {
  if (!text) return true;
  int length = 0;
  for (const char16_t* p = text; *p; ++p)
    if (*p > 0xFF || ++length > 0xFF) return false;
  return true;
}

bool IsHeaderText(const char16_t* text, bool latin1Only) {
  if (!text) return true;
  for (const char16_t* p = text; *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return false;
    if (latin1Only && *p > 0xFF) return false;
  }
  return true;
}

}  // namespace ZOLT
