/*
 * Decides which tags, attributes, parameter names and link targets may stay in IM markup, using
 * constant tables. GetTagInfo splits the text of one tag into lower-case names of the kind
 * ValidateTag takes; ValidateTag finds the tag's row and cuts the attribute array down in place,
 * and QelNameSet turns what is left into a set for look-ups. ValidateUri stands apart: it first
 * builds a decoded copy of the target with RenderedUri, without blanks, and judges only that copy.
 * The caller's own text is not changed.
 */
#include "client/markup/qel_tag_rules.h"

#include <utility>
#include <vector>

#include "client/markup/qel_markup_text.h"
#include "client/markup/qel_xhtml_entities.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr const char16_t* kNone[] = {nullptr};
constexpr const char16_t* kA[] = {u"href", nullptr};
constexpr const char16_t* kBody[] = {u"bgcolor", u"dir", u"link", u"vlink", nullptr};
// "allowscriptaccess" is left out: it lets a plug-in's content call into the renderer.
constexpr const char16_t* kEmbed[] = {u"align", u"bgcolor", u"height", u"loop", u"menu",
                                      u"name", u"play", u"quality", u"salign", u"scale",
                                      u"src", u"type", u"width", u"wmode", nullptr};
constexpr const char16_t* kFontGlobal[] = {u"absz", u"color", u"face", u"family", u"lang",
                                           u"size", u"sml", nullptr};
constexpr const char16_t* kFontZukrtf[] = {u"back", u"ptsize", nullptr};
constexpr const char16_t* kFontXhtml[] = {u"style", nullptr};
constexpr const char16_t* kImgGlobal[] = {u"datasize", u"height", u"src", u"width", nullptr};
constexpr const char16_t* kImgZukrtf[] = {u"id", nullptr};
constexpr const char16_t* kImgXhtml[] = {u"alt", nullptr};
constexpr const char16_t* kObject[] = {u"height", u"id", u"width", nullptr};
constexpr const char16_t* kParam[] = {u"id", u"name", u"type", u"value", nullptr};

bool IsBlankOrControl(char16_t c) { return c <= 0x20 || c == 0x7F; }

// A numeric reference at text[i] ('&' there): "&#digits", "&#xhex", ';' optional, as
// renderers read them. Sets the code and the length taken; false when none.
bool ReadNumericReference(TQelTextView text, size_t i, uint32_t& code, size_t& taken) {
  // For "&#x3A;" the digits start at i + 3, the code is 0x3A and taken is 6.
  size_t j = i + 1;
  if (j >= text.size() || text[j] != u'#') return false;
  ++j;
  const bool hex = j < text.size() && (text[j] == u'x' || text[j] == u'X');
  if (hex) ++j;
  const size_t first = j;
  uint32_t value = 0;
  for (; j < text.size(); ++j) {
    const char16_t c = text[j];
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    // Holding the value at 0x110000 also keeps the 32-bit product from wrapping round to a small
    // code, however many digits follow.
    if (value > 0x10FFFF) value = 0x110000;  // saturate: no code point
  }
  if (j == first) return false;
  if (j < text.size() && text[j] == u';') ++j;
  code = value;
  taken = j - i;
  return true;
}

// A named reference at text[i] ("&name;"): the XML five and the names of XHTML 1.0,
// plus the few newer names renderers decode to URL punctuation.
bool ReadNamedReference(TQelTextView text, size_t i, uint32_t& code, size_t& taken) {
  static constexpr struct {
    const char16_t* name;
    uint32_t code;
  } kExtra[] = {{u"apos", '\''}, {u"colon", ':'}, {u"Tab", 9}, {u"NewLine", 10},
                {u"sol", '/'},   {u"quest", '?'}, {u"num", '#'}, {u"period", '.'}};
  const size_t semi = text.find(u';', i + 1);
  // The name can have at most 39 units; a ';' further on is taken to belong to other text.
  if (semi == TQelText::npos || semi - i > 40) return false;
  const TQelTextView name = text.substr(i + 1, semi - i - 1);
  int32_t value = QelXhtmlEntityCode(name.data(), static_cast<int>(name.size()));
  for (const auto& extra : kExtra) {
    if (value < 0 && name == extra.name) value = static_cast<int32_t>(extra.code);
  }
  if (value < 0) return false;
  code = static_cast<uint32_t>(value);
  taken = semi + 1 - i;
  return true;
}

// The target as a renderer sees it: references decoded (repeatedly, so that an encoded
// ampersand cannot rebuild a reference), blanks and controls removed.
TQelText RenderedUri(TQelTextView uri) {
  TQelText current(uri);
  // Each round peels one layer: "&amp;#58;" becomes "&#58;", then ":", and the third round changes
  // nothing and ends the loop. Whatever is still encoded after four rounds keeps its '&', which
  // ValidateUri tests for.
  for (int round = 0; round < 4; ++round) {
    TQelText next;
    next.reserve(current.size());
    bool changed = false;
    for (size_t i = 0; i < current.size();) {
      uint32_t code = 0;
      size_t taken = 0;
      if (current[i] == u'&' && (ReadNumericReference(current, i, code, taken) ||
                                 ReadNamedReference(current, i, code, taken))) {
        // Anything beyond one unit is no URL punctuation; keep a stand-in letter.
        next.push_back(code < 0x10000 && code != 0 ? static_cast<char16_t>(code) : u'?');
        i += taken;
        changed = true;
        continue;
      }
      next.push_back(current[i]);
      ++i;
    }
    current.swap(next);
    if (!changed) break;
  }
  TQelText out;
  out.reserve(current.size());
  // Blanks go after the decoding, so that encoded ones go too: "ht&#9;tp:" ends up as "http:".
  for (char16_t c : current) {
    if (!IsBlankOrControl(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

// Tag names must be in lower case here, since ValidateTag lowers the tag and then compares
// exactly. The attribute lists are compared without regard to case.
const SQelAllowedTag kQelAllowedTags[] = {
    {u"!", nullptr, nullptr, nullptr},
    {u"a", kA, nullptr, nullptr},
    {u"b", nullptr, nullptr, nullptr},
    {u"body", kBody, nullptr, nullptr},
    {u"br", nullptr, nullptr, nullptr},
    {u"div", nullptr, nullptr, nullptr},
    {u"embed", kEmbed, nullptr, nullptr},
    {u"font", kFontGlobal, kFontZukrtf, kFontXhtml},
    {u"hr", nullptr, nullptr, nullptr},
    {u"html", nullptr, nullptr, nullptr},
    {u"i", nullptr, nullptr, nullptr},
    {u"img", kImgGlobal, kImgZukrtf, kImgXhtml},
    {u"object", kObject, nullptr, nullptr},
    {u"p", nullptr, nullptr, nullptr},
    {u"param", kParam, nullptr, nullptr},
    {u"s", nullptr, nullptr, nullptr},
    {u"sub", nullptr, nullptr, nullptr},
    {u"sup", nullptr, nullptr, nullptr},
    {u"tt", nullptr, nullptr, nullptr},
    {u"u", nullptr, nullptr, nullptr},
};
const int kQelAllowedTagCount = static_cast<int>(sizeof kQelAllowedTags / sizeof kQelAllowedTags[0]);

// "allowscriptaccess" is left out, as for embed.
const char16_t* const kQelAllowedParamNames[] = {u"align", u"bgcolor", u"loop",   u"menu",
                                                 u"movie", u"play",    u"quality", u"salign",
                                                 u"scale", u"wmode",   nullptr};
// Each scheme includes its colon, so that the prefix test in ValidateUri does not take "httpx:"
// for "http:".
const char16_t* const kQelAllowedUriSchemes[] = {u"zukpixo:", u"zukdim:", u"ftp:", u"http:",
                                                 u"https:", nullptr};

bool StringInList(const char16_t* s, const char16_t* const* list) {
  if (!list) return false;
  for (; *list; ++list) {
    if (QuibCompareNoCase(s, *list) == 0) return true;
  }
  return false;
}

bool ValidateTag(const char16_t* tag, QUIB::TBstrArray& attributes, bool richText) {
  const TQelText name = QelToLower(tag ? TQelTextView(tag) : TQelTextView());
  for (int row = 0; row < kQelAllowedTagCount; ++row) {
    const SQelAllowedTag& entry = kQelAllowedTags[row];
    if (name != entry.name) continue;
    const char16_t* const* flavour = richText ? entry.zukrtf : entry.xhtml;
    // The allowed names move forward in order (slots swapped, no copies) and the rest
    // are freed at once from the end, so a tag costs one pass over its attributes.
    const int count = attributes.GetCount();
    // The next slot to fill. For a font tag in XHTML with id, color and style, color swaps with id
    // and then style swaps with id, giving color, style, id; SetCount(2) then drops id.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      const char16_t* attribute = attributes.GetAt(i);
      if (!StringInList(attribute, entry.global) && !StringInList(attribute, flavour)) continue;
      if (kept != i) std::swap(attributes.ElementAt(kept), attributes.ElementAt(i));
      ++kept;
    }
    attributes.SetCount(kept);
    return true;
  }
  return false;
}

std::set<TQelText> QelNameSet(const QUIB::TBstrArray& names) {
  std::set<TQelText> set;
  // Repeated names merge here. Case is not folded, so the names must already be in the case that
  // is looked up.
  for (int i = 0; i < names.GetCount(); ++i) set.emplace(names.GetAt(i));
  return set;
}

bool ValidateParamName(const char16_t* name) { return StringInList(name, kQelAllowedParamNames); }

bool ValidateUri(const char16_t* uri, bool allowFile) {
  if (!uri || !*uri) return false;
  const TQelText seen = RenderedUri(uri);
  // A target of nothing but blanks and controls is refused like an empty one.
  if (seen.empty()) return false;
  for (const char16_t* const* scheme = kQelAllowedUriSchemes; *scheme; ++scheme) {
    if (QelStartsWithNoCase(seen, *scheme)) return true;
  }
  if (allowFile && QelStartsWithNoCase(seen, u"file:")) return true;
  // A colon left anywhere refuses the target, also after a slash, as in "a/b:c". Without one,
  // "a/b?x&y" passes because its '&' follows the '/', "a&b" fails because no delimiter comes
  // before the '&', and plain "a" passes because both searches give npos.
  if (seen.find(u':') != TQelText::npos) return false;
  // An '&' no reference accounts for, where a scheme could stand, is refused.
  return seen.find(u'&') >= seen.find_first_of(u"/?#");
}

QelResult GetTagInfo(const char16_t* text, QUIB::TBstr* name, QUIB::TBstrArray* attributes,
                     bool* closing, bool* empty) {
  TQelTextView tag = text ? TQelTextView(text) : TQelTextView();
  if (tag.size() <= 2 || tag.front() != u'<' || tag.back() != u'>') return E_INVALIDARG;
  tag = tag.substr(1, tag.size() - 2);
  const bool isClosing = !tag.empty() && tag.front() == u'/';
  if (isClosing) tag.remove_prefix(1);
  if (tag.empty()) return E_INVALIDARG;
  // The last slash counts as the empty-tag mark even straight after an unquoted value: with "a
  // href=x/" between the brackets, the value is x.
  const bool isEmpty = tag.back() == u'/';
  if (isEmpty) tag.remove_suffix(1);
  if (tag.empty() || (isClosing && isEmpty)) return E_INVALIDARG;

  std::vector<TQelText> tokens;
  TQelText token;
  bool inQuotes = false;
  // Cuts the tag at blanks and '=' outside quotes. A quoted value keeps its quotes and blanks, and
  // '=' is a token of its own, so "a=b" and "a = b" give the same three tokens.
  for (size_t i = 0; i < tag.size(); ++i) {
    const char16_t c = tag[i];
    if (QelIsTagSpace(c)) {
      if (token.empty()) continue;
      if (inQuotes) {
        token.push_back(c);
      } else {
        tokens.push_back(std::move(token));
        token.clear();
      }
    } else if (c == u'"') {
      // A quote after a backslash is part of the text and neither opens nor closes a quoted value.
      if (i == 0 || tag[i - 1] != u'\\') inQuotes = !inQuotes;
      token.push_back(c);
    } else if (c == u'=' && !inQuotes) {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
      tokens.emplace_back(u"=");
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  // A start tag needs its name and three tokens per attribute: a href="x" cuts into a, href, = and
  // "x", and (4 - 1) % 3 is 0. A lone attribute without a value, as in "hr noshade", gives two
  // tokens and is refused.
  if (tokens.empty() || (isClosing && tokens.size() != 1) || (tokens.size() - 1) % 3 != 0) {
    return E_INVALIDARG;
  }
  if (name && !name->TryAssign(QelToLower(tokens[0]).c_str())) return E_OUTOFMEMORY;
  if (attributes) {
    attributes->RemoveAll();
    // Steps over the '=' and the value to the next name; repeated names are all added.
    for (size_t i = 1; i < tokens.size(); i += 3) attributes->Add(QelToLower(tokens[i]).c_str());
  }
  if (closing) *closing = isClosing;
  if (empty) *empty = isEmpty;
  return S_OK;
}

}  // namespace QELOS
