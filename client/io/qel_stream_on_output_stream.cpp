/*
 * Connects a core output stream to a stream object. Host writes go through InternalWrite to
 * m_output, and the core reports back through the owner registration made in InitOutput, which
 * turns its notices into events. The destructor ends that registration.
 */
#include "client/io/qel_stream_on_output_stream.h"

#include <limits.h>

namespace QELOS {

HRESULT TQelStreamOnOutputStream::Create(IOutputStream* output, int64_t length,
                                         const char16_t* name, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!output) return E_POINTER;
  auto* stream = new TQelStreamOnOutputStream();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->InitOutput(output, length, name);
  if (FAILED(hr)) {
    stream->TQelStream::Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

TQelStreamOnOutputStream::~TQelStreamOnOutputStream() {
  // m_output is null if Init failed before the assignment, so nothing was registered.
  if (m_output) m_output->SetOwner(nullptr, nullptr);
}

HRESULT TQelStreamOnOutputStream::InitOutput(IOutputStream* output, int64_t length,
                                             const char16_t* name) {
  HRESULT hr = Init(length, name, false, false);
  if (FAILED(hr)) return hr;
  m_output.Assign(output);
  // The base and m_output are ready before the core learns its owner, because a notice may follow
  // from this call on.
  return output->SetOwner(this, nullptr);
}

HRESULT TQelStreamOnOutputStream::InternalWrite(const void* data, uint32_t count,
                                                uint32_t* written) {
  int32_t n = 0;
  // A count above INT32_MAX is cut to fit the core's signed size; the host learns from written how
  // much was taken.
  const int32_t size = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  HRESULT hr = m_output->Write(size, static_cast<const uint8_t*>(data), &n);
  if (FAILED(hr)) return hr;
  *written = n > 0 ? static_cast<uint32_t>(n) : 0;
  return hr;
}

HRESULT TQelStreamOnOutputStream::OnReadyForData(IOutputStream*, IUnknown*) {
  SetEvent(Event_ReadyForData, 0, false);
  return S_OK;
}

HRESULT TQelStreamOnOutputStream::OnClosed(IOutputStream*, IUnknown*) {
  SetEvent(Event_Closed, CloseResult(), false);
  return S_OK;
}

}  // namespace QELOS
