// TQelStreamOnQuibStream: a stream object over a runtime stream (QUIB::TStream) that it
// owns and deletes with itself: reads, writes, seeks and flushes go to the runtime
// stream. The events these cause inside the host's own call are posted: more data after
// a read that filled the buffer, the close after the read or write that completed the
// stream's length. The base of the memory, array and file streams.
//
// Threads: the stream's thread.
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_QUIB_STREAM_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_QUIB_STREAM_H

#include "client/io/qel_stream.h"
#include "runtime/stream.h"

namespace QELOS {

class TQelStreamOnQuibStream : public TQelStream {
 protected:
  TQelStreamOnQuibStream() = default;
  ~TQelStreamOnQuibStream() override;

  // Takes stream (deleting the one held before).
  void SetQuibStream(QUIB::TStream* stream);
  QUIB::TStream* QuibStream() const { return m_stream; }

  HRESULT InternalRead(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT InternalWrite(const void* data, uint32_t count, uint32_t* written) override;
  HRESULT InternalSeek(int64_t offset, uint32_t origin, int64_t* position) override;
  HRESULT InternalCommit() override;

 private:
  QUIB::TStream* m_stream = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_QUIB_STREAM_H
