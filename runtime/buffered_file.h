// A file with its own read and write buffers: many small reads and writes become
// reads and writes of whole buffers, and large requests go straight to the file in
// multiples of the buffer size. Reading and writing may be mixed: a write first gives
// back the unread part of the read buffer, a read first writes the pending bytes.
//
// Used by one thread at a time, like TFile.
#ifndef RUNTIME_BUFFERED_FILE_H
#define RUNTIME_BUFFERED_FILE_H

#include "runtime/file.h"

namespace QUIB {

class QUIB_API TBufferedFile : public TFile {
 public:
  // size: bytes of each buffer (callers use 32768); the buffers are allocated on
  // first use.
  explicit TBufferedFile(int size);
  ~TBufferedFile() override;  // flushes and closes an open file

  // Flushes, frees the buffers and closes; false when not open or when the pending
  // bytes or the close failed.
  bool Close() override;
  int Read(void* buffer, int count) override;
  int Write(const void* data, int count) override;
  // Writes the pending bytes (they are dropped whatever happens) and flushes the file.
  bool Flush() override;
  long long GetPosition() const override;
  bool SetPosition(long long offset, int whence) override;
  long long GetLength() const override;
  bool SetLength(long long length) override;

 private:
  bool WritePending();
  bool GiveBackReadBuffer();
  bool EnsureBuffer(unsigned char*& buffer);

  int m_size;
  unsigned char* m_readBuffer;
  int m_readValid;
  int m_readIndex;
  unsigned char* m_writeBuffer;
  int m_writePending;
};

}  // namespace QUIB

#endif  // RUNTIME_BUFFERED_FILE_H
