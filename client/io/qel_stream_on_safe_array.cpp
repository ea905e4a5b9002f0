/*
 * Streams the bytes of a caller's byte array without copying them. Init checks the array, locks it
 * and takes it over; the destructor gives it up again after the runtime stream is gone. A failure
 * before m_array is set leaves the array with the caller.
 */
#include "client/io/qel_stream_on_safe_array.h"

#include "interfaces/dwem_api.h"
#include "runtime/mem_stream.h"

namespace QELOS {

HRESULT TQelStreamOnSafeArray::Create(VARIANT& bytes, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* stream = new TQelStreamOnSafeArray();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->Init(bytes);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

HRESULT TQelStreamOnSafeArray::CreateAndTransfer(VARIANT& bytes, VARIANT* out) {
  if (!out) return E_POINTER;
  TQelStream* stream = nullptr;
  HRESULT hr = Create(bytes, &stream);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = stream->AsQelStream();
  return S_OK;
}

TQelStreamOnSafeArray::~TQelStreamOnSafeArray() {
  SetQuibStream(nullptr);  // reads the array's data: it goes first
  DropArray();
}

void TQelStreamOnSafeArray::DropArray() {
  // m_array is null when Init failed before taking the array.
  if (!m_array) return;
  DwemSafeArrayUnlock(m_array);
  DwemSafeArrayDestroy(m_array);
  m_array = nullptr;
}

HRESULT TQelStreamOnSafeArray::Init(VARIANT& bytes) {
  // The type must match exactly, so a VARIANT that holds the array by reference is refused too.
  if (bytes.vt != (VT_ARRAY | VT_UI1) || !bytes.parray) return E_INVALIDARG;
  SAFEARRAY* array = bytes.parray;
  int32_t lower = 0;
  int32_t upper = -1;
  if (FAILED(DwemSafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(DwemSafeArrayGetUBound(array, 1, &upper)))
    return E_INVALIDARG;
  // Widened before the subtraction so that extreme bounds cannot overflow. Bounds 0 and 9 give 10
  // bytes; 0 and -1 give 0, an empty array, which is accepted even without data.
  const int64_t count = static_cast<int64_t>(upper) - lower + 1;
  if (count < 0 || count > INT32_MAX || (count > 0 && !array->pvData)) return E_INVALIDARG;
  auto* memory = new QUIB::TMemStream(array->pvData, static_cast<int>(count));
  if (!memory) return E_OUTOFMEMORY;
  // Locking after the allocation means a failed allocation has no lock to undo.
  HRESULT hr = DwemSafeArrayLock(array);
  if (FAILED(hr)) {
    delete memory;
    return hr;
  }
  m_array = array;
  SetQuibStream(memory);
  return TQelStream::Init(memory->GetLength(), nullptr, true, false);
}

}  // namespace QELOS
