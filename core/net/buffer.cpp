/*
 * Implements a growable byte buffer with a cursor, on which big-endian numbers, texts, UUIDs, TLV
 * blocks and other buffers are read and written. The bytes lie in a counted TBufferRep that
 * several buffers may share; each buffer sees its own range, m_begin to m_end, with m_cursor
 * inside it. Reads check the remaining bytes and advance the cursor. Writes first go through
 * ValidateBuffer, which makes room and copies shared storage, and then store; WriteBig skips that
 * step while m_privateEnd shows private room. Any relocation changes all three pointers, so
 * positions are carried across as offsets.
 */
#include "core/net/buffer.h"

#include <string.h>

#include <type_traits>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/saved_position.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/encoding.h"
#include "runtime/ucs.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuffer)

namespace {

constexpr int32_t kDefaultStep = 512;
constexpr int32_t kMaxInt = 0x7FFFFFFF;
constexpr int32_t kKemoHeaderBytes = 10;
constexpr int32_t kStackBytes = 256;

// Capacity for total bytes in whole steps; growth takes at least half the present
// capacity more, so appending n bytes in small pieces copies O(n) bytes in all.
int64_t StepCapacity(int64_t total, int64_t available, int32_t step) {
  // With 512 available and step 512, a total of 600 asks for max(600, 768) and gets 1024. Near the
  // top of the int32 range the extra half is given up first, then the rounding, so the result
  // stays within kMaxInt.
  int64_t want = total;
  if (total > available) {
    int64_t grown = available + available / 2;
    if (grown > want) want = grown;
  }
  int64_t capacity = (want + step - 1) / step * step;
  if (capacity > kMaxInt) capacity = (total + step - 1) / step * step;
  return capacity > kMaxInt ? kMaxInt : capacity;
}

// Big-endian loads and stores of 1, 2, 4 or 8 bytes.
template <class T>
std::make_unsigned_t<T> LoadBig(const uint8_t* at) {
  // The bytes go through memcpy because the cursor can stand at an odd address, where a direct
  // load of a wider type would be undefined. A single byte needs no swap.
  std::make_unsigned_t<T> value;
  memcpy(&value, at, sizeof value);
  if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
  if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
  if constexpr (sizeof(T) == 8) value = __builtin_bswap64(value);
  return value;
}

template <class T>
void StoreBig(uint8_t* at, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
  if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
  if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
  memcpy(at, &bits, sizeof bits);
}

// Scratch bytes on the stack for short texts, from the allocator for long ones.
class TScratch {
 public:
  TScratch() = default;
  ~TScratch() {
    if (m_heap) QuibMemFree(m_heap);
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;

  // Meant for one call per object, since the destructor frees just the last heap block. Up to 256
  // bytes come from the stack, so a request for 0 still gives a pointer and null means the request
  // was too large or memory ran out.
  uint8_t* Reserve(int64_t n) {
    if (n <= kStackBytes) return m_stack;
    if (n > kMaxInt) return nullptr;
    m_heap = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(n)));
    return m_heap;
  }

 private:
  // Aligned for char16_t because ReadUtf8 uses these bytes as an array of UTF-16 units.
  alignas(char16_t) uint8_t m_stack[kStackBytes];
  uint8_t* m_heap = nullptr;
};

bool IsCharset(const char16_t* charset, const char16_t* name) {
  return QuibCompareNoCase(charset, name) == 0;
}

}  // namespace

// A text encoded for the wire, held in scratch space.
class TBuffer::TEncodedText {
 public:
  // 0, or E_INVALIDARG for a character Latin-1 cannot hold or an unknown charset,
  // E_OUTOFMEMORY when out of memory.
  HRESULT Encode(ECharset charset, const char16_t* text) {
    int32_t units = QuibStringLen(text);
    switch (charset) {
      case ECharset::Latin1:
        return EncodeLatin1(text, units);
      case ECharset::Utf8:
        return EncodeUtf8(text);
      case ECharset::Ucs2:
        return EncodeUcs2(text, units);
      case ECharset::Unknown:
        break;
    }
    return E_INVALIDARG;
  }
  const uint8_t* Bytes() const { return m_bytes; }
  int32_t Length() const { return m_length; }

 private:
  // Each unit becomes one byte, so units 0x80 to 0xFF are kept as they are. On a unit above 0xFF
  // the length stays 0 and the half-filled scratch bytes are not used.
  HRESULT EncodeLatin1(const char16_t* text, int32_t units) {
    m_bytes = m_scratch.Reserve(units);
    if (!m_bytes) return E_OUTOFMEMORY;
    for (int32_t i = 0; i < units; ++i) {
      if (text[i] > 0xFF) return E_INVALIDARG;
      m_bytes[i] = static_cast<uint8_t>(text[i]);
    }
    m_length = units;
    return S_OK;
  }
  // The size is asked for first, and one byte more is reserved and offered to the converter. An
  // empty text skips the conversion and has length 0.
  HRESULT EncodeUtf8(const char16_t* text) {
    int32_t n = QuibStringUtf8ByteLen(text, -1);
    m_bytes = m_scratch.Reserve(static_cast<int64_t>(n) + 1);
    if (!m_bytes) return E_OUTOFMEMORY;
    m_length = n > 0 ? QuibStringToUtf8(text, -1, reinterpret_cast<char*>(m_bytes), n + 1) : 0;
    return S_OK;
  }
  // The high byte goes first: 0x20AC is stored as 20 AC. Reserve refuses more than kMaxInt bytes,
  // which keeps units * 2 within int32_t.
  HRESULT EncodeUcs2(const char16_t* text, int32_t units) {
    m_bytes = m_scratch.Reserve(static_cast<int64_t>(units) * 2);
    if (!m_bytes) return E_OUTOFMEMORY;
    for (int32_t i = 0; i < units; ++i) {
      m_bytes[2 * i] = static_cast<uint8_t>(text[i] >> 8);
      m_bytes[2 * i + 1] = static_cast<uint8_t>(text[i]);
    }
    m_length = units * 2;
    return S_OK;
  }

  TScratch m_scratch;
  uint8_t* m_bytes = nullptr;
  int32_t m_length = 0;
};

// ---------------------------------------------------------------------------------
// Storage.

TBuffer::~TBuffer() {
  ReleaseRep(m_rep);
  if (m_cookie) m_cookie->Release();
}

// Header and bytes share one allocation, with data pointing just behind the header, so one free
// releases both. The new block has one reference, which belongs to the caller, and its bytes
// beyond count are not initialised.
HRESULT TBuffer::AllocateBuffer(int32_t capacity, const uint8_t* data, int32_t count,
                                TBufferRep** out) {
  *out = nullptr;
  if (capacity < 0 || count < 0 || count > capacity) return E_INVALIDARG;
  auto* rep = static_cast<TBufferRep*>(
      QuibMemAlloc(sizeof(TBufferRep) + static_cast<size_t>(capacity)));
  if (!rep) return E_OUTOFMEMORY;
  rep->data = reinterpret_cast<uint8_t*>(rep + 1);
  rep->capacity = capacity;
  rep->refs = 1;
  if (count > 0) memcpy(rep->data, data, static_cast<size_t>(count));
  *out = rep;
  return S_OK;
}

// Null is accepted, so that empty buffers and writes that pinned nothing can call this without a
// test.
void TBuffer::ReleaseRep(TBufferRep* rep) {
  if (rep && --rep->refs == 0) QuibMemFree(rep);
}

// Counted from the start of the view and not of the block: a view that begins 100 bytes into a
// block of 512 has 412 available.
int32_t TBuffer::AvailableBufferSize() const {
  if (!m_rep) return 0;
  return m_rep->capacity - static_cast<int32_t>(m_begin - m_rep->data);
}

// Moves this buffer onto rep, whose first kept bytes are a copy of the view's start.
void TBuffer::UpdateStateOnBufferRelocate(TBufferRep* rep, int32_t kept) {
  // Taken as an offset before the old block is released, since m_cursor points into that block.
  // The reference to rep passes to this buffer.
  int32_t position = Position();
  ReleaseRep(m_rep);
  m_rep = rep;
  RefreshPrivateEnd();
  if (!rep) {
    m_begin = m_cursor = m_end = nullptr;
    return;
  }
  m_begin = rep->data;
  m_end = m_begin + kept;
  m_cursor = m_begin + (position < kept ? position : kept);
}

// The range from, n has to lie in the other buffer's storage; no bytes are copied. The private end
// is cleared on both sides, because either one could otherwise take the fast path of WriteBig and
// write into bytes that the other still shows.
void TBuffer::UpdateStateOnBufferShare(TBuffer* other, uint8_t* from, int32_t n) {
  ReleaseRep(m_rep);
  m_rep = other->m_rep;
  m_privateEnd = nullptr;
  other->m_privateEnd = nullptr;
  if (!m_rep) {
    m_begin = m_cursor = m_end = nullptr;
    return;
  }
  ++m_rep->refs;
  m_begin = m_cursor = from;
  m_end = from + n;
}

// Gives this buffer storage of its own when others share the present block; sole holders keep
// theirs. Just the view is copied, not the whole block, and the cursor keeps its offset.
// minCapacity counts from the start of the view, so a caller about to write up to offset 700
// passes 700 and gets 1024.
HRESULT TBuffer::CloneBufferOnWrite(int32_t minCapacity) {
  if (!m_rep || m_rep->refs <= 1) return S_OK;
  int32_t total = Total();
  int64_t capacity = StepCapacity(minCapacity > total ? minCapacity : total, 0, kDefaultStep);
  TBufferRep* rep = nullptr;
  HRESULT hr = AllocateBuffer(static_cast<int32_t>(capacity), m_begin, total, &rep);
  if (FAILED(hr)) return hr;
  UpdateStateOnBufferRelocate(rep, total);
  return S_OK;
}

// New storage of capacity bytes holding the first kept bytes of the view.
HRESULT TBuffer::RelocateCopy(int32_t capacity, int32_t kept) {
  TBufferRep* rep = nullptr;
  HRESULT hr = AllocateBuffer(capacity, m_begin, kept, &rep);
  if (SUCCEEDED(hr)) UpdateStateOnBufferRelocate(rep, kept);
  return hr;
}

// The same for storage this buffer alone holds: the block is resized where it lies
// when the allocator can, so growing a large buffer need not copy it.
HRESULT TBuffer::RelocateInPlace(int32_t capacity, int32_t kept) {
  // A view that starts inside its block cannot be resized in place: the hidden bytes in front
  // would be kept, while the code below sets m_begin to the start of the block.
  if (!m_rep || m_begin != m_rep->data) return RelocateCopy(capacity, kept);
  // The block may move, so the cursor is saved as an offset. If the resize fails, the members are
  // left as they were.
  int32_t position = Position();
  auto* rep = static_cast<TBufferRep*>(
      QuibMemRealloc(m_rep, sizeof(TBufferRep) + static_cast<size_t>(capacity)));
  if (!rep) return E_OUTOFMEMORY;
  rep->data = reinterpret_cast<uint8_t*>(rep + 1);
  rep->capacity = capacity;
  m_rep = rep;
  RefreshPrivateEnd();
  m_begin = rep->data;
  m_end = m_begin + kept;
  m_cursor = m_begin + (position < kept ? position : kept);
  return S_OK;
}

// Prepares storage for total bytes and cuts the view when total is smaller, but does not lengthen
// it: after growth m_end still marks the old content, and the caller moves it. Step sets both the
// rounding of the capacity and the slack that is tolerated before the block is made smaller.
HRESULT TBuffer::ResizeBuffer(int32_t total, int32_t step) {
  if (total < 0) return E_INVALIDARG;
  if (step <= 0) step = kDefaultStep;
  int32_t current = Total();
  int32_t available = AvailableBufferSize();
  bool shared = m_rep && m_rep->refs > 1;
  // Shared storage has to be left only to grow, because a cut just moves this view's end. Private
  // storage is also given back when it is too roomy: with 2048 available and step 512, a total of
  // 1600 stays put, while 100 moves to a block of 512.
  bool relocate = shared ? total > current
                         : total > available || available - total > step;
  if (relocate) {
    if (total == 0) {
      UpdateStateOnBufferRelocate(nullptr, 0);
      return S_OK;
    }
    int32_t kept = total < current ? total : current;
    auto capacity = static_cast<int32_t>(StepCapacity(total, available, step));
    HRESULT hr = shared ? RelocateCopy(capacity, kept) : RelocateInPlace(capacity, kept);
    if (FAILED(hr)) return hr;
  }
  if (m_end - m_begin > total) m_end = m_begin + total;
  if (m_cursor > m_end) m_cursor = m_end;
  return S_OK;
}

// Makes the next n bytes from the cursor writable and private, without moving the cursor or the
// end. The need is counted from the start of the view, so overwriting existing bytes takes no new
// room. With n 0 it succeeds even when there is no storage at all.
HRESULT TBuffer::ValidateBuffer(int32_t n) {
  if (n < 0) return E_INVALIDARG;
  if (n == 0) return S_OK;
  int64_t need = static_cast<int64_t>(Position()) + n;
  if (need > kMaxInt) return E_OUTOFMEMORY;
  if (m_rep && need <= AvailableBufferSize()) {
    // There is room, but others see the same block: it is copied with enough capacity for the
    // coming write, so that no second move follows.
    return m_rep->refs > 1 ? CloneBufferOnWrite(static_cast<int32_t>(need)) : S_OK;
  }
  return ResizeBuffer(static_cast<int32_t>(need), 0);
}

// Needs room made by ValidateBuffer beforehand. The end moves only when the write passes it: 3
// bytes at position 4 of 10 leave the total at 10 and the cursor at 7.
void TBuffer::Store(const uint8_t* data, int32_t n) {
  if (n <= 0) return;
  memcpy(m_cursor, data, static_cast<size_t>(n));
  m_cursor += n;
  if (m_cursor > m_end) m_end = m_cursor;
}

// Bytes taken from this buffer's own storage stay valid while it moves: holding the
// block once more makes the next write copy to fresh storage first.
TBuffer::TBufferRep* TBuffer::PinIfInside(const void* data) {
  if (!m_rep) return nullptr;
  // Compared as integers, since data may belong to an unrelated object and ordering such pointers
  // is not defined. A null result means that there is nothing to release later.
  auto address = reinterpret_cast<uintptr_t>(data);
  auto first = reinterpret_cast<uintptr_t>(m_rep->data);
  if (address < first || address >= first + static_cast<uintptr_t>(m_rep->capacity)) {
    return nullptr;
  }
  ++m_rep->refs;
  m_privateEnd = nullptr;
  return m_rep;
}

HRESULT TBuffer::WriteBytes(const uint8_t* data, int32_t n) {
  // The pin has to come before ValidateBuffer, which may replace the block that data points into,
  // and be released after Store has read from it.
  TBufferRep* pinned = n > 0 ? PinIfInside(data) : nullptr;
  HRESULT hr = ValidateBuffer(n);
  if (SUCCEEDED(hr)) Store(data, n);
  ReleaseRep(pinned);
  return hr;
}

// All or nothing: when fewer than n bytes remain, neither out nor the cursor changes.
bool TBuffer::ReadBytes(uint8_t* out, int32_t n) {
  if (!Has(n)) return false;
  if (n > 0) memcpy(out, m_cursor, static_cast<size_t>(n));
  m_cursor += n;
  return true;
}

// The base of the typed reads; the type of out sets the width. On failure the cursor and the
// target keep their values, so a caller can try something else at the same place.
template <class T>
HRESULT TBuffer::ReadBig(T* out) {
  if (!out) return E_POINTER;
  if (Remaining() < static_cast<int32_t>(sizeof(T))) return E_FAIL;
  *out = static_cast<T>(LoadBig<T>(m_cursor));
  m_cursor += sizeof(T);
  return S_OK;
}

// The common case, private storage with room at the cursor, costs one comparison and
// no call; everything else makes room first, out of line.
template <class T>
HRESULT TBuffer::WriteBig(T value) {
  if (__builtin_expect(!HasPrivateRoom(sizeof(T)), 0)) return WriteBigGrowing(value);
  StoreBigAtCursor(value);
  return S_OK;
}

template <class T>
HRESULT TBuffer::WriteBigGrowing(T value) {
  HRESULT hr = ValidateBuffer(sizeof(T));
  if (FAILED(hr)) return hr;
  // Storage that was shared may be private again without having moved, for instance after a view
  // was released. Without this refresh the private end would stay null and each later write would
  // take this slow path.
  RefreshPrivateEnd();
  StoreBigAtCursor(value);
  return S_OK;
}

template <class T>
void TBuffer::StoreBigAtCursor(T value) {
  uint8_t* const at = m_cursor;  // a local: the byte store cannot alias the members
  StoreBig(at, value);
  m_cursor = at + sizeof(T);
  if (m_cursor > m_end) m_end = m_cursor;
}

// Reads at an absolute offset with the cursor moved there for this scope only. A position outside
// 0 to the total is reported before anything is read.
template <class T>
HRESULT TBuffer::ReadBigAt(int32_t pos, T* out) {
  TSavedPosition saved(this, pos);
  if (FAILED(saved.Result())) return saved.Result();
  return ReadBig(out);
}

// Overwrites at an absolute offset and does not insert. A position equal to the total appends, one
// beyond it fails, so a field can be set only once the bytes before it exist.
template <class T>
HRESULT TBuffer::WriteBigAt(int32_t pos, T value) {
  TSavedPosition saved(this, pos);
  if (FAILED(saved.Result())) return saved.Result();
  return WriteBig(value);
}

// ---------------------------------------------------------------------------------
// Cursor and size.

HRESULT TBuffer::GetPosition(int32_t* out) {
  if (!out) return E_POINTER;
  *out = Position();
  return S_OK;
}

HRESULT TBuffer::SetPosition(int32_t pos) {
  // The end itself is a valid position, where reads fail and writes append.
  if (pos < 0 || pos > Total()) return E_INVALIDARG;
  m_cursor = m_begin + pos;
  return S_OK;
}

// A negative n moves back. A target outside the content still moves the cursor, to the nearer
// edge, and gives E_FAIL: skipping 8 from position 4 of 10 leaves it at 10. The sum is taken in 64
// bits so that it cannot wrap.
HRESULT TBuffer::SkipBytes(int32_t n) {
  int64_t target = static_cast<int64_t>(Position()) + n;
  if (target < 0) {
    m_cursor = m_begin;
    return E_FAIL;
  }
  if (target > Total()) {
    m_cursor = m_end;
    return E_FAIL;
  }
  m_cursor = m_begin + target;
  return S_OK;
}

HRESULT TBuffer::GetTotalBytes(int32_t* out) {
  if (!out) return E_POINTER;
  *out = Total();
  return S_OK;
}

HRESULT TBuffer::SetTotalBytes(int32_t total, int32_t growStep) {
  int32_t current = Total();
  HRESULT hr = ResizeBuffer(total, growStep);
  if (FAILED(hr)) return hr;
  if (total > current) {
    // ResizeBuffer does not clear what it adds, and bytes left from earlier content may lie beyond
    // the old end. They are zeroed before m_end makes them visible; the cursor stays where it was.
    memset(m_begin + current, 0, static_cast<size_t>(total - current));
    m_end = m_begin + total;
  }
  return S_OK;
}

// Opens a gap of n zero bytes at the cursor, which stays at the start of the gap: inserting 2 at
// position 1 of A B C D gives A 0 0 B C D with the cursor on the first 0.
HRESULT TBuffer::InsertBytes(int32_t n) {
  if (n < 0) return E_INVALIDARG;
  if (n == 0) return S_OK;
  int64_t total = static_cast<int64_t>(Total()) + n;
  if (total > kMaxInt) return E_OUTOFMEMORY;
  // Inserting only ever grows the storage.
  bool shared = m_rep && m_rep->refs > 1;
  // ResizeBuffer is called only when a move is needed, since on a roomy private block it could
  // make the storage smaller instead.
  if (shared || total > AvailableBufferSize()) {
    HRESULT hr = ResizeBuffer(static_cast<int32_t>(total), 0);
    if (FAILED(hr)) return hr;
  }
  memmove(m_cursor + n, m_cursor, static_cast<size_t>(Remaining()));
  memset(m_cursor, 0, static_cast<size_t>(n));
  m_end += n;
  return S_OK;
}

// Closes up over the n bytes at the cursor, which does not move: removing 2 at position 1 of A B C
// D leaves A D. The capacity is kept for later writes.
HRESULT TBuffer::RemoveBytes(int32_t n) {
  if (n < 0 || n > Remaining()) return E_INVALIDARG;
  if (n == 0) return S_OK;
  // The move below shifts bytes in place, so shared storage is copied first; otherwise the other
  // holders would see their content change.
  HRESULT hr = CloneBufferOnWrite(Total());
  if (FAILED(hr)) return hr;
  memmove(m_cursor, m_cursor + n, static_cast<size_t>(Remaining() - n));
  m_end -= n;
  return S_OK;
}

HRESULT TBuffer::GetRemainingBytes(int32_t* out) {
  if (!out) return E_POINTER;
  *out = Remaining();
  return S_OK;
}

HRESULT TBuffer::AtEndOfBuffer() { return m_cursor == m_end ? ZOLT_YES : ZOLT_NO; }

// Hands out the address of the bytes themselves and steps over them. The pointer holds no
// reference and goes stale when the buffer moves its storage or lets it go. Writing through it
// would bypass the copy made for shared storage, so it serves for reading.
HRESULT TBuffer::GetPointer(int32_t n, uint8_t** out) {
  if (!out) return E_POINTER;
  if (!Has(n)) return E_FAIL;
  *out = m_cursor;
  m_cursor += n;
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Typed values.

HRESULT TBuffer::GetU08(uint8_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetU16(uint16_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetU32(uint32_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetU64(uint64_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetS08(int8_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetS16(int16_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetS32(int32_t* out) { return ReadBig(out); }
HRESULT TBuffer::GetS64(int64_t* out) { return ReadBig(out); }
HRESULT TBuffer::PutU08(uint8_t value) { return WriteBig(value); }
HRESULT TBuffer::PutU16(uint16_t value) { return WriteBig(value); }
HRESULT TBuffer::PutU32(uint32_t value) { return WriteBig(value); }
HRESULT TBuffer::PutU64(uint64_t value) { return WriteBig(value); }
HRESULT TBuffer::PutS08(int8_t value) { return WriteBig(value); }
HRESULT TBuffer::PutS16(int16_t value) { return WriteBig(value); }
HRESULT TBuffer::PutS32(int32_t value) { return WriteBig(value); }
HRESULT TBuffer::PutS64(int64_t value) { return WriteBig(value); }

// The same values at an absolute position, for fields whose place is known, such as a length that
// is filled in after its data.
HRESULT TBuffer::GetU08AtPosition(int32_t pos, uint8_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetU16AtPosition(int32_t pos, uint16_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetU32AtPosition(int32_t pos, uint32_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetU64AtPosition(int32_t pos, uint64_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetS08AtPosition(int32_t pos, int8_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetS16AtPosition(int32_t pos, int16_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetS32AtPosition(int32_t pos, int32_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::GetS64AtPosition(int32_t pos, int64_t* out) { return ReadBigAt(pos, out); }
HRESULT TBuffer::PutU08AtPosition(int32_t pos, uint8_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutU16AtPosition(int32_t pos, uint16_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutU32AtPosition(int32_t pos, uint32_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutU64AtPosition(int32_t pos, uint64_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutS08AtPosition(int32_t pos, int8_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutS16AtPosition(int32_t pos, int16_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutS32AtPosition(int32_t pos, int32_t value) { return WriteBigAt(pos, value); }
HRESULT TBuffer::PutS64AtPosition(int32_t pos, int64_t value) { return WriteBigAt(pos, value); }

HRESULT TBuffer::GetDouble(double* out) {
  if (!out) return E_POINTER;
  // The bit pattern travels as a 64-bit integer, so a double gets the same byte order as the other
  // values; 1.0 is stored as 3F F0 and six zero bytes.
  uint64_t bits = 0;
  HRESULT hr = ReadBig(&bits);
  if (SUCCEEDED(hr)) memcpy(out, &bits, sizeof bits);
  return hr;
}

HRESULT TBuffer::PutDouble(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return WriteBig(bits);
}

HRESULT TBuffer::GetBlock(int32_t n, uint8_t* data) {
  if (!data && n != 0) return E_POINTER;
  return ReadBytes(data, n) ? S_OK : E_FAIL;
}

HRESULT TBuffer::GetU16Block(int32_t count, uint16_t* out) {
  if (!out && count != 0) return E_POINTER;
  // Bit 30 would make count * 2 overflow: 0x40000000 doubled no longer fits int32_t. The whole
  // block is checked up front, so the loop cannot stop halfway.
  if (count < 0 || (count & 0x40000000) || !Has(count * 2)) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) ReadBig(&out[i]);
  return S_OK;
}

HRESULT TBuffer::GetU32Block(int32_t count, uint32_t* out) {
  if (!out && count != 0) return E_POINTER;
  // Bits 29 and 30 both make count * 4 overflow.
  if (count < 0 || (count & 0x60000000) || !Has(count * 4)) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) ReadBig(&out[i]);
  return S_OK;
}

// The length is checked before the bytes are touched; a null data pointer is accepted only
// together with n 0.
HRESULT TBuffer::PutBlock(int32_t n, const uint8_t* data) {
  if (!data && n != 0) return E_POINTER;
  if (n < 0) return E_INVALIDARG;
  return WriteBytes(data, n);
}

HRESULT TBuffer::PutU16Block(int32_t count, const uint16_t* data) {
  if (!data && count != 0) return E_POINTER;
  if (count < 0 || count > kMaxInt / 2) return E_INVALIDARG;
  // The pin is held for the whole loop, because the source may lie in this buffer. It makes
  // ValidateBuffer switch to a fresh block, so the swapped values do not overwrite source elements
  // that are still to be read.
  TBufferRep* pinned = count > 0 ? PinIfInside(data) : nullptr;
  HRESULT hr = ValidateBuffer(count * 2);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) WriteBig(data[i]);
  ReleaseRep(pinned);
  return hr;
}

HRESULT TBuffer::PutU32Block(int32_t count, const uint32_t* data) {
  if (!data && count != 0) return E_POINTER;
  if (count < 0 || count > kMaxInt / 4) return E_INVALIDARG;
  TBufferRep* pinned = count > 0 ? PinIfInside(data) : nullptr;
  // Room for the whole block is made at once, so either all values are written or none. The limit
  // above keeps count * 4 within int32_t.
  HRESULT hr = ValidateBuffer(count * 4);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) WriteBig(data[i]);
  ReleaseRep(pinned);
  return hr;
}

// Writes at the end wherever the cursor stands; the cursor is moved there for this scope only.
HRESULT TBuffer::AppendBlock(int32_t n, const uint8_t* data) {
  TSavedPosition saved(this, Total());
  return PutBlock(n, data);
}

// ---------------------------------------------------------------------------------
// Base64.

HRESULT TBuffer::GetBase64(int32_t n, char16_t** out) {
  if (!out) return E_POINTER;
  if (!Has(n)) return E_FAIL;
  // Each group of 3 bytes, even a partial one, becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4
  // = 8. The limit below keeps the string's size in bytes, at 2 per character, within int32_t.
  int64_t chars = (static_cast<int64_t>(n) + 2) / 3 * 4;
  if (chars > kMaxInt / 2 - 8) return E_OUTOFMEMORY;
  char16_t* text = QuibAllocStringLen(nullptr, static_cast<int32_t>(chars));
  if (!text) return E_OUTOFMEMORY;
  // A buffer without storage has a null cursor, so the encoder is given a real address even when
  // there is nothing to encode.
  static const uint8_t kNothing = 0;
  QuibBinToBase64(n > 0 ? m_cursor : &kNothing, n, text, static_cast<int>(chars) + 1);
  *out = text;
  m_cursor += n;
  return S_OK;
}

HRESULT TBuffer::PutBase64(const char16_t* text, int32_t* bytesOut) {
  // An upper bound for the decoded size, with a partial group counted as a whole one: 8 characters
  // give 11 / 4 * 3 = 6 bytes.
  int64_t room = (static_cast<int64_t>(QuibStringLen(text)) + 3) / 4 * 3;
  TScratch scratch;
  uint8_t* bytes = scratch.Reserve(room > 0 ? room : 1);
  if (!bytes) return E_OUTOFMEMORY;
  int32_t got = room > 0 ? QuibBase64ToBin(text, bytes, static_cast<int>(room)) : 0;
  // Padding accounts for at most 2 bytes of the bound: "TQ==" has room 3 and yields 1, which
  // passes. A larger gap means that decoding stopped early, as when 8 characters yield 3 bytes
  // instead of 4 to 6. Nothing has been written to the buffer by then.
  if (got < room - 2) return E_FAIL;
  HRESULT hr = WriteBytes(bytes, got);
  if (SUCCEEDED(hr) && bytesOut) *bytesOut = got;
  return hr;
}

// ---------------------------------------------------------------------------------
// Integers of a given width.

// Reads width bytes, most significant first, the first one sign-extended when asked;
// what was read so far is stored even when a byte is missing.
HRESULT TBuffer::ReadWidth(int32_t width, bool signExtend, uint32_t* out) {
  *out = 0;
  // A width of 0 or less is a valid empty number: the value is 0 and nothing is consumed. Widths
  // above 4 do not fit the result and fail, also without consuming.
  if (width <= 0) return S_OK;
  if (width > 4) return E_FAIL;
  uint32_t value = 0;
  for (int32_t i = 0; i < width; ++i) {
    uint8_t b;
    if (!ReadBytes(&b, 1)) {
      *out = value;
      return E_FAIL;
    }
    // Extending the first byte is enough, since the later shifts carry the sign upwards: FF FE
    // gives 0xFFFFFFFF, then 0xFFFFFFFE, which is -2. Without sign extension the same bytes give
    // 65534.
    value = i == 0 && signExtend
                ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)))
                : (value << 8) | b;
  }
  *out = value;
  return S_OK;
}

HRESULT TBuffer::GetUnsignedInteger(int32_t width, uint32_t* out) {
  if (!out) return E_POINTER;
  return ReadWidth(width, false, out);
}

// The value is stored even on failure, so a number that is cut short leaves what its present bytes
// gave, and those bytes are consumed.
HRESULT TBuffer::GetInteger(int32_t width, int32_t* out) {
  if (!out) return E_POINTER;
  uint32_t value = 0;
  HRESULT hr = ReadWidth(width, true, &value);
  *out = static_cast<int32_t>(value);
  return hr;
}

// Width -1 lets quib_uintlen choose the width; 0 and other negative widths write nothing and
// succeed.
HRESULT TBuffer::PutUnsignedInteger(int32_t width, uint32_t value) {
  if (width == -1) width = quib_uintlen(value);
  if (width > 4) return E_INVALIDARG;
  if (width <= 0) return S_OK;
  uint8_t bytes[4];
  // Filled from the last byte backwards, so the low byte ends up last: 0x0102 in width 2 gives 01
  // 02. A width too small for the value drops the high bytes, so width 1 gives just 02.
  for (int32_t i = width; i-- > 0; value >>= 8) bytes[i] = static_cast<uint8_t>(value);
  return WriteBytes(bytes, width);
}

// The width is settled here, by the signed rule of quib_intlen, before the unsigned writer gets
// the value and would measure it as unsigned. Bytes are written in two's complement: -2 in width 2
// is FF FE.
HRESULT TBuffer::PutInteger(int32_t width, int32_t value) {
  if (width == -1) width = quib_intlen(value);
  return PutUnsignedInteger(width, static_cast<uint32_t>(value));
}

// The width comes first as a U16. One above 4 is refused by ReadWidth after the prefix has been
// consumed, with *out set to 0.
HRESULT TBuffer::GetPrefixedUnsignedInteger(uint32_t* out) {
  if (!out) return E_POINTER;
  uint16_t width = 0;
  HRESULT hr = ReadBig(&width);
  if (FAILED(hr)) return hr;
  return GetUnsignedInteger(width, out);
}

HRESULT TBuffer::GetPrefixedInteger(int32_t* out) {
  if (!out) return E_POINTER;
  return GetPrefixedUnsignedInteger(reinterpret_cast<uint32_t*>(out));
}

HRESULT TBuffer::PutPrefixedUnsignedInteger(int32_t width, uint32_t value) {
  // -1 asks for the minimal width, which is then what the prefix says.
  if (width == -1) width = quib_uintlen(value);
  if (width < 0 || width > 4) return E_INVALIDARG;
  // Room for prefix and number is made together, so a prefix is not left behind without its
  // number. For 300 in width 2 the bytes are 00 02 01 2C.
  HRESULT hr = ValidateBuffer(2 + width);
  if (SUCCEEDED(hr)) hr = WriteBig(static_cast<uint16_t>(width));
  if (SUCCEEDED(hr)) hr = PutUnsignedInteger(width, value);
  return hr;
}

HRESULT TBuffer::PutPrefixedInteger(int32_t width, int32_t value) {
  return PutPrefixedUnsignedInteger(width, static_cast<uint32_t>(value));
}

// ---------------------------------------------------------------------------------
// Strings.

TBuffer::ECharset TBuffer::CharsetFromName(const char16_t* charset) {
  if (!charset || !*charset || IsCharset(charset, QUIB::kAsciiEncoding) ||
      IsCharset(charset, QUIB::kLatin1Encoding)) {
    return ECharset::Latin1;
  }
  if (IsCharset(charset, QUIB::kUtf8Encoding)) return ECharset::Utf8;
  if (IsCharset(charset, QUIB::kUnicodeEncoding)) return ECharset::Ucs2;
  return ECharset::Unknown;
}

HRESULT TBuffer::ReadText(ECharset charset, int32_t n, char16_t** out) {
  if (!out) return E_POINTER;
  // The readers below index up to n bytes from the cursor without a check of their own, so the
  // length is settled here. A failed call leaves the cursor where it was.
  if (!Has(n)) return E_FAIL;
  switch (charset) {
    case ECharset::Latin1:
      return ReadLatin1(n, out);
    case ECharset::Utf8:
      return ReadUtf8(n, out);
    case ECharset::Ucs2:
      return ReadUcs2(n, out);
    case ECharset::Unknown:
      break;
  }
  return E_INVALIDARG;
}

// The text ends at the first zero byte, but the whole field is consumed: the 4 bytes a b 0 c give
// "ab" and the cursor moves by 4.
HRESULT TBuffer::ReadLatin1(int32_t n, char16_t** out) {
  const void* zero = n > 0 ? memchr(m_cursor, 0, static_cast<size_t>(n)) : nullptr;
  int32_t units = zero ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - m_cursor) : n;
  char16_t* text = QuibAllocStringLen(nullptr, units);
  if (!text) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < units; ++i) text[i] = m_cursor[i];
  *out = text;
  m_cursor += n;
  return S_OK;
}

HRESULT TBuffer::ReadUtf8(int32_t n, char16_t** out) {
  TScratch scratch;
  // n bytes of UTF-8 decode to at most n units, since even a 4-byte sequence becomes 2 units.
  // Twice n bytes therefore hold the result, and one more unit is reserved.
  auto* units = reinterpret_cast<char16_t*>(scratch.Reserve(static_cast<int64_t>(n) * 2 + 2));
  if (!units) return E_OUTOFMEMORY;
  int32_t count = n > 0 ? QuibUtf8ToString(reinterpret_cast<const char*>(m_cursor), n, units, n) : 0;
  char16_t* text = QuibAllocStringLen(units, count);
  if (!text) return E_OUTOFMEMORY;
  *out = text;
  m_cursor += n;
  return S_OK;
}

HRESULT TBuffer::ReadUcs2(int32_t n, char16_t** out) {
  // An odd length cannot be a sequence of 16-bit units and is refused before anything is consumed.
  if (n % 2 != 0) return E_FAIL;
  int32_t units = 0;
  while (units < n / 2 && (m_cursor[2 * units] | m_cursor[2 * units + 1]) != 0) ++units;
  // The scan above stopped at the first zero unit, if there is one. As in the Latin-1 reader, the
  // text ends there while all n bytes are consumed.
  char16_t* text = QuibAllocStringLen(nullptr, units);
  if (!text) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>((m_cursor[2 * i] << 8) | m_cursor[2 * i + 1]);
  }
  *out = text;
  m_cursor += n;
  return S_OK;
}

// The string returned by these readers is a new allocation that the caller frees. Their length n
// counts bytes and not characters.
HRESULT TBuffer::GetStringData(int32_t n, char16_t** out) { return ReadText(ECharset::Latin1, n, out); }
HRESULT TBuffer::GetUtf8StringData(int32_t n, char16_t** out) { return ReadText(ECharset::Utf8, n, out); }
HRESULT TBuffer::GetUnicodeStringData(int32_t n, char16_t** out) {
  return ReadText(ECharset::Ucs2, n, out);
}
HRESULT TBuffer::GetEncodedStringData(int32_t n, const char16_t* charset, char16_t** out) {
  return ReadText(CharsetFromName(charset), n, out);
}

// The text is encoded in scratch space before the buffer is touched, so one that the charset
// cannot hold leaves the buffer unchanged. No length or terminator is stored; bytesOut reports the
// size on success only.
HRESULT TBuffer::WriteText(ECharset charset, const char16_t* text, int32_t* bytesOut) {
  TEncodedText encoded;
  HRESULT hr = encoded.Encode(charset, text);
  if (SUCCEEDED(hr)) hr = WriteBytes(encoded.Bytes(), encoded.Length());
  if (SUCCEEDED(hr) && bytesOut) *bytesOut = encoded.Length();
  return hr;
}

HRESULT TBuffer::PutStringData(const char16_t* text, int32_t* bytesOut) {
  return WriteText(ECharset::Latin1, text, bytesOut);
}
HRESULT TBuffer::PutUtf8StringData(const char16_t* text, int32_t* bytesOut) {
  return WriteText(ECharset::Utf8, text, bytesOut);
}
HRESULT TBuffer::PutUnicodeStringData(const char16_t* text, int32_t* bytesOut) {
  return WriteText(ECharset::Ucs2, text, bytesOut);
}
HRESULT TBuffer::PutEncodedStringData(const char16_t* charset, const char16_t* text,
                                      int32_t* bytesOut) {
  return WriteText(CharsetFromName(charset), text, bytesOut);
}

// A U8 (prefixWidth 1) or U16 (2) byte count, then the text.
HRESULT TBuffer::ReadPrefixed(int32_t prefixWidth, ECharset charset, char16_t** out) {
  if (!out) return E_POINTER;
  // An unknown charset is refused before the prefix is consumed.
  if (charset == ECharset::Unknown) return E_INVALIDARG;
  uint32_t n = 0;
  if (!Has(prefixWidth)) return E_FAIL;
  // The prefix is known to be there, so this read cannot fail. If the text is cut short, the
  // cursor stays behind the prefix.
  GetUnsignedInteger(prefixWidth, &n);
  return ReadText(charset, static_cast<int32_t>(n), out);
}

// A text too long for its count is refused before anything is written.
HRESULT TBuffer::WritePrefixed(int32_t prefixWidth, ECharset charset, const char16_t* text) {
  TEncodedText encoded;
  HRESULT hr = encoded.Encode(charset, text);
  if (FAILED(hr)) return hr;
  // The limit is on encoded bytes, not characters: 200 characters that take 2 bytes each in UTF-8
  // make 400, which fits a U16 count but not a U8 one.
  int32_t limit = prefixWidth == 1 ? 0xFF : 0xFFFF;
  if (encoded.Length() > limit) return E_INVALIDARG;
  // Prefix and text get their room in one step, so the two writes below cannot fail and leave a
  // count without its text.
  hr = ValidateBuffer(prefixWidth + encoded.Length());
  if (FAILED(hr)) return hr;
  PutUnsignedInteger(prefixWidth, static_cast<uint32_t>(encoded.Length()));
  Store(encoded.Bytes(), encoded.Length());
  return S_OK;
}

// The Name calls use a U8 count and hold up to 255 bytes; the String calls use a U16 count and
// hold up to 65535.
HRESULT TBuffer::GetName(char16_t** out) { return ReadPrefixed(1, ECharset::Latin1, out); }
HRESULT TBuffer::GetUtf8Name(char16_t** out) { return ReadPrefixed(1, ECharset::Utf8, out); }
HRESULT TBuffer::GetString(char16_t** out) { return ReadPrefixed(2, ECharset::Latin1, out); }
HRESULT TBuffer::GetUtf8String(char16_t** out) { return ReadPrefixed(2, ECharset::Utf8, out); }
HRESULT TBuffer::GetUnicodeString(char16_t** out) { return ReadPrefixed(2, ECharset::Ucs2, out); }
HRESULT TBuffer::GetEncodedString(const char16_t* charset, char16_t** out) {
  return ReadPrefixed(2, CharsetFromName(charset), out);
}
HRESULT TBuffer::PutName(const char16_t* text) { return WritePrefixed(1, ECharset::Latin1, text); }
HRESULT TBuffer::PutUtf8Name(const char16_t* text) { return WritePrefixed(1, ECharset::Utf8, text); }
HRESULT TBuffer::PutString(const char16_t* text) { return WritePrefixed(2, ECharset::Latin1, text); }
HRESULT TBuffer::PutUtf8String(const char16_t* text) { return WritePrefixed(2, ECharset::Utf8, text); }
HRESULT TBuffer::PutUnicodeString(const char16_t* text) {
  return WritePrefixed(2, ECharset::Ucs2, text);
}
HRESULT TBuffer::PutEncodedString(const char16_t* charset, const char16_t* text) {
  return WritePrefixed(2, CharsetFromName(charset), text);
}

// The items after the text of a string with info: 1 charset, 2 language, 3 a string
// that is skipped, any other tag a U16 length and that many bytes.
HRESULT TBuffer::ReadStringInfoItems(QUIB::TBstr* charset, QUIB::TBstr* language) {
  uint16_t items = 0;
  // A string with nothing after its text is accepted as having no items.
  if (FAILED(ReadBig(&items))) items = 0;
  for (uint16_t i = 0; i < items; ++i) {
    uint16_t tag = 0;
    HRESULT hr = ReadBig(&tag);
    if (FAILED(hr)) return hr;
    if (tag == 1 || tag == 2 || tag == 3) {
      QUIB::TBstr value;
      // All three known tags carry a string and have to be read to reach the next item, though tag
      // 3 is then dropped. When a tag is repeated, the last one wins.
      hr = GetString(value.GetBstrPtr());
      if (FAILED(hr)) return hr;
      if (tag == 1) *charset = value;
      if (tag == 2) *language = value;
      continue;
    }
    uint16_t length = 0;
    hr = ReadBig(&length);
    // Unknown items are stepped over by their own length, so new tags do not break this reader.
    if (SUCCEEDED(hr)) hr = SkipBytes(length);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The charset is stored behind the text it applies to, so the text is passed twice: skipped to
// read the items, then decoded from start with the charset found. For 00 02 h i 00 00 the items
// begin at offset 4, and the cursor ends at offset 6.
HRESULT TBuffer::GetStringWithInfo(char16_t** text, char16_t** language) {
  if (!text) return E_POINTER;
  int32_t start = Position();
  uint16_t length = 0;
  HRESULT hr = ReadBig(&length);
  if (SUCCEEDED(hr)) hr = SkipBytes(length);
  if (FAILED(hr)) return hr;
  // These defaults hold when no item says otherwise; PutStringWithInfo relies on them when it
  // leaves items out.
  QUIB::TBstr charset(QUIB::kUtf8Encoding);
  QUIB::TBstr lang(u"en");
  hr = ReadStringInfoItems(&charset, &lang);
  if (FAILED(hr)) return hr;
  int32_t after = Position();
  // Back to the length prefix and not to the text, because GetEncodedString reads the prefix
  // itself.
  SetPosition(start);
  char16_t* value = nullptr;
  hr = GetEncodedString(charset.GetString(), &value);
  // Restored before the result is tested, so the cursor stands behind the items even when decoding
  // fails.
  SetPosition(after);
  if (FAILED(hr)) return hr;
  if (language) {
    *language = QuibAllocString(lang.GetString());
    if (!*language) {
      // Without the language the call fails as a whole, so the decoded text is freed and *text is
      // not set.
      QuibFreeString(value);
      return E_OUTOFMEMORY;
    }
  }
  *text = value;
  return S_OK;
}

// The counterpart of GetStringWithInfo: a U16 length and the text, a U16 item count, then the
// items. All parts are encoded and measured before the first write, so a text or language that
// cannot be encoded leaves the buffer unchanged.
HRESULT TBuffer::PutStringWithInfo(const char16_t* text, const char16_t* language) {
  QUIB::TBstr charset = QUIB::TBstr(text).GetBestEncoding();
  TEncodedText body, charsetName, lang;
  HRESULT hr = body.Encode(CharsetFromName(charset.GetString()), text);
  if (FAILED(hr)) return hr;
  // The reader assumes UTF-8, and ASCII bytes mean the same there, so neither needs an item.
  bool charsetItem = !IsCharset(charset.GetString(), QUIB::kAsciiEncoding) &&
                     !IsCharset(charset.GetString(), QUIB::kUtf8Encoding);
  // "en" is the reader's default and is left out, like a null or empty language.
  bool languageItem = language && *language && QuibCompareString(language, u"en") != 0;
  if (charsetItem) charsetName.Encode(ECharset::Latin1, charset.GetString());
  if (languageItem && FAILED(hr = lang.Encode(ECharset::Latin1, language))) return hr;
  if (body.Length() > 0xFFFF || lang.Length() > 0xFFFF) return E_INVALIDARG;
  // The fixed 4 bytes are the text length and the item count; each item adds 4 for its tag and
  // length. "hi" in ASCII with language "fr" takes 4 + 2 + 4 + 2 = 12.
  int64_t total = 4 + body.Length() + (charsetItem ? 4 + charsetName.Length() : 0) +
                  (languageItem ? 4 + lang.Length() : 0);
  if (total > kMaxInt) return E_INVALIDARG;
  hr = ValidateBuffer(static_cast<int32_t>(total));
  if (FAILED(hr)) return hr;
  // Room is made: the writes below cannot fail.
  WriteBig(static_cast<uint16_t>(body.Length()));
  Store(body.Bytes(), body.Length());
  // The count has to agree with the two blocks below, since the reader trusts it to find the end
  // of the items.
  WriteBig(static_cast<uint16_t>((charsetItem ? 1 : 0) + (languageItem ? 1 : 0)));
  if (charsetItem) {
    WriteBig(static_cast<uint16_t>(1));
    WriteBig(static_cast<uint16_t>(charsetName.Length()));
    Store(charsetName.Bytes(), charsetName.Length());
  }
  if (languageItem) {
    WriteBig(static_cast<uint16_t>(2));
    WriteBig(static_cast<uint16_t>(lang.Length()));
    Store(lang.Bytes(), lang.Length());
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------
// UUIDs.

HRESULT TBuffer::GetUuid(GUID* out) {
  if (!out) return E_POINTER;
  // Checked for all 16 bytes at once, so the field reads below cannot fail and leave a half-filled
  // UUID.
  if (!Has(16)) return E_FAIL;
  ReadBig(&out->Data1);
  ReadBig(&out->Data2);
  ReadBig(&out->Data3);
  // The last 8 bytes are a plain array and keep their order; the three fields before them are
  // integers and are stored big-endian.
  ReadBytes(out->Data4, 8);
  return S_OK;
}

HRESULT TBuffer::PutUuid(const GUID& uuid) {
  GUID copy = uuid;  // the source may live in this buffer
  // One check covers the whole UUID, so Store below needs no room of its own.
  HRESULT hr = ValidateBuffer(16);
  if (FAILED(hr)) return hr;
  WriteBig(copy.Data1);
  WriteBig(copy.Data2);
  WriteBig(copy.Data3);
  Store(copy.Data4, 8);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// TLV blocks.

HRESULT TBuffer::MakeTlvBlock(ITlvBlock** out) {
  *out = nullptr;
  return DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(out));
}

// Loads a block from the cursor. The bytes are consumed whether or not out is null;
// out receives the block only when the load succeeds.
HRESULT TBuffer::LoadTlvBlock(int32_t maxCount, int32_t maxLength, ITlvBlock** out) {
  if (out) *out = nullptr;
  ITlvBlock* block = nullptr;
  HRESULT hr = MakeTlvBlock(&block);
  if (FAILED(hr)) return hr;
  hr = block->Init(this, maxCount, maxLength);
  // Tested only after Init has read from this buffer, which is how a caller without an out pointer
  // skips a block; the result is still E_POINTER.
  if (SUCCEEDED(hr) && !out) hr = E_POINTER;
  if (FAILED(hr)) {
    // The block came with one reference. On failure it is dropped here; on success it passes to
    // the caller.
    block->Release();
    return hr;
  }
  *out = block;
  return hr;
}

// kMaxInt for both limits leaves the block bounded by neither a count nor a length of its own.
HRESULT TBuffer::GetTlvBlock(ITlvBlock** out) { return LoadTlvBlock(kMaxInt, kMaxInt, out); }

HRESULT TBuffer::GetTlvBlockEx(int32_t maxCount, int32_t maxLength, ITlvBlock** out) {
  return LoadTlvBlock(maxCount, maxLength, out);
}

HRESULT TBuffer::GetCountPrefixedTlvBlock(ITlvBlock** out) {
  uint16_t count = 0;
  // Cleared here as well, because a missing prefix returns before LoadTlvBlock can do it.
  if (out) *out = nullptr;
  HRESULT hr = ReadBig(&count);
  return FAILED(hr) ? hr : LoadTlvBlock(count, kMaxInt, out);
}

HRESULT TBuffer::GetSmallCountPrefixedTlvBlock(ITlvBlock** out) {
  uint8_t count = 0;
  if (out) *out = nullptr;
  HRESULT hr = ReadBig(&count);
  return FAILED(hr) ? hr : LoadTlvBlock(count, kMaxInt, out);
}

HRESULT TBuffer::GetLengthPrefixedTlvBlock(ITlvBlock** out) {
  uint16_t length = 0;
  if (out) *out = nullptr;
  // The prefix is passed on as the length limit, whereas the two count-prefixed forms pass theirs
  // as the count limit.
  HRESULT hr = ReadBig(&length);
  return FAILED(hr) ? hr : LoadTlvBlock(kMaxInt, length, out);
}

// ---------------------------------------------------------------------------------
// KEMO header fields.

HRESULT TBuffer::InitKemo() {
  static const uint8_t kPlaceholder[kKemoHeaderBytes] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  return WriteBytes(kPlaceholder, kKemoHeaderBytes);
}

// Counts from the first byte behind the header, so the result is negative while the cursor is
// inside it: cursor 4 gives -6.
HRESULT TBuffer::GetKemoPosition(int32_t* out) {
  if (!out) return E_POINTER;
  *out = Position() - kKemoHeaderBytes;
  return S_OK;
}

HRESULT TBuffer::SetKemoPosition(int32_t pos) {
  // Keeps the addition below from overflowing. Positions from -10 to -1 reach into the header, and
  // lower ones are refused by SetPosition.
  if (pos > kMaxInt - kKemoHeaderBytes) return E_INVALIDARG;
  return SetPosition(pos + kKemoHeaderBytes);
}

// The fields lie at offsets 0, 2 and 4 with 2 bytes each, and at 6 with 4 bytes, which fills the
// 10 header bytes. Access does not depend on the cursor, and setting a field in a buffer too short
// to reach its offset fails.
HRESULT TBuffer::GetKemoGroup(uint16_t* out) { return ReadBigAt(0, out); }
HRESULT TBuffer::SetKemoGroup(uint16_t value) { return WriteBigAt(0, value); }
HRESULT TBuffer::GetKemoType(uint16_t* out) { return ReadBigAt(2, out); }
HRESULT TBuffer::SetKemoType(uint16_t value) { return WriteBigAt(2, value); }
HRESULT TBuffer::GetKemoFlags(uint16_t* out) { return ReadBigAt(4, out); }
HRESULT TBuffer::SetKemoFlags(uint16_t value) { return WriteBigAt(4, value); }
HRESULT TBuffer::GetKemoRequestId(uint32_t* out) { return ReadBigAt(6, out); }
HRESULT TBuffer::SetKemoRequestId(uint32_t value) { return WriteBigAt(6, value); }

// ---------------------------------------------------------------------------------
// Buffers.

// A new buffer viewing n bytes of this buffer's storage from from, cursor 0.
HRESULT TBuffer::ViewOf(uint8_t* from, int32_t n, IBuffer** out) {
  KVET::CComObject<TBuffer>* view = nullptr;
  HRESULT hr = KVET::CComObject<TBuffer>::CreateInstance(&view);
  if (FAILED(hr)) return hr;
  // The storage is shared, not copied, so making a view costs the same for any size. Whichever
  // side writes first moves to a copy of its own.
  view->UpdateStateOnBufferShare(this, from, n);
  // The new object starts without a reference, so this one is the caller's.
  view->AddRef();
  *out = view;
  return S_OK;
}

// Takes the next n bytes as a separate buffer and steps over them. Later writes to either buffer
// do not show in the other.
HRESULT TBuffer::GetBuffer(int32_t n, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!Has(n)) return E_FAIL;
  HRESULT hr = ViewOf(m_cursor, n, out);
  if (SUCCEEDED(hr)) m_cursor += n;
  return hr;
}

// Writes the whole content of the other buffer at this cursor, wherever the other's cursor stands.
// Null writes nothing and gives S_FALSE.
HRESULT TBuffer::PutBuffer(IBuffer* other) {
  if (!other) return S_FALSE;
  if (other == static_cast<IBuffer*>(this)) {
    // Written from a view of the present content, which keeps it while this moves.
    IBuffer* copy = nullptr;
    HRESULT hr = Clone(&copy);
    if (FAILED(hr)) return hr;
    // The copy is a different object, so this call takes the general path below and goes no
    // deeper.
    hr = PutBuffer(copy);
    copy->Release();
    return hr;
  }
  int32_t total = 0;
  HRESULT hr = other->GetTotalBytes(&total);
  if (FAILED(hr)) return hr;
  // GetPointer below starts at the cursor and advances it, so the other buffer's position is set
  // to 0 for this scope.
  TSavedPosition saved(other, 0);
  uint8_t* bytes = nullptr;
  hr = other->GetPointer(total, &bytes);
  if (SUCCEEDED(hr)) hr = WriteBytes(bytes, total);
  return hr;
}

HRESULT TBuffer::AppendBuffer(IBuffer* other) {
  TSavedPosition saved(this, Total());
  return PutBuffer(other);
}

// Covers the whole content and not just the rest after the cursor; the clone's own cursor starts
// at 0.
HRESULT TBuffer::Clone(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return ViewOf(m_begin, Total(), out);
}

// Compares content only, with cursors and capacities left out of account. A null buffer counts as
// empty, and one that cannot report its size or bytes counts as different.
HRESULT TBuffer::IsEqual(IBuffer* other) {
  if (other == static_cast<IBuffer*>(this)) return ZOLT_YES;
  if (!other) return Total() == 0 ? ZOLT_YES : ZOLT_NO;
  int32_t total = 0;
  if (FAILED(other->GetTotalBytes(&total)) || total != Total()) return ZOLT_NO;
  TSavedPosition saved(other, 0);
  uint8_t* bytes = nullptr;
  if (FAILED(other->GetPointer(total, &bytes))) return ZOLT_NO;
  return total == 0 || memcmp(bytes, m_begin, static_cast<size_t>(total)) == 0 ? ZOLT_YES
                                                                               : ZOLT_NO;
}

// The length is compared first, so a null pointer is an error only when n is the total and not 0.
HRESULT TBuffer::IsEqualBlock(int32_t n, const uint8_t* data) {
  if (n != Total()) return ZOLT_NO;
  if (n == 0) return ZOLT_YES;
  if (!data) return E_POINTER;
  return memcmp(data, m_begin, static_cast<size_t>(n)) == 0 ? ZOLT_YES : ZOLT_NO;
}

// ---------------------------------------------------------------------------------
// IOutputStream.

HRESULT TBuffer::SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) {
  // The new cookie is referenced before the old one is released, so that setting the same cookie
  // again cannot destroy it in between. The owner itself is kept as a plain pointer.
  if (cookie) cookie->AddRef();
  if (m_cookie) m_cookie->Release();
  m_cookie = cookie;
  m_owner = owner;
  // Called at once, since a buffer can take data without waiting. The members are already set, so
  // the owner may write from inside this call.
  if (owner) owner->OnReadyForData(static_cast<IOutputStream*>(this), m_cookie);
  return S_OK;
}

// Takes all the bytes or none, so written is either size or 0. Each failure of PutBlock is
// reported as E_FAIL.
HRESULT TBuffer::Write(int32_t size, const uint8_t* data, int32_t* written) {
  if (written) *written = 0;
  if (FAILED(PutBlock(size, data))) return E_FAIL;
  if (written) *written = size;
  return S_OK;
}

}  // namespace ZOLT
