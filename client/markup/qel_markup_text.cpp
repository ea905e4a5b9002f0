/*
 * Converts, compares and copies the UTF-16 text that the markup conversions pass around. The
 * comparisons and case changes fold ASCII letters only, one unit at a time, so other letters must
 * match exactly. The two UTF-8 converters work on code points and put U+FFFD in place of what they
 * cannot decode, so neither reports an error. No state is kept: results are returned by value,
 * appended to the caller's string or, in QelHandOut, allocated for the caller.
 */
#include "client/markup/qel_markup_text.h"

#include "runtime/alloc_string.h"

namespace QELOS {

TQelText QelToLower(TQelTextView text) {
  TQelText out(text);
  for (char16_t& c : out) c = QelLowerAscii(c);
  return out;
}

TQelText QelToUpper(TQelTextView text) {
  TQelText out(text);
  for (char16_t& c : out) c = QelUpperAscii(c);
  return out;
}

bool QelEqualsNoCase(TQelTextView a, TQelTextView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (QelLowerAscii(a[i]) != QelLowerAscii(b[i])) return false;
  }
  return true;
}

bool QelStartsWithNoCase(TQelTextView text, TQelTextView prefix) {
  return text.size() >= prefix.size() && QelEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool QelIsTagSpace(char16_t c) {
  return c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 0x200B;
}

bool QelIsXmlChar(char16_t c) {
  // A single unit is judged, so both halves of a surrogate pair fail, although the character they
  // form is legal in XML.
  return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
}

size_t QelBoundedLength(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n] != 0) {
    // Exactly kQelMaxMarkupLength units still pass; one more ends the scan, however long the text
    // is.
    if (++n > kQelMaxMarkupLength) return SIZE_MAX;
  }
  return n;
}

HRESULT QelHandOut(TQelTextView text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocStringLen(text.data(), static_cast<int32_t>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

TQelText QelFromUtf8(const char* bytes, size_t length) {
  TQelText out;
  out.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < length) {
    const unsigned char b = s[i];
    // Stays U+FFFD, with need 0, for a byte that cannot start a sequence: a stray continuation
    // byte, 0xC0, 0xC1, or 0xF5 and above.
    uint32_t cp = 0xFFFD;
    size_t need = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
    }
    ++i;
    if (need > 0) {
      size_t k = 0;
      for (; k < need && i + k < length && (s[i + k] & 0xC0) == 0x80; ++k) {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      const bool overlong = (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
      if (k < need || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        // Only the valid continuation bytes are skipped, so the byte that broke the sequence is
        // read afresh: E2 82 41 gives U+FFFD and then 'A'.
        i += k;
      } else {
        i += need;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string QelToUtf8(TQelTextView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The ++i takes the low half too, so the loop does not meet it again as a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void QelAppendEscaped(TQelText& out, TQelTextView text) {
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace QELOS
