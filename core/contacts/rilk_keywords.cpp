/*
 * Keeps a string list and a flag, and converts them to and from a run of TLVs in which each
 * keyword has a TLV of its own. Load prepares an empty list and leaves the parsing to
 * ReadKeywords, which needs that list to exist. Lists are cloned on the way in and out, so callers
 * do not share the member list.
 */
#include "core/contacts/rilk_keywords.h"

#include "core/component/object_map.h"
#include "core/contacts/rilk_wire.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRilkKeywords)

HRESULT TRilkKeywords::Load(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (!m_keywords && FAILED(CreateStringList(&m_keywords))) return E_FAIL;
  // Emptying the list makes a second Load replace the keywords. If parsing fails part way, the
  // keywords read up to then stay.
  m_keywords->RemoveAll();
  return ReadKeywords(buffer);
}

HRESULT TRilkKeywords::ReadKeywords(IBuffer* buffer) {
  uint16_t count = 0;
  if (FAILED(buffer->GetU16(&count))) return E_FAIL;
  QUIB::TBstr charset;
  for (uint16_t i = 0; i < count; ++i) {
    Rilk::TTlvHead head;
    if (FAILED(Rilk::ReadHead(buffer, &head))) return E_FAIL;
    HRESULT hr = S_OK;
    QUIB::TBstr keyword;
    if (head.tag == Rilk::kTagCharset) {
      // Applies to the keywords that follow it, until another charset TLV replaces it.
      hr = Rilk::ReadText(buffer, head, nullptr, &charset);
    } else if (head.tag == Rilk::kTagWebAccess) {
      hr = Rilk::ReadFlag(buffer, head, &m_webAccess);
    } else if (head.tag == Rilk::kTagKeyword) {
      hr = Rilk::ReadText(buffer, head, charset.GetString(), &keyword);
      if (SUCCEEDED(hr)) hr = m_keywords->AddString(keyword.GetString());
    } else {
      hr = buffer->SetPosition(head.end);
    }
    if (FAILED(hr)) return E_FAIL;
  }
  return S_OK;
}

HRESULT TRilkKeywords::GetKeywords(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_keywords) return CreateStringList(out);
  return m_keywords->Clone(out);
}

HRESULT TRilkKeywords::SetKeywords(IStringList* list) {
  if (!list) return E_POINTER;
  KVET::CComPtr<IStringList> copy;
  const HRESULT hr = list->Clone(&copy);
  if (FAILED(hr)) return hr;
  // Assigned only once the clone has succeeded, so a failure keeps the old keywords.
  m_keywords = copy;
  return S_OK;
}

HRESULT TRilkKeywords::GetWebAccess(bool* out) {
  if (!out) return E_POINTER;
  *out = m_webAccess;
  return S_OK;
}

HRESULT TRilkKeywords::SetWebAccess(bool allowed) {
  m_webAccess = allowed;
  return S_OK;
}

HRESULT TRilkKeywords::Dump(IBuffer* buffer, const char16_t* charset) {
  if (!buffer) return E_POINTER;
  int32_t count = 0;
  if (m_keywords) m_keywords->GetCount(&count);
  // An absent list counts as empty. S_FALSE tells the caller that nothing was written, not even
  // the preamble.
  if (count == 0) return S_FALSE;
  if (FAILED(Rilk::PutPreamble(buffer, charset, m_webAccess))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    char16_t* keyword = nullptr;
    if (FAILED(m_keywords->GetString(i, &keyword))) return E_FAIL;
    // An empty keyword writes no TLV and does not stop the loop.
    const HRESULT hr =
        (keyword && *keyword) ? Rilk::PutText(buffer, Rilk::kTagKeyword, charset, keyword) : S_OK;
    // Freed before the result is checked, so the failure return does not leak it.
    QuibFreeString(keyword);
    if (FAILED(hr)) return E_FAIL;
  }
  return S_OK;
}

}  // namespace ZOLT
