// TQelHtmlToXhtml: writes a validated token array as an XHTML 1.0 Strict document;
// ConvertHtmlToXhtml runs the whole way from IM HTML; DivXhtml cuts a document written
// here to its body's content (the fragment form).
// Ownership: the BSTR handed out belongs to the caller (QuibFreeString).
// Threads: any; no shared state.
#ifndef CLIENT_MARKUP_QEL_HTML_TO_XHTML_H
#define CLIENT_MARKUP_QEL_HTML_TO_XHTML_H

#include "client/markup/qel_html_token.h"

namespace QELOS {

// The XML declaration (version 1.0, standalone) and the XHTML 1.0 Strict document type,
// without white space between them.
extern const char16_t kXhtmlHeader[];

class TQelHtmlToXhtml {
 public:
  TQelHtmlToXhtml() = default;
  virtual ~TQelHtmlToXhtml() = default;
  TQelHtmlToXhtml(const TQelHtmlToXhtml&) = delete;
  TQelHtmlToXhtml& operator=(const TQelHtmlToXhtml&) = delete;

  // Writes the tokens (characters outside XML's range become '?' in the tokens
  // themselves) and hands the document out. E_UNEXPECTED for a missing token.
  HRESULT Convert(TQelHtmlTokens& tokens, char16_t** out);

 protected:
  virtual HRESULT ConvertTag(const TQelHtmlTag& tag);
  virtual HRESULT ConvertText(const TQelHtmlText& text);
  // Text of a text token, its references made well formed (see the .cpp).
  void AppendText(TQelTextView text);

  TQelText m_output;
};

// Parse, normalise, validate (HTML flavour) and write. E_INVALIDARG for a text longer
// than kQelMaxMarkupLength; the first failure is returned and nothing handed out.
HRESULT ConvertHtmlToXhtml(const char16_t* html, unsigned allowedContent, char16_t** out);

// Turns a document of the form written here (the header, "<html>", a body start tag, the
// content, "</body></html>") into its content, wrapped in a font element with the
// body's background colour when it has a valid one. E_INVALIDARG, and the text
// unchanged, for any other form.
HRESULT DivXhtml(QUIB::TBstr& xhtml);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_TO_XHTML_H
