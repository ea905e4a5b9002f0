/*
 * Turns IM HTML into an XHTML document, and cuts such a document down to a fragment.
 * ConvertHtmlToXhtml sends one token array through parsing, normalising, validating and writing,
 * and the first failure ends the run. The writer emits tokens in order and does no nesting of its
 * own, so well-formed output needs the balanced array that the earlier stages leave. Its text
 * grows in m_output and is handed out once all tokens are written. DivXhtml depends on the exact
 * header, lower-case names and closing tags that the writer produces.
 */
#include "client/markup/qel_html_to_xhtml.h"

#include <new>
#include <set>

#include "client/markup/qel_html_colour.h"
#include "client/markup/qel_html_normalizer.h"
#include "client/markup/qel_html_parser.h"
#include "client/markup/qel_html_validator.h"
#include "client/markup/qel_xhtml_entities.h"

namespace QELOS {

// DivXhtml compares the start of a document with this text unit by unit, so after a change here it
// refuses documents that were written before.
const char16_t kXhtmlHeader[] =
    u"<?xml version=\"1.0\" standalone=\"yes\"?>"
    u"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    u"\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";

namespace {

void ReplaceNonXml(TQelText& text) {
  for (char16_t& c : text) {
    if (!QelIsXmlChar(c)) c = u'?';
  }
}

// Digits are stored lowest first and written backwards: 160 is held as 0, 6, 1. The do loop gives
// zero its one digit, and the ten digits a uint32_t can need fit the buffer.
void AppendNumber(TQelText& out, uint32_t value) {
  char16_t digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Leaves out the controls below 0x20 except tab, line feed and carriage return, the surrogates,
// and 0xFFFE and 0xFFFF; a numeric reference to one of these would make the document ill-formed.
bool IsXmlCodePoint(uint32_t code) {
  return code == 9 || code == 10 || code == 13 || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// A comment tag ("!--" text "--") that XML can carry: no "--" inside, no final '-'.
bool IsWellFormedComment(TQelTextView name) {
  // The shortest form is five units, the opening "!--" and the closing "--" with nothing between.
  // The length test keeps the two from sharing hyphens and size() - 5 from wrapping.
  if (name.size() < 5 || name.substr(name.size() - 2) != u"--") return false;
  const TQelTextView inner = name.substr(3, name.size() - 5);
  return inner.find(u"--") == TQelTextView::npos && (inner.empty() || inner.back() != u'-');
}

// The end of the body start tag that begins at text[start]: the first '>' outside a
// double-quoted value; npos when there is none.
size_t StartTagEnd(TQelTextView text, size_t start) {
  // Tracking double quotes is enough for documents written here, since ConvertTag puts attribute
  // values between them.
  bool quoted = false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == u'"') quoted = !quoted;
    if (text[i] == u'>' && !quoted) return i;
  }
  return TQelTextView::npos;
}

}  // namespace

HRESULT TQelHtmlToXhtml::Convert(TQelHtmlTokens& tokens, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    // Assigning drops what an earlier call left, so one object can convert several arrays in turn.
    m_output = kXhtmlHeader;
    for (const TQelHtmlTokenPtr& token : tokens) {
      if (!token) return E_UNEXPECTED;
      HRESULT hr;
      if (token->IsText()) {
        auto& text = static_cast<TQelHtmlText&>(*token);
        // Cleaning happens before the virtual calls, so an override also receives replaced
        // characters.
        ReplaceNonXml(text.text);
        hr = ConvertText(text);
      } else {
        auto& tag = static_cast<TQelHtmlTag&>(*token);
        ReplaceNonXml(tag.name);
        for (TQelHtmlAttribute& attribute : tag.attributes) {
          ReplaceNonXml(attribute.name);
          ReplaceNonXml(attribute.value);
        }
        hr = ConvertTag(tag);
      }
      if (hr < 0) return hr;
    }
    return QelHandOut(m_output, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelHtmlToXhtml::ConvertText(const TQelHtmlText& text) {
  AppendText(text.text);
  return S_OK;
}

// References stay only where XML reads them without a document type: the five
// predefined names and numeric references to XML characters. Another XHTML name
// becomes its numeric reference; anything else has its '&' escaped.
void TQelHtmlToXhtml::AppendText(TQelTextView text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'<') {
      m_output += u"&lt;";
    } else if (c == u'>') {
      m_output += u"&gt;";
    } else if (c != u'&') {
      m_output.push_back(c);
    } else {
      const size_t semi = text.find(u';', i + 1);
      const TQelTextView body =
          semi == TQelTextView::npos ? TQelTextView() : text.substr(i + 1, semi - i - 1);
      // '#' and at most seven decimal digits: enough for 1114111, the highest code point, and too
      // few to overflow code.
      if (body.size() >= 2 && body[0] == u'#' && body.size() <= 8 &&
          body.find_first_not_of(u"0123456789", 1) == TQelTextView::npos) {
        uint32_t code = 0;
        for (char16_t d : body.substr(1)) code = code * 10 + (d - u'0');
        // A number XML does not allow, such as 0, falls through to the end of the branch: the '&'
        // is escaped, i stays on it, and "#0;" follows as plain text.
        if (IsXmlCodePoint(code)) {
          m_output += text.substr(i, semi - i + 1);
          i = semi;
          continue;
        }
      } else if (body == u"amp" || body == u"lt" || body == u"gt" || body == u"quot" ||
                 body == u"apos") {
        m_output += text.substr(i, semi - i + 1);
        i = semi;
        continue;
      } else if (!body.empty()) {
        // When the lookup gives 160, for example, the numeric reference 160 is written. Zero or
        // less means an unknown name, and its '&' is escaped.
        const int32_t code = QelXhtmlEntityCode(body.data(), static_cast<int>(body.size()));
        if (code > 0) {
          m_output += u"&#";
          AppendNumber(m_output, static_cast<uint32_t>(code));
          m_output.push_back(u';');
          i = semi;
          continue;
        }
      }
      m_output += u"&amp;";
    }
  }
}

HRESULT TQelHtmlToXhtml::ConvertTag(const TQelHtmlTag& tag) {
  // Attributes of br and hr are not written. The comparison needs the bare name; the normaliser
  // has already cut the slash from br/.
  if (QelEqualsNoCase(tag.name, u"br")) {
    m_output += u"<br/>";
    return S_OK;
  }
  if (QelEqualsNoCase(tag.name, u"hr")) {
    m_output += u"<hr/>";
    return S_OK;
  }
  // XML compares names by case, so a start tag and an end tag that differ only in case match only
  // once both are lowered.
  const TQelText name = QelToLower(tag.name);
  if (QelStartsWithNoCase(name, u"!--")) {
    if (IsWellFormedComment(name)) m_output += u"<" + name + u">";
    return S_OK;
  }
  // Other declarations ("!", "/!...") have no XML form.
  if (name.empty() || name[0] == u'!' || name.rfind(u"/!", 0) == 0) return S_OK;
  m_output.push_back(u'<');
  m_output += name;
  std::set<TQelText> written;  // XML allows an attribute once
  for (const TQelHtmlAttribute& attribute : tag.attributes) {
    TQelText attrName = QelToLower(attribute.name);
    // Names are compared after lowering, so Color and color count as one attribute; the first is
    // written and later ones are skipped.
    if (attrName.empty() || !written.insert(attrName).second) continue;
    m_output.push_back(u' ');
    m_output += attrName;
    m_output += u"=\"";
    QelAppendEscaped(m_output, attribute.value);
    m_output.push_back(u'"');
  }
  // The normaliser leaves images without an end tag, so the element has to be closed here.
  if (QelStartsWithNoCase(name, u"img")) m_output.push_back(u'/');
  m_output.push_back(u'>');
  return S_OK;
}

HRESULT ConvertHtmlToXhtml(const char16_t* html, unsigned allowedContent, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (QelBoundedLength(html) == SIZE_MAX) return E_INVALIDARG;
  TQelHtmlTokens tokens;
  HRESULT hr = TQelHtmlParser::Parse(html, tokens);
  // Normalising must come before validating: the validator drops a start tag that has no end tag,
  // and here such tags still get one.
  if (hr >= 0) hr = TQelHtmlNormalizer::Normalize(tokens, false);
  if (hr >= 0) hr = TQelHtmlValidator::Validate(tokens, allowedContent, false);
  if (hr >= 0) hr = TQelHtmlToXhtml().Convert(tokens, out);
  return hr;
}

HRESULT DivXhtml(QUIB::TBstr& xhtml) {
  try {
    const TQelTextView text(xhtml.GetString(), static_cast<size_t>(xhtml.GetLength()));
    const TQelText head = TQelText(kXhtmlHeader) + u"<html>";
    constexpr TQelTextView kTail = u"</body></html>";
    constexpr TQelTextView kBody = u"<body";
    // The length test comes first; it keeps the three compared parts from overlapping and makes
    // the read of the unit after "<body" valid.
    if (text.size() < head.size() + kBody.size() + kTail.size() ||
        text.substr(0, head.size()) != head ||
        text.substr(text.size() - kTail.size()) != kTail ||
        text.substr(head.size(), kBody.size()) != kBody) {
      return E_INVALIDARG;
    }
    const size_t bodyEnd = StartTagEnd(text, head.size());
    const size_t contentEnd = text.size() - kTail.size();
    const char16_t after = text[head.size() + kBody.size()];
    // The unit after the name must end it, so a longer name that begins with body is refused. If
    // the start tag lacks its own '>', the search finds the one in the tail, at or beyond
    // contentEnd, and that is refused too.
    if (bodyEnd == TQelTextView::npos || bodyEnd >= contentEnd ||
        (after != u'>' && !QelIsTagSpace(after))) {
      return E_INVALIDARG;
    }
    const TQelHtmlTag body(text.substr(head.size() + 1, bodyEnd - head.size() - 1));
    TQelText colour;
    for (const TQelHtmlAttribute& attribute : body.attributes) {
      TQelText normal;
      if (QelEqualsNoCase(attribute.name, u"bgcolor")) {
        // The last bgcolor decides: an invalid or empty one clears an earlier colour, and the
        // content then gets no font element.
        colour = QelNormalizeColour(attribute.value, normal) ? normal : TQelText();
      }
    }
    // content still points into xhtml, so the fragment must be complete before TryAssign replaces
    // the string.
    const TQelTextView content = text.substr(bodyEnd + 1, contentEnd - bodyEnd - 1);
    TQelText fragment;
    if (colour.empty()) {
      fragment = content;
    } else {
      fragment = u"<font style=\"background-color: " + colour + u"\">";
      fragment += content;
      fragment += u"</font>";
    }
    if (!xhtml.TryAssign(fragment.c_str(), static_cast<int>(fragment.size()))) return E_OUTOFMEMORY;
    if (!fragment.empty() && xhtml.IsEmpty()) return E_OUTOFMEMORY;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace QELOS
