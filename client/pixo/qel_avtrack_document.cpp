/*
 * Turns an avtrack XML document into plain values and back. Reading runs a TReader over the bytes:
 * start tags choose a state, character data piles up in m_text, and Flush files that text under
 * the state when the next tag arrives or when Finish is called. Writing builds the whole document
 * as one string, with title first, then uri, then the images. The label separator it writes is one
 * that Labels splits and trims again on reading.
 */
#include "client/pixo/qel_avtrack_document.h"

#include <stdlib.h>
#include <string.h>

#include "client/markup/qel_markup_text.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace QELOS {

const char16_t kQelAvTrackNamespace[] = u"http://www.zuk.example/avtrack";

namespace {

// A missing attribute counts as 0, and so does text that does not start with a number; "12px"
// gives 12. Values above 32 bits are held at 0xFFFFFFFF instead of wrapping, so 4294967296 does
// not turn into 0.
uint32_t Number(const char* text) {
  if (!text) return 0;
  const unsigned long long value = strtoull(text, nullptr, 10);
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// For " a, ,b" the pieces are " a", " " and "b"; trimming leaves "a", nothing and "b", so two
// labels come back. The loop ends because the last piece sets end to text.size(), which puts start
// one past it.
std::vector<std::u16string> Labels(const std::u16string& text) {
  std::vector<std::u16string> labels;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u',', start);
    if (end == std::u16string::npos) end = text.size();
    size_t first = start;
    size_t last = end;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    if (last > first) labels.push_back(text.substr(first, last - first));
    start = end + 1;
  }
  return labels;
}

void AppendNumber(std::u16string& out, uint32_t value) {
  const std::string digits = std::to_string(value);
  out.append(digits.begin(), digits.end());
}

// Character data is gathered between tags (the parser may hand one text over in
// pieces) and then belongs to the state of the last start tag.
class TReader : public QUIB::TXmlParser {
 public:
  TReader(QUIB::TStream& stream, SQelAvTrackDocument& document)
      : QUIB::TXmlParser(stream), m_document(document) {}
  HRESULT Finish() {
    Flush();
    return m_result;
  }

 protected:
  void OnStartElement(const char*, const char* name,
                      const QUIB::TXmlAttributes& attributes) override {
    // Must run before m_state and the image fields change, or the text gathered so far would be
    // filed under the new element.
    Flush();
    if (strcmp(name, "avtrack") == 0) {
      m_state = kRoot;
    } else if (strcmp(name, "title") == 0) {
      m_state = kTitle;
    } else if (strcmp(name, "uri") == 0) {
      m_state = kUri;
    } else if (strcmp(name, "img") == 0) {
      m_state = kImage;
      m_height = Number(attributes.GetValue(nullptr, "height"));
      m_width = Number(attributes.GetValue(nullptr, "width"));
      const char* source = attributes.GetValue(nullptr, "src");
      // A missing src resets m_source, so an image never inherits the source of the one before it.
      m_source = source ? QelFromUtf8(source, strlen(source)) : std::u16string();
    } else {
      m_state = kNone;
    }
  }
  void OnEndElement(const char*, const char*) override { Flush(); }
  void OnCharacterData(const char* data, int len) override {
    m_text += QelFromUtf8(data, static_cast<size_t>(len));
  }

 private:
  enum EState { kNone, kRoot, kImage, kTitle, kUri };

  // Without gathered text nothing happens, so an img element with no text adds no image. Title and
  // uri texts are appended and leave m_result as it was; only image text sets S_OK, and only text
  // in another state sets S_FALSE.
  void Flush() {
    if (m_text.empty()) return;
    if (m_state == kTitle) {
      m_document.title += m_text;
    } else if (m_state == kUri) {
      m_document.uri += m_text;
    } else if (m_state == kImage) {
      m_document.images.push_back({m_source, m_height, m_width, Labels(m_text)});
      m_result = S_OK;
    } else {
      m_result = S_FALSE;
    }
    m_text.clear();
  }

  SQelAvTrackDocument& m_document;
  HRESULT m_result = S_FALSE;
  EState m_state = kNone;
  uint32_t m_height = 0;
  uint32_t m_width = 0;
  std::u16string m_source;
  std::u16string m_text;
};

}  // namespace

HRESULT QelReadAvTrack(const char* bytes, size_t length, SQelAvTrackDocument& document) {
  QUIB::TMemStream stream(bytes, static_cast<int>(length));
  TReader reader(stream, document);
  // The reader fills document directly, so parts flushed before a parse error stay in it although
  // the call fails.
  if (!reader.Go()) return E_UNEXPECTED;
  return reader.Finish();
}

std::u16string QelWriteAvTrack(const SQelAvTrackDocument& document) {
  std::u16string out = u"<?xml version=\"1.0\"?><avtrack xmlns='";
  out += kQelAvTrackNamespace;
  out += u"'><title>";
  QelAppendEscaped(out, document.title);
  out += u"</title>";
  // An empty uri leaves the element out altogether, whereas title is written even when empty.
  if (!document.uri.empty()) {
    out += u"<uri>";
    QelAppendEscaped(out, document.uri);
    out += u"</uri>";
  }
  for (const SQelAvTrackImage& image : document.images) {
    out += u"<img src=\"";
    QelAppendEscaped(out, image.source);
    out += u"\" width=\"";
    AppendNumber(out, image.width);
    out += u"\" height=\"";
    AppendNumber(out, image.height);
    out += u"\">";
    for (size_t i = 0; i < image.labels.size(); ++i) {
      if (i > 0) out += u", ";
      QelAppendEscaped(out, image.labels[i]);
    }
    out += u"</img>";
  }
  out += u"</avtrack>";
  return out;
}

}  // namespace QELOS
