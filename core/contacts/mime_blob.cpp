/*
 * Holds one piece of typed data as a MIME type string plus a byte buffer, and converts between
 * text and bytes on the way in and out. Text going in is encoded in a charset picked from its
 * content, and that charset is recorded in the type string; reading splits the type string again
 * to learn how to decode the bytes. Buffers are passed along by reference, so a clone and its
 * source share the same bytes.
 */
#include "core/contacts/mime_blob.h"

#include "core/component/object_map.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TMimeBlob)

namespace {

constexpr int kCharsetOffset = 10;  // the length of "; charset="

// The type before the first ';' and the charset parameter after it, quotes removed.
void SplitType(const QUIB::TBstr& full, QUIB::TBstr* type, QUIB::TBstr* charset) {
  // In text/plain; charset="utf-8" the semicolon is at 10, so the charset starts at 10 + 10 = 20.
  // The fixed offset relies on one space after the semicolon and on charset being the first
  // parameter.
  const int semicolon = full.IsEmpty() ? -1 : full.Find(u';');
  if (semicolon < 0) {
    *type = full;
    charset->Empty();
    return;
  }
  *type = full.Left(semicolon);
  *charset = full.Mid(semicolon + kCharsetOffset);
  charset->Remove(u'"');
}

// True when the type starts with "text", compared with or without regard to case.
bool IsTextType(const QUIB::TBstr& type, bool ignoreCase) {
  const QUIB::TBstr head = type.Left(4);
  return ignoreCase ? head.CompareNoCase(u"text") == 0 : head.Compare(u"text") == 0;
}

// The characters that stand for "no type given" in some callers' data.
bool IsPlaceholderType(const QUIB::TBstr& type) {
  static const char16_t kPlaceholder[] = {0x00D1, 0x00A9, 0x00B5, 0x0008, 0x0038, 0};
  return type.Compare(kPlaceholder) == 0;
}

}  // namespace

HRESULT TMimeBlob::GetDataAsString(char16_t** text, char16_t** type) {
  if (type) *type = nullptr;
  if (!text) return E_POINTER;
  *text = nullptr;
  QUIB::TBstr bare;
  QUIB::TBstr charset;
  SplitType(m_type, &bare, &charset);
  // An empty type passes, so a blob that was never filled is reported as having no data instead of
  // failing as non-text.
  if (!bare.IsEmpty() && !IsTextType(bare, true)) return E_FAIL;
  if (type) {
    *type = QuibAllocString(bare.GetString());
    if (!*type) return E_OUTOFMEMORY;
  }
  // S_FALSE leaves *text null, but *type already holds a string that the caller has to free.
  if (!m_data) return S_FALSE;
  int32_t total = 0;
  m_data->GetTotalBytes(&total);
  m_data->SetPosition(0);
  const HRESULT hr = m_data->GetEncodedStringData(total, charset.GetString(), text);
  if (FAILED(hr) && type) {
    QuibFreeString(*type);
    *type = nullptr;
  }
  return hr;
}

HRESULT TMimeBlob::GetDataAsBuffer(IBuffer** data, char16_t** type) {
  if (data) *data = nullptr;
  if (type) *type = nullptr;
  if (!data || !type) return E_POINTER;
  *type = QuibAllocString(m_type.GetString());
  if (!*type) return E_OUTOFMEMORY;
  if (!m_data) return S_FALSE;
  m_data->SetPosition(0);
  *data = m_data;
  (*data)->AddRef();
  return S_OK;
}

HRESULT TMimeBlob::SetDataAsString(const char16_t* text, const char16_t* type) {
  QUIB::TBstr bare(type);
  if (bare.IsEmpty()) bare = u"text/plain";
  // Case matters here, unlike on reading: "Text/plain" is refused, though GetDataAsString would
  // accept it.
  if (!IsTextType(bare, false)) return E_INVALIDARG;
  const int semicolon = bare.Find(u';');
  // Parameters given by the caller are dropped, because the charset is chosen from the text
  // itself.
  if (semicolon >= 0) bare = bare.Left(semicolon);
  const QUIB::TBstr value(text);
  QUIB::TBstr charset = value.GetBestEncoding();
  if (charset.Compare(u"utf-8") == 0) charset = u"unicode-2-0";
  if (!m_data && FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                                 reinterpret_cast<void**>(&m_data)))) {
    return E_FAIL;
  }
  // The buffer is emptied and refilled in place, so other holders of it see the new text too.
  if (FAILED(m_data->SetTotalBytes(0, 0))) return E_FAIL;
  int32_t written = 0;
  if (FAILED(m_data->PutEncodedStringData(charset.GetString(), value.GetString(), &written))) {
    return E_FAIL;
  }
  QUIB::TBstr full;
  if (!full.Format(u"%s; charset=\"%s\"", bare.GetString(), charset.GetString())) return E_FAIL;
  m_type = full;
  return S_OK;
}

HRESULT TMimeBlob::SetDataAsBuffer(IBuffer* data, const char16_t* type) {
  QUIB::TBstr given(type);
  // Without data the type is stored as given, even when it is empty.
  if (data && (given.IsEmpty() || IsPlaceholderType(given))) given = u"text/plain";
  m_type = given;
  m_data = data;
  return S_OK;
}

HRESULT TMimeBlob::Clone(IMimeBlob** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IMimeBlob> copy;
  HRESULT hr =
      DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, reinterpret_cast<void**>(&copy));
  if (FAILED(hr)) return hr;
  hr = copy->SetDataAsBuffer(m_data, m_type.GetString());
  if (FAILED(hr)) return hr;
  *out = copy.Detach();
  return S_OK;
}

}  // namespace ZOLT
