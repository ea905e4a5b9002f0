// TQelDimHtmlUtils: reads the attributes of one markup tag's text, as the direct-IM
// embeds and their framing write them: NAME="value" pairs after the tag name, names
// compared exactly.
//
// Threads: any; no state.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_HTML_UTILS_H
#define CLIENT_CONVERSATIONS_QEL_DIM_HTML_UTILS_H

#include <map>
#include <string>

#include "interfaces/unknown.h"

namespace QELOS {

using TQelTagAttributes = std::map<std::u16string, std::u16string>;

struct TQelDimHtmlUtils {
  // Files every NAME="value" pair from the first blank on into out (a later pair of a
  // name replaces the earlier one). A pair without its two quotes ends the reading.
  // Always 0.
  static HRESULT GetTagAttributes(const std::u16string& tagText, TQelTagAttributes& out);
  // The tag's name: the text after '<' up to the first blank or '>'.
  static std::u16string GetTagName(const std::u16string& tagText);
  static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_HTML_UTILS_H
