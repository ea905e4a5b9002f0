/*
 * Connects a core input stream to a stream object in both directions. Host reads go down through
 * InternalRead to m_input, while the core's notices come up through the owner registration made in
 * InitInput and are raised as events. The destructor ends that registration.
 */
#include "client/io/qel_stream_on_input_stream.h"

#include <limits.h>

namespace QELOS {

HRESULT TQelStreamOnInputStream::Create(IInputStream* input, int64_t length,
                                        const char16_t* name, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!input) return E_POINTER;
  auto* stream = new TQelStreamOnInputStream();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->InitInput(input, length, name);
  if (FAILED(hr)) {
    stream->TQelStream::Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

TQelStreamOnInputStream::~TQelStreamOnInputStream() {
  // m_input is still null when Init failed, and then there is no registration to clear.
  if (m_input) m_input->SetOwner(nullptr, nullptr);
}

HRESULT TQelStreamOnInputStream::InitInput(IInputStream* input, int64_t length,
                                           const char16_t* name) {
  HRESULT hr = Init(length, name, false, false);
  if (FAILED(hr)) return hr;
  m_input.Assign(input);
  // Registering comes last, so a notice that arrives during this call already finds the base and
  // m_input set up.
  return input->SetOwner(this, nullptr);
}

HRESULT TQelStreamOnInputStream::InternalRead(void* buffer, uint32_t count, uint32_t* read) {
  int32_t n = 0;
  // The core takes a signed size, so a larger count is cut and the host sees a short read.
  const int32_t size = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  HRESULT hr = m_input->Read(size, static_cast<uint8_t*>(buffer), &n);
  if (FAILED(hr)) return hr;
  *read = n > 0 ? static_cast<uint32_t>(n) : 0;
  return hr;
}

HRESULT TQelStreamOnInputStream::OnDataAvailable(IInputStream*, IUnknown*) {
  SetEvent(Event_DataAvailable, 0, false);
  return S_OK;
}

HRESULT TQelStreamOnInputStream::OnClosed(IInputStream*, IUnknown*) {
  SetEvent(Event_Closed, CloseResult(), false);
  return S_OK;
}

}  // namespace QELOS
