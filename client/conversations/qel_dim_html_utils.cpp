/*
 * Splits the text of a single markup tag into its name and its quoted attributes by plain
 * searching, without checking that the tag is well formed.
 */
#include "client/conversations/qel_dim_html_utils.h"

namespace QELOS {

namespace {

size_t FirstBlank(const std::u16string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (TQelDimHtmlUtils::IsBlank(text[i])) return i;
  return std::u16string::npos;
}

}  // namespace

HRESULT TQelDimHtmlUtils::GetTagAttributes(const std::u16string& tagText, TQelTagAttributes& out) {
  size_t pos = FirstBlank(tagText, 0);
  while (pos != std::u16string::npos) {
    const size_t equals = tagText.find(u'=', pos);
    if (equals == std::u16string::npos) break;
    // Walks back from '=' to the preceding blank to find the name. In <DATA ID="1" SIZE="20"> the
    // first '=' gives ID and 1; the search resumes after the closing quote and gives SIZE and 20.
    size_t start = equals;
    while (start > pos && !IsBlank(tagText[start - 1])) --start;
    const size_t open = tagText.find(u'"', equals + 1);
    if (open == std::u16string::npos) break;
    const size_t close = tagText.find(u'"', open + 1);
    if (close == std::u16string::npos) break;
    out[tagText.substr(start, equals - start)] = tagText.substr(open + 1, close - open - 1);
    pos = close + 1;
  }
  return S_OK;
}

std::u16string TQelDimHtmlUtils::GetTagName(const std::u16string& tagText) {
  const size_t start = (!tagText.empty() && tagText[0] == u'<') ? 1 : 0;
  // A leading slash stays in the name, so a closing tag reads as "/DATA".
  size_t end = start;
  while (end < tagText.size() && !IsBlank(tagText[end]) && tagText[end] != u'>') ++end;
  return tagText.substr(start, end - start);
}

}  // namespace QELOS
