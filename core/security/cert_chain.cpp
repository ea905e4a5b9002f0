/*
 * Turns a run of length-prefixed certificates into an object list, all or nothing. The TLV
 * overload only fetches the value as a buffer and passes it to the other one, which calls
 * MakeCertificate in a loop. Smart pointers hold the objects until Detach hands them to the
 * caller, so an early return releases what was built.
 */
#include "core/security/cert_chain.h"

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_x509.h"

namespace ZOLT {

namespace {

// One certificate of length bytes at the buffer's cursor, as IX509Certificate.
HRESULT MakeCertificate(IBuffer* buffer, int32_t length, IUnknown** out) {
  KVET::CComPtr<IBuffer> der;
  if (FAILED(buffer->GetBuffer(length, &der))) return E_FAIL;
  KVET::CComPtr<IBufferable> loader;
  if (FAILED(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IBufferable,
                                      reinterpret_cast<void**>(&loader))) ||
      !loader || FAILED(loader->Load(der, 0))) {
    return E_FAIL;
  }
  KVET::CComPtr<IX509Certificate> certificate;
  // The object is loaded through IBufferable, but what is handed out is its IX509Certificate
  // interface.
  if (FAILED(loader->QueryInterface(IID_IX509Certificate, reinterpret_cast<void**>(&certificate)))) {
    return E_FAIL;
  }
  *out = certificate.Detach();
  return S_OK;
}

}  // namespace

HRESULT MakeCertChain(IBuffer* buffer, IObjectList** out) {
  if (!buffer || !out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IObjectList> chain;
  if (FAILED(CreateObjectList(&chain))) return E_FAIL;
  // A buffer already at its end gives an empty list and S_OK, not an error.
  while (buffer->AtEndOfBuffer() != ZOLT_YES) {
    uint16_t length = 0;
    KVET::CComPtr<IUnknown> certificate;
    if (FAILED(buffer->GetU16(&length)) || FAILED(MakeCertificate(buffer, length, &certificate)) ||
        FAILED(chain->AddObject(certificate))) {
      return E_FAIL;
    }
  }
  *out = chain.Detach();
  return S_OK;
}

HRESULT MakeCertChain(ITlvBlock* block, int32_t tag, IObjectList** out) {
  if (!block || !out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(tag, &value);
  if (FAILED(hr)) return hr;
  return MakeCertChain(value, out);
}

}  // namespace ZOLT
