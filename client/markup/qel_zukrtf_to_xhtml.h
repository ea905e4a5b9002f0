// TQelZukrtfToXhtml: the XHTML writer for the rich-text markup "text/x-zukrtf": FONT's
// back, ptsize, lang and sml and IMG's id become XHTML attributes, direct-IM image links
// and emoticon images. ConvertZukrtfToXhtml runs the whole way from rich text.
// Ownership: the BSTR handed out belongs to the caller. Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_ZUKRTF_TO_XHTML_H
#define CLIENT_MARKUP_QEL_ZUKRTF_TO_XHTML_H

#include "client/markup/qel_html_to_xhtml.h"

namespace QELOS {

class TQelZukrtfToXhtml : public TQelHtmlToXhtml {
 public:
  // cookie: the IM's cookie (16 hexadecimal digits), used in direct-IM image links.
  HRESULT Convert(TQelHtmlTokens& tokens, const char16_t* cookie, char16_t** out);

 protected:
  HRESULT ConvertTag(const TQelHtmlTag& tag) override;
  HRESULT ConvertText(const TQelHtmlText& text) override;

 private:
  HRESULT ConvertFont(const TQelHtmlTag& tag);
  HRESULT ConvertImage(const TQelHtmlTag& tag);

  TQelText m_cookie;
  TQelText m_pendingSet;  // the sml value of the last FONT written, until its text
};

// The HTML font size for a size in points.
const char16_t* FontPtsizeToSize(int32_t points);

// Parse, normalise, validate (rich-text flavour) and write. E_INVALIDARG for a text
// longer than kQelMaxMarkupLength; the first failure is returned, nothing handed out.
HRESULT ConvertZukrtfToXhtml(const char16_t* richText, const char16_t* cookie,
                             unsigned allowedContent, char16_t** out);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_ZUKRTF_TO_XHTML_H
