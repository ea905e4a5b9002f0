// Feeds a file to a digest in 32 KiB reads.
#include "runtime/hash_file.h"

#include "runtime/file.h"

int QuibHashFile(QUIB::TMessageDigest& digest, const char16_t* path, unsigned char* out,
                 int outLen) {
  enum { kChunk = 32768 };
  QUIB::TFile file;
  if (!file.Open(path, QUIB::TFile::kAccessRead | QUIB::TFile::kAccessShare, false)) return 0;
  unsigned char* buffer = static_cast<unsigned char*>(QuibMemAlloc(kChunk));
  if (buffer == nullptr) return 0;
  // A read may return fewer bytes than asked, so Update takes n rather than kChunk; whatever the
  // caller fed to digest beforehand counts as a prefix of the file.
  for (int n; (n = file.Read(buffer, kChunk)) > 0;) digest.Update(buffer, n);
  QuibMemFree(buffer);
  return digest.Finish(out, outLen);
}
