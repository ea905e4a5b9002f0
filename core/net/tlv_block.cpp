/*
 * Stores tagged values as one run of bytes, each a U16 tag, a U16 length and the value, with a map
 * from tag to the position of its length field. Init builds that map from received bytes; getters
 * look up the tag, move the buffer's cursor there and read. Setters append a new TLV between
 * BeginTlv and EndTlv and then point the map at it. The map decides what the block contains:
 * GetSize and Dump walk it, not the bytes, so replaced or removed values stay in the buffer but
 * are no longer seen.
 */
#include "core/net/tlv_block.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/saved_position.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTlvBlock)

namespace {

constexpr int32_t kUnbounded = 0x7FFFFFFF;
// The largest value a U16 length field can state.
constexpr int32_t kMaxValueLength = 0xFFFF;

// The map holds pointers, so a position is stored as the pointer's bits; going through uint32_t
// avoids sign extension, and SlotPosition reverses the steps.
void* PositionSlot(int32_t position) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(position)));
}

int32_t SlotPosition(void* slot) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot)));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Tags and positions.

bool TTlvBlock::SetTagPosition(int32_t tag, int32_t position) {
  return m_tags.SetAt(tag, PositionSlot(position)) != nullptr;
}

bool TTlvBlock::GetTagPosition(int32_t tag, int32_t* position) {
  QUIB::POSITION entry = m_tags.Lookup(tag);
  if (!entry) return false;
  *position = SlotPosition(QUIB::TPtrMapBody::GetValueAt(entry));
  return true;
}

// Leaves the backing buffer's cursor on the TLV's length field.
HRESULT TTlvBlock::SeekTagPosition(int32_t tag) {
  int32_t position = 0;
  // There is no buffer until something has been loaded or set, and that counts as a missing tag.
  if (!m_buffer || !GetTagPosition(tag, &position)) return E_FAIL;
  return m_buffer->SetPosition(position);
}

// Leaves the cursor on the value and gives its length.
HRESULT TTlvBlock::SeekTagValuePosition(int32_t tag, int32_t* length) {
  HRESULT hr = SeekTagPosition(tag);
  if (FAILED(hr)) return hr;
  uint32_t value = 0;
  // Reading the 2-byte length is also what moves the cursor on to the value's first byte.
  hr = m_buffer->GetUnsignedInteger(2, &value);
  *length = static_cast<int32_t>(value);
  return hr;
}

// A buffer viewing the value's bytes only, so reads inside it stop at its end.
HRESULT TTlvBlock::GetValueView(int32_t tag, IBuffer** out) {
  int32_t length = 0;
  HRESULT hr = SeekTagValuePosition(tag, &length);
  if (FAILED(hr)) return E_FAIL;
  return m_buffer->GetBuffer(length, out);
}

// ---------------------------------------------------------------------------------
// Loading.

HRESULT TTlvBlock::Init(IBuffer* source, int32_t maxCount, int32_t maxLength) {
  if (!source) return E_POINTER;
  // The old contents go first, so a load that fails does not bring them back.
  m_tags.RemoveAll();
  m_buffer.Release();
  int32_t remaining = 0;
  if (FAILED(source->GetRemainingBytes(&remaining))) return E_FAIL;
  HRESULT hr = source->GetBuffer(remaining, &m_buffer);
  if (FAILED(hr)) return hr;
  int64_t consumed = 0;
  for (int32_t count = 0; consumed < maxLength && count < maxCount &&
                          m_buffer->AtEndOfBuffer() == ZOLT_NO;
       ++count) {
    uint16_t tag = 0, length = 0;
    int32_t position = 0;
    // The position is taken between the tag and the length, so the map points at the length field:
    // for a TLV starting at byte 0 it stores 2. SeekTagValuePosition and Dump count on this.
    if (FAILED(m_buffer->GetU16(&tag)) || FAILED(m_buffer->GetPosition(&position)) ||
        FAILED(m_buffer->GetU16(&length)) || FAILED(m_buffer->SkipBytes(length))) {
      return E_FAIL;  // a truncated TLV: the source stays at its end
    }
    if (!SetTagPosition(tag, position)) return E_OUTOFMEMORY;  // a tag would go unseen
    // Two bytes of tag, two of length, then the value.
    consumed += 4 + length;
  }
  // The view took all remaining bytes of the source, so the skip is zero or negative and gives
  // back what was not used. With 20 bytes remaining and 12 consumed it is -8, which puts the
  // source right behind the block.
  source->SkipBytes(static_cast<int32_t>(consumed - remaining));
  // Cuts the view to the TLVs read, because BeginTlv appends at the total size and would otherwise
  // write behind foreign bytes.
  return m_buffer->SetTotalBytes(static_cast<int32_t>(consumed), kUnbounded);
}

HRESULT TTlvBlock::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  uint16_t prefix = 0;
  // Kind 1 starts with a U16 count of TLVs and kind 2 with a U16 length in bytes; any other kind
  // has no prefix and reads to the end of the buffer. Dump writes the same forms, so both sides
  // must use the same kind.
  if ((kind == 1 || kind == 2) && FAILED(buffer->GetU16(&prefix))) return E_FAIL;
  if (kind == 1) return Init(buffer, prefix, kUnbounded);
  if (kind == 2) return Init(buffer, kUnbounded, prefix);
  return Init(buffer, kUnbounded, kUnbounded);
}

// ---------------------------------------------------------------------------------
// Size and presence.

HRESULT TTlvBlock::GetSize(int32_t* out) {
  if (!out) return E_POINTER;
  // Summed in 64 bits and capped at kUnbounded on return. Values of 4 and 10 bytes give 8 + 14 =
  // 22. An empty map skips the loop, so the buffer may still be null.
  int64_t size = 0;
  for (QUIB::POSITION pos = m_tags.GetStartPosition(); pos;) {
    int32_t position = SlotPosition(m_tags.GetNextValue(pos));
    uint16_t length = 0;
    m_buffer->GetU16AtPosition(position, &length);
    size += 4 + length;
  }
  *out = size > kUnbounded ? kUnbounded : static_cast<int32_t>(size);
  return S_OK;
}

HRESULT TTlvBlock::IsTagPresent(int32_t tag) {
  return m_tags.Lookup(tag) ? ZOLT_YES : ZOLT_NO;
}

HRESULT TTlvBlock::RemoveTag(int32_t tag) {
  // Only the map entry goes; the bytes stay in the buffer. Removing an absent tag also succeeds.
  m_tags.RemoveKey(tag);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Getters.

HRESULT TTlvBlock::GetValueAsInteger(int32_t tag, int32_t* out) {
  if (!out) return E_POINTER;
  int32_t length = 0;
  HRESULT hr = SeekTagValuePosition(tag, &length);
  // The width comes from the stored length, so the reader need not know the width the value was
  // written with.
  return FAILED(hr) ? E_FAIL : m_buffer->GetInteger(length, out);
}

HRESULT TTlvBlock::GetValueAsUnsignedInteger(int32_t tag, uint32_t* out) {
  if (!out) return E_POINTER;
  int32_t length = 0;
  HRESULT hr = SeekTagValuePosition(tag, &length);
  return FAILED(hr) ? E_FAIL : m_buffer->GetUnsignedInteger(length, out);
}

HRESULT TTlvBlock::GetValueAsDouble(int32_t tag, double* out) {
  if (!out) return E_POINTER;
  int32_t length = 0;
  HRESULT hr = SeekTagValuePosition(tag, &length);
  // A double is accepted only at its full 8 bytes; there is no conversion from shorter values.
  if (FAILED(hr) || length != 8) return E_FAIL;
  return m_buffer->GetDouble(out);
}

// The TLV's length serves as the string's U16 prefix.
HRESULT TTlvBlock::GetValueAsString(int32_t tag, char16_t** out) {
  if (!out) return E_POINTER;
  if (FAILED(SeekTagPosition(tag))) return E_FAIL;
  return m_buffer->GetString(out);
}

HRESULT TTlvBlock::GetValueAsCharArray(int32_t tag, const char16_t* charset, char16_t** out) {
  if (!out) return E_POINTER;
  int32_t length = 0;
  uint8_t* bytes = nullptr;
  if (FAILED(SeekTagValuePosition(tag, &length)) || FAILED(m_buffer->GetPointer(length, &bytes))) {
    return E_FAIL;
  }
  // Gives the conversion a valid address when the value is empty, instead of whatever pointer came
  // back for zero bytes.
  static const char kNothing = 0;
  QUIB::TBstr text(length > 0 ? reinterpret_cast<const char*>(bytes) : &kNothing, length,
                   charset);
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TTlvBlock::GetValueAsEncodedString(int32_t tag, const char16_t* charset,
                                           char16_t** out) {
  if (!out) return E_POINTER;
  // The cursor stays on the length field, which GetEncodedString takes as the prefix of its
  // string.
  if (FAILED(SeekTagPosition(tag))) return E_FAIL;
  return m_buffer->GetEncodedString(charset, out);
}

HRESULT TTlvBlock::GetValueAsStringWithInfo(int32_t tag, char16_t** text, char16_t** language) {
  if (!text) return E_POINTER;
  KVET::CComPtr<IBuffer> value;
  // The string and its extra information are read through a view, so a wrong inner length cannot
  // run into the next TLV.
  HRESULT hr = GetValueView(tag, &value);
  return FAILED(hr) ? hr : value->GetStringWithInfo(text, language);
}

HRESULT TTlvBlock::GetValueAsBuffer(int32_t tag, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return GetValueView(tag, out);
}

HRESULT TTlvBlock::GetValueAsTlvBlock(int32_t tag, int32_t kind, ITlvBlock** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IBuffer> value;
  HRESULT hr = GetValueView(tag, &value);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<ITlvBlock> block;
  hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
  if (FAILED(hr)) return hr;
  // Load belongs to IBufferable, not to ITlvBlock, so the new block is asked for that interface.
  // The nested TLVs are parsed only now, and *out is set only when that succeeds.
  KVET::CComPtr<IBufferable> bufferable;
  if (FAILED(block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)))) {
    return E_UNEXPECTED;
  }
  hr = bufferable->Load(value, kind);
  if (FAILED(hr)) return hr;
  *out = block.Detach();
  return S_OK;
}

HRESULT TTlvBlock::GetValueSize(int32_t tag, int32_t* out) {
  if (!out) return E_POINTER;
  return FAILED(SeekTagValuePosition(tag, out)) ? E_FAIL : S_OK;
}

HRESULT TTlvBlock::GetValueData(int32_t tag, int32_t offset, int32_t count, uint8_t* out) {
  int32_t length = 0;
  if (FAILED(SeekTagValuePosition(tag, &length))) return E_FAIL;
  // The sum is made in 64 bits because two large int32_t values would overflow. For a value of 10
  // bytes, offset 6 with count 4 passes and count 5 fails.
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > length) return E_FAIL;
  // A null target is fine when no bytes are asked for.
  if (!out && count != 0) return E_POINTER;
  if (FAILED(m_buffer->SkipBytes(offset))) return E_FAIL;
  return m_buffer->GetBlock(count, out);
}

// ---------------------------------------------------------------------------------
// Setters.

HRESULT TTlvBlock::MakeBuffer() {
  // The buffer is made by the first setter; after a load, setters go on with the loaded one.
  if (m_buffer) return S_OK;
  return DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&m_buffer));
}

HRESULT TTlvBlock::BeginTlv(int32_t tag, STlvStart* start) {
  HRESULT hr = MakeBuffer();
  int32_t total = 0;
  if (SUCCEEDED(hr)) hr = m_buffer->GetTotalBytes(&total);
  // Getters leave the cursor anywhere, so it is moved to the end before each append.
  if (SUCCEEDED(hr)) hr = m_buffer->SetPosition(total);
  if (SUCCEEDED(hr)) hr = m_buffer->PutU16(static_cast<uint16_t>(tag));
  // A placeholder: the length is known only after the value is written, and EndTlv fills it in.
  if (SUCCEEDED(hr)) hr = m_buffer->PutU16(0);
  start->tagPosition = total;
  // With 12 bytes present, the tag is at 12, the length at 14 and the value starts at 16.
  start->lengthPosition = total + 2;
  if (FAILED(hr) && m_buffer) m_buffer->SetTotalBytes(total, kUnbounded);
  return hr;
}

// Takes the writer's result as hr, so a failed write, an oversized value and a failed length
// update share one rollback that cuts the buffer back to where the TLV began.
HRESULT TTlvBlock::EndTlv(int32_t tag, const STlvStart& start, HRESULT hr) {
  int32_t position = 0;
  if (SUCCEEDED(hr)) hr = m_buffer->GetPosition(&position);
  // The length is measured from the cursor, so a writer must leave it right behind its last byte.
  // With the length field at 14 and the cursor at 21, it is 21 - 16 = 5.
  int32_t length = position - (start.lengthPosition + 2);
  if (SUCCEEDED(hr) && length > kMaxValueLength) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = m_buffer->PutU16AtPosition(start.lengthPosition,
                                                     static_cast<uint16_t>(length < 0 ? 0 : length));
  if (FAILED(hr)) {
    m_buffer->SetTotalBytes(start.tagPosition, kUnbounded);
    return E_FAIL;
  }
  // The map changes last: if anything failed before, an earlier value of this tag is still the one
  // found.
  if (!SetTagPosition(tag, start.lengthPosition)) {
    m_buffer->SetTotalBytes(start.tagPosition, kUnbounded);  // a new tag that cannot be found
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Frames any value: write puts the bytes and returns its result. It runs as an argument of EndTlv,
// so after the header is written and before the length is measured.
template <class TWrite>
HRESULT TTlvBlock::SetValue(int32_t tag, TWrite write) {
  STlvStart start{};
  if (FAILED(BeginTlv(tag, &start))) return E_FAIL;
  return EndTlv(tag, start, write(m_buffer.Get()));
}

HRESULT TTlvBlock::SetValueAsInteger(int32_t tag, int32_t value, int32_t width) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutInteger(width, value); });
}

HRESULT TTlvBlock::SetValueAsUnsignedInteger(int32_t tag, uint32_t value, int32_t width) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutUnsignedInteger(width, value); });
}

HRESULT TTlvBlock::SetValueAsDouble(int32_t tag, double value) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutDouble(value); });
}

HRESULT TTlvBlock::SetValueAsString(int32_t tag, const char16_t* text) {
  // No length is written with the text, since the TLV's own length is the prefix that
  // GetValueAsString reads.
  return SetValue(tag, [&](IBuffer* b) { return b->PutStringData(text, nullptr); });
}

HRESULT TTlvBlock::SetValueAsCharArray(int32_t tag, const char16_t* charset,
                                       const char16_t* text) {
  QUIB::TBstr value(text);
  // A negative size is refused before the encoded text is asked for.
  if (QuibStringEncodedByteLen(charset, value.GetString(), -1) < 0) return E_UNEXPECTED;
  const char* bytes = value.GetEncodedString(charset);
  // Counts up to the terminating zero, which is not stored. The bytes belong to the local string,
  // so they must be copied before it goes out of scope.
  int32_t n = 0;
  while (bytes[n] != 0) ++n;
  return SetValueAsBlock(tag, n, reinterpret_cast<const uint8_t*>(bytes));
}

HRESULT TTlvBlock::SetValueAsEncodedString(int32_t tag, const char16_t* charset,
                                           const char16_t* text) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutEncodedStringData(charset, text, nullptr); });
}

HRESULT TTlvBlock::SetValueAsStringWithInfo(int32_t tag, const char16_t* text,
                                            const char16_t* language) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutStringWithInfo(text, language); });
}

HRESULT TTlvBlock::SetValueAsBuffer(int32_t tag, IBuffer* value) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutBuffer(value); });
}

HRESULT TTlvBlock::SetValueAsTlvBlock(int32_t tag, int32_t kind, ITlvBlock* block) {
  if (!block) return E_POINTER;
  KVET::CComPtr<IBufferable> bufferable;
  if (FAILED(block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)))) {
    return E_INVALIDARG;
  }
  // The nested block is dumped into a buffer of its own first, so a failing Dump leaves this block
  // unchanged. GetValueAsTlvBlock needs the same kind to read it back.
  KVET::CComPtr<IBuffer> dumped;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&dumped));
  if (SUCCEEDED(hr)) hr = bufferable->Dump(dumped, kind);
  return FAILED(hr) ? E_FAIL : SetValueAsBuffer(tag, dumped);
}

HRESULT TTlvBlock::SetValueAsBlock(int32_t tag, int32_t n, const uint8_t* bytes) {
  return SetValue(tag, [&](IBuffer* b) { return b->PutBlock(n, bytes); });
}

// ---------------------------------------------------------------------------------
// Dumping.

HRESULT TTlvBlock::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  HRESULT hr = S_OK;
  if (kind == 1 || kind == 2) {
    // Counts the map's entries, so removed and replaced TLVs are left out of the prefix as they
    // are of the output.
    int32_t prefix = m_tags.GetCount();
    if (kind == 2) GetSize(&prefix);
    if (prefix > kMaxValueLength) return E_FAIL;  // the U16 prefix cannot say it
    hr = buffer->PutU16(static_cast<uint16_t>(prefix));
  }
  // TLVs go out in the map's order, which need not be the order they were set in. A failure stops
  // the loop but leaves what was already written in the target buffer.
  for (QUIB::POSITION pos = m_tags.GetStartPosition(); pos && SUCCEEDED(hr);) {
    QUIB::POSITION entry = m_tags.GetNext(pos);
    int32_t tag = QUIB::TPtrFromIntMap<int32_t>::GetKeyAt(entry);
    int32_t position = SlotPosition(QUIB::TPtrMapBody::GetValueAt(entry));
    uint16_t length = 0;
    KVET::CComPtr<IBuffer> value;
    hr = m_buffer->GetU16AtPosition(position, &length);
    // Steps over the length field to the value, which is then copied through a view of exactly its
    // length.
    if (SUCCEEDED(hr)) hr = m_buffer->SetPosition(position + 2);
    if (SUCCEEDED(hr)) hr = m_buffer->GetBuffer(length, &value);
    if (SUCCEEDED(hr)) hr = buffer->PutU16(static_cast<uint16_t>(tag));
    if (SUCCEEDED(hr)) hr = buffer->PutU16(length);
    if (SUCCEEDED(hr)) hr = buffer->PutBuffer(value);
  }
  return FAILED(hr) ? E_FAIL : S_OK;
}

}  // namespace ZOLT
