// TQelStreamOnMemory: a stream object over a fixed block of bytes, copied once into
// the stream's own buffer or, with flag kBorrowBytes, read in place (the caller keeps
// the bytes alive for the stream's life). Clones read the same bytes from the start
// and keep them alive through their parent.
//
// Threads: the stream's thread.
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_MEMORY_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_MEMORY_H

#include "client/io/qel_stream_on_quib_stream.h"

namespace QELOS {

class TQelStreamOnMemory : public TQelStreamOnQuibStream {
 public:
  enum EFlags : uint32_t { kBorrowBytes = 1 };

  // A memory stream with one reference in *out: 0; E_POINTER for a null out or null
  // bytes of a non-zero length; E_INVALIDARG for a length outside 0..INT32_MAX;
  // E_OUTOFMEMORY; E_FAIL when the object cannot be made.
  static HRESULT Create(const void* bytes, int64_t length, const char16_t* name, uint32_t flags,
                        TQelStream** out);

 protected:
  HRESULT InternalClone(TQelStream** out) override;

 private:
  TQelStreamOnMemory() = default;
  ~TQelStreamOnMemory() override;
  HRESULT Init(const void* bytes, int64_t length, const char16_t* name, uint32_t flags);

  void* m_copy = nullptr;
  const void* m_bytes = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_MEMORY_H
