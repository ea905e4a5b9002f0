// The tokens of IM HTML: runs of text and tags (name and attributes as written), kept in
// an ordered array that holds one reference to each token. A tag may appear in the
// array more than once (a misnested tag that is reopened is the same object).
// Threads: a token array is used by one thread at a time.
#ifndef CLIENT_MARKUP_QEL_HTML_TOKEN_H
#define CLIENT_MARKUP_QEL_HTML_TOKEN_H

#include <memory>
#include <vector>

#include "client/markup/qel_markup_text.h"

namespace QELOS {

class TQelHtmlToken {
 public:
  virtual ~TQelHtmlToken() = default;
  virtual bool IsText() const = 0;
};

using TQelHtmlTokenPtr = std::shared_ptr<TQelHtmlToken>;
using TQelHtmlTokens = std::vector<TQelHtmlTokenPtr>;

// A run of text. Every '&' in it begins a reference: stray ones are escaped as "&amp;"
// when the token is made.
class TQelHtmlText : public TQelHtmlToken {
 public:
  explicit TQelHtmlText(TQelTextView text);
  bool IsText() const override { return true; }
  TQelText text;
};

struct TQelHtmlAttribute {
  TQelText name;
  TQelText value;
};

// A tag: the name (the text up to the first white space: "font", "/FONT", "br/", or the
// whole text of a comment "!--...") and its attributes in order, case as written.
class TQelHtmlTag : public TQelHtmlToken {
 public:
  TQelHtmlTag() = default;
  // Parses the text between the angle brackets.
  explicit TQelHtmlTag(TQelTextView text);
  bool IsText() const override { return false; }

  bool IsEnd() const { return !name.empty() && name[0] == u'/'; }
  void AddAttribute(TQelTextView attrName, TQelTextView attrValue);
  // True when an attribute of that name exists (ASCII case ignored).
  bool ContainsAttributeName(TQelTextView attrName) const;

  TQelText name;
  std::vector<TQelHtmlAttribute> attributes;
};

// At most this many attributes are read from one tag; the rest of its text is ignored.
constexpr int kQelMaxTagAttributes = 4096;

// True when text[0..] is a reference the text tokens keep: at least 4 units, '&' first,
// ';' last, and "#" with only decimal digits, or an ASCII letter or digit, second.
bool QelIsKeptEntity(TQelTextView piece);

// New tokens appended to the array (std::bad_alloc when memory runs out).
void AddTag(TQelTextView text, TQelHtmlTokens& tokens);
void AddText(TQelTextView text, TQelHtmlTokens& tokens);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_TOKEN_H
