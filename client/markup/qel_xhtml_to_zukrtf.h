// TQelXhtmlToZukrtf: XHTML (read with the runtime's XML parser) to the rich-text markup
// "text/x-zukrtf", keeping the allowed tags and attributes of the XHTML flavour and
// writing direct-IM images and emoticon images in the markup's own forms.
// Ownership: the BSTR handed out belongs to the caller. Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_XHTML_TO_ZUKRTF_H
#define CLIENT_MARKUP_QEL_XHTML_TO_ZUKRTF_H

#include <vector>

#include "client/markup/qel_markup_text.h"
#include "runtime/xml_parser.h"

namespace QELOS {

class TQelXhtmlToZukrtf : public QUIB::TXmlParser {
 public:
  // 0 and the rich text in *out; E_NOINTERFACE (E_NOINTERFACE) when the XHTML is not well
  // formed or an image lacks what its form needs; E_INVALIDARG for a text longer than
  // kQelMaxMarkupLength; E_POINTER for a null out. No DTD or external entity is read.
  static HRESULT Convert(const QUIB::TBstr& xhtml, char16_t** out, unsigned allowedContent);

  HRESULT GetZukrtf(char16_t** out) const;

 protected:
  void OnStartElement(const char* ns, const char* name,
                      const QUIB::TXmlAttributes& attributes) override;
  void OnEndElement(const char* ns, const char* name) override;
  void OnCharacterData(const char* data, int len) override;
  // Comments are dropped: peers' comments (also conditional ones) never reach the text.
  void OnComment(const char*) override {}

 private:
  struct SAttribute {
    TQelText name;  // local name, lower-cased
    TQelText value;
  };
  using TAttributes = std::vector<SAttribute>;

  TQelXhtmlToZukrtf(QUIB::TStream& stream, int size, unsigned allowedContent);
  HRESULT WriteElement(const TQelText& name, TAttributes& attributes);
  HRESULT WriteImage(TAttributes& attributes);
  HRESULT WriteEmoticon(const TAttributes& attributes);
  HRESULT WriteDirectImage(const TAttributes& attributes);
  HRESULT WriteParam(const TAttributes& attributes);
  void WriteGeneric(const TQelText& name, const TAttributes& attributes);
  void WriteAttribute(TQelTextView name, TQelTextView value);
  void FlushText();
  bool UriAllowed(const TQelText& uri) const;

  HRESULT m_result = S_FALSE;
  TQelText m_output;
  TQelText m_text;  // character data since the last tag (expat splits it at references)
  unsigned m_allowed;
};

// Plain text of XHTML: its rich text (images allowed), with tags dropped and references
// decoded (<BR> becomes CR LF). The rich-text conversion's failure is returned.
HRESULT XhtmlToPlain(const QUIB::TBstr& xhtml, char16_t** out);

// The fragment form of a peer's XHTML, from its validated form: the XHTML is taken to
// rich text and back (with the IM's cookie), then cut with DivXhtml.
HRESULT XhtmlToDivXhtml(const QUIB::TBstr& xhtml, const char16_t* cookie,
                        unsigned allowedContent, char16_t** out);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_XHTML_TO_ZUKRTF_H
