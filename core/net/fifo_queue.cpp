/*
 * Moves bytes from a writer to a reader through a list of chunks: Write fills the tail chunk from
 * m_writePos, Read drains the head chunk from m_readPos. Neither side is called back directly;
 * PostNotice queues a message that MessageProc later hands to Deliver, so callbacks run outside
 * Read, Write and SetOwner. Notices are dropped while s_messageId is 0, that is, until
 * ObjectMain(true) has set it.
 */
#include "core/net/fifo_queue.h"

#include <string.h>

#include "core/component/object_map.h"
#include "runtime/message_queue.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TFifoQueue)

uint32_t TFifoQueue::s_messageId = 0;

TFifoQueue::~TFifoQueue() {
  while (!m_chunks.IsEmpty()) QuibMemFree(m_chunks.RemoveHead());
}

// The owner is kept as a raw pointer while the cookie is referenced, so a reader must call
// SetOwner with null before it dies.
HRESULT TFifoQueue::SetOwner(IInputStreamOwner* reader, IUnknown* cookie) {
  m_reader = reader;
  m_readerCookie = cookie;
  if (!reader) {
    PostNotice(kOutputClosed);
  } else if (HasBytes()) {
    PostNotice(kDataAvailable);
  }
  return S_OK;
}

HRESULT TFifoQueue::Read(int32_t size, uint8_t* data, int32_t* read) {
  int32_t done = 0;
  if (size > 0 && !data) return E_POINTER;
  while (done < size && HasBytes()) {
    const bool last = m_chunks.GetCount() == 1;
    // With 5000 bytes queued the first chunk ends at 4096 and the last at m_writePos, 904; a read
    // of 5000 drains and frees both.
    const int32_t end = last ? m_writePos : kChunkSize;
    int32_t n = end - m_readPos;
    if (n > size - done) n = size - done;
    memcpy(data + done, m_chunks.GetHead() + m_readPos, static_cast<size_t>(n));
    done += n;
    m_readPos += n;
    if (m_readPos == end) FreeFirstChunk();
  }
  if (HasBytes()) {
    PostNotice(kDataAvailable);
  } else if (!m_writer) {
    PostNotice(kInputClosed);
  }
  if (read) *read = done;
  return done < size ? S_FALSE : S_OK;
}

HRESULT TFifoQueue::SetOwner(IOutputStreamOwner* writer, IUnknown* cookie) {
  m_writer = writer;
  m_writerCookie = cookie;
  if (writer) {
    PostNotice(kReadyForData);
  } else if (!HasBytes()) {
    PostNotice(kInputClosed);
  }
  return S_OK;
}

HRESULT TFifoQueue::Write(int32_t size, const uint8_t* data, int32_t* written) {
  if (written) *written = 0;
  if (size > 0 && !data) return E_POINTER;
  // Read frees even the last chunk once it is drained, so both positions restart here with a new
  // one.
  if (m_chunks.IsEmpty()) {
    if (!AppendChunk()) return E_OUTOFMEMORY;
    m_readPos = m_writePos = 0;
  }
  // The reader hears of data when it comes into an empty pipe.
  if (size > 0 && !HasBytes()) PostNotice(kDataAvailable);
  int32_t done = 0;
  while (done < size) {
    if (m_writePos == kChunkSize) {
      // Running out of memory keeps the bytes already copied; written tells the caller how many.
      if (!AppendChunk()) break;
      m_writePos = 0;
    }
    int32_t n = kChunkSize - m_writePos;
    if (n > size - done) n = size - done;
    memcpy(m_chunks.GetTail() + m_writePos, data + done, static_cast<size_t>(n));
    m_writePos += n;
    done += n;
  }
  if (written) *written = done;
  return done < size ? E_OUTOFMEMORY : S_OK;
}

void TFifoQueue::ObjectMain(bool starting) {
  if (starting) {
    uint32_t id = QuibRequestMessageId();
    if (id && QuibRegisterMessageCallback(id, MessageProc)) s_messageId = id;
  } else if (s_messageId) {
    QuibUnregisterMessageCallback(s_messageId);
    QuibReleaseMessageId(s_messageId);
    s_messageId = 0;
  }
}

bool TFifoQueue::HasBytes() const {
  const int32_t count = m_chunks.GetCount();
  // With two or more chunks the first must hold unread bytes, because Read frees a chunk as it
  // drains it and Write adds one only when the last is full.
  return count > 1 || (count == 1 && m_readPos < m_writePos);
}

bool TFifoQueue::AppendChunk() {
  auto* chunk = static_cast<uint8_t*>(QuibMemAlloc(kChunkSize));
  if (!chunk) return false;
  if (m_chunks.AddTail(chunk)) return true;
  QuibMemFree(chunk);
  return false;
}

void TFifoQueue::FreeFirstChunk() {
  QuibMemFree(m_chunks.RemoveHead());
  m_readPos = 0;
}

void TFifoQueue::PostNotice(EMessageType type) {
  if (!s_messageId) return;
  // A queued message owns one reference, released by MessageProc, so the pipe outlives its pending
  // notices; a failed post takes none.
  if (QuibPostMessage(nullptr, s_messageId, this, reinterpret_cast<void*>(type))) {
    static_cast<IInputStream*>(this)->AddRef();
  }
}

void TFifoQueue::MessageProc(uint32_t /*id*/, void* p1, void* p2) {
  auto* pipe = static_cast<TFifoQueue*>(p1);
  pipe->Deliver(static_cast<EMessageType>(reinterpret_cast<uintptr_t>(p2)));
  static_cast<IInputStream*>(pipe)->Release();
}

void TFifoQueue::Deliver(EMessageType type) {
  switch (type) {
    case kDataAvailable:
      if (m_reader) m_reader->OnDataAvailable(this, m_readerCookie);
      break;
    case kInputClosed:
      if (m_reader) m_reader->OnClosed(this, m_readerCookie);
      break;
    case kReadyForData:
      if (m_writer) m_writer->OnReadyForData(this, m_writerCookie);
      break;
    case kOutputClosed:
      if (m_writer) m_writer->OnClosed(this, m_writerCookie);
      break;
  }
}

}  // namespace ZOLT
