/*
 * Parses BER into a tree of elements and writes BER into a growable byte buffer. Load reads one
 * header and hands a constructed element's contents to LoadChildren, which calls Load again one
 * level deeper, so the two recurse until the bytes or the depth limit run out. Nodes own their
 * children but only point into the input, which must outlive the tree. The Put functions append to
 * a TByteSink, and writers of indefinite elements must close each with PutDerEnd.
 */
#include "core/signon/black_box_der.h"

#include <string.h>

#include "core/net/wipe.h"

namespace ZOLT {

namespace {

constexpr uint8_t kConstructed = 0x20;
constexpr int kMaxLengthBytes = 4;
constexpr int32_t kMaxSinkSize = 0x40000000;  // doubling stays inside int32

}  // namespace

TDerElement::~TDerElement() {
  for (int i = 0; i < m_children.GetCount(); ++i) delete static_cast<TDerElement*>(m_children[i]);
}

// A failed Load can leave children already attached; the destructor frees them, so a caller just
// drops the root.
HRESULT TDerElement::Load(const uint8_t* data, int32_t size, int depth, int32_t* used) {
  if (!data || size < 2) return E_FAIL;
  m_tag = data[0];
  const uint8_t first = data[1];
  if (m_tag == 0) {
    *used = 2;
    return S_FALSE;
  }
  // The marker test above comes first, so an indefinite element at the deepest permitted level can
  // still be closed by a marker one level further down.
  if (depth >= kDerMaxDepth) return E_FAIL;
  const bool constructed = (m_tag & kConstructed) != 0;
  if (first == 0x80) {
    // Indefinite: the children up to the end-of-contents marker.
    if (!constructed) return E_FAIL;
    int32_t taken = 0;
    const HRESULT hr = LoadChildren(data + 2, size - 2, true, depth, &taken);
    if (hr != S_OK) return hr;
    // taken counts the two marker bytes, m_length does not: 30 80 02 01 05 00 00 gives taken 5,
    // m_length 3 and *used 7. m_contents stays null, which is how callers recognise this form.
    m_length = taken - 2;
    *used = 2 + taken;
    return S_OK;
  }
  int32_t header = 2;
  // Held in 64 bits because four length bytes can encode up to 0xFFFFFFFF, which would turn
  // negative in int32 and slip past the bounds test below.
  int64_t length = first;
  if (first > 0x80) {
    const int count = first - 0x80;
    if (count > kMaxLengthBytes || size < 2 + count) return E_FAIL;
    length = 0;
    for (int i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  if (length > size - header) return E_FAIL;
  m_length = static_cast<int32_t>(length);
  m_contents = data + header;
  if (constructed && m_length > 0) {
    int32_t taken = 0;
    const HRESULT hr = LoadChildren(m_contents, m_length, false, depth, &taken);
    if (hr != S_OK) return hr;
  }
  *used = header + m_length;
  return S_OK;
}

HRESULT TDerElement::LoadChildren(const uint8_t* data, int32_t size, bool untilMarker, int depth,
                                  int32_t* used) {
  int32_t at = 0;
  while (at < size) {
    auto* child = new TDerElement();
    if (!child) return E_OUTOFMEMORY;
    int32_t taken = 0;
    const HRESULT hr = child->Load(data + at, size - at, depth + 1, &taken);
    // Both a failure and an end marker leave a child that does not belong in the tree; only S_OK
    // passes ownership to m_children.
    if (hr != S_OK) delete child;
    if (FAILED(hr)) return hr;
    at += taken;
    if (hr == S_FALSE) {
      // A marker closes an indefinite element; inside a definite one it is malformed.
      if (!untilMarker) return E_FAIL;
      *used = at;
      return S_OK;
    }
    if (m_children.Add(child) < 0) {
      delete child;
      return E_OUTOFMEMORY;
    }
  }
  if (untilMarker) return E_FAIL;  // the marker is missing
  *used = at;
  return S_OK;
}

HRESULT TDerElement::GetChild(int index, uint8_t tag, const TDerElement** child) const {
  if (index < 0 || index >= m_children.GetCount()) return E_INVALIDARG;
  const auto* found = static_cast<const TDerElement*>(m_children[index]);
  // The class and constructed bits are ignored, so asking for 0x30 also accepts 0x10. On failure
  // *child is left untouched, and callers may rely on that.
  if ((found->m_tag & 0x1F) != (tag & 0x1F)) return E_FAIL;
  *child = found;
  return S_OK;
}

TByteSink::~TByteSink() {
  Wipe();
  QuibMemFree(m_data);
}

bool TByteSink::Reserve(int32_t size) {
  if (size <= m_capacity) return true;
  if (size > kMaxSinkSize) return false;
  // Doubling starts at 256, so a request for 1000 bytes gets 1024. Growing moves the storage,
  // which invalidates pointers taken earlier from Data() or End().
  int32_t capacity = m_capacity > 0 ? m_capacity : 256;
  while (capacity < size) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(capacity)));
  if (!grown) return false;
  if (m_size > 0) memcpy(grown, m_data, static_cast<size_t>(m_size));
  // The old block may hold secrets, so it is zeroed before it goes back to the allocator.
  ZoltWipe(m_data, static_cast<size_t>(m_capacity));
  QuibMemFree(m_data);
  m_data = grown;
  m_capacity = capacity;
  return true;
}

bool TByteSink::Put(const uint8_t* data, int32_t n) {
  if (n <= 0) return true;
  // Subtracting from the limit avoids overflow in m_size + n. data must not point into this sink,
  // since Reserve may free the block it lies in.
  if (n > kMaxSinkSize - m_size || !Reserve(m_size + n)) return false;
  memcpy(m_data + m_size, data, static_cast<size_t>(n));
  m_size += n;
  return true;
}

void TByteSink::Wipe() {
  // Covers the whole capacity, because Clear only resets the size and leaves older bytes beyond
  // it.
  ZoltWipe(m_data, static_cast<size_t>(m_capacity));
  m_size = 0;
}

bool PutDerBlockTlv(TByteSink& out, uint8_t tag, int32_t length, const uint8_t* contents) {
  uint8_t header[2 + kMaxLengthBytes + 1];
  int n = 0;
  header[n++] = tag;
  if (length == kDerIndefinite) {
    header[n++] = 0x80;
  } else if (length < 0x80) {
    header[n++] = static_cast<uint8_t>(length);
  } else {
    // The count grows until the top bit is clear: 200 needs two bytes and is written 82 00 C8.
    int count = 1;
    while (count < kMaxLengthBytes && (length >> (8 * count - 1)) != 0) ++count;
    header[n++] = static_cast<uint8_t>(0x80 + count);
    for (int i = count - 1; i >= 0; --i) header[n++] = static_cast<uint8_t>(length >> (8 * i));
  }
  if (!out.Put(header, n)) return false;
  // With null contents only the header is written, and the caller must append exactly length bytes
  // itself.
  return !contents || length == kDerIndefinite || out.Put(contents, length);
}

bool PutDerIntegerTlv(TByteSink& out, uint32_t value) {
  // Five bytes are needed when bit 31 is set: 0x80000000 becomes 00 80 00 00 00. The 64-bit casts
  // below keep the shift by 32 defined.
  uint8_t bytes[5];
  int count = 1;
  while (count < 5 && (static_cast<uint64_t>(value) >> (8 * count - 1)) != 0) ++count;
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * (count - 1 - i)));
  return PutDerBlockTlv(out, 0x02, count, bytes);
}

bool PutDerEnd(TByteSink& out) {
  const uint8_t end[2] = {0, 0};
  return out.Put(end, 2);
}

}  // namespace ZOLT
