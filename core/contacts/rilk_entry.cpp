/*
 * Stores directory texts in a vector indexed by field id and converts them to and from a run of
 * TLVs. MaxLength is the table the rest leans on: a result of 0 makes Load skip a tag and makes
 * the accessors refuse an id. Load takes a TLV count first, while Dump writes the TLVs without
 * one, opening with the charset and web-access preamble.
 */
#include "core/contacts/rilk_entry.h"

#include "core/component/object_map.h"
#include "core/contacts/rilk_wire.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRilkEntry)

namespace {

// The upper bound in GetField. MaxLength gives 0 for 34 to 37, so the highest id that passes both
// checks is 33.
constexpr DirectoryField kHighestId = 37;

// Fields 5 and 9 travel as one byte per character whatever the entry's charset.
bool IsSingleByteField(DirectoryField id) { return id == 5 || id == 9; }

}  // namespace

int TRilkEntry::MaxLength(DirectoryField id) {
  switch (id) {
    case 1:
    case 3:
      return 12;
    case 2:
    case 4:
    case 8:
      return 20;
    case 5:
    case 9:
      return 97;
    case 6:
      return 2;
    case 7:
      return 4;
    case 12:
      return 15;
    case 13:
      return 10;
    case 33:
      return 25;
    default:
      return 0;
  }
}

void TRilkEntry::Store(DirectoryField id, const QUIB::TBstr& text) {
  const auto slot = static_cast<size_t>(id);
  // The id is the index, so storing id 33 in an empty vector makes 34 slots, 33 of them empty.
  // Slot 0 stays unused because both callers require a non-zero MaxLength.
  if (m_fields.size() <= slot) m_fields.resize(slot + 1);
  m_fields[slot] = text;
}

HRESULT TRilkEntry::Load(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  uint16_t count = 0;
  if (FAILED(buffer->GetU16(&count))) return E_FAIL;
  QUIB::TBstr charset;
  for (uint16_t i = 0; i < count; ++i) {
    Rilk::TTlvHead head;
    if (FAILED(Rilk::ReadHead(buffer, &head))) return E_FAIL;
    HRESULT hr = S_OK;
    QUIB::TBstr text;
    const int max = MaxLength(head.tag);
    if (head.tag == Rilk::kTagCharset) {
      // The charset is kept for the rest of the record: a text is decoded with the last charset
      // TLV read before it.
      hr = Rilk::ReadText(buffer, head, nullptr, &charset);
    } else if (head.tag == Rilk::kTagWebAccess) {
      hr = Rilk::ReadFlag(buffer, head, &m_webAccess);
    } else if (max > 0) {
      hr = Rilk::ReadText(buffer, head, IsSingleByteField(head.tag) ? nullptr : charset.GetString(),
                          &text);
      // An overlong text from the wire is cut, not refused: field 6 keeps its first 2 characters.
      // SetField rejects such a text instead.
      if (SUCCEEDED(hr)) Store(head.tag, text.Left(max));
    } else {
      // Unknown tags are stepped over by their length, so the next header is read from the right
      // place.
      hr = buffer->SetPosition(head.end);
    }
    if (FAILED(hr)) return E_FAIL;
  }
  return S_OK;
}

HRESULT TRilkEntry::GetField(DirectoryField id, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (id < 0 || id > kHighestId || MaxLength(id) == 0) return E_INVALIDARG;
  const auto slot = static_cast<size_t>(id);
  // A valid field above the highest id stored is not an error; the caller gets S_OK with a null
  // string.
  if (slot >= m_fields.size()) return S_OK;
  *out = QuibAllocString(m_fields[slot].GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TRilkEntry::GetFieldMaxLength(DirectoryField id, int32_t* out) {
  if (!out) return E_POINTER;
  const int max = MaxLength(id);
  if (max == 0) return E_INVALIDARG;
  *out = max;
  return S_OK;
}

HRESULT TRilkEntry::SetField(DirectoryField id, const char16_t* text) {
  const int max = MaxLength(id);
  const QUIB::TBstr value(text);
  // This check also keeps negative and unknown ids away from the cast to an index in Store.
  if (max == 0 || value.GetLength() > max) return E_INVALIDARG;
  Store(id, value);
  return S_OK;
}

HRESULT TRilkEntry::GetWebAccess(bool* out) {
  if (!out) return E_POINTER;
  *out = m_webAccess;
  return S_OK;
}

HRESULT TRilkEntry::SetWebAccess(bool allowed) {
  m_webAccess = allowed;
  return S_OK;
}

HRESULT TRilkEntry::Dump(IBuffer* buffer, const char16_t* charset) {
  if (!buffer) return E_POINTER;
  if (m_fields.empty()) return S_FALSE;
  if (FAILED(Rilk::PutPreamble(buffer, charset, m_webAccess))) return E_FAIL;
  for (size_t id = 1; id < m_fields.size(); ++id) {
    // Skips the filler slots made by resizing as well as fields set to an empty text.
    if (m_fields[id].IsEmpty()) continue;
    const auto field = static_cast<DirectoryField>(id);
    const char16_t* fieldCharset = IsSingleByteField(field) ? nullptr : charset;
    if (FAILED(Rilk::PutText(buffer, static_cast<uint16_t>(id), fieldCharset,
                             m_fields[id].GetString()))) {
      return E_FAIL;
    }
  }
  return S_OK;
}

}  // namespace ZOLT
