/*
 * Turns XHTML into the rich-text dialect while parsing it, and builds two further conversions on
 * that. Convert feeds the text as UTF-8 to the XML parser, whose callbacks append to m_output:
 * character data gathers in m_text, and the tag callbacks flush it first so that text and tags
 * keep their order. WriteElement filters an element's attributes and picks the writer for it. A
 * negative result stops the parser, while S_FALSE only leaves the start tag out. XhtmlToPlain and
 * XhtmlToDivXhtml both run Convert before their own last steps.
 */
#include "client/markup/qel_xhtml_to_zukrtf.h"

#include <string.h>

#include <new>
#include <set>
#include <string>

#include "client/markup/qel_html_colour.h"
#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_html_validator.h"
#include "client/markup/qel_tag_rules.h"
#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "client/conversations/qel_pixo_utils.h"
#include "runtime/encoding.h"
#include "runtime/mem_stream.h"

namespace QELOS {
namespace {

constexpr int kMaxNameBytes = 256;

// The n-th '/'-separated segment of path (from 0); empty when there is none.
TQelText Segment(TQelTextView path, int n) {
  // For "ab/cd/ef" and n = 1 the segment starts at 3, the next slash is at 5 and the result is
  // "cd"; the last segment runs to the end of the path.
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const size_t slash = path.find(u'/', start);
    if (slash == TQelTextView::npos) return {};
    start = slash + 1;
  }
  const size_t end = path.find(u'/', start);
  return TQelText(path.substr(start, end == TQelTextView::npos ? TQelTextView::npos : end - start));
}

void ReplaceAll(TQelText& text, TQelTextView find, TQelTextView with) {
  if (text.find(find) == TQelText::npos) return;
  TQelText out;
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

}  // namespace

TQelXhtmlToZukrtf::TQelXhtmlToZukrtf(QUIB::TStream& stream, int size, unsigned allowedContent)
    : QUIB::TXmlParser(stream, size + 1), m_allowed(allowedContent) {}

HRESULT TQelXhtmlToZukrtf::Convert(const QUIB::TBstr& xhtml, char16_t** out,
                                   unsigned allowedContent) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Checked before the encoding: a UTF-16 unit takes at most three UTF-8 bytes, so the byte count
  // below stays within 3 * 2^20 and fits an int.
  if (static_cast<size_t>(xhtml.GetLength()) > kQelMaxMarkupLength) return E_INVALIDARG;
  try {
    const std::string bytes =
        QelToUtf8(TQelTextView(xhtml.GetString(), static_cast<size_t>(xhtml.GetLength())));
    const int size = static_cast<int>(bytes.size());
    QUIB::TMemStream stream(bytes.data(), size);
    TQelXhtmlToZukrtf converter(stream, size, allowedContent);  // the text in one step
    if (!converter.Go()) return E_NOINTERFACE;
    // Text gathered since the last tag callback has no later one to write it.
    converter.FlushText();
    if (converter.m_result < 0) return converter.m_result;
    return converter.GetZukrtf(out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelXhtmlToZukrtf::GetZukrtf(char16_t** out) const {
  if (!out) return E_POINTER;
  return QelHandOut(m_output, out);
}

void TQelXhtmlToZukrtf::OnStartElement(const char*, const char* name,
                                       const QUIB::TXmlAttributes& attributes) {
  // Names are matched without regard to case or namespace: "IMG", "x:src" and "src"
  // get the same rules.
  FlushText();
  const TQelText element = QelToLower(QelFromUtf8(name, strlen(name)));
  TAttributes read;
  const int count = attributes.GetCount();
  read.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char local[kMaxNameBytes + 1];
    attributes.GetAttribute(i, nullptr, 0, local, sizeof local, nullptr, 0);
    // A name that fills all 256 bytes may have been cut short, and a cut name could match a rule
    // meant for another; it is treated like one that cannot be read.
    const char* value = strlen(local) < kMaxNameBytes ? attributes.GetValueAt(i) : nullptr;
    if (!value) return;  // an attribute that cannot be read: the element writes nothing
    read.push_back({QelToLower(QelFromUtf8(local, strlen(local))),
                    QelFromUtf8(value, strlen(value))});
  }
  m_result = WriteElement(element, read);
  if (m_result < 0) Stop();
}

HRESULT TQelXhtmlToZukrtf::WriteElement(const TQelText& name, TAttributes& attributes) {
  QUIB::TBstrArray names;
  for (const SAttribute& attribute : attributes) names.Add(attribute.name.c_str());
  if (!ValidateTag(name.c_str(), names, false)) return S_FALSE;
  // ValidateTag reorders names, so its positions no longer match those in attributes; the values
  // are picked by name through this set.
  const std::set<TQelText> allowed = QelNameSet(names);
  // Only the first of attributes sharing a local name counts.
  std::set<TQelText> seen;
  TAttributes kept;
  for (SAttribute& attribute : attributes) {
    if (allowed.count(attribute.name) && seen.insert(attribute.name).second) {
      // Moves the strings out, so attributes must not be read after this loop; the rest works on
      // kept.
      kept.push_back(std::move(attribute));
    }
  }
  const auto drop = [&kept](TQelTextView attrName, bool keep) {
    if (keep) return;
    for (size_t i = 0; i < kept.size(); ++i) {
      // Names in kept are unique, so at most one attribute goes, and the index skipped after the
      // erase does not matter.
      if (kept[i].name == attrName) kept.erase(kept.begin() + static_cast<long>(i));
    }
  };
  const auto value = [&kept](TQelTextView attrName) -> const TQelText* {
    for (const SAttribute& attribute : kept) {
      if (attribute.name == attrName) return &attribute.value;
    }
    return nullptr;
  };
  if (name == u"img") return WriteImage(kept);
  if (name == u"embed" || name == u"a") {
    const TQelTextView link = name == u"a" ? u"href" : u"src";
    const TQelText* target = value(link);
    // An element without the link attribute passes, and a refused target costs only the attribute,
    // not the tag. target points into kept and is stale once drop has erased, so it must not be
    // used further down.
    drop(link, !target || UriAllowed(*target));
    if (name == u"embed" && !(m_allowed & kQelAllowObjects)) return S_FALSE;
  }
  if (name == u"object" && !(m_allowed & kQelAllowObjects)) return S_FALSE;
  if (name == u"param") return WriteParam(kept);
  if (name == u"body") {
    m_output += u"<BODY";
    for (const SAttribute& attribute : kept) {
      TQelText colour;
      if (attribute.name != u"bgcolor") {
        WriteAttribute(attribute.name, attribute.value);
      } else if (QelNormalizeColour(attribute.value, colour)) {
        WriteAttribute(attribute.name, colour);
      }
    }
    m_output.push_back(u'>');
    return S_OK;
  }
  if (name == u"font") {
    static constexpr TQelTextView kPrefix = u"background-color:";
    m_output += u"<FONT";
    for (const SAttribute& attribute : kept) {
      if (attribute.name == u"lang") {
        int32_t code = -1;
        // The rich text gives the language as a number; a language with no mapping, or a negative
        // code, leaves lang out.
        if (QuibIsoToZukLang(attribute.value.c_str(), &code) && code >= 0) {
          const std::string digits = std::to_string(code);
          WriteAttribute(u"lang", QelFromUtf8(digits.data(), digits.size()));
        }
      } else if (attribute.name == u"style") {
        // rfind from position 0 tests for a prefix, so the style must begin with exactly this
        // lower-case property; other styles write nothing.
        if (attribute.value.rfind(kPrefix, 0) != 0) continue;
        // For "background-color: red" the 17 units of the prefix go, then the blank, and "red" is
        // normalised into a back attribute.
        TQelTextView rest = TQelTextView(attribute.value).substr(kPrefix.size());
        while (!rest.empty() && QelIsTagSpace(rest.front())) rest.remove_prefix(1);
        TQelText colour;
        if (QelNormalizeColour(rest, colour) && !colour.empty()) WriteAttribute(u"back", colour);
      } else {
        WriteAttribute(attribute.name, attribute.value);
      }
    }
    m_output.push_back(u'>');
    return S_OK;
  }
  WriteGeneric(name, kept);
  return S_OK;
}

HRESULT TQelXhtmlToZukrtf::WriteImage(TAttributes& attributes) {
  const SAttribute* src = nullptr;
  for (const SAttribute& attribute : attributes) {
    if (attribute.name == u"src") src = &attribute;
  }
  if (src && !UriAllowed(src->value)) {
    for (size_t i = 0; i < attributes.size(); ++i) {
      // Finds src by address. After the erase that pointer no longer denotes the source, so it
      // must not be read again before the method returns.
      if (&attributes[i] == src) attributes.erase(attributes.begin() + static_cast<long>(i));
    }
    WriteGeneric(u"img", attributes);
    return S_OK;
  }
  // These two forms come before the kQelAllowImages test and so do not depend on that bit. Their
  // prefixes are compared with case, unlike the schemes in ValidateUri.
  if (src && src->value.rfind(u"zukpixo:/1024/id/", 0) == 0) return WriteEmoticon(attributes);
  if (src && src->value.rfind(u"zukdim:/", 0) == 0) return WriteDirectImage(attributes);
  if (!(m_allowed & kQelAllowImages)) return S_FALSE;
  WriteGeneric(u"img", attributes);
  return S_OK;
}

HRESULT TQelXhtmlToZukrtf::WriteEmoticon(const TAttributes& attributes) {
  const TQelText* src = nullptr;
  const TQelText* alt = nullptr;
  for (const SAttribute& attribute : attributes) {
    if (attribute.name == u"src") src = &attribute.value;
    if (attribute.name == u"alt") alt = &attribute.value;
  }
  // E_FAIL is negative, so an emoticon without an alt text stops the whole conversion, not just
  // this image.
  if (!src || !alt) return E_FAIL;
  // The prefix matched in WriteImage is 17 units long, so substr stays in range:
  // "zukpixo:/1024/id/4A2F/x" leaves "4A2F/x", and segment 0 is "4A2F".
  const TQelText setId = Segment(TQelTextView(*src).substr(17), 0);
  if (setId.empty()) return E_FAIL;
  m_output += u"<FONT sml=\"";
  QelAppendEscaped(m_output, TQelPixoUtils::HexToBase64(setId.c_str()));
  m_output += u"\">";
  QelAppendEscaped(m_output, *alt);
  m_output += u"</FONT>";
  return S_OK;
}

HRESULT TQelXhtmlToZukrtf::WriteDirectImage(const TAttributes& attributes) {
  static constexpr const char16_t* kNeeded[] = {u"src", u"alt", u"width", u"height",
                                                u"datasize"};
  // Slots follow the order of kNeeded, and the code below relies on it: 0 is src, 1 alt, 2 width,
  // 3 height and 4 datasize.
  const TQelText* values[5] = {};
  for (const SAttribute& attribute : attributes) {
    for (int k = 0; k < 5; ++k) {
      if (attribute.name == kNeeded[k]) values[k] = &attribute.value;
    }
  }
  for (const TQelText* v : values) {
    if (!v) return E_FAIL;
  }
  // The 8 units of "zukdim:/" go first, then segment 1 is the ID: "zukdim:/0/ab/c" gives "ab".
  const TQelText id = Segment(TQelTextView(*values[0]).substr(8), 1);
  if (id.empty()) return E_FAIL;
  // The file name becomes the image's source in the rich text: it is a link target too.
  if (!UriAllowed(*values[1])) return S_FALSE;
  m_output += u"<IMG";
  WriteAttribute(u"SRC", *values[1]);
  WriteAttribute(u"ID", id);
  WriteAttribute(u"WIDTH", *values[2]);
  WriteAttribute(u"HEIGHT", *values[3]);
  WriteAttribute(u"DATASIZE", *values[4]);
  m_output.push_back(u'>');
  return S_OK;
}

HRESULT TQelXhtmlToZukrtf::WriteParam(const TAttributes& attributes) {
  if (!(m_allowed & kQelAllowObjects)) return S_FALSE;
  const TQelText* paramName = nullptr;
  const TQelText* paramValue = nullptr;
  for (const SAttribute& attribute : attributes) {
    if (attribute.name == u"name") paramName = &attribute.value;
    if (attribute.name == u"value") paramValue = &attribute.value;
  }
  // A param without a name passes this test; one with a name outside the list is dropped whole.
  if (paramName && !ValidateParamName(paramName->c_str())) return S_FALSE;
  if (paramName && QelEqualsNoCase(*paramName, u"movie") && paramValue &&
      !UriAllowed(*paramValue)) {
    return S_FALSE;
  }
  WriteGeneric(u"param", attributes);
  return S_OK;
}

void TQelXhtmlToZukrtf::WriteGeneric(const TQelText& name, const TAttributes& attributes) {
  m_output.push_back(u'<');
  m_output += QelToUpper(name);
  for (const SAttribute& attribute : attributes) WriteAttribute(attribute.name, attribute.value);
  m_output.push_back(u'>');
}

// Values are escaped: a quote or an angle bracket from the peer never ends the
// attribute or the tag in the rich text.
void TQelXhtmlToZukrtf::WriteAttribute(TQelTextView name, TQelTextView value) {
  m_output.push_back(u' ');
  m_output += name;
  m_output += u"=\"";
  QelAppendEscaped(m_output, value);
  m_output.push_back(u'"');
}

bool TQelXhtmlToZukrtf::UriAllowed(const TQelText& uri) const {
  return ValidateUri(uri.c_str(), (m_allowed & kQelAllowFileUris) != 0);
}

void TQelXhtmlToZukrtf::OnEndElement(const char*, const char* name) {
  FlushText();
  const TQelText element = QelToLower(QelFromUtf8(name, strlen(name)));
  // These get no end tag in the rich text, yet an XML parser reports an end for them too, even
  // when they are written in the short empty form.
  if (element == u"br" || element == u"hr" || element == u"img") return;
  QUIB::TBstrArray none;
  if (!ValidateTag(element.c_str(), none, false)) return;
  m_output += u"</";
  m_output += QelToUpper(element);
  m_output.push_back(u'>');
}

void TQelXhtmlToZukrtf::OnCharacterData(const char* data, int len) {
  // Character data can arrive in several pieces; gathering them lets FlushText see a reference
  // that spans two of them.
  m_text += QelFromUtf8(data, static_cast<size_t>(len));
}

void TQelXhtmlToZukrtf::FlushText() {
  // The parser has already decoded one level, so these literal texts come from double encoding
  // such as "&amp;#160;". They are replaced before the escape, which would turn their '&' into
  // "&amp;".
  ReplaceAll(m_text, u"&#160;", u" ");
  ReplaceAll(m_text, u"&apos;", u"'");
  QelAppendEscaped(m_output, m_text);
  m_text.clear();
}

HRESULT XhtmlToPlain(const QUIB::TBstr& xhtml, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr richText;
  // Only the image bit is passed: object, embed and param start tags are left out, and file
  // targets are refused.
  const HRESULT hr = TQelXhtmlToZukrtf::Convert(xhtml, richText.GetBstrPtr(), kQelAllowImages);
  if (hr < 0) return hr;
  QUIB::TBstr plain;
  if (!QuibHtmlToPlain(richText.GetString(), &plain)) return E_OUTOFMEMORY;
  return QelHandOut(TQelTextView(plain.GetString(), static_cast<size_t>(plain.GetLength())), out);
}

HRESULT XhtmlToDivXhtml(const QUIB::TBstr& xhtml, const char16_t* cookie,
                        unsigned allowedContent, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr richText;
  HRESULT hr = TQelXhtmlToZukrtf::Convert(xhtml, richText.GetBstrPtr(), allowedContent);
  if (hr < 0) return hr;
  QUIB::TBstr document;
  hr = ConvertZukrtfToXhtml(richText.GetString(), cookie, allowedContent, document.GetBstrPtr());
  if (hr < 0) return hr;
  hr = DivXhtml(document);
  if (hr < 0) return hr;
  *out = document.Detach();
  // Detach hands the block over to the caller. If it gives null, the caller gets a newly allocated
  // empty string instead, so S_OK comes with a non-null pointer.
  if (!*out) return QelHandOut(u"", out);
  return S_OK;
}

}  // namespace QELOS
