/*
 * Carries a form as an uninterpreted buffer that Load reads, Dump writes back and Clone
 * duplicates. m_form is an owned raw reference, null until a form is loaded.
 */
#include "core/session/im_segmentor.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TImSegmentor)

TImSegmentor::~TImSegmentor() {
  if (m_form) m_form->Release();
}

HRESULT TImSegmentor::CountSegments(const char16_t* /*text*/, int32_t* segments,
                                    int32_t* remaining) {
  if (segments) *segments = 0;
  if (remaining) *remaining = 0;
  return E_NOTIMPL;
}

HRESULT TImSegmentor::Clone(IImSegmentor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TImSegmentor>* clone = nullptr;
  if (KVET::CComObject<TImSegmentor>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  // Owns the new object, so the early return below frees it when the form cannot be cloned.
  KVET::CComPtr<IImSegmentor> hold(clone);
  if (m_form && m_form->Clone(&clone->m_form) != S_OK) return E_OUTOFMEMORY;
  *out = hold.Detach();
  return S_OK;
}

HRESULT TImSegmentor::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  int32_t remaining = 0;
  buffer->GetRemainingBytes(&remaining);
  // Fetched into a local first, so a failed read leaves the earlier form in place.
  IBuffer* form = nullptr;
  if (buffer->GetBuffer(remaining, &form) != S_OK) return E_FAIL;
  if (m_form) m_form->Release();
  m_form = form;
  return S_OK;
}

HRESULT TImSegmentor::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  // Having no form counts as success and writes nothing.
  return !m_form || SUCCEEDED(buffer->PutBuffer(m_form)) ? S_OK : E_FAIL;
}

}  // namespace ZOLT
