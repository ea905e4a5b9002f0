// File streams and the platform layer under them. 64-bit offsets on every target.
#define _FILE_OFFSET_BITS 64

#include "runtime/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/encoding.h"

namespace QUIB {

TFile::TFile() : m_handle(nullptr), m_lastOp(kOpNone) {}

TFile::~TFile() {
  // The derived part of the object is already gone here, so the qualified call names the one Close
  // that can still run.
  if (m_handle) TFile::Close();
}

bool TFile::Open(const char16_t* path, unsigned int flags, bool create) {
  const bool read = (flags & kAccessRead) != 0;
  const bool write = (flags & kAccessWrite) != 0;
  // A stream already open is refused, so its handle cannot be overwritten and leaked. Create
  // demands write access because it truncates whatever exists at the path.
  if (m_handle || !path || !*path || (!read && !write) || (create && !write)) return false;
  // Storing the path before opening means that a failed allocation returns with no handle to undo
  // and no file created or truncated.
  if (!m_path.TryAssign(path)) return false;
  m_handle = FileOpen(path, flags, create);
  if (!m_handle) {
    m_path.Empty();
    return false;
  }
  m_lastOp = kOpNone;
  return true;
}

bool TFile::Close() {
  if (!m_handle) return false;
  const bool closed = FileClose(m_handle);
  // fclose ends the stream even when it reports an error, so the handle is dropped either way and
  // a second Close returns false.
  m_handle = nullptr;
  m_path.Empty();
  return closed;
}

bool TFile::SwitchTo(ELastOp op) {
  const ELastOp last = m_lastOp;
  m_lastOp = op;
  if (last == op || last == kOpNone) return true;
  // After a write the buffered output is flushed; after a read, a seek by 0 from the current
  // position meets the C library's rule without moving. Read, Read, Write thus costs one seek,
  // made before the Write.
  return last == kOpWrite ? FileFlush(m_handle) : FileSetPosition(m_handle, 0, kSeekCurrent);
}

int TFile::Read(void* buffer, int count) {
  if (!m_handle || !buffer || count <= 0 || !SwitchTo(kOpRead)) return 0;
  return FileRead(m_handle, buffer, count);
}

int TFile::Write(const void* data, int count) {
  if (!m_handle || !data || count <= 0 || !SwitchTo(kOpWrite)) return 0;
  return FileWrite(m_handle, data, count);
}

bool TFile::Flush() {
  if (!m_handle || !FileFlush(m_handle)) return false;
  m_lastOp = kOpNone;
  return true;
}

long long TFile::GetPosition() const { return m_handle ? FileGetPosition(m_handle) : 0; }

bool TFile::SetPosition(long long offset, int whence) {
  if (!m_handle || !FileSetPosition(m_handle, offset, whence)) return false;
  // A successful seek lets either direction follow, so the next transfer needs no extra step from
  // SwitchTo.
  m_lastOp = kOpNone;
  return true;
}

long long TFile::GetLength() const { return m_handle ? FileGetLength(m_handle) : 0; }

bool TFile::SetLength(long long length) {
  if (!m_handle || !FileSetLength(m_handle, length)) return false;
  m_lastOp = kOpNone;
  return true;
}

namespace {

// True when the descriptor names a regular file; it is then made blocking again.
bool KeepRegularFile(int fd) {
  struct stat st;
  // The check queries the open descriptor, not the path, so the file examined is the one that will
  // be used even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int status = fcntl(fd, F_GETFL);
  return status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

}  // namespace

// Files are opened through open(2) so that a new file is private from the start and
// no descriptor leaks into child processes; the stream modes stay rb, r+b and w+b.
FILE* TFile::FileOpen(const char16_t* path, unsigned int flags, bool create) {
  const TConvertFromUcs2 systemPath(path, kSystemEncoding);
  // A failed conversion also gives length 0, so it ends here just like an empty path.
  if (systemPath.m_length == 0) return nullptr;
  const bool write = (flags & kAccessWrite) != 0;
  int openFlags = O_CLOEXEC;
  const char* mode;
  if (create) {
    openFlags |= O_RDWR | O_CREAT | O_TRUNC;
    // fdopen never truncates, even with a "w" mode; O_TRUNC above is what empties an existing
    // file.
    mode = "w+b";
  } else if (write) {
    openFlags |= O_RDWR;
    mode = "r+b";
  } else {
    openFlags |= O_RDONLY;
    mode = "rb";
  }
  const bool noFollow = (flags & kAccessNoFollow) != 0;
  // Without O_NONBLOCK, opening a FIFO read-only would wait for a writer before KeepRegularFile
  // could reject it.
  if (noFollow) openFlags |= O_NOFOLLOW | O_NONBLOCK;
  // The mode 0600 applies only when the call creates the file; an existing one keeps its
  // permissions.
  const int fd = open(systemPath.m_bytes, openFlags, 0600);
  if (fd < 0) return nullptr;
  if (noFollow && !KeepRegularFile(fd)) {
    close(fd);
    return nullptr;
  }
  FILE* handle = fdopen(fd, mode);
  // On success the stream owns the descriptor and fclose closes it; on failure it still belongs to
  // this function.
  if (!handle) close(fd);
  return handle;
}

bool TFile::FileClose(FILE* handle) { return fclose(handle) == 0; }

int TFile::FileRead(FILE* handle, void* buffer, int count) {
  // An element size of 1 makes the result a byte count; a short count can mean end of file or an
  // error.
  return static_cast<int>(fread(buffer, 1, static_cast<size_t>(count), handle));
}

int TFile::FileWrite(FILE* handle, const void* data, int count) {
  return static_cast<int>(fwrite(data, 1, static_cast<size_t>(count), handle));
}

bool TFile::FileFlush(FILE* handle) { return fflush(handle) == 0; }

long long TFile::FileGetPosition(FILE* handle) {
  const off_t position = ftello(handle);
  return position < 0 ? 0 : static_cast<long long>(position);
}

bool TFile::FileSetPosition(FILE* handle, long long offset, int whence) {
  int origin;
  switch (whence) {
    case kSeekBegin: origin = SEEK_SET; break;
    case kSeekCurrent: origin = SEEK_CUR; break;
    case kSeekEnd: origin = SEEK_END; break;
    default: return false;
  }
  return fseeko(handle, static_cast<off_t>(offset), origin) == 0;
}

long long TFile::FileGetLength(FILE* handle) {
  const off_t position = ftello(handle);
  if (position < 0 || fseeko(handle, 0, SEEK_END) != 0) return 0;
  const off_t length = ftello(handle);
  // Measuring moves the stream, so the position is put back: at offset 10 of a 100-byte file, it
  // seeks to the end, reads 100 and returns to 10.
  fseeko(handle, position, SEEK_SET);
  return length < 0 ? 0 : static_cast<long long>(length);
}

// Pending stream output is written first, so that it cannot extend the file again
// after the truncation.
bool TFile::FileSetLength(FILE* handle, long long length) {
  if (length < 0 || fflush(handle) != 0) return false;
  const int fd = fileno(handle);
  // ftruncate works beneath the stream and leaves the file offset alone; growing a file fills the
  // added range with zero bytes.
  return fd >= 0 && ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool FileOpInit() { return true; }

void FileOpTerm() {}

}  // namespace QUIB
