/*
 * Joins an input half and an output half in one object that shares a single virtual TQelStream
 * base.
 */
#include "client/io/qel_stream_on_in_out_streams.h"

namespace QELOS {

HRESULT TQelStreamOnInOutStreams::Create(IInputStream* input, IOutputStream* output,
                                         int64_t length, const char16_t* name,
                                         TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!input || !output) return E_POINTER;
  auto* stream = new TQelStreamOnInOutStreams();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->InitInput(input, length, name);
  if (SUCCEEDED(hr)) hr = stream->InitOutput(output, length, name);
  if (FAILED(hr)) {
    // If only the output half failed, this also runs the input half's destructor, which withdraws
    // the object as the input's owner.
    stream->TQelStream::Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

}  // namespace QELOS
