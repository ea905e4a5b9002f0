// TQelHtmlParser: the forgiving tokenizer of IM HTML. Text runs and tags become tokens;
// '<' and '>' that belong to no tag are written as references.
// Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_HTML_PARSER_H
#define CLIENT_MARKUP_QEL_HTML_PARSER_H

#include "client/markup/qel_html_token.h"

namespace QELOS {

class TQelHtmlParser {
 public:
  // Appends the tokens of text to tokens; on failure (E_OUTOFMEMORY) the array is
  // unchanged. A null text gives no tokens.
  static HRESULT Parse(const char16_t* text, TQelHtmlTokens& tokens);
};

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_PARSER_H
