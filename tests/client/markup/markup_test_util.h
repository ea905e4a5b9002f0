// Helpers of the markup tests: UTF-8 views of UTF-16 results (readable failures) and the
// conversions called the way the IM object calls them.
#ifndef TESTS_CLIENT_MARKUP_MARKUP_TEST_UTIL_H
#define TESTS_CLIENT_MARKUP_MARKUP_TEST_UTIL_H

#include <string>

#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_markup_text.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace test {

inline std::string Utf8(const std::u16string& text) { return QelToUtf8(text); }
inline std::u16string Utf16(const std::string& text) {
  return QelFromUtf8(text.data(), text.size());
}

struct SResult {
  HRESULT hr;
  std::string text;  // UTF-8
};

// Takes the runtime string a conversion handed out through *out (after the call).
inline SResult Take(HRESULT hr, char16_t** out) {
  SResult result{hr, {}};
  if (*out) {
    result.text = Utf8(std::u16string(*out));
    QuibFreeString(*out);
    *out = nullptr;
  }
  return result;
}

inline std::string Header() { return Utf8(kXhtmlHeader); }
// The document the XHTML writer makes around a body's content.
inline std::string Document(const std::string& body, const std::string& bodyTag = "<body>") {
  return Header() + "<html>" + bodyTag + body + "</body></html>";
}

}  // namespace test
}  // namespace QELOS

#endif  // TESTS_CLIENT_MARKUP_MARKUP_TEST_UTIL_H
