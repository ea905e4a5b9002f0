/*
 * Keeps one item as a type, a set of flags and a buffer of at most PIXO_MAX_DATA_BYTES, where the
 * flags tell whether the bytes are data or an id. The text and id setters build their bytes in a
 * scratch buffer and pass them to StoreContent, while SetDataAsBuffer keeps the caller's buffer
 * itself. Load and Dump move the item through a byte stream, and IsEqual asks the other item to
 * compare its own fields.
 */
#include "core/session/pixo_item.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TPixoItem)

namespace {

constexpr int32_t kDigestSize = 16;

int32_t TotalBytes(IBuffer* buffer) {
  int32_t total = 0;
  if (buffer) buffer->GetTotalBytes(&total);
  return total;
}

// A scratch buffer filled by write; its result passed on.
template <class TWrite>
HRESULT Scratch(IBuffer** out, TWrite write) {
  if (CreateBuffer(out) != S_OK) return E_FAIL;
  // Any result but S_OK becomes E_FAIL, other success codes included. The buffer stays in *out
  // even then, for the caller's smart pointer to release.
  return write(*out) == S_OK ? S_OK : E_FAIL;
}

}  // namespace

TPixoItem::~TPixoItem() { SetData(nullptr); }

void TPixoItem::SetData(IBuffer* data) {
  // Taken before the release, so that passing in the buffer already held does not destroy it.
  if (data) data->AddRef();
  if (m_data) m_data->Release();
  m_data = data;
}

HRESULT TPixoItem::StoreContent(IBuffer* content, uint32_t flags) {
  int32_t length = TotalBytes(content);
  // Checked before anything is touched, so content that is too long leaves the item as it was.
  if (length > PIXO_MAX_DATA_BYTES) return kPixoDataTooLong;
  if (!m_data) {
    CComPtr<IBuffer> data;
    if (CreateBuffer(&data) != S_OK) return E_FAIL;
    SetData(data);
  }
  // The existing buffer is rewritten from the start, so anyone sharing it sees the new bytes.
  // Setting the total cuts off what a longer earlier value left: 4 bytes written over 10 leave 4.
  if (m_data->SetPosition(0) != S_OK || FAILED(m_data->PutBuffer(content)) ||
      m_data->SetTotalBytes(length, 0) != S_OK) {
    return E_FAIL;
  }
  m_data->SetPosition(length);
  m_flags = flags;
  return S_OK;
}

HRESULT TPixoItem::GetType(PixoItemType* out) {
  // A type of -1 means none has been set.
  if (!out || m_type == -1) return E_UNEXPECTED;
  *out = m_type;
  return S_OK;
}

HRESULT TPixoItem::SetType(PixoItemType type) {
  m_type = type;
  return S_OK;
}

HRESULT TPixoItem::GetFlags(uint32_t* out) {
  if (!out) return E_UNEXPECTED;
  *out = m_flags;
  return S_OK;
}

HRESULT TPixoItem::GetDataAsString(char16_t** text, char16_t** language) {
  if (!HoldsData() || !text) return E_UNEXPECTED;
  // StoreContent leaves the cursor at the end, so reading has to rewind first.
  m_data->SetPosition(0);
  return m_data->GetStringWithInfo(text, language);
}

HRESULT TPixoItem::SetDataAsString(const char16_t* text, const char16_t* language) {
  CComPtr<IBuffer> content;
  HRESULT hr = Scratch(&content, [&](IBuffer* b) { return b->PutStringWithInfo(text, language); });
  return hr == S_OK ? StoreContent(content, PIXO_FLAGS_DATA) : hr;
}

HRESULT TPixoItem::GetDataAsBuffer(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!HoldsData()) return E_UNEXPECTED;
  // The caller receives the held buffer, not a copy, and shares its cursor and later changes.
  m_data->SetPosition(0);
  *out = m_data;
  m_data->AddRef();
  return S_OK;
}

HRESULT TPixoItem::SetDataAsBuffer(IBuffer* data) {
  // A null buffer counts as 0 bytes and passes, leaving the item flagged as data but holding no
  // buffer.
  if (TotalBytes(data) > PIXO_MAX_DATA_BYTES) return kPixoDataTooLong;
  SetData(data);
  m_flags = PIXO_FLAGS_DATA;
  return S_OK;
}

HRESULT TPixoItem::GetId(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!HoldsId()) return E_UNEXPECTED;
  m_data->SetPosition(0);
  return m_data->GetBase64(TotalBytes(m_data), out);
}

HRESULT TPixoItem::SetId(const char16_t* base64) {
  CComPtr<IBuffer> content;
  HRESULT hr = Scratch(&content, [&](IBuffer* b) { return b->PutBase64(base64, nullptr); });
  return hr == S_OK ? StoreContent(content, PIXO_FLAGS_TEXT_ID) : hr;
}

HRESULT TPixoItem::SetIdFromDigest(int32_t size, const uint8_t* digest) {
  if (size != kDigestSize || !digest) return E_INVALIDARG;
  CComPtr<IBuffer> content;
  HRESULT hr = Scratch(&content, [&](IBuffer* b) { return b->PutBlock(size, digest); });
  return hr == S_OK ? StoreContent(content, PIXO_FLAGS_DIGEST_ID) : hr;
}

HRESULT TPixoItem::SetIdFromComputedDigest(IBuffer* content) {
  uint8_t md5[kDigestSize];
  KemoMd5Buffer(content, md5, kDigestSize);
  return SetIdFromDigest(kDigestSize, md5);
}

HRESULT TPixoItem::Clone(IPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TPixoItem>* clone = nullptr;
  if (KVET::CComObject<TPixoItem>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  CComPtr<IPixoItem> hold(clone);
  clone->m_type = m_type;
  clone->m_flags = m_flags;
  if (m_data) {
    // The clone gets a buffer from Clone rather than another reference to this one, because
    // StoreContent rewrites in place.
    CComPtr<IBuffer> data;
    if (m_data->Clone(&data) != S_OK) return E_OUTOFMEMORY;
    clone->SetData(data);
  }
  *out = hold.Detach();
  return S_OK;
}

HRESULT TPixoItem::IsEqual(IPixoItem* other) {
  // A null item equals one without bytes, whatever its type and flags.
  if (!other) return TotalBytes(m_data) == 0 ? S_OK : S_FALSE;
  CComPtr<IPixoItemInternal> internal;
  // The fields are compared through the internal interface; an object that does not offer it
  // counts as different.
  if (other->QueryInterface(IID_IPixoItemInternal, reinterpret_cast<void**>(&internal)) != S_OK) {
    return S_FALSE;
  }
  return internal->InternalCompare(m_type, m_flags, m_data) == S_OK ? S_OK : S_FALSE;
}

HRESULT TPixoItem::InternalCompare(PixoItemType type, uint32_t flags, IBuffer* data) {
  if (type != m_type || flags != m_flags) return S_FALSE;
  return KemoAreBuffersEqual(m_data, data) == S_OK ? S_OK : S_FALSE;
}

HRESULT TPixoItem::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_FAIL;
  // Everything is read into locals, so a short or failed read leaves the item unchanged. The type
  // is in the stream only for kind 0; for other kinds m_type keeps its value.
  uint16_t type = 0;
  uint8_t flags = 0, length = 0;
  if (kind == 0 && buffer->GetU16(&type) != S_OK) return E_FAIL;
  if (buffer->GetU08(&flags) != S_OK || buffer->GetU08(&length) != S_OK) return E_FAIL;
  CComPtr<IBuffer> data;
  if (buffer->GetBuffer(length, &data) != S_OK) return E_FAIL;
  if (kind == 0) m_type = type;
  m_flags = flags;
  SetData(data);
  return S_OK;
}

HRESULT TPixoItem::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_FAIL;
  int32_t length = TotalBytes(m_data);
  // A kept data buffer may have grown since it was set; its length must fit a byte.
  if (length > PIXO_MAX_DATA_BYTES) return E_FAIL;
  // Only kind 0 needs a type to be set. Five data bytes take 9 bytes in kind 0 (2 type, 1 flags, 1
  // length, 5 data) and 7 otherwise.
  if (kind == 0 && (m_type == -1 || buffer->PutU16(static_cast<uint16_t>(m_type)) != S_OK)) {
    return E_FAIL;
  }
  // Only the low six flag bits are written, so 0xC4 goes out as 0x04, although Load keeps all
  // eight.
  if (buffer->PutU08(static_cast<uint8_t>(m_flags & 0x3F)) != S_OK ||
      buffer->PutU08(static_cast<uint8_t>(length)) != S_OK) {
    return E_FAIL;
  }
  // An empty item ends after its zero length, which also covers a null m_data.
  return length == 0 || buffer->PutBuffer(m_data) == S_OK ? S_OK : E_FAIL;
}

}  // namespace ZOLT
