/*
 * Reads one zip entry forwards only through the minizip handle it shares with the archive, until
 * Detach cuts it off or Close reports to the archive and then deletes the object.
 */
#include "runtime/zip_stream.h"

#include <minizip/unzip.h>

#include "runtime/zip_archive.h"

namespace QUIB {

TZipStream::TZipStream(TZipArchive& archive, void* handle, long long length)
    : m_archive(&archive), m_handle(handle), m_length(length) {}

TZipStream::~TZipStream() {}

// Clearing m_archive along with the handle keeps a later Close from calling back into an archive
// that may be gone.
void TZipStream::Detach() {
  m_archive = nullptr;
  m_handle = nullptr;
}

bool TZipStream::Close() {
  if (m_archive) m_archive->StreamClosed(this);
  delete this;
  return true;
}

int TZipStream::Read(void* buffer, int count) {
  if (!m_handle) return -1;
  if (!buffer || count <= 0) return 0;
  return unzReadCurrentFile(static_cast<unzFile>(m_handle), buffer, static_cast<unsigned>(count));
}

int TZipStream::Write(const void*, int) { return 0; }

bool TZipStream::Flush() { return false; }

long long TZipStream::GetPosition() const {
  if (!m_handle) return -1;
  return static_cast<long long>(unztell64(static_cast<unzFile>(m_handle)));
}

bool TZipStream::SetPosition(long long, int) { return false; }

long long TZipStream::GetLength() const { return m_length; }

bool TZipStream::SetLength(long long) { return false; }

}  // namespace QUIB
