#include "core/net/buffer_spool.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBufferSpool)

void TBufferSpool::FinalRelease() {
  if (m_stream) m_stream->SetOwner(nullptr, nullptr);
  m_queue.RemoveAll();
}

HRESULT TBufferSpool::Init(IOutputStream* stream) {
  if (!stream) return E_POINTER;
  if (m_stream) m_stream->SetOwner(nullptr, nullptr);
  m_stream = stream;
  m_ready = false;
  // A ready stream announces itself to its new owner: without that message the spool
  // would never learn it may write, and would hold what it is given for ever.
  return m_stream->SetOwner(this, nullptr);
}

HRESULT TBufferSpool::SetOwner(IBufferSpoolOwner* owner) {
  const bool changed = owner != m_owner;
  m_owner = owner;
  if (changed && owner && m_queue.IsEmpty()) owner->OnEmpty(this);
  return S_OK;
}

HRESULT TBufferSpool::IsEmpty() { return m_queue.IsEmpty() ? S_OK : S_FALSE; }

HRESULT TBufferSpool::Send(IBuffer* buffer) {
  if (!m_stream) return E_UNEXPECTED;
  if (!buffer) return E_POINTER;
  buffer->SetPosition(0);
  if (!m_queue.AddTail(buffer)) return E_OUTOFMEMORY;
  if (m_ready) return TransferData(false);
  return S_FALSE;
}

HRESULT TBufferSpool::SendBlock(int32_t size, const uint8_t* data) {
  if (!m_stream) return E_UNEXPECTED;
  if (size < 0 || (size > 0 && !data)) return E_INVALIDARG;
  int32_t taken = 0;
  if (m_ready && m_queue.IsEmpty()) {
    while (taken < size && m_ready) taken += WriteOnce(size - taken, data + taken);
    if (taken == size) return S_OK;
  }
  return QueueCopy(size - taken, data + taken);
}

HRESULT TBufferSpool::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  m_ready = true;
  TransferData(true);
  return S_OK;
}

HRESULT TBufferSpool::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  m_ready = false;
  return S_OK;
}

HRESULT TBufferSpool::TransferData(bool notify) {
  KVET::CComPtr<IBufferSpool> self(this);  // the stream or owner may release the spool
  while (m_ready && !m_queue.IsEmpty()) {
    KVET::CComPtr<IBuffer> buffer = m_queue.GetHead();
    bool drop = false;
    const bool wrote = WriteBuffer(buffer, &drop);
    if (drop && m_queue.GetHead() == buffer.Get()) m_queue.RemoveHeadNoReturn();
    if (!wrote) break;
  }
  if (notify && m_owner && m_queue.IsEmpty()) m_owner->OnEmpty(this);
  return m_queue.IsEmpty() ? S_OK : S_FALSE;
}

// The bytes are written from the buffer's own storage (GetPointer), all that remain
// in each write; bytes the stream refuses are given back to the buffer's cursor.
bool TBufferSpool::WriteBuffer(IBuffer* buffer, bool* drop) {
  for (;;) {
    int32_t remaining = 0;
    if (FAILED(buffer->GetRemainingBytes(&remaining)) || remaining <= 0) {
      *drop = true;
      return true;
    }
    const int32_t n = remaining;
    uint8_t* bytes = nullptr;
    if (FAILED(buffer->GetPointer(n, &bytes)) || !bytes) {
      *drop = true;  // its bytes cannot be read
      return true;
    }
    const int32_t taken = WriteOnce(n, bytes);
    if (taken < n) buffer->SkipBytes(taken - n);
    if (taken == 0) return false;
  }
}

int32_t TBufferSpool::WriteOnce(int32_t size, const uint8_t* data) {
  int32_t taken = 0;
  if (FAILED(m_stream->Write(size, data, &taken)) || taken < 0) taken = 0;
  if (taken > size) taken = size;
  if (taken == 0) m_ready = false;
  return taken;
}

HRESULT TBufferSpool::QueueCopy(int32_t size, const uint8_t* data) {
  KVET::CComPtr<IBuffer> buffer;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
  if (FAILED(hr) || !buffer || FAILED(buffer->AppendBlock(size, data))) return E_FAIL;
  buffer->SetPosition(0);
  if (!m_queue.AddTail(buffer)) return E_FAIL;
  return S_FALSE;
}

}  // namespace ZOLT
