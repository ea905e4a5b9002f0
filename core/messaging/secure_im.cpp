#include "core/messaging/secure_im.h"

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_x509.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

namespace {

constexpr int32_t kMimeForm = 2;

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
  if (FAILED(loader->QueryInterface(IID_IX509Certificate, reinterpret_cast<void**>(&certificate)))) {
    return E_FAIL;
  }
  *out = certificate.Detach();
  return S_OK;
}

}  // namespace

HRESULT GetSecureImContent(IIm* im, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!im) return E_POINTER;
  QUIB::TBstr type, text;
  if (FAILED(im->GetType(type.GetBstrPtr())) || type.Compare(kAppPkcs7MimeType) != 0 ||
      FAILED(im->GetText(text.GetBstrPtr()))) {
    return E_FAIL;
  }
  KVET::CComPtr<IBuffer> content;
  if (FAILED(CreateBuffer(&content)) || FAILED(content->PutBase64(text.GetString(), nullptr))) {
    return E_FAIL;
  }
  content->SetPosition(0);
  *out = content.Detach();
  return S_OK;
}

HRESULT SetSecureImContent(IIm* im, IBuffer* content) {
  if (!im || !content) return E_POINTER;
  int32_t total = 0;
  content->GetTotalBytes(&total);
  content->SetPosition(0);
  char16_t* text = nullptr;
  if (FAILED(content->GetBase64(total, &text))) return E_FAIL;
  HRESULT hr = im->SetText(text);
  QuibFreeString(text);
  if (FAILED(hr) || FAILED(im->SetType(kAppPkcs7MimeType))) return E_FAIL;
  return S_OK;
}

HRESULT LoadImFromMime(IIm* im, IBuffer* buffer) {
  if (!im || !buffer) return E_POINTER;
  return KemoLoadObject(im, buffer, kMimeForm);
}

HRESULT DumpImToMime(IIm* im, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!im) return E_POINTER;
  KVET::CComPtr<IBuffer> form;
  HRESULT hr = KemoDumpObject(im, kMimeForm, &form);
  if (FAILED(hr)) return hr;
  if (!form) return E_FAIL;
  form->SetPosition(0);
  *out = form.Detach();
  return S_OK;
}

HRESULT MakeCertChain(IBuffer* buffer, IObjectList** out) {
  if (!buffer || !out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IObjectList> chain;
  if (FAILED(CreateObjectList(&chain))) return E_FAIL;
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
