/*
 * Finds the IMG tags in a direct IM's text and keeps an id and a cleaned file name for each, which
 * the lookups then serve by index or by id. Create copies the text, lets Collect fill the records
 * and attaches the IM last, so a caller never receives a partly filled object. Lengths are not
 * recorded: they are asked of the IM's streams at each call.
 */
#include "client/conversations/qel_dim_embeds_info.h"

#include "client/conversations/qel_dim_html_utils.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

HRESULT GiveString(const std::u16string& text, BSTR* out) {
  *out = QuibAllocString(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT TQelDimEmbedsInfo::Create(TQelIm* im, TQelDimEmbedsInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!im) return E_POINTER;
  BSTR text = nullptr;
  if (FAILED(im->get_Text(&text))) return E_FAIL;
  // Copied so that the BSTR can be freed before the later steps can fail. A null text counts as
  // empty and gives no records.
  const std::u16string body(text ? text : u"");
  QuibFreeString(text);
  auto info = TQelPtr<TQelDimEmbedsInfo>::Adopt(new TQelDimEmbedsInfo());
  if (!info) return E_OUTOFMEMORY;
  HRESULT hr = info->Collect(body);
  if (FAILED(hr)) return hr;
  info->m_im.Assign(im);
  *out = info.Detach();
  return S_OK;
}

HRESULT TQelDimEmbedsInfo::Collect(const std::u16string& text) {
  size_t pos = 0;
  // The match is exact, so a lower-case tag is passed over as plain text.
  while ((pos = text.find(u"<IMG", pos)) != std::u16string::npos) {
    const size_t end = text.find(u'>', pos);
    if (end == std::u16string::npos) return E_FAIL;
    TQelTagAttributes attributes;
    TQelDimHtmlUtils::GetTagAttributes(text.substr(pos, end - pos + 1), attributes);
    auto id = attributes.find(u"ID");
    if (id == attributes.end()) return E_FAIL;
    // Tested before the push: 64 tags are accepted, and a 65th fails the whole collection instead
    // of being dropped.
    if (Count() >= kMaxEmbeds) return E_FAIL;
    auto source = attributes.find(u"SRC");
    // ID is required but SRC is not: without SRC the record gets an empty source name.
    m_records.push_back(
        {id->second, SafeFileName(source == attributes.end() ? u"" : source->second)});
    pos = end + 1;
  }
  return S_OK;
}

std::u16string TQelDimEmbedsInfo::SafeFileName(const std::u16string& source) {
  std::u16string name;
  for (char16_t c : source) {
    if (c < 0x20 || c == 0x7F) continue;
    name += (c == u'/' || c == u'\\') ? u'_' : c;
  }
  // Runs before the dots are stripped, so the result cannot begin with a dot whatever this call
  // returns. If it leaves the text alone, "..\a/b" becomes ".._a_b" and then "_a_b"; a name made
  // of dots alone ends up empty.
  name = QUIB::TFile::MakeValidSpec(name.c_str(), false).GetString();
  const size_t first = name.find_first_not_of(u'.');
  return first == std::u16string::npos ? std::u16string() : name.substr(first);
}

HRESULT TQelDimEmbedsInfo::GetEmbedId(int32_t index, BSTR* out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index < 0 || index >= Count()) return E_INVALIDARG;
  return GiveString(m_records[static_cast<size_t>(index)].id, out);
}

HRESULT TQelDimEmbedsInfo::GetEmbedFileName(int32_t index, BSTR* out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index < 0 || index >= Count()) return E_INVALIDARG;
  return GiveString(m_records[static_cast<size_t>(index)].fileName, out);
}

HRESULT TQelDimEmbedsInfo::GetIndex(const char16_t* id, int32_t* out) const {
  if (!out) return E_POINTER;
  *out = -1;
  for (int32_t i = 0; id && i < Count(); ++i) {
    // Compares the full id with case. If two tags carry the same id, the first record answers. A
    // null id skips the loop and gives E_INVALIDARG with -1.
    if (m_records[static_cast<size_t>(i)].id == id) {
      *out = i;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT TQelDimEmbedsInfo::GetEmbedFileName(const char16_t* id, BSTR* out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t index = -1;
  HRESULT hr = GetIndex(id, &index);
  return FAILED(hr) ? hr : GetEmbedFileName(index, out);
}

HRESULT TQelDimEmbedsInfo::GetEmbedLen(const char16_t* id, int64_t* out) const {
  if (!out) return E_POINTER;
  *out = 0;
  if (!m_im) return E_UNEXPECTED;
  // Depends on the IM having a stream under this id; whatever code the IM fails with, the caller
  // sees E_FAIL.
  return SUCCEEDED(m_im->GetStreamLen(id, out)) ? S_OK : E_FAIL;
}

HRESULT TQelDimEmbedsInfo::GetEmbedLen(int32_t index, int64_t* out) const {
  if (!out) return E_POINTER;
  *out = 0;
  if (index < 0 || index >= Count()) return E_INVALIDARG;
  return GetEmbedLen(m_records[static_cast<size_t>(index)].id.c_str(), out);
}

HRESULT TQelDimEmbedsInfo::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

}  // namespace QELOS
