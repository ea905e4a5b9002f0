/*
 * Holds the fields behind plain getters and setters and converts them to and from one fixed wire
 * order: a 16-bit type, the description with its language, the URL, then a count-prefixed TLV
 * block. Load and Dump must keep to the same order, since nothing on the wire names a field. The
 * string getters hand out copies that the caller frees.
 */
#include "core/contacts/public_place.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TPublicPlace)

namespace {

// Takes an allocated string into a TBstr and frees it.
QUIB::TBstr TakeString(char16_t* text) {
  QUIB::TBstr kept(text);
  QuibFreeString(text);
  return kept;
}

}  // namespace

HRESULT TPublicPlace::GetType(PublicPlaceType* out) {
  if (!out) return E_POINTER;
  *out = m_type;
  return S_OK;
}

HRESULT TPublicPlace::SetType(PublicPlaceType type) {
  m_type = type;
  return S_OK;
}

HRESULT TPublicPlace::GetDescription(char16_t** description, char16_t** language) {
  if (language) *language = nullptr;
  if (!description) return E_POINTER;
  HRESULT hr = m_description.CopyOut(description);
  if (FAILED(hr) || !language) return hr;
  hr = m_language.CopyOut(language);
  if (FAILED(hr)) {
    // The description was already handed out, so it is taken back here; on failure the caller has
    // no string to free.
    QuibFreeString(*description);
    *description = nullptr;
  }
  return hr;
}

HRESULT TPublicPlace::SetDescription(const char16_t* description, const char16_t* language) {
  m_description = description;
  m_language = language;
  return S_OK;
}

HRESULT TPublicPlace::GetUrl(char16_t** out) {
  if (!out) return E_POINTER;
  return m_url.CopyOut(out);
}

HRESULT TPublicPlace::SetUrl(const char16_t* url) {
  m_url = url;
  return S_OK;
}

HRESULT TPublicPlace::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  uint16_t type = 0;
  HRESULT hr = buffer->GetU16(&type);
  if (FAILED(hr)) return hr;
  m_type = type;
  char16_t* description = nullptr;
  char16_t* language = nullptr;
  hr = buffer->GetStringWithInfo(&description, &language);
  if (FAILED(hr)) return hr;
  m_description = TakeString(description);
  m_language = TakeString(language);
  char16_t* url = nullptr;
  hr = buffer->GetString(&url);
  if (FAILED(hr)) return hr;
  m_url = TakeString(url);
  // The block is read only to move the cursor past it, so that a following record starts at the
  // right place. Its contents are dropped and do not come back in Dump.
  KVET::CComPtr<ITlvBlock> ignored;
  return buffer->GetCountPrefixedTlvBlock(&ignored);
}

HRESULT TPublicPlace::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  HRESULT hr = buffer->PutU16(m_type);
  if (SUCCEEDED(hr))
    hr = buffer->PutStringWithInfo(m_description.GetString(), m_language.GetString());
  if (SUCCEEDED(hr)) hr = buffer->PutString(m_url.GetString());
  // A zero count closes the record, standing for the TLV block that Load expects there.
  if (SUCCEEDED(hr)) hr = buffer->PutU16(0);
  return hr;
}

}  // namespace ZOLT
