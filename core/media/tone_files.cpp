/*
 * Unpacks a tone from the built-in archive into the private folder and returns its path.
 * GetToneFile finds the entry, keeps a file that already has the entry's size, and otherwise has
 * WriteEntry write it anew.
 */
#include "core/media/tone_files.h"

#include <unistd.h>

#include "runtime/file.h"
#include "runtime/mem_stream.h"
#include "runtime/zip_archive.h"

namespace ZOLT {

namespace {

constexpr int kPiece = 4096;

// Whether a complete copy (of the entry's size) stands at path.
bool IsComplete(const QUIB::TBstr& path, int64_t size) {
  QUIB::TFile file;
  // Length alone decides: if the entry has 5000 bytes, a file cut off at 3000 is written again.
  return file.Open(path.GetString(), QUIB::TFile::kAccessRead, false) &&
         file.GetLength() == size;
}

bool WriteAll(int fd, const unsigned char* data, int count) {
  while (count > 0) {
    const ssize_t written = write(fd, data, static_cast<size_t>(count));
    // write may take only part: 1000 of 4096 leaves 3096 for the next round. A result of 0 counts
    // as failure, so the loop can't spin.
    if (written <= 0) return false;
    data += written;
    count -= static_cast<int>(written);
  }
  return true;
}

// Copies the entry into a new private file of that name, in pieces.
bool WriteEntry(QUIB::TZipArchive& archive, QUIB::POSITION position, const char16_t* name,
                QUIB::TBstr* path) {
  QUIB::TStream* entry = archive.ExtractAt(position);
  if (!entry) return false;
  const int fd = QUIB::TFile::CreatePrivateFile(name, 0600, true, path);
  bool ok = fd >= 0;
  unsigned char piece[kPiece];
  for (int got = 0; ok && (got = entry->Read(piece, kPiece)) != 0;)
    ok = got > 0 && WriteAll(fd, piece, got);
  entry->Close();
  // close stands first so that it runs even after a failure; its own error counts too, as a write
  // error may show only there.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (!ok && fd >= 0) QUIB::TFile::Remove(path->GetString());
  return ok;
}

}  // namespace

HRESULT GetToneFile(const char16_t* name, QUIB::TBstr* path) {
  if (!name || !path) return E_POINTER;
  const QUIB::TBstr folder = QUIB::TFile::GetPrivateDirectory();
  if (folder.IsEmpty()) return E_FAIL;
  QUIB::TMemStream stream(kToneArchive, static_cast<int>(kToneArchiveSize));
  QUIB::TZipArchive archive(stream);
  const QUIB::POSITION position = archive.Find(name);
  QUIB::TFileInfo info;
  if (!position || !archive.GetAt(position, info)) return E_FAIL;
  *path = QUIB::TFile::AppendFileNameToSpec(folder.GetString(), name);
  // The path is already set at this point, so it means something to the caller only with S_OK.
  if (IsComplete(*path, info.size)) return S_OK;
  return WriteEntry(archive, position, name, path) ? S_OK : E_FAIL;
}

}  // namespace ZOLT
