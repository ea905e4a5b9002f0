// libFuzzer target: the bytes as the buddy-icon cache file's UTF-16 big-endian units (an
// odd last byte dropped, as the cache reads it). The entries read must survive being
// written and read again unchanged; any read outside the text or a changed entry is a
// finding.
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/conversations/qel_icon_cache_file.h"

namespace {

bool Same(const std::vector<QELOS::SQelIconCacheEntry>& a,
          const std::vector<QELOS::SQelIconCacheEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].id != b[i].id || a[i].overridePixo != b[i].overridePixo)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text += static_cast<char16_t>((data[i] << 8) | data[i + 1]);
  std::vector<QELOS::SQelIconCacheEntry> entries;
  if (!QELOS::QelReadIconCacheFileText(text, entries)) {
    if (!entries.empty()) abort();
    return 0;
  }
  std::vector<QELOS::SQelIconCacheEntry> again;
  if (!QELOS::QelReadIconCacheFileText(QELOS::QelIconCacheFileText(entries), again) ||
      !Same(entries, again))
    abort();
  return 0;
}
