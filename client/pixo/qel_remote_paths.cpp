/*
 * Peer paths are split on '/' and rebuilt as relative local paths, or cut down to their last step
 * as a file name. Both functions work on copies and share no state.
 */
#include "client/pixo/qel_remote_paths.h"

#include <string>
#include <vector>

#include "runtime/file.h"

namespace QELOS {

QUIB::TBstr LogicalToPhysicalPath(const QUIB::TBstr& path) {
  const std::u16string text(path.GetString(), static_cast<size_t>(path.GetLength()));
  std::vector<std::u16string> steps;
  size_t start = 0;
  // The <= ends the loop: after the last step, end is the size and start becomes size + 1.
  // "/a/../b//c" leaves the steps b and c.
  while (start <= text.size()) {
    size_t end = text.find(u'/', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string step = text.substr(start, end - start);
    if (step == u"..") {
      // A ".." with no step before it is dropped, so "../../x" gives "x".
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != u".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::u16string out;
  for (const std::u16string& step : steps) {
    if (!out.empty()) out.push_back(QUIB::TFile::kDirectorySeparator);
    out += step;
  }
  return QUIB::TBstr(out.c_str(), static_cast<int>(out.size()));
}

QUIB::TBstr RemotePathToName(const char16_t* path) {
  std::u16string text = path ? path : u"";
  while (!text.empty() && text.back() == u'/') text.pop_back();
  const size_t slash = text.rfind(u'/');
  std::u16string name = slash == std::u16string::npos ? text : text.substr(slash + 1);
  if (name == u"." || name == u"..") name.clear();
  return QUIB::TBstr(name.c_str(), static_cast<int>(name.size()));
}

}  // namespace QELOS
