/*
 * Keeps one small marker per unfinished file, so that a later transfer can tell a file it may
 * resume from any other. The path's text is hashed with SHA-256 for the marker's name and stored
 * byte for byte as its content. Nothing stays in memory between calls, so a path has to be spelled
 * identically each time to reach the same marker.
 */
#include "core/peer/filexfer/partial_files.h"

#include <unistd.h>

#include <string.h>

#include "runtime/digest.h"
#include "runtime/file.h"

namespace ZOLT {

namespace {

constexpr char16_t kMarkerPrefix[] = u"xfer-partial-";

// The path's text as the marker holds it.
const unsigned char* PathBytes(const QUIB::TBstr& path, int* count) {
  *count = path.GetLength() * static_cast<int>(sizeof(char16_t));
  return reinterpret_cast<const unsigned char*>(path.GetString());
}

// Empty when there is no private folder or no name; IsRecorded then answers false and Forget does
// nothing.
QUIB::TBstr MarkerPath(const QUIB::TBstr& name) {
  const QUIB::TBstr folder = QUIB::TFile::GetPrivateDirectory();
  if (folder.IsEmpty() || name.IsEmpty()) return QUIB::TBstr();
  return QUIB::TFile::AppendFileNameToSpec(folder.GetString(), name.GetString());
}

}  // namespace

QUIB::TBstr TPartialFiles::MarkerName(const QUIB::TBstr& path) {
  if (path.IsEmpty()) return QUIB::TBstr();
  int count = 0;
  const unsigned char* bytes = PathBytes(path, &count);
  QUIB::TSha256Digest digest;
  digest.Update(bytes, count);
  unsigned char sum[32];
  digest.Finish(sum, sizeof sum);
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  QUIB::TBstr name(kMarkerPrefix);
  for (unsigned char byte : sum) {
    // High half first: byte 0xA7 adds "a7", and 32 bytes add 64 digits. A failed append gives an
    // empty name, not a shortened one that several paths could share.
    if (!name.TryAppend(kHex[byte >> 4]) || !name.TryAppend(kHex[byte & 0x0F]))
      return QUIB::TBstr();
  }
  return name;
}

bool TPartialFiles::Record(const QUIB::TBstr& path) {
  if (IsRecorded(path)) return true;
  const QUIB::TBstr name = MarkerName(path);
  if (name.IsEmpty()) return false;
  QUIB::TBstr marker;
  const int fd = QUIB::TFile::CreatePrivateFile(name.GetString(), 0600, true, &marker);
  if (fd < 0) return false;
  int count = 0;
  const unsigned char* bytes = PathBytes(path, &count);
  bool ok = true;
  // write may take fewer bytes than asked, so the loop moves on by what was written; zero or an
  // error ends it as a failure.
  while (ok && count > 0) {
    const ssize_t written = write(fd, bytes, static_cast<size_t>(count));
    ok = written > 0;
    if (ok) {
      bytes += written;
      count -= static_cast<int>(written);
    }
  }
  // close comes first in the expression, so the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) QUIB::TFile::Remove(marker.GetString());
  return ok;
}

bool TPartialFiles::IsRecorded(const QUIB::TBstr& path) {
  const QUIB::TBstr marker = MarkerPath(MarkerName(path));
  if (marker.IsEmpty()) return false;
  int count = 0;
  const unsigned char* bytes = PathBytes(path, &count);
  QUIB::TFile file;
  // The length must match too: the loop below reads only count bytes and would miss extra ones at
  // the end.
  if (!file.Open(marker.GetString(), QUIB::TFile::kAccessRead | QUIB::TFile::kAccessNoFollow,
                 false) ||
      file.GetLength() != count)
    return false;
  unsigned char piece[512];
  for (int at = 0; at < count;) {
    const int room = static_cast<int>(sizeof piece);
    const int want = count - at < room ? count - at : room;
    if (file.Read(piece, want) != want || memcmp(piece, bytes + at, static_cast<size_t>(want)) != 0)
      return false;
    at += want;
  }
  return true;
}

void TPartialFiles::Forget(const QUIB::TBstr& path) {
  const QUIB::TBstr marker = MarkerPath(MarkerName(path));
  if (!marker.IsEmpty()) QUIB::TFile::Remove(marker.GetString());
}

}  // namespace ZOLT
