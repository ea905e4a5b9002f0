/*
 * Holds the details of one failure (category, code, subcode, URL, message and a TLV block) and
 * builds such objects for callers. The KemoMakeError overloads feed into one another: a raw
 * payload yields a code and a block, the block yields the subcode and URL, and the six-argument
 * form at the end of the chain creates the object and fills it. The static type of the first
 * argument helps choose the overload: an ErrorCategory is used as given, while a plain integer
 * code leads to ErrorCategory_Kemo.
 */
#include "core/net/error.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TError)

namespace {

// Tags looked up in a TLV block: the URL and subcode for the constructors, then a GUID and its
// data for GetErrorInfoData.
constexpr int32_t kUrlTag = 4;
constexpr int32_t kSubcodeTag = 8;
constexpr int32_t kInfoKindTag = 41;
constexpr int32_t kInfoDataTag = 42;

}  // namespace

HRESULT TError::SetCategory(ErrorCategory category) {
  m_category = category;
  return S_OK;
}

HRESULT TError::GetCategory(ErrorCategory* out) {
  if (!out) return E_POINTER;
  *out = m_category;
  return S_OK;
}

HRESULT TError::SetCode(int32_t code) {
  m_code = code;
  return S_OK;
}

HRESULT TError::GetCode(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_code;
  return S_OK;
}

HRESULT TError::SetSubcode(int32_t subcode) {
  m_subcode = subcode;
  return S_OK;
}

HRESULT TError::GetSubcode(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_subcode;
  return S_OK;
}

HRESULT TError::SetUrl(const char16_t* url) {
  if (!m_url.TryAssign(url)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TError::GetUrl(char16_t** out) { return CopyText(m_url, out); }

HRESULT TError::SetMessage(const char16_t* message) {
  if (!m_message.TryAssign(message)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TError::GetMessage(char16_t** out) { return CopyText(m_message, out); }

HRESULT TError::CopyText(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.GetString());
  if (!*out) return E_OUTOFMEMORY;
  // An empty text still comes back as an allocated string, with S_FALSE; the caller owns the copy
  // in either case.
  return text.IsEmpty() ? S_FALSE : S_OK;
}

HRESULT TError::SetTlvBlock(ITlvBlock* block) {
  m_block = block;
  return S_OK;
}

HRESULT TError::GetErrorInfoData(const GUID& kind, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_block || IsEqualGUID(kind, GUID_NULL)) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> kindValue;
  GUID stored{};
  // The block carries one kind GUID beside its data; the data is handed out when that GUID equals
  // the one asked for.
  if (FAILED(m_block->GetValueAsBuffer(kInfoKindTag, &kindValue)) ||
      FAILED(kindValue->GetUuid(&stored)) || !IsEqualGUID(stored, kind)) {
    return E_FAIL;
  }
  return m_block->GetValueAsBuffer(kInfoDataTag, out);
}

}  // namespace ZOLT

// ---------------------------------------------------------------------------------
// Constructors.

HRESULT KemoMakeError(ErrorCategory category, int32_t code, int32_t subcode,
                      const char16_t* url, ITlvBlock* block, IError** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IError* error = nullptr;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Error, IID_IError, reinterpret_cast<void**>(&error)))) {
    return E_FAIL;
  }
  error->SetCategory(category);
  if (code != 0) error->SetCode(code);
  if (subcode != 0) error->SetSubcode(subcode);
  if (url) error->SetUrl(url);
  if (block) error->SetTlvBlock(block);
  *out = error;
  // *out is set in both cases and its reference belongs to the caller. S_FALSE says that neither
  // number is above 0, as with code 0 and subcode 0.
  return code > 0 || subcode > 0 ? S_OK : S_FALSE;
}

HRESULT KemoMakeError(ErrorCategory category, int32_t code, int32_t subcode,
                      const char16_t* url, IError** out) {
  return KemoMakeError(category, code, subcode, url, nullptr, out);
}

HRESULT KemoMakeError(ErrorCategory category, int32_t code, ITlvBlock* block, IError** out) {
  return KemoMakeError(category, code, 0, nullptr, block, out);
}

HRESULT KemoMakeError(ErrorCategory category, int32_t code, IError** out) {
  return KemoMakeError(category, code, 0, nullptr, nullptr, out);
}

HRESULT KemoMakeError(int32_t code, int32_t subcode, ITlvBlock* block, IError** out) {
  QUIB::TBstr url;
  if (block) block->GetValueAsString(ZOLT::kUrlTag, url.GetBstrPtr());
  return KemoMakeError(ErrorCategory_Kemo, code, subcode, url.GetString(), block, out);
}

HRESULT KemoMakeError(int32_t code, ITlvBlock* block, IError** out) {
  int32_t subcode = 0;
  if (block && FAILED(block->GetValueAsInteger(ZOLT::kSubcodeTag, &subcode))) subcode = 0;
  return KemoMakeError(code, subcode, block, out);
}

HRESULT KemoMakeError(IBuffer* payload, IError** out) {
  uint16_t code = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (payload) {
    // Unreadable parts do not stop the construction: the code falls back to 0, and without a block
    // the subcode is 0. A payload with code 5 and a block holding subcode 3 gives an error with 5
    // and 3, and S_OK.
    if (FAILED(payload->GetU16(&code))) code = 0;
    if (FAILED(payload->GetTlvBlock(&block))) block.Release();
  }
  return KemoMakeError(code, block, out);
}
