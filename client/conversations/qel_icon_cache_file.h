// The buddy-icon cache's file form as text: the XML declaration, the root
// "nonPixoIconMap" and one "entry" per user with "screenname", "pixoCacheID" and
// "overridePixo". Closing tags begin with "<\" (a backslash), which existing files use,
// so only this reader reads them back. Values are entity-escaped on writing and
// unescaped on reading. The cache (TQelBuddyIconCache) stores the text as UTF-16
// big-endian with a byte-order mark.
//
// Pure functions; no state. Threads: any.
#ifndef CLIENT_CONVERSATIONS_QEL_ICON_CACHE_FILE_H
#define CLIENT_CONVERSATIONS_QEL_ICON_CACHE_FILE_H

#include <string>
#include <vector>

namespace QELOS {

struct SQelIconCacheEntry {
  std::u16string name;
  std::u16string id;
  bool overridePixo = false;
};

// The file's text for the entries, in their order.
std::u16string QelIconCacheFileText(const std::vector<SQelIconCacheEntry>& entries);
// The entries of a file's text, in file order, up to the first entry that lacks one of
// its three elements. False (and no entries) without the root element's opening tag; a
// text cut short (no closing root tag) keeps its whole entries.
bool QelReadIconCacheFileText(const std::u16string& text, std::vector<SQelIconCacheEntry>& entries);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_ICON_CACHE_FILE_H
