/*
 * Extracts one named entry from a zip archive held in an IBuffer. minizip does the unpacking and
 * reaches the buffer through the callbacks below, which translate its file operations into
 * position and block calls. QelReadArchiveFile opens the archive, finds the entry with Locate,
 * unpacks it with ReadCurrent and closes the archive again. The callbacks move the buffer's own
 * position, so two reads of one buffer must not overlap.
 */
#include "client/pixo/qel_emoticon_archive.h"

#include <minizip/unzip.h>

#include <new>

namespace QELOS {
namespace {

IBuffer* AsBuffer(voidpf stream) { return static_cast<IBuffer*>(stream); }

// The name is really the IBuffer pointer, and returning it makes it the stream that the other
// callbacks receive. Any mode but reading an existing file is refused with null.
voidpf ZCALLBACK Open(voidpf, const char* name, int mode) {
  const int readExisting = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING;
  return mode == readExisting ? const_cast<char*>(name) : nullptr;
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void* out, uLong size) {
  IBuffer* buffer = AsBuffer(stream);
  int32_t left = 0;
  if (!buffer || buffer->GetRemainingBytes(&left) < 0 || left <= 0) return 0;
  // Cuts the request to what is left: asked for 4096 bytes with 100 remaining, it reads 100 and
  // returns 100, which minizip sees as a short read.
  const uLong count = size < static_cast<uLong>(left) ? size : static_cast<uLong>(left);
  if (buffer->GetBlock(static_cast<int32_t>(count), static_cast<uint8_t*>(out)) < 0) return 0;
  return count;
}

uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }

long ZCALLBACK Tell(voidpf, voidpf stream) {
  int32_t position = 0;
  if (!stream || AsBuffer(stream)->GetPosition(&position) < 0) return 0;
  return position;
}

long ZCALLBACK Seek(voidpf, voidpf stream, uLong offset, int origin) {
  IBuffer* buffer = AsBuffer(stream);
  if (!buffer) return -1;
  int32_t position = 0;
  int32_t total = 0;
  if (buffer->GetPosition(&position) < 0 || buffer->GetTotalBytes(&total) < 0) return -1;
  long target;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: target = static_cast<long>(offset); break;
    case ZLIB_FILEFUNC_SEEK_CUR: target = position + static_cast<long>(offset); break;
    // The offset is not used here, as minizip asks for the end with offset 0. A target equal to
    // total is in range: it is the position just after the last byte.
    case ZLIB_FILEFUNC_SEEK_END: target = total; break;
    default: return -1;
  }
  if (target < 0 || target > total) return -1;
  return buffer->SetPosition(static_cast<int32_t>(target)) < 0 ? -1 : 0;
}

// Nothing is released, since the buffer belongs to the caller and outlives the zip handle.
int ZCALLBACK Close(voidpf, voidpf) { return 0; }
int ZCALLBACK Error(voidpf, voidpf) { return 0; }

bool Locate(unzFile zip, const std::string& name) {
  constexpr int kNoCase = 2;
  if (unzLocateFile(zip, name.c_str(), kNoCase) == UNZ_OK) return true;
  const size_t first = name.find_first_not_of(" \t\r\n");
  const size_t last = name.find_last_not_of(" \t\r\n");
  // A name made only of blanks has no first character to cut from, so this test must precede the
  // substr.
  if (first == std::string::npos) return false;
  const std::string trimmed = name.substr(first, last - first + 1);
  // The comparison avoids repeating the same search when trimming changed nothing.
  return trimmed != name && unzLocateFile(zip, trimmed.c_str(), kNoCase) == UNZ_OK;
}

HRESULT ReadCurrent(unzFile zip, uint32_t limit, std::string& bytes) {
  unz_file_info info;
  // The order matters: the declared size is checked before the entry is opened, so a refusal
  // leaves no entry open and nothing allocated.
  if (unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      info.uncompressed_size > limit || unzOpenCurrentFile(zip) != UNZ_OK) {
    return E_FAIL;
  }
  bytes.assign(info.uncompressed_size, '\0');
  size_t got = 0;
  // minizip may deliver less than asked for, so reading goes on until the declared size is
  // reached; 0 means the data ended early and a negative value is an error.
  while (got < bytes.size()) {
    const int n = unzReadCurrentFile(zip, bytes.data() + got, static_cast<unsigned>(bytes.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Closing is also where minizip reports a checksum mismatch, so its result counts as much as the
  // byte count.
  const bool crcGood = unzCloseCurrentFile(zip) == UNZ_OK;
  return got == bytes.size() && crcGood ? S_OK : E_FAIL;
}

}  // namespace

HRESULT QelReadArchiveFile(IBuffer* archive, const std::string& name, uint32_t limit,
                           std::string& bytes) {
  if (!archive) return E_POINTER;
  bytes.clear();
  zlib_filefunc_def functions = {Open, Read, Write, Tell, Seek, Close, Error, nullptr};
  // minizip hands the "file name" to Open: the buffer itself.
  unzFile zip = unzOpen2(reinterpret_cast<const char*>(archive), &functions);
  if (!zip) return E_FAIL;
  HRESULT hr = E_FAIL;
  // Catching the failed allocation here lets unzClose run on every path; it also closes an entry
  // that was still open.
  try {
    unz_global_info global;
    if (unzGetGlobalInfo(zip, &global) == UNZ_OK && Locate(zip, name)) {
      hr = ReadCurrent(zip, limit, bytes);
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  unzClose(zip);
  // A short read or bad checksum leaves partial data in bytes, which callers must not see.
  if (hr < 0) bytes.clear();
  return hr;
}

}  // namespace QELOS
