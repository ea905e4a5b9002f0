// An allow-list checker of IM markup written for the tests, independent of the
// converters: XHTML is parsed with expat itself, rich text is scanned tag by tag. Each
// check returns "" when the markup is acceptable, else what is wrong with it.
//
// Acceptable: only the IM tags; per tag only its attributes (no handlers, no style but
// one background colour, no script access); link targets whose scheme, after references
// are decoded and blanks and controls removed, is one of the link schemes (or "file:"
// when allowed, or none at all); in rich text no raw quote or angle bracket inside a
// value, and no comment.
#ifndef TESTS_SUPPORT_MARKUP_CHECKER_H
#define TESTS_SUPPORT_MARKUP_CHECKER_H

#include <expat.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace QelTest {

inline const std::map<std::string, std::set<std::string>>& MarkupAttributes() {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"html", {}}, {"b", {}}, {"i", {}}, {"u", {}}, {"s", {}}, {"sub", {}}, {"sup", {}},
      {"tt", {}}, {"p", {}}, {"div", {}}, {"br", {}}, {"hr", {}},
      {"a", {"href"}},
      {"body", {"bgcolor", "dir", "link", "vlink"}},
      {"font", {"absz", "color", "face", "family", "lang", "size", "sml", "style", "back",
                "ptsize"}},
      {"img", {"datasize", "height", "src", "width", "alt", "id"}},
      {"embed", {"align", "bgcolor", "height", "loop", "menu", "name", "play", "quality",
                 "salign", "scale", "src", "type", "width", "wmode"}},
      {"object", {"height", "id", "width"}},
      {"param", {"id", "name", "type", "value"}},
  };
  return kAllowed;
}

inline std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decodes character references the way a lenient renderer would (numeric with or
// without ';', and the names that spell URL punctuation), a few rounds deep.
inline std::string DecodeReferences(std::string text) {
  static const std::map<std::string, char> kNames = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"colon", ':'},
      {"tab", '\t'}, {"newline", '\n'}, {"sol", '/'}, {"num", '#'}, {"quest", '?'}};
  for (int round = 0; round < 4; ++round) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '#') {
        size_t j = i + 2;
        const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
        if (hex) ++j;
        const size_t start = j;
        unsigned long value = 0;
        while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                       : std::isdigit(static_cast<unsigned char>(text[j])))) {
          value = value * (hex ? 16 : 10) + static_cast<unsigned long>(
                      std::isdigit(static_cast<unsigned char>(text[j]))
                          ? text[j] - '0'
                          : std::tolower(static_cast<unsigned char>(text[j])) - 'a' + 10);
          if (value > 0x10FFFF) value = 0x10FFFF;
          ++j;
        }
        if (j > start) {
          if (j < text.size() && text[j] == ';') ++j;
          out.push_back(value < 0x80 ? static_cast<char>(value) : 'X');
          i = j;
          changed = true;
          continue;
        }
      }
      if (text[i] == '&') {
        const size_t semi = text.find(';', i);
        if (semi != std::string::npos) {
          const auto name = kNames.find(LowerAscii(text.substr(i + 1, semi - i - 1)));
          if (name != kNames.end()) {
            out.push_back(name->second);
            i = semi + 1;
            changed = true;
            continue;
          }
        }
      }
      out.push_back(text[i++]);
    }
    text = out;
    if (!changed) break;
  }
  return text;
}

// "" when the link target may stay.
inline std::string CheckLink(const std::string& value, bool allowFile) {
  std::string seen;
  for (char c : DecodeReferences(value)) {
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) seen.push_back(c);
  }
  seen = LowerAscii(seen);
  const size_t colon = seen.find(':');
  const size_t path = seen.find_first_of("/?#");
  if (colon == std::string::npos || (path != std::string::npos && path < colon)) {
    return seen.find('&') < path ? "an '&' before the path in " + value : "";
  }
  const std::string scheme = seen.substr(0, colon);
  static const std::set<std::string> kSchemes = {"http", "https", "ftp", "zukpixo", "zukdim"};
  if (kSchemes.count(scheme) || (allowFile && scheme == "file")) return "";
  return "link scheme '" + scheme + "' in " + value;
}

// "" when name="value" may stand on tag.
inline std::string CheckAttribute(const std::string& tag, const std::string& name,
                                  const std::string& value, bool allowFile,
                                  const std::string& paramName) {
  const auto row = MarkupAttributes().find(tag);
  if (row == MarkupAttributes().end()) return "tag " + tag;
  if (!row->second.count(name)) return "attribute " + name + " on " + tag;
  if (name == "style") {
    const std::string prefix = "background-color: #";
    if (value.size() != prefix.size() + 6 || value.compare(0, prefix.size(), prefix) != 0) {
      return "style " + value;
    }
  }
  if (name == "href" || name == "src" || (tag == "param" && name == "value" &&
                                          LowerAscii(paramName) == "movie")) {
    return CheckLink(value, allowFile);
  }
  if (tag == "param" && name == "name" && LowerAscii(value) == "allowscriptaccess") {
    return "script access parameter";
  }
  return "";
}

class TXhtmlChecker {
 public:
  // wrapped: the text is a fragment (DivXhtml's form) and is checked inside a div.
  std::string Check(const std::string& utf8, bool allowFile, bool fragment = false) {
    m_allowFile = allowFile;
    m_problem.clear();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &TXhtmlChecker::Start, nullptr);
    const std::string text = fragment ? "<div>" + utf8 + "</div>" : utf8;
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) ==
                    XML_STATUS_OK;
    if (!ok && m_problem.empty()) {
      m_problem = std::string("not well formed: ") + XML_ErrorString(XML_GetErrorCode(parser));
    }
    XML_ParserFree(parser);
    return m_problem;
  }

 private:
  static void Start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* checker = static_cast<TXhtmlChecker*>(self);
    if (!checker->m_problem.empty()) return;
    std::string paramName;
    for (int i = 0; attributes[i]; i += 2) {
      if (std::string(attributes[i]) == "name") paramName = attributes[i + 1];
    }
    if (!MarkupAttributes().count(name)) {
      checker->m_problem = std::string("tag ") + name;
      return;
    }
    for (int i = 0; attributes[i] && checker->m_problem.empty(); i += 2) {
      checker->m_problem = CheckAttribute(name, attributes[i], attributes[i + 1],
                                          checker->m_allowFile, paramName);
    }
  }

  bool m_allowFile = false;
  std::string m_problem;
};

inline std::string CheckXhtml(const std::string& utf8, bool allowFile, bool fragment = false) {
  return TXhtmlChecker().Check(utf8, allowFile, fragment);
}

// Rich text: tags "<NAME a=\"v\" ...>" or "</NAME>" (any case), values without raw
// quotes or angle brackets, no comments, no '>' outside a tag.
inline std::string CheckRichText(const std::string& utf8, bool allowFile) {
  size_t i = 0;
  while (i < utf8.size()) {
    if (utf8[i] == '>') return "raw '>' in text";
    if (utf8[i] != '<') {
      ++i;
      continue;
    }
    const size_t end = utf8.find('>', i);
    if (end == std::string::npos) return "unclosed tag";
    std::string tag = utf8.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.rfind("!--", 0) == 0) return "comment";
    const bool closing = !tag.empty() && tag[0] == '/';
    size_t p = closing ? 1 : 0;
    size_t nameEnd = p;
    while (nameEnd < tag.size() && std::isalpha(static_cast<unsigned char>(tag[nameEnd]))) ++nameEnd;
    const std::string name = LowerAscii(tag.substr(p, nameEnd - p));
    if (!MarkupAttributes().count(name)) return "tag " + tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    p = nameEnd;
    while (p < tag.size()) {
      if (closing || tag[p] != ' ') return "malformed tag " + tag;
      const size_t eq = tag.find("=\"", p);
      if (eq == std::string::npos) return "malformed tag " + tag;
      const size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return "unclosed value in " + tag;
      const std::string value = tag.substr(eq + 2, close - eq - 2);
      if (value.find('<') != std::string::npos) return "raw '<' in a value of " + tag;
      attributes.emplace_back(LowerAscii(tag.substr(p + 1, eq - p - 1)), value);
      p = close + 1;
    }
    std::string paramName;
    for (const auto& attribute : attributes) {
      if (attribute.first == "name") paramName = DecodeReferences(attribute.second);
    }
    for (const auto& attribute : attributes) {
      const std::string problem = CheckAttribute(name, attribute.first,
                                                 DecodeReferences(attribute.second), allowFile,
                                                 paramName);
      if (!problem.empty()) return problem;
    }
  }
  return "";
}

}  // namespace QelTest

#endif  // TESTS_SUPPORT_MARKUP_CHECKER_H
