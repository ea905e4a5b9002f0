// Builds zip archives for tests with minizip's writer: entries stored or deflated, and
// entries whose header declares another uncompressed size than their data (to show that
// readers check declared sizes before they allocate).
#ifndef TESTS_SUPPORT_ZIP_BUILDER_H
#define TESTS_SUPPORT_ZIP_BUILDER_H

#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace QelTest {

struct SZipEntry {
  std::string name;
  std::string data;
  // Non-zero: the entry is stored raw and its header declares this uncompressed size.
  uint32_t declaredSize = 0;
};

// The archive's bytes; empty when minizip fails.
inline std::string BuildZip(const std::vector<SZipEntry>& entries) {
  char path[] = "/tmp/zolt_zip_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  zipFile zip = zipOpen(path, APPEND_STATUS_CREATE);
  bool ok = zip != nullptr;
  for (const SZipEntry& entry : entries) {
    if (!ok) break;
    zip_fileinfo info = {};
    const bool raw = entry.declaredSize != 0;
    ok = zipOpenNewFileInZip2(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              raw ? 0 : Z_DEFLATED, raw ? 0 : Z_DEFAULT_COMPRESSION,
                              raw ? 1 : 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) ==
             ZIP_OK;
    if (ok && raw) {
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                              static_cast<uInt>(entry.data.size()));
      ok = zipCloseFileInZipRaw(zip, entry.declaredSize, crc) == ZIP_OK;
    } else if (ok) {
      ok = zipCloseFileInZip(zip) == ZIP_OK;
    }
  }
  if (zip) ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unlink(path);
  return ok ? bytes : std::string();
}

}  // namespace QelTest

#endif  // TESTS_SUPPORT_ZIP_BUILDER_H
