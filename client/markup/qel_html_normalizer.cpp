/*
 * Rewrites a token array in fixed passes so that later stages can rely on nested, closed tags
 * inside one HTML and BODY pair. Wrappers come out first, then names and line breaks are unified,
 * tags are balanced on a stack of open tags, the wrapper goes back and colours are settled last.
 * That order matters: the colour pass pairs FONT and BODY with their end tags, which holds only
 * after balancing and wrapping. Passes hand over through m_in and m_out, and the caller's array is
 * replaced only after success, though its tag objects are shared and edited in place.
 */
#include "client/markup/qel_html_normalizer.h"

#include <new>

#include "client/markup/qel_html_colour.h"

namespace QELOS {
namespace {

using TTagPtr = std::shared_ptr<TQelHtmlTag>;

// Gives null for a text token, so callers test one pointer. The token itself must not be null,
// which Run checks before the first pass.
TQelHtmlTag* AsTag(const TQelHtmlTokenPtr& token) {
  return token->IsText() ? nullptr : static_cast<TQelHtmlTag*>(token.get());
}

bool NameIs(const TQelHtmlTag* tag, TQelTextView name) {
  return tag && QelEqualsNoCase(tag->name, name);
}

TQelHtmlTokenPtr NewTag(TQelTextView name) {
  auto tag = std::make_shared<TQelHtmlTag>();
  tag->name = name;
  return tag;
}

// Scans once from left to right and does not look again at what it inserted. find must not be
// empty: an empty match would leave i in place and the loop would not end.
void ReplaceAll(TQelText& text, TQelTextView find, TQelTextView with) {
  TQelText out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (TQelTextView(text).substr(i, find.size()) == find) {
      out += with;
      i += find.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  text.swap(out);
}

class TNormalizer {
 public:
  TNormalizer(TQelHtmlTokens& tokens, bool richText) : m_in(tokens), m_richText(richText) {}

  HRESULT Run() {
    for (const TQelHtmlTokenPtr& token : m_in) {
      if (!token) return E_UNEXPECTED;
    }
    TakeWrappers();
    RenameAndTrimBreaks();
    Balance();
    Wrap();
    const HRESULT hr = Colours();
    if (hr >= 0) m_in.swap(m_out);
    return hr;
  }

 private:
  // Step 1: HTML, /HTML, BODY and /BODY go; the last BODY is kept for the wrapper.
  void TakeWrappers() {
    TQelHtmlTokens kept;
    kept.reserve(m_in.size());
    for (TQelHtmlTokenPtr& token : m_in) {
      TQelHtmlTag* tag = AsTag(token);
      if (NameIs(tag, u"BODY")) {
        // A later BODY overwrites an earlier one, so just the last one's attributes survive until
        // Wrap puts it back.
        m_body = token;
        continue;
      }
      if (NameIs(tag, u"HTML") || NameIs(tag, u"/HTML") || NameIs(tag, u"/BODY")) continue;
      kept.push_back(std::move(token));
    }
    m_in.swap(kept);
  }

  // Steps 2 and 3: EM and STRONG become i and b; a CR right after BR goes.
  void RenameAndTrimBreaks() {
    static constexpr struct {
      const char16_t* from;
      const char16_t* to;
    } kRenames[] = {{u"EM", u"i"}, {u"/EM", u"/i"}, {u"STRONG", u"b"}, {u"/STRONG", u"/b"}};
    for (size_t i = 0; i < m_in.size(); ++i) {
      TQelHtmlTag* tag = AsTag(m_in[i]);
      if (!tag) continue;
      for (const auto& rename : kRenames) {
        if (NameIs(tag, rename.from)) tag->name = rename.to;
      }
      if (NameIs(tag, u"BR") && i + 1 < m_in.size() && m_in[i + 1]->IsText()) {
        TQelText& text = static_cast<TQelHtmlText*>(m_in[i + 1].get())->text;
        if (!text.empty() && text[0] == u'\r') text.erase(0, 1);
      }
    }
  }

  // Steps 4 and 5: white space of texts, balanced tags, every open tag closed.
  void Balance() {
    m_out.reserve(m_in.size() + 8);
    for (size_t i = 0; i < m_in.size(); ++i) {
      TQelHtmlTag* tag = AsTag(m_in[i]);
      if (!tag) {
        const TQelHtmlTokenPtr* next = i + 1 < m_in.size() ? &m_in[i + 1] : nullptr;
        NormalizeText(static_cast<TQelHtmlText&>(*m_in[i]), next);
      } else if (tag->IsEnd()) {
        BalanceEnd(*tag);
      } else {
        Open(m_in[i], *tag);
      }
    }
    // Whatever is still open is closed innermost first: with b and then i open, /i is written
    // before /b.
    for (size_t k = m_open.size(); k-- > 0;) m_out.push_back(NewTag(u"/" + m_open[k]->name));
    m_open.clear();
  }

  // Trailing slashes are cut first, so br/ is seen as br, and b/ opens an ordinary b. Breaks,
  // rules, images and comments go straight out and do not enter m_open, so they pass even when the
  // limit is reached, and an end tag such as /br later finds nothing to close.
  void Open(const TQelHtmlTokenPtr& token, TQelHtmlTag& tag) {
    while (!tag.name.empty() && tag.name.back() == u'/') tag.name.pop_back();
    if (NameIs(&tag, u"BR") || NameIs(&tag, u"HR") || QelStartsWithNoCase(tag.name, u"IMG") ||
        QelStartsWithNoCase(tag.name, u"!--")) {
      m_out.push_back(token);
      return;
    }
    if (m_open.size() >= kQelMaxOpenTags) return;
    m_out.push_back(token);
    // The stack holds a copy, taken before the colour pass edits the tag. Each reopening writes
    // this same copy, so one object can stand in the output several times.
    m_open.push_back(std::make_shared<TQelHtmlTag>(tag));
  }

  // Closes everything down to the nearest open tag of that name, then reopens what was inside it.
  // For b, i, text, /b the stack is b, i and k is 0: /i and /b are written, then i again, which
  // stays on the stack.
  void BalanceEnd(const TQelHtmlTag& end) {
    const TQelTextView name = TQelTextView(end.name).substr(1);
    size_t k = m_open.size();
    // Searches from the innermost tag outwards. Without a match the last decrement wraps k to the
    // largest size_t, the value tested below.
    while (k-- > 0) {
      if (QelEqualsNoCase(m_open[k]->name, name)) break;
    }
    if (k == static_cast<size_t>(-1)) return;  // nothing of that name is open
    for (size_t j = m_open.size(); j-- > k;) m_out.push_back(NewTag(u"/" + m_open[j]->name));
    if (k + 1 == m_open.size()) {
      // The innermost tag closes: its end tag is written from its own name.
      m_out.back() = NewTag(end.name);
    }
    for (size_t j = k + 1; j < m_open.size(); ++j) m_out.push_back(m_open[j]);
    m_open.erase(m_open.begin() + static_cast<long>(k));
  }

  void NormalizeText(TQelHtmlText& token, const TQelHtmlTokenPtr* next) {
    TQelText text = token.text;
    // CRLF must shrink to one newline before lone CRs are converted, or one line end would count
    // as two.
    ReplaceAll(text, u"\r\n", u"\n");
    for (char16_t& c : text) c = (c == u'\r') ? u'\n' : c;
    const TQelHtmlTag* previous = m_out.empty() ? nullptr : AsTag(m_out.back());
    // Newlines right after a start tag, br included, are dropped. The tag is looked up in the
    // output, so one that Open dropped does not count. For a text of newlines only, npos erases
    // everything.
    if (previous && !previous->name.empty() && !previous->IsEnd()) {
      text.erase(0, text.find_first_not_of(u'\n'));
    }
    const TQelHtmlTag* following = next ? AsTag(*next) : nullptr;
    if (following && following->IsEnd()) {
      const size_t last = text.find_last_not_of(u'\n');
      text.erase(last == TQelText::npos ? 0 : last + 1);
    }
    TQelText spaced;
    spaced.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // A space followed by another becomes a no-break space and the last of a run stays plain, so
      // three spaces give two references and one space.
      const bool runContinues = text[i] == u' ' && i + 1 < text.size() && text[i + 1] == u' ';
      spaced += runContinues ? TQelTextView(u"&#160;") : TQelTextView(&text[i], 1);
    }
    ReplaceAll(spaced, u"&NBSP;", u"&#160;");
    ReplaceAll(spaced, u"&nbsp;", u"&#160;");
    size_t start = 0;
    while (start <= spaced.size()) {
      size_t end = spaced.find(u'\n', start);
      if (end == TQelText::npos) end = spaced.size();
      // Empty pieces give no token: a, two newlines, b becomes a, br, br, b. AddText leaves
      // complete references alone, but escapes the '&' of one that a newline cut in two.
      if (end > start) AddText(TQelTextView(spaced).substr(start, end - start), m_out);
      if (end == spaced.size()) break;
      m_out.push_back(NewTag(u"br"));
      start = end + 1;
    }
  }

  // Step 6: the HTML and BODY wrapper.
  void Wrap() {
    TQelHtmlTokens wrapped;
    wrapped.reserve(m_out.size() + 4);
    wrapped.push_back(NewTag(u"HTML"));
    wrapped.push_back(m_body ? m_body : NewTag(u"BODY"));
    for (TQelHtmlTokenPtr& token : m_out) wrapped.push_back(std::move(token));
    wrapped.push_back(NewTag(u"/BODY"));
    wrapped.push_back(NewTag(u"/HTML"));
    m_out.swap(wrapped);
  }

  // Step 7: backgrounds normalised and stacked, FONT colours made readable.
  HRESULT Colours() {
    // One entry for each open FONT or BODY, empty when it sets no usable background, so that an
    // end tag pops exactly its own entry.
    std::vector<TQelText> backgrounds;
    for (const TQelHtmlTokenPtr& token : m_out) {
      TQelHtmlTag* tag = AsTag(token);
      if (!tag) continue;
      const bool font = NameIs(tag, u"FONT");
      if (font || NameIs(tag, u"BODY")) {
        backgrounds.push_back(Background(*tag, font));
      } else if (NameIs(tag, u"/BODY") || NameIs(tag, u"/FONT")) {
        if (!backgrounds.empty()) backgrounds.pop_back();
      }
      if (!font) continue;
      for (TQelHtmlAttribute& attribute : tag->attributes) {
        if (!QelEqualsNoCase(attribute.name, u"color")) continue;
        TQelText colour;
        if (!QelNormalizeColour(attribute.value, colour)) return E_INVALIDARG;
        // The font's own background is already on the stack, so it counts before any outer one.
        attribute.value = QelReadableColour(colour, TopBackground(backgrounds));
      }
    }
    return S_OK;
  }

  // The tag's normalised background colour (written back), or an empty entry.
  TQelText Background(TQelHtmlTag& tag, bool font) {
    static constexpr TQelTextView kPrefix = u"background-color:";
    for (TQelHtmlAttribute& attribute : tag.attributes) {
      TQelText colour;
      // The first matching attribute decides. A background that is no colour gives an empty entry
      // and stays as written, whereas a bad FONT colour fails the whole run.
      if (m_richText) {
        if (!QelEqualsNoCase(attribute.name, font ? u"BACK" : u"BGCOLOR")) continue;
        if (!QelNormalizeColour(attribute.value, colour)) return {};
        attribute.value = colour;
        return colour;
      }
      if (!QelEqualsNoCase(attribute.name, u"STYLE") ||
          !QelStartsWithNoCase(attribute.value, kPrefix)) {
        continue;
      }
      TQelTextView rest = TQelTextView(attribute.value).substr(kPrefix.size());
      while (!rest.empty() && QelIsTagSpace(rest.front())) rest.remove_prefix(1);
      if (!QelNormalizeColour(rest, colour)) return {};
      // The new value reads back to the same colour, which matters because a reopened tag comes
      // through here once for each place it holds.
      attribute.value = TQelText(u"background-color: ") + colour;
      return colour;
    }
    return {};
  }

  static TQelText TopBackground(const std::vector<TQelText>& backgrounds) {
    for (size_t k = backgrounds.size(); k-- > 0;) {
      if (!backgrounds[k].empty()) return backgrounds[k];
    }
    return u"#ffffff";
  }

  TQelHtmlTokens& m_in;
  bool m_richText;
  TQelHtmlTokens m_out;
  TQelHtmlTokenPtr m_body;
  std::vector<TTagPtr> m_open;
};

}  // namespace

HRESULT TQelHtmlNormalizer::Normalize(TQelHtmlTokens& tokens, bool richText) {
  try {
    // Copies the pointers, not the tokens, so a failure or an exception leaves the caller's array
    // with its own order and length.
    TQelHtmlTokens work = tokens;
    const HRESULT hr = TNormalizer(work, richText).Run();
    if (hr >= 0) tokens.swap(work);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace QELOS
