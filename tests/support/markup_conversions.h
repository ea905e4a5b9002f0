// Runs every markup conversion over one text and checks each output with the
// independent checker (tests/support/markup_checker.h): XHTML outputs must be well
// formed and allowed, fragments too, rich-text outputs allowed, and every output's
// size linear in the input. Shared by the markup tests and the markup fuzz target.
#ifndef TESTS_SUPPORT_MARKUP_CONVERSIONS_H
#define TESTS_SUPPORT_MARKUP_CONVERSIONS_H

#include <string>

#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_markup_text.h"
#include "client/markup/qel_xhtml_to_zukrtf.h"
#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "runtime/alloc_string.h"
#include "tests/support/markup_checker.h"

namespace QelTest {

// Outputs may grow by this factor (closing and reopening misnested tags repeats them).
constexpr size_t kMarkupGrowth = 1200;

class TMarkupConversions {
 public:
  TMarkupConversions(const std::u16string& text, unsigned allowed)
      : m_text(text), m_allowed(allowed), m_allowFile((allowed & 4) != 0) {}

  // "" when every output passes, else the first problem with the conversion's name.
  std::string Check() {
    std::string problem = Xhtml("html", QELOS::ConvertHtmlToXhtml(m_text.c_str(), m_allowed, Out()));
    if (problem.empty()) {
      problem = Xhtml("rich text",
                      QELOS::ConvertZukrtfToXhtml(m_text.c_str(), u"0123456789ABCDEF", m_allowed, Out()));
    }
    if (problem.empty()) problem = RichText("xhtml", m_text);
    return problem;
  }

 private:
  char16_t** Out() {
    m_out = nullptr;
    return &m_out;
  }
  std::u16string Take() {
    std::u16string text = m_out ? std::u16string(m_out) : std::u16string();
    QuibFreeString(m_out);
    m_out = nullptr;
    return text;
  }
  std::string Sized(const char* what, const std::u16string& output) const {
    if (output.size() > kMarkupGrowth * m_text.size() + 4096) {
      return std::string(what) + ": output of " + std::to_string(output.size()) +
             " units for " + std::to_string(m_text.size());
    }
    return "";
  }

  // An XHTML document: allowed, its fragment allowed, and both back as rich text.
  std::string Xhtml(const char* what, HRESULT hr) {
    const std::u16string xhtml = Take();
    if (hr < 0) return xhtml.empty() ? "" : std::string(what) + ": output on failure";
    std::string problem = Sized(what, xhtml);
    if (problem.empty()) problem = CheckXhtml(QELOS::QelToUtf8(xhtml), m_allowFile);
    if (!problem.empty()) return std::string(what) + ": " + problem;
    QUIB::TBstr fragment(xhtml.c_str(), static_cast<int>(xhtml.size()));
    if (QELOS::DivXhtml(fragment) < 0) return std::string(what) + ": its document cannot be cut";
    problem = CheckXhtml(QELOS::QelToUtf8(fragment.GetString()), m_allowFile, true);
    if (!problem.empty()) return std::string(what) + " fragment: " + problem;
    return RichText(what, xhtml);
  }

  std::string RichText(const char* what, const std::u16string& xhtml) {
    const HRESULT hr = QELOS::TQelXhtmlToZukrtf::Convert(
        QUIB::TBstr(xhtml.c_str(), static_cast<int>(xhtml.size())), Out(), m_allowed);
    const std::u16string richText = Take();
    if (hr < 0) return richText.empty() ? "" : std::string(what) + " to rich text: output on failure";
    std::string problem = Sized(what, richText);
    if (problem.empty()) problem = CheckRichText(QELOS::QelToUtf8(richText), m_allowFile);
    return problem.empty() ? "" : std::string(what) + " to rich text: " + problem;
  }

  const std::u16string& m_text;
  unsigned m_allowed;
  bool m_allowFile;
  char16_t* m_out = nullptr;
};

inline std::string CheckMarkupConversions(const std::u16string& text, unsigned allowed) {
  return TMarkupConversions(text, allowed).Check();
}

}  // namespace QelTest

#endif  // TESTS_SUPPORT_MARKUP_CONVERSIONS_H
