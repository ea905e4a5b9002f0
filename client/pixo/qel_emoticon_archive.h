// Reading files of an emoticon set's zip archive in memory: minizip over a core buffer
// through file callbacks, with the sizes an entry declares checked before anything is
// allocated.
// Ownership: results are values. Threads: the session's thread; the buffer is only read
// (its position moves), each read opens the archive afresh.
#ifndef CLIENT_PIXO_QEL_EMOTICON_ARCHIVE_H
#define CLIENT_PIXO_QEL_EMOTICON_ARCHIVE_H

#include <stdint.h>

#include <string>

#include "interfaces/net_buffer.h"

namespace QELOS {

// Bounds on what one archive entry may declare: the manifest and one image.
constexpr uint32_t kQelMaxManifestBytes = 64 * 1024;
constexpr uint32_t kQelMaxEmoticonImageBytes = 1024 * 1024;

// The bytes of the entry named name (UTF-8, ASCII case ignored; once more trimmed of
// blanks when not found). E_FAIL (E_FAIL) for an archive that cannot be read, a
// missing entry, one declaring more than limit bytes or a short read; E_OUTOFMEMORY.
HRESULT QelReadArchiveFile(IBuffer* archive, const std::string& name, uint32_t limit,
                           std::string& bytes);

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_EMOTICON_ARCHIVE_H
