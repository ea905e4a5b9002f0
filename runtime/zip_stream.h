// The read-only stream over one entry of a TZipArchive, inflating on the fly.
//
// Ownership: made by TZipArchive::ExtractAt. The owner calls Close exactly once, which
// closes the entry and destroys the object; the owner never deletes it (the destructor
// is private). Use it on the archive's thread, while the archive exists; once the
// archive has opened another entry or is destroyed, Read and GetPosition fail (-1) and
// Close only destroys the object.
#ifndef RUNTIME_ZIP_STREAM_H
#define RUNTIME_ZIP_STREAM_H

#include "runtime/stream.h"

namespace QUIB {

class TZipArchive;

class QUIB_API TZipStream : public TStream {
 public:
  TZipStream(const TZipStream&) = delete;
  TZipStream& operator=(const TZipStream&) = delete;

  // Closes the entry, then destroys this object; true.
  bool Close() override;
  // The bytes inflated into buffer, 0 at the end of the entry (or for count <= 0),
  // negative on an error (corrupt data, or the entry is no longer open).
  int Read(void* buffer, int count) override;
  int Write(const void* data, int count) override;  // 0
  bool Flush() override;                             // false
  // The count of inflated bytes read so far; -1 once the entry is no longer open.
  long long GetPosition() const override;
  bool SetPosition(long long offset, int whence) override;  // false
  // The entry's uncompressed size; -1 when its information could not be read.
  long long GetLength() const override;
  bool SetLength(long long length) override;  // false

 private:
  friend class TZipArchive;
  TZipStream(TZipArchive& archive, void* handle, long long length);
  ~TZipStream() override;
  void Detach();  // the archive no longer reads this stream's entry

  TZipArchive* m_archive;
  void* m_handle;  // minizip's archive handle; null once detached
  long long m_length;
};

}  // namespace QUIB

#endif  // RUNTIME_ZIP_STREAM_H
