// The call tones the engine plays: WAV files written on first use into the user's
// private folder (0700; created exclusively, never through a link) from an archive
// built into the library (kToneArchive, made at build time by tools/tone_archive).
// Threads: any; callers on the engine's thread.
#ifndef CORE_MEDIA_TONE_FILES_H
#define CORE_MEDIA_TONE_FILES_H

#include <stddef.h>

#include "runtime/bstr.h"

namespace ZOLT {

inline constexpr char16_t kRingBackToneFile[] = u"zoltrb.wav";
inline constexpr char16_t kBusyToneFile[] = u"zoltbusy.wav";

extern const unsigned char kToneArchive[];
extern const size_t kToneArchiveSize;

// The path of the tone file name, written from the archive unless a complete copy is
// there already. E_FAIL when it is no entry of the archive or cannot be written.
HRESULT GetToneFile(const char16_t* name, QUIB::TBstr* path);

}  // namespace ZOLT

#endif  // CORE_MEDIA_TONE_FILES_H
