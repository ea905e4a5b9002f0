// TQelHtmlValidator: cuts a normalised token array down to the allowed tags and
// attributes (client/markup/qel_tag_rules.h) for the IM's allowed content.
// Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_HTML_VALIDATOR_H
#define CLIENT_MARKUP_QEL_HTML_VALIDATOR_H

#include "client/markup/qel_html_token.h"

namespace QELOS {

// The IM's allowed-content bits.
constexpr unsigned kQelAllowImages = 0x1;
constexpr unsigned kQelAllowObjects = 0x2;
constexpr unsigned kQelAllowFileUris = 0x4;

class TQelHtmlValidator {
 public:
  // Removes the tags that fail their checks (with the end tag that closes a removed
  // start tag) and the attributes that fail theirs. E_UNEXPECTED for a missing token.
  static HRESULT Validate(TQelHtmlTokens& tokens, unsigned allowedContent, bool richText);
};

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_VALIDATOR_H
