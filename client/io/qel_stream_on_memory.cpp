/*
 * Serves a block of bytes as a stream by laying a runtime memory stream over it. Init decides
 * whether m_bytes points to a private copy or to the caller's block; the inherited code does the
 * reading and seeking from there.
 */
#include "client/io/qel_stream_on_memory.h"

#include <string.h>

#include "runtime/mem_stream.h"

namespace QELOS {

HRESULT TQelStreamOnMemory::Create(const void* bytes, int64_t length, const char16_t* name,
                                   uint32_t flags, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The upper limit keeps the cast to int in Init exact.
  if (length < 0 || length > INT32_MAX) return E_INVALIDARG;
  if (!bytes && length > 0) return E_POINTER;
  auto* stream = new TQelStreamOnMemory();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->Init(bytes, length, name, flags);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

TQelStreamOnMemory::~TQelStreamOnMemory() {
  SetQuibStream(nullptr);  // the runtime stream reads the copy: it goes first
  QuibMemFree(m_copy);
}

HRESULT TQelStreamOnMemory::Init(const void* bytes, int64_t length, const char16_t* name,
                                 uint32_t flags) {
  const int size = static_cast<int>(length);
  m_bytes = bytes;
  // An empty block is not copied: m_copy stays null and m_bytes keeps the caller's pointer, which
  // may be null.
  if ((flags & kBorrowBytes) == 0 && size > 0) {
    m_copy = QuibMemRealloc(nullptr, static_cast<size_t>(size));
    if (!m_copy) return E_OUTOFMEMORY;
    memcpy(m_copy, bytes, static_cast<size_t>(size));
    m_bytes = m_copy;
  }
  auto* memory = new QUIB::TMemStream(m_bytes, size);
  if (!memory) return E_OUTOFMEMORY;
  SetQuibStream(memory);
  return TQelStream::Init(length, name, true, true);
}

HRESULT TQelStreamOnMemory::InternalClone(TQelStream** out) {
  if (!QuibStream()) return E_UNEXPECTED;
  // Clones borrow m_bytes, so a clone of a clone still reads the first stream's block and no
  // further copy is made.
  return Create(m_bytes, QuibStream()->GetLength(), Name().GetString(), kBorrowBytes, out);
}

}  // namespace QELOS
