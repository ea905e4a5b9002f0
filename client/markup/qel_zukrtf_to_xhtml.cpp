/*
 * Turns rich text into XHTML in stages: ConvertZukrtfToXhtml parses the text into tokens,
 * normalises them, validates them against the allowed content and hands them to a temporary
 * TQelZukrtfToXhtml to write. That writer rewrites font and img tags and leaves other tags to its
 * base class. One piece of state crosses from token to token: the sml value of a font tag waits in
 * m_pendingSet, and the next text token is then written as an emoticon image instead of text.
 */
#include "client/markup/qel_zukrtf_to_xhtml.h"

#include <new>

#include "client/markup/qel_html_colour.h"
#include "client/markup/qel_html_normalizer.h"
#include "client/markup/qel_html_parser.h"
#include "client/markup/qel_html_validator.h"
#include "client/conversations/qel_pixo_utils.h"
#include "runtime/encoding.h"

namespace QELOS {
namespace {

int32_t DecimalValue(const TQelText& text) {
  return QUIB::TBstr(text.c_str()).ToInt(10);
}

}  // namespace

const char16_t* FontPtsizeToSize(int32_t points) {
  // The first limit that fits wins: 8 points gives "1", 9 and 10 give "2", 14 gives "4". Zero and
  // negative sizes also give "1", and anything above 100 falls back to "3", the size for 11 or 12
  // points.
  if (points < 9) return u"1";
  if (points <= 10) return u"2";
  if (points <= 12) return u"3";
  if (points <= 16) return u"4";
  if (points <= 21) return u"5";
  if (points <= 30) return u"6";
  if (points <= 100) return u"7";
  return u"3";
}

HRESULT TQelZukrtfToXhtml::Convert(TQelHtmlTokens& tokens, const char16_t* cookie,
                                   char16_t** out) {
  m_cookie = cookie ? cookie : u"";
  // A font with sml may have had no text after it in an earlier run, and its set must not turn
  // this run's first text into an image.
  m_pendingSet.clear();
  return TQelHtmlToXhtml::Convert(tokens, out);
}

HRESULT TQelZukrtfToXhtml::ConvertTag(const TQelHtmlTag& tag) {
  if (QelEqualsNoCase(tag.name, u"font")) return ConvertFont(tag);
  if (QelEqualsNoCase(tag.name, u"img")) return ConvertImage(tag);
  return TQelHtmlToXhtml::ConvertTag(tag);
}

HRESULT TQelZukrtfToXhtml::ConvertFont(const TQelHtmlTag& tag) {
  TQelHtmlTag copy;
  copy.name = tag.name;
  // Looked up before the loop so that an explicit size wins over ptsize whichever comes first in
  // the tag.
  const bool hasSize = tag.ContainsAttributeName(u"size");
  for (const TQelHtmlAttribute& attribute : tag.attributes) {
    if (QelEqualsNoCase(attribute.name, u"back")) {
      // Written in the colour's normal form (a second BACK was not normalised earlier);
      // an empty colour, which passes as a colour, gives no style.
      TQelText colour;
      if (QelNormalizeColour(attribute.value, colour) && !colour.empty()) {
        copy.AddAttribute(u"style", u"background-color: " + colour);
      }
    } else if (QelEqualsNoCase(attribute.name, u"lang")) {
      QUIB::TBstr language;
      QuibZukToIsoLang(DecimalValue(attribute.value), &language);
      copy.AddAttribute(attribute.name, language.IsEmpty() ? u"?" : language.GetString());
    } else if (QelEqualsNoCase(attribute.name, u"ptsize")) {
      if (!hasSize) copy.AddAttribute(u"size", FontPtsizeToSize(DecimalValue(attribute.value)));
    } else if (QelEqualsNoCase(attribute.name, u"sml")) {
      // Kept for ConvertText and not written as an attribute. An empty value leaves the set empty,
      // so the text that follows stays text.
      m_pendingSet = attribute.value;
    } else {
      copy.attributes.push_back(attribute);
    }
  }
  return TQelHtmlToXhtml::ConvertTag(copy);
}

HRESULT TQelZukrtfToXhtml::ConvertImage(const TQelHtmlTag& tag) {
  // Only an id makes a direct-IM image. With cookie C, id "1" becomes src "zukdim:/C/1", and the
  // tag's old src moves to alt, leaving the link as the source.
  if (!tag.ContainsAttributeName(u"id")) return TQelHtmlToXhtml::ConvertTag(tag);
  TQelHtmlTag copy;
  copy.name = tag.name;
  for (const TQelHtmlAttribute& attribute : tag.attributes) {
    if (QelEqualsNoCase(attribute.name, u"id")) {
      copy.AddAttribute(u"src", u"zukdim:/" + m_cookie + u"/" + attribute.value);
    } else if (QelEqualsNoCase(attribute.name, u"src")) {
      copy.AddAttribute(u"alt", attribute.value);
    } else {
      copy.attributes.push_back(attribute);
    }
  }
  return TQelHtmlToXhtml::ConvertTag(copy);
}

HRESULT TQelZukrtfToXhtml::ConvertText(const TQelHtmlText& text) {
  if (m_pendingSet.empty()) return TQelHtmlToXhtml::ConvertText(text);
  QUIB::TBstr key;
  // The token's text still holds entities, while the emoticon key needs the real characters:
  // ":&lt;" becomes ":<" for the URL lookup and is escaped again when written into alt.
  if (!QuibEntityUnescape(text.text.c_str(), &key)) return E_OUTOFMEMORY;
  const TQelText url = QelEmoticonPixoUrl(m_pendingSet.c_str(), key.GetString());
  m_output += u"<img src=\"";
  QelAppendEscaped(m_output, url);
  m_output += u"\" alt=\"";
  QelAppendEscaped(m_output, TQelTextView(key.GetString(), static_cast<size_t>(key.GetLength())));
  m_output += u"\"/>";
  m_pendingSet.clear();
  return S_OK;
}

HRESULT ConvertZukrtfToXhtml(const char16_t* richText, const char16_t* cookie,
                             unsigned allowedContent, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (QelBoundedLength(richText) == SIZE_MAX) return E_INVALIDARG;
  TQelHtmlTokens tokens;
  HRESULT hr = TQelHtmlParser::Parse(richText, tokens);
  // Each stage runs only when the one before succeeded, so the validator sees normalised tokens
  // and the writer sees validated ones.
  if (hr >= 0) hr = TQelHtmlNormalizer::Normalize(tokens, true);
  if (hr >= 0) hr = TQelHtmlValidator::Validate(tokens, allowedContent, true);
  if (hr >= 0) hr = TQelZukrtfToXhtml().Convert(tokens, cookie, out);
  return hr;
}

}  // namespace QELOS
