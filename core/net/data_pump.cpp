/*
 * Moves bytes from queued input streams to one output stream through a single block, driven by the
 * streams' notices. Cycle does the copying: it reads when the block is empty, writes what is
 * pending, and pauses when the output takes nothing, until the output's next ready notice. Inputs
 * are read one at a time from the head of the list. Stop drops the output too, so a further run
 * needs both ends attached again.
 */
#include "core/net/data_pump.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TDataPump)

void TDataPump::FinalRelease() { Stop(); }

HRESULT TDataPump::SetOwner(IDataPumpOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TDataPump::AttachInput(IInputStream* stream) {
  if (!stream) return E_POINTER;
  // The block is allocated here, not in SetBlockSize, so a new size counts from the first input
  // attached after a Stop.
  if (!m_block && !AllocateBlock()) return E_OUTOFMEMORY;
  if (!m_inputs.AddTail(stream)) return E_OUTOFMEMORY;
  if (m_inputs.GetCount() > 1) return S_OK;
  // Set before SetOwner, so that a notice raised inside that call already finds the head being
  // read.
  m_readingHead = true;
  return stream->SetOwner(this, nullptr);
}

HRESULT TDataPump::AttachOutput(IOutputStream* stream) {
  if (!stream) return E_POINTER;
  if (m_output) return E_UNEXPECTED;
  m_output = stream;
  m_output->SetOwner(this, nullptr);
  return S_OK;
}

HRESULT TDataPump::SetBlockSize(int32_t size) {
  if (size < 1) return E_INVALIDARG;
  m_nextBlockSize = size;
  return S_OK;
}

HRESULT TDataPump::Stop() {
  m_total = 0;
  DropCurrentInput();
  m_inputs.RemoveAll();
  if (m_output) {
    m_output->SetOwner(nullptr, nullptr);
    m_output.Release();
  }
  QuibMemFree(m_block);
  m_block = nullptr;
  m_blockSize = m_pending = m_offset = 0;
  return S_OK;
}

HRESULT TDataPump::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_pending == 0) Cycle();
  return S_OK;
}

HRESULT TDataPump::OnClosed(IInputStream* stream, IUnknown* /*cookie*/) {
  if (!m_readingHead || stream != m_inputs.GetHead()) return S_OK;
  KVET::CComPtr<IDataPump> self(this);
  DropCurrentInput();
  // Bytes still in the block go out first; the cycle that empties it moves on.
  if (!m_inCycle && m_pending == 0) StartNextInput();
  return S_OK;
}

HRESULT TDataPump::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_pending > 0) Cycle();
  return S_OK;
}

HRESULT TDataPump::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_owner) m_owner->OnPumpOutputClosed(this);
  return S_OK;
}

bool TDataPump::AllocateBlock() {
  m_block = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(m_nextBlockSize)));
  if (!m_block) return false;
  m_blockSize = m_nextBlockSize;
  m_pending = m_offset = 0;
  return true;
}

void TDataPump::Cycle() {
  if (!m_block) return;
  KVET::CComPtr<IDataPump> self(this);  // the owner may release the pump
  m_inCycle = true;
  int32_t written = 0;
  do {
    if (m_pending == 0 && m_readingHead) {
      int32_t read = 0;
      if (FAILED(m_inputs.GetHead()->Read(m_blockSize, m_block, &read)) || read < 0) read = 0;
      m_pending = read;
      m_offset = 0;
    }
    written = 0;
    if (m_pending > 0 && m_output) {
      if (FAILED(m_output->Write(m_pending, m_block + m_offset, &written)) || written < 0) {
        written = 0;
      }
      if (written > m_pending) written = m_pending;
      m_pending -= written;
      // With 4096 bytes pending and 1000 taken, 3096 stay and the next write starts at offset
      // 1000; a new read waits until none are left.
      m_offset = m_pending == 0 ? 0 : m_offset + written;
    }
    m_total += written;
    // The owner may call Stop from here, which frees the block; hence the test of m_block in the
    // loop condition.
    if (written > 0 && m_owner) m_owner->OnPumpProgress(this, m_total);
  } while (written > 0 && m_block);
  m_inCycle = false;
  if (m_block && m_pending == 0) {
    // A read that gave nothing ends the current input.
    DropCurrentInput();
    StartNextInput();
  }
}

void TDataPump::DropCurrentInput() {
  if (!m_readingHead) return;
  // Cleared before SetOwner, so that OnClosed ignores a close notice raised by that call.
  m_readingHead = false;
  IInputStream* current = m_inputs.RemoveHead();  // the list's reference, now ours
  current->SetOwner(nullptr, nullptr);
  current->Release();
}

void TDataPump::StartNextInput() {
  if (m_inputs.IsEmpty()) {
    Finish();
    return;
  }
  m_readingHead = true;
  m_inputs.GetHead()->SetOwner(this, nullptr);
}

void TDataPump::Finish() {
  // Stop comes first, so that streams the owner attaches from inside OnPumpComplete are not
  // dropped again.
  Stop();
  if (m_owner) m_owner->OnPumpComplete(this);
}

}  // namespace ZOLT
