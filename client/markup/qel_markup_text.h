// Small text helpers shared by the markup conversions: UTF-16 strings as std::u16string
// (amortised appends), ASCII case folding, the tag white-space set, and the bound on the
// size of a text the conversions accept.
// Threads: any; no state.
#ifndef CLIENT_MARKUP_QEL_MARKUP_TEXT_H
#define CLIENT_MARKUP_QEL_MARKUP_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "interfaces/quib_types.h"
#include "runtime/bstr.h"

namespace QELOS {

using TQelText = std::u16string;
using TQelTextView = std::u16string_view;

// Texts longer than this many UTF-16 units are refused by every conversion
// (E_INVALIDARG): the conversions' outputs grow linearly, but with a large factor.
constexpr size_t kQelMaxMarkupLength = size_t{1} << 20;

inline char16_t QelLowerAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
inline char16_t QelUpperAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
TQelText QelToLower(TQelTextView text);
TQelText QelToUpper(TQelTextView text);
bool QelEqualsNoCase(TQelTextView a, TQelTextView b);
bool QelStartsWithNoCase(TQelTextView text, TQelTextView prefix);
// Tab, line feed, form feed, carriage return, space and the zero-width space.
bool QelIsTagSpace(char16_t c);
// U+0009, U+000A, U+000D, U+0020..U+D7FF, U+E000..U+FFFD.
bool QelIsXmlChar(char16_t c);
// The length of a 0-terminated text (0 for null), or SIZE_MAX past the size bound.
size_t QelBoundedLength(const char16_t* text);
// A runtime string for *out (a new block the caller frees); E_OUTOFMEMORY.
HRESULT QelHandOut(TQelTextView text, char16_t** out);
// UTF-8 to UTF-16 and back; invalid bytes become U+FFFD.
TQelText QelFromUtf8(const char* bytes, size_t length);
std::string QelToUtf8(TQelTextView text);
// & < > " as &amp; &lt; &gt; &quot; (the runtime's entity escape, without its copies).
void QelAppendEscaped(TQelText& out, TQelTextView text);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_MARKUP_TEXT_H
