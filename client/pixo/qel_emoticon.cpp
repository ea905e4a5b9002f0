/*
 * Serves one emoticon's properties as VARIANTs and strings. The archive, file name, keys and
 * description are put in through setters after Create; the getters only read them. Image bytes are
 * not kept here: a request for data goes through TQelEmoticonSet::GetEmoticonData, which reads the
 * archive again. The first key doubles as the emoticon's text and as the key part of its link.
 */
#include "client/pixo/qel_emoticon.h"

#include "client/pixo/qel_emoticon_set.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/io/qel_stream_on_safe_array.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// The type is set only once the string exists, so after a failed allocation a cleared VARIANT
// still reads as empty.
HRESULT StringVariant(const std::u16string& text, VARIANT* out) {
  out->bstrVal = QuibAllocStringLen(text.data(), static_cast<int32_t>(text.size()));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

// Builds the array completely before touching out. When a string cannot be allocated or stored,
// the whole array is destroyed and out keeps its former state.
HRESULT StringArray(const std::vector<std::u16string>& texts, VARIANT* out) {
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(texts.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_BSTR, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < static_cast<int32_t>(texts.size()); ++i) {
    BSTR text = QuibAllocStringLen(texts[i].data(), static_cast<int32_t>(texts[i].size()));
    const HRESULT hr = text ? DwemSafeArrayPutElement(array, &i, text) : E_OUTOFMEMORY;
    // Freed on success and failure alike, before hr is looked at, so the early return below leaks
    // no string.
    QuibFreeString(text);
    if (hr < 0) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_BSTR;
  out->parray = array;
  return S_OK;
}

}  // namespace

HRESULT TQelEmoticon::Create(const char16_t* setId, TQelEmoticon** out) {
  if (!out) return E_POINTER;
  *out = new TQelEmoticon();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->m_setId = setId ? setId : u"";
  return S_OK;
}

std::u16string TQelEmoticon::GetPixoUrl(const char16_t* setId, const char16_t* keyText) {
  return QelEmoticonPixoUrl(setId, keyText);
}

HRESULT TQelEmoticon::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelEmoticon) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelEmoticon*>(this);
  return S_OK;
}

// The VARIANT must be initialised before the call, because its old content is cleared first.
// Without an archive the result is E_UNEXPECTED and an empty VARIANT.
HRESULT TQelEmoticon::get_Data(VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!m_archive) return E_UNEXPECTED;
  return TQelEmoticonSet::GetEmoticonData(m_archive.Get(), m_fileName, out);
}

HRESULT TQelEmoticon::get_Text(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // An emoticon without keys is an error here, while the Keys property answers with an array of no
  // elements.
  if (m_keys.empty()) return E_UNEXPECTED;
  *out = QuibAllocStringLen(m_keys[0].data(), static_cast<int32_t>(m_keys[0].size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelEmoticon::get_Description(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_description.empty()) return E_UNEXPECTED;
  *out = QuibAllocStringLen(m_description.data(), static_cast<int32_t>(m_description.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Matches a whole key exactly, case included: ":D" does not find ":d".
bool TQelEmoticon::HasKey(const char16_t* text) const {
  if (!text) return false;
  for (const std::u16string& key : m_keys) {
    if (key == text) return true;
  }
  return false;
}

HRESULT TQelEmoticon::get_Property(QelEmoticonProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  switch (id) {
    case QelEmoticonProp_Data:
      return get_Data(out);
    case QelEmoticonProp_Text:
    case QelEmoticonProp_Description: {
      BSTR text = nullptr;
      const HRESULT hr = id == QelEmoticonProp_Text ? get_Text(&text) : get_Description(&text);
      // out was cleared above and is filled only after this check, so a failed getter leaves it
      // empty.
      if (hr < 0) return hr;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return S_OK;
    }
    case QelEmoticonProp_DataStream: {
      VARIANT data;
      DwemVarInit(&data);
      HRESULT hr = get_Data(&data);
      if (hr >= 0) hr = TQelStreamOnSafeArray::CreateAndTransfer(data, out);
      // The local VARIANT is cleared whether the read or the stream creation failed or both
      // succeeded, so the image bytes cannot leak on any path.
      DwemVarClear(&data);
      return hr;
    }
    case QelEmoticonProp_PixoUrl:
      // Without keys the link is still built, with an empty key part.
      return StringVariant(GetPixoUrl(m_setId.c_str(), m_keys.empty() ? u"" : m_keys[0].c_str()),
                           out);
    case QelEmoticonProp_Keys:
      return StringArray(m_keys, out);
  }
  return E_INVALIDARG;
}

}  // namespace QELOS
