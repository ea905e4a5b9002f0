// An independent reader of the direct-IM embed framing for tests: "<BINARY>", then
// per object <DATA ID="id" SIZE="n"> with n bytes and "</DATA>", then "</BINARY>", no
// white space. Parse gives the objects in order, or false for anything else.
#ifndef TESTS_SUPPORT_DIM_FRAMING_PARSER_H
#define TESTS_SUPPORT_DIM_FRAMING_PARSER_H

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace QelTest {

using TDimObjects = std::vector<std::pair<std::string, std::string>>;  // {id, bytes}

inline bool ParseDimFraming(const std::string& data, TDimObjects& out) {
  out.clear();
  size_t pos = 0;
  auto take = [&](const std::string& text) {
    if (data.compare(pos, text.size(), text) != 0) return false;
    pos += text.size();
    return true;
  };
  if (!take("<BINARY>")) return false;
  while (take("<DATA ID=\"")) {
    const size_t idEnd = data.find('"', pos);
    if (idEnd == std::string::npos) return false;
    const std::string id = data.substr(pos, idEnd - pos);
    pos = idEnd + 1;
    if (!take(" SIZE=\"")) return false;
    const size_t sizeEnd = data.find('"', pos);
    if (sizeEnd == std::string::npos || sizeEnd == pos) return false;
    const size_t size = strtoul(data.substr(pos, sizeEnd - pos).c_str(), nullptr, 10);
    pos = sizeEnd + 1;
    if (!take(">") || data.size() - pos < size) return false;
    out.emplace_back(id, data.substr(pos, size));
    pos += size;
    if (!take("</DATA>")) return false;
  }
  return take("</BINARY>") && pos == data.size();
}

}  // namespace QelTest

#endif  // TESTS_SUPPORT_DIM_FRAMING_PARSER_H
