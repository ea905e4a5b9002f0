// ZOLT::TSavedPosition: a scope guard that remembers a buffer's cursor (optionally
// moving it first) and puts it back when it ends, so operations at a position leave
// the cursor where it was. The buffer is borrowed: it must outlive the guard. Used on
// the buffer's thread.
#ifndef CORE_NET_SAVED_POSITION_H
#define CORE_NET_SAVED_POSITION_H

#include "interfaces/net_buffer.h"

namespace ZOLT {

class TSavedPosition {
 public:
  // Remembers the position; Result() is 0.
  explicit TSavedPosition(IBuffer* buffer) : m_buffer(buffer) { m_buffer->GetPosition(&m_saved); }
  // Remembers the position, then moves to position; Result() is SetPosition's result.
  TSavedPosition(IBuffer* buffer, int32_t position) : TSavedPosition(buffer) {
    m_result = m_buffer->SetPosition(position);
  }
  ~TSavedPosition() { Reset(); }
  TSavedPosition(const TSavedPosition&) = delete;
  TSavedPosition& operator=(const TSavedPosition&) = delete;

  // Restores the position now and forgets the buffer.
  void Reset() {
    if (m_buffer) m_buffer->SetPosition(m_saved);
    m_buffer = nullptr;
  }
  HRESULT Result() const { return m_result; }

 private:
  IBuffer* m_buffer;
  int32_t m_saved = 0;
  HRESULT m_result = S_OK;
};

}  // namespace ZOLT

#endif  // CORE_NET_SAVED_POSITION_H
