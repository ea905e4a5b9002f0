/*
 * Routes the stream object's operations to one owned runtime stream and posts the events that
 * follow from them. Without a runtime stream each operation answers E_UNEXPECTED; a failure the
 * runtime reports becomes E_FAIL.
 */
#include "client/io/qel_stream_on_quib_stream.h"

#include <limits.h>

namespace QELOS {
namespace {

// The runtime's streams move at most INT_MAX bytes per call.
int RuntimeCount(uint32_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

}  // namespace

TQelStreamOnQuibStream::~TQelStreamOnQuibStream() { delete m_stream; }

// The held stream is deleted first, so stream must not be the one already held. Derived
// destructors pass null to end the runtime stream before the memory it reads.
void TQelStreamOnQuibStream::SetQuibStream(QUIB::TStream* stream) {
  delete m_stream;
  m_stream = stream;
}

HRESULT TQelStreamOnQuibStream::InternalRead(void* buffer, uint32_t count, uint32_t* read) {
  if (!m_stream) return E_UNEXPECTED;
  const int n = m_stream->Read(buffer, RuntimeCount(count));
  if (n < 0) return E_FAIL;
  if (n > 0) {
    // RemainingBytes must not yet count this read. With 100 bytes left, a read of 100 posts the
    // close, 40 bytes into a 40-byte buffer post more data, and 40 into a 64-byte buffer post
    // nothing.
    if (n == RemainingBytes()) {
      SetEvent(Event_Closed, 0, true);
    } else if (static_cast<uint32_t>(n) == count) {
      SetEvent(Event_DataAvailable, 0, true);
    }
  }
  *read = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT TQelStreamOnQuibStream::InternalWrite(const void* data, uint32_t count,
                                              uint32_t* written) {
  if (!m_stream) return E_UNEXPECTED;
  const int n = m_stream->Write(data, RuntimeCount(count));
  if (n < 0) return E_FAIL;
  if (n > 0 && n == RemainingBytes()) SetEvent(Event_Closed, 0, true);
  *written = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT TQelStreamOnQuibStream::InternalSeek(int64_t offset, uint32_t origin,
                                             int64_t* position) {
  if (!m_stream) return E_UNEXPECTED;
  if (!m_stream->SetPosition(offset, static_cast<int>(origin))) return E_FAIL;
  *position = m_stream->GetPosition();
  return S_OK;
}

HRESULT TQelStreamOnQuibStream::InternalCommit() {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->Flush() ? S_OK : E_FAIL;
}

}  // namespace QELOS
