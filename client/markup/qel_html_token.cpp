#include "client/markup/qel_html_token.h"

namespace QELOS {
namespace {

// The quote texts of attribute values, in the order they are tried.
constexpr const char16_t* kEntityQuotes[] = {u"&#34;", u"&#39;", u"&quot;"};

size_t SkipSpace(TQelTextView text, size_t i) {
  while (i < text.size() && QelIsTagSpace(text[i])) ++i;
  return i;
}

// The quote that opens a value at text[i], or an empty view.
TQelTextView OpeningQuote(TQelTextView text, size_t i) {
  if (i < text.size() && (text[i] == u'"' || text[i] == u'\'')) return text.substr(i, 1);
  for (const char16_t* quote : kEntityQuotes) {
    const TQelTextView q(quote);
    if (QelStartsWithNoCase(text.substr(i), q)) return q;
  }
  return {};
}

// Reads a value from text[i]; returns the index after it.
size_t ReadValue(TQelTextView text, size_t i, TQelText& value) {
  const TQelTextView quote = OpeningQuote(text, i);
  i += quote.size();
  if (quote.empty()) {
    for (; i < text.size() && !QelIsTagSpace(text[i]); ++i) {
      value.push_back(text[i] == u'"' ? u'?' : text[i]);
    }
    return i;
  }
  for (; i < text.size(); ++i) {
    const bool escaped = !value.empty() && value.back() == u'\\';
    if (!escaped && QelStartsWithNoCase(text.substr(i), quote)) return i + quote.size();
    value.push_back(text[i]);
  }
  return i;
}

}  // namespace

bool QelIsKeptEntity(TQelTextView piece) {
  if (piece.size() < 4 || piece.front() != u'&' || piece.back() != u';') return false;
  const char16_t second = piece[1];
  if (second == u'#') {
    for (size_t i = 2; i + 1 < piece.size(); ++i) {
      if (piece[i] < u'0' || piece[i] > u'9') return false;
    }
    return true;
  }
  return (second >= u'a' && second <= u'z') || (second >= u'A' && second <= u'Z') ||
         (second >= u'0' && second <= u'9');
}

TQelHtmlText::TQelHtmlText(TQelTextView source) {
  // From the end: an '&' stays when the first ';' after it closes a kept reference and
  // lies before the last '&' escaped so far. The nearest ';' is tracked on the way, so
  // the walk is linear.
  std::vector<bool> escape(source.size(), false);
  size_t nextSemi = TQelText::npos;
  size_t lastEscaped = TQelText::npos;
  size_t escapes = 0;
  for (size_t i = source.size(); i-- > 0;) {
    if (source[i] == u';') nextSemi = i;
    if (source[i] != u'&') continue;
    const bool kept = nextSemi != TQelText::npos && nextSemi < lastEscaped &&
                      QelIsKeptEntity(source.substr(i, nextSemi - i + 1));
    if (!kept) {
      escape[i] = true;
      lastEscaped = i;
      ++escapes;
    }
  }
  text.reserve(source.size() + 4 * escapes);
  for (size_t i = 0; i < source.size(); ++i) {
    text.push_back(source[i]);
    if (escape[i]) text += u"amp;";
  }
}

TQelHtmlTag::TQelHtmlTag(TQelTextView text) {
  if (QelStartsWithNoCase(text, u"!--")) {
    name = text;
    return;
  }
  size_t i = SkipSpace(text, 0);
  const size_t nameStart = i;
  while (i < text.size() && !QelIsTagSpace(text[i])) ++i;
  name = text.substr(nameStart, i - nameStart);
  for (int pass = 0; pass < kQelMaxTagAttributes && i < text.size(); ++pass) {
    i = SkipSpace(text, i);
    const size_t attrStart = i;
    while (i < text.size() && text[i] != u'=' && !QelIsTagSpace(text[i])) ++i;
    const TQelTextView attrName = text.substr(attrStart, i - attrStart);
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] != u'=') continue;  // a bare name is dropped
    i = SkipSpace(text, i + 1);
    TQelText value;
    i = ReadValue(text, i, value);
    attributes.push_back({TQelText(attrName), std::move(value)});
  }
}

void TQelHtmlTag::AddAttribute(TQelTextView attrName, TQelTextView attrValue) {
  attributes.push_back({TQelText(attrName), TQelText(attrValue)});
}

bool TQelHtmlTag::ContainsAttributeName(TQelTextView attrName) const {
  for (const TQelHtmlAttribute& attribute : attributes) {
    if (QelEqualsNoCase(attribute.name, attrName)) return true;
  }
  return false;
}

void AddTag(TQelTextView text, TQelHtmlTokens& tokens) {
  tokens.push_back(std::make_shared<TQelHtmlTag>(text));
}

void AddText(TQelTextView text, TQelHtmlTokens& tokens) {
  tokens.push_back(std::make_shared<TQelHtmlText>(text));
}

}  // namespace QELOS
