/*
 * Strips disallowed tags and attributes from a token array while keeping its nesting sound.
 * TChecker first judges each tag by itself, removing attributes from the tag and recording the
 * verdict in keep. A second walk pairs start and end tags so that both stay or both go, and the
 * remaining tokens then form the new array. Text is kept even when the tags around it are dropped.
 * The array should be normalised beforehand, since a start tag left unclosed is removed.
 */
#include "client/markup/qel_html_validator.h"

#include <new>
#include <set>

#include "client/markup/qel_html_colour.h"
#include "client/markup/qel_tag_rules.h"

namespace QELOS {
namespace {

constexpr TQelTextView kBackgroundPrefix = u"background-color:";

bool IsColour(TQelTextView value) {
  TQelText ignored;
  return QelNormalizeColour(value, ignored);
}

const TQelHtmlAttribute* FindAttribute(const TQelHtmlTag& tag, TQelTextView name) {
  for (const TQelHtmlAttribute& attribute : tag.attributes) {
    if (QelEqualsNoCase(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

// Holds just the content flags and the flavour, so one checker serves the whole array; its results
// go into the tag it is given.
class TChecker {
 public:
  TChecker(unsigned allowedContent, bool richText)
      : m_allowed(allowedContent), m_richText(richText) {}

  // False when the tag goes; otherwise its failing attributes are removed.
  bool Check(TQelHtmlTag& tag) const {
    TQelTextView name = tag.name;
    if (QelStartsWithNoCase(name, u"!--")) return true;
    // With both slashes cut, an end tag is judged under the same name as its start tag: /font and
    // font/ both give font.
    if (!name.empty() && name.back() == u'/') name.remove_suffix(1);
    if (!name.empty() && name.front() == u'/') name.remove_prefix(1);
    const bool object = QelEqualsNoCase(name, u"embed") || QelEqualsNoCase(name, u"object") ||
                        QelEqualsNoCase(name, u"param");
    if (object && !(m_allowed & kQelAllowObjects)) return false;
    if (QelEqualsNoCase(name, u"img") && !(m_allowed & kQelAllowImages)) return false;
    if (QelEqualsNoCase(name, u"param") && !ParamAllowed(tag)) return false;

    QUIB::TBstrArray names;
    std::vector<TQelHtmlAttribute> kept;
    for (TQelHtmlAttribute& attribute : tag.attributes) {
      if (!AttributeAllowed(name, attribute)) continue;
      // Check can answer only true or false, so a failed Add is thrown and Validate turns it into
      // E_OUTOFMEMORY.
      if (names.Add(attribute.name.c_str()) < 0) throw std::bad_alloc();
      kept.push_back(std::move(attribute));
    }
    const TQelText lowerName = QelToLower(name);
    if (!ValidateTag(lowerName.c_str(), names, m_richText)) return false;
    // names is read after ValidateTag, so what that call leaves in it decides which attributes
    // return to the tag. The spelling is compared exactly, case included.
    const std::set<TQelText> allowed = QelNameSet(names);
    tag.attributes.clear();
    for (TQelHtmlAttribute& attribute : kept) {
      if (allowed.count(attribute.name)) tag.attributes.push_back(std::move(attribute));
    }
    return true;
  }

 private:
  bool UriAllowed(const TQelText& uri) const {
    return ValidateUri(uri.c_str(), (m_allowed & kQelAllowFileUris) != 0);
  }

  bool ParamAllowed(const TQelHtmlTag& tag) const {
    // A param without a name passes. Only for the name movie is the value a URI to be checked, and
    // a movie without a value passes as well.
    const TQelHtmlAttribute* paramName = FindAttribute(tag, u"name");
    if (!paramName) return true;
    if (!ValidateParamName(paramName->value.c_str())) return false;
    if (!QelEqualsNoCase(paramName->value, u"movie")) return true;
    const TQelHtmlAttribute* value = FindAttribute(tag, u"value");
    return !value || UriAllowed(value->value);
  }

  // Judges values only; whether the attribute may stand on this tag is left to ValidateTag. The
  // attribute is not const because a font style is rewritten on the way.
  bool AttributeAllowed(TQelTextView tag, TQelHtmlAttribute& attribute) const {
    const TQelText& value = attribute.value;
    if (QelEqualsNoCase(tag, u"body") && QelEqualsNoCase(attribute.name, u"bgcolor")) {
      // An empty value counts as a colour here, unlike in StyleAllowed, which refuses it.
      return IsColour(value);
    }
    if (QelEqualsNoCase(tag, u"font") && QelEqualsNoCase(attribute.name, u"back")) {
      return IsColour(value);
    }
    if (QelEqualsNoCase(tag, u"font") && QelEqualsNoCase(attribute.name, u"style")) {
      return StyleAllowed(attribute.value);
    }
    const bool hasSource = QelEqualsNoCase(tag, u"embed") || QelEqualsNoCase(tag, u"img");
    if (hasSource && QelEqualsNoCase(attribute.name, u"src")) return UriAllowed(value);
    if (QelEqualsNoCase(tag, u"a") && QelEqualsNoCase(attribute.name, u"href")) {
      return UriAllowed(value);
    }
    return true;
  }

  // A font style is kept only as one background colour, rewritten in its normal form.
  static bool StyleAllowed(TQelText& value) {
    if (!QelStartsWithNoCase(value, kBackgroundPrefix)) return false;
    TQelTextView rest = TQelTextView(value).substr(kBackgroundPrefix.size());
    while (!rest.empty() && QelIsTagSpace(rest.front())) rest.remove_prefix(1);
    TQelText colour;
    // Nothing may follow the colour: "background-color:00ff00" becomes "background-color:
    // #00ff00", but with ';' and a second declaration behind it the rest is no colour and the
    // attribute goes.
    if (!QelNormalizeColour(rest, colour) || colour.empty()) return false;
    // The new value passes this test again, as it must: a reopened tag is one object that is
    // checked at each place it holds.
    value = TQelText(u"background-color: ") + colour;
    return true;
  }

  unsigned m_allowed;
  bool m_richText;
};

// These tags have no partner and stay out of the pairing. An end tag such as /br finds no open
// start tag and is dropped.
bool IsVoid(const TQelHtmlTag& tag) {
  return QelEqualsNoCase(tag.name, u"br") || QelEqualsNoCase(tag.name, u"hr") ||
         QelStartsWithNoCase(tag.name, u"img") || QelStartsWithNoCase(tag.name, u"!");
}

}  // namespace

HRESULT TQelHtmlValidator::Validate(TQelHtmlTokens& tokens, unsigned allowedContent,
                                    bool richText) {
  try {
    for (const TQelHtmlTokenPtr& token : tokens) {
      // Checked for the whole array first, so this failure comes before any tag has lost an
      // attribute.
      if (!token) return E_UNEXPECTED;
    }
    const TChecker checker(allowedContent, richText);
    std::vector<bool> keep(tokens.size(), true);
    for (size_t i = tokens.size(); i-- > 0;) {
      if (!tokens[i]->IsText()) keep[i] = checker.Check(static_cast<TQelHtmlTag&>(*tokens[i]));
    }
    // A start tag and the end tag that closes it stay or go together, so that the
    // document written from the tokens stays well formed.
    std::vector<size_t> open;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i]->IsText()) continue;
      const auto& tag = static_cast<const TQelHtmlTag&>(*tokens[i]);
      if (IsVoid(tag)) continue;
      if (!tag.IsEnd()) {
        // A start tag that Check refused is pushed as well, so that its end tag meets it and goes
        // with it.
        open.push_back(i);
        continue;
      }
      if (open.empty() ||
          !QelEqualsNoCase(static_cast<const TQelHtmlTag&>(*tokens[open.back()]).name,
                           TQelTextView(tag.name).substr(1))) {
        // Only the innermost open tag can be closed. For b, i, /b the end tag meets i and is
        // dropped, and b and i remain open and are dropped below.
        keep[i] = false;
        continue;
      }
      const bool both = keep[i] && keep[open.back()];
      keep[i] = keep[open.back()] = both;
      open.pop_back();
    }
    for (size_t i : open) keep[i] = false;
    TQelHtmlTokens kept;
    kept.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (keep[i]) kept.push_back(tokens[i]);
    }
    // The array changes only here, so running out of memory earlier leaves its tokens in place,
    // though their attributes may already be reduced.
    tokens.swap(kept);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace QELOS
