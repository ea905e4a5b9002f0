/*
 * Moves secure content in and out of a message, whose text carries it as base64 under the PKCS #7
 * MIME type, and converts whole messages to and from their MIME form. Buffers handed out are
 * rewound and belong to the caller.
 */
#include "core/messaging/secure_im.h"

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

namespace {

// Loading and dumping must use the same form number, so that one reads what the other writes.
constexpr int32_t kMimeForm = 2;

}  // namespace

HRESULT GetSecureImContent(IIm* im, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!im) return E_POINTER;
  QUIB::TBstr type, text;
  // The type must match exactly; a message of another type is refused before its text is decoded.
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
  // Encoding starts at the current position, so without the rewind a partly read buffer would lose
  // its beginning.
  content->SetPosition(0);
  char16_t* text = nullptr;
  if (FAILED(content->GetBase64(total, &text))) return E_FAIL;
  HRESULT hr = im->SetText(text);
  QuibFreeString(text);
  // The type is set last, so a failed SetText never leaves old text marked as secure content.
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

}  // namespace ZOLT
