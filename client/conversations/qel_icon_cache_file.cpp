/*
 * Writes a list of icon entries as an XML-like text and reads such a text back by plain substring
 * search, without an XML parser. The writer puts each field on its own line through Element, after
 * escaping the strings. The reader finds the root, then steps from entry to entry with FindElement
 * and looks for the three fields inside each entry's bounds. Both sides share the same name
 * constants, so a changed name changes what is written and what is recognised.
 */
#include "client/conversations/qel_icon_cache_file.h"

#include "runtime/bstr.h"
#include "runtime/encoding.h"

namespace QELOS {
namespace {

constexpr char16_t kRoot[] = u"nonPixoIconMap";
constexpr char16_t kEntry[] = u"entry";
constexpr char16_t kName[] = u"screenname";
constexpr char16_t kId[] = u"pixoCacheID";
constexpr char16_t kOverride[] = u"overridePixo";

// A failed conversion yields an empty string, so the element is still written, with no value.
std::u16string Escaped(const std::u16string& text) {
  QUIB::TBstr out;
  if (!QuibEntityEscape(text.c_str(), &out) || !out.GetString()) return std::u16string();
  return out.GetString();
}

std::u16string Unescaped(const std::u16string& text) {
  QUIB::TBstr out;
  if (!QuibEntityUnescape(text.c_str(), &out) || !out.GetString()) return std::u16string();
  return out.GetString();
}

// Adds value as it is; text that may hold markup characters must come through Escaped first.
void Element(std::u16string& text, const char16_t* name, const std::u16string& value) {
  text += u"  <";
  text += name;
  text += u">";
  text += value;
  text += u"<\\";
  text += name;
  text += u">\n";
}

// One element found in [from, bound): where its opening tag starts, where its closing
// tag starts, and its value.
struct SElement {
  size_t start = 0;
  size_t close = 0;
  std::u16string value;
};

bool FindElement(const std::u16string& text, const char16_t* name, size_t from, size_t bound,
                 SElement& found) {
  // The search leaves out the closing bracket, so an opening tag may carry attributes, as the root
  // does with its version.
  const size_t start = text.find(std::u16string(u"<") + name, from);
  if (start == std::u16string::npos || start >= bound) return false;
  const size_t close = text.find(std::u16string(u"<\\") + name, start);
  if (close == std::u16string::npos || close >= bound) return false;
  // The value begins after the first bracket that ends the opening tag, which must come before the
  // closing tag.
  const size_t open = text.find(u'>', start);
  if (open == std::u16string::npos || open >= close) return false;
  found.start = start;
  found.close = close;
  found.value = text.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

std::u16string QelIconCacheFileText(const std::vector<SQelIconCacheEntry>& entries) {
  std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<";
  text += kRoot;
  text += u" version=\"1.0\">\n";
  for (const SQelIconCacheEntry& entry : entries) {
    text += u" <entry>\n";
    Element(text, kName, Escaped(entry.name));
    Element(text, kId, Escaped(entry.id));
    Element(text, kOverride, entry.overridePixo ? u"true" : u"false");
    text += u" <\\entry>\n";
  }
  text += u"<\\";
  text += kRoot;
  text += u">\n";
  return text;
}

bool QelReadIconCacheFileText(const std::u16string& text, std::vector<SQelIconCacheEntry>& entries) {
  entries.clear();
  const size_t root = text.find(std::u16string(u"<") + kRoot);
  if (root == std::u16string::npos) return false;
  size_t end = text.find(std::u16string(u"<\\") + kRoot, root);
  if (end == std::u16string::npos) end = text.size();
  SElement entry;
  // The next search starts at the closing tag of the entry just read; its backslash keeps it from
  // matching as an opening tag.
  for (size_t from = root; FindElement(text, kEntry, from, end, entry); from = entry.close) {
    SElement name, id, flag;
    // The bounds are this entry's own tags, so a missing field is not taken from the entry that
    // follows.
    if (!FindElement(text, kName, entry.start, entry.close, name) ||
        !FindElement(text, kId, entry.start, entry.close, id) ||
        !FindElement(text, kOverride, entry.start, entry.close, flag))
      break;
    SQelIconCacheEntry read;
    read.name = Unescaped(name.value);
    read.id = Unescaped(id.value);
    // A value other than "true", in upper or lower case, reads as false.
    read.overridePixo = QUIB::TBstr(Unescaped(flag.value).c_str()).CompareNoCase(u"true") == 0;
    entries.push_back(read);
  }
  return true;
}

}  // namespace QELOS
