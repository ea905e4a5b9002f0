#include "client/markup/qel_html_parser.h"

#include <array>
#include <new>

namespace QELOS {
namespace {

// The quote texts a tag may use: the two quote characters and their references.
constexpr std::array<const char16_t*, 5> kQuotes = {u"'", u"\"", u"&#34;", u"&#39;", u"&quot;"};

int QuoteKind(TQelTextView quote) {
  for (size_t k = 0; k < kQuotes.size(); ++k) {
    if (QelEqualsNoCase(quote, kQuotes[k])) return static_cast<int>(k);
  }
  return -1;
}

// For each quote text, the start of its last occurrence in the input (any case), or -1:
// "does the quote occur again from here on" is then one comparison.
std::array<long, 5> LastQuoteStarts(TQelTextView text) {
  std::array<long, 5> last;
  last.fill(-1);
  for (size_t i = 0; i < text.size(); ++i) {
    for (size_t k = 0; k < kQuotes.size(); ++k) {
      if (QelStartsWithNoCase(text.substr(i), kQuotes[k])) last[k] = static_cast<long>(i);
    }
  }
  return last;
}

class TTokenizer {
 public:
  TTokenizer(TQelTextView text, TQelHtmlTokens& tokens)
      : m_text(text), m_tokens(tokens), m_lastQuote(LastQuoteStarts(text)) {}

  void Run() {
    for (size_t i = 0; i < m_text.size(); ++i) i = Step(i);
    if (!m_quote.empty()) m_token += m_quote;
    Flush(m_inTag);
  }

 private:
  // Handles the character at i; returns the index of the last character consumed.
  size_t Step(size_t i) {
    const char16_t c = m_text[i];
    if (c == u'"' || c == u'\'') {
      if (m_inTag) ToggleQuote(m_text.substr(i, 1));
      m_token.push_back(c);
    } else if (c == u'<') {
      if (!m_inTag) {
        Flush(false);
        m_inTag = true;
      } else {
        m_token += m_quote.empty() ? TQelTextView(u"&lt;") : TQelTextView(u"<");
      }
    } else if (c == u'>') {
      if (!m_inTag) {
        m_token += u"&gt;";
      } else if (!m_quote.empty() && m_lastQuote[QuoteKind(m_quote)] >= static_cast<long>(i)) {
        m_token.push_back(c);
      } else {
        Flush(true);
        m_inTag = false;
        m_quote.clear();
      }
    } else if (m_inTag) {
      for (size_t k = 2; k < kQuotes.size(); ++k) {
        const TQelTextView quote(kQuotes[k]);
        if (QelStartsWithNoCase(m_text.substr(i), quote)) {
          ToggleQuote(m_text.substr(i, quote.size()));
          m_token += m_text.substr(i, quote.size());
          return i + quote.size() - 1;
        }
      }
      m_token.push_back(c);
    } else {
      m_token.push_back(c);
    }
    return i;
  }

  void ToggleQuote(TQelTextView quote) {
    if (m_quote.empty()) {
      m_quote = quote;
    } else if (QelEqualsNoCase(m_quote, quote)) {
      m_quote.clear();
    }
  }

  // Pending text becomes a tag or a text token.
  void Flush(bool asTag) {
    if (asTag) {
      AddTag(m_token, m_tokens);
    } else if (!m_token.empty()) {
      AddText(m_token, m_tokens);
    }
    m_token.clear();
  }

  TQelTextView m_text;
  TQelHtmlTokens& m_tokens;
  std::array<long, 5> m_lastQuote;
  bool m_inTag = false;
  TQelText m_quote;
  TQelText m_token;
};

}  // namespace

HRESULT TQelHtmlParser::Parse(const char16_t* text, TQelHtmlTokens& tokens) {
  try {
    TQelHtmlTokens parsed;
    TTokenizer(text ? TQelTextView(text) : TQelTextView(), parsed).Run();
    tokens.insert(tokens.end(), parsed.begin(), parsed.end());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace QELOS
