// TQelHtmlNormalizer: turns a token array into one with balanced tags, one HTML/BODY
// wrapper, normalised white space and readable colours.
// Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_HTML_NORMALIZER_H
#define CLIENT_MARKUP_QEL_HTML_NORMALIZER_H

#include "client/markup/qel_html_token.h"

namespace QELOS {

// At most this many tags are open at once: a start tag beyond it is dropped (its text
// stays), which also bounds the work of closing and reopening misnested tags.
constexpr size_t kQelMaxOpenTags = 100;

class TQelHtmlNormalizer {
 public:
  // Normalises tokens in place (rich-text flavour when richText). E_INVALIDARG when a
  // FONT colour is no colour, E_UNEXPECTED for a missing token, E_OUTOFMEMORY; on
  // failure the array keeps its tokens (tags in it may have been renamed).
  static HRESULT Normalize(TQelHtmlTokens& tokens, bool richText);
};

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_NORMALIZER_H
