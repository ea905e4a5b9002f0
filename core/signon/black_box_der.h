// The BER pieces of the secure channel's wrapped packets: ZOLT::TDerElement parses a
// tree of elements (definite and indefinite lengths) over bytes it does not own, and
// ZOLT::TByteSink is the growable byte array the packets are written into, with the
// tag-length writers. One thread at a time per object.
#ifndef CORE_SIGNON_BLACK_BOX_DER_H
#define CORE_SIGNON_BLACK_BOX_DER_H

#include <stdint.h>

#include "interfaces/quib_types.h"
#include "runtime/memory.h"
#include "runtime/ptr_array.h"

namespace ZOLT {

// Elements nest at most this many levels (the root is one); deeper input fails, so that
// parsing stays bounded.
constexpr int kDerMaxDepth = 32;

class TDerElement : public QUIB::TQuibAllocated {
 public:
  TDerElement() = default;
  ~TDerElement();
  TDerElement(const TDerElement&) = delete;
  TDerElement& operator=(const TDerElement&) = delete;

  // Parses the element at data (at most size bytes; the bytes must outlive the tree),
  // nested depth levels below the root (0 for the root). 0 with *used the bytes taken;
  // 1 for an end-of-contents marker (*used 2); E_FAIL for bad or cut input,
  // E_OUTOFMEMORY when memory runs out.
  HRESULT Load(const uint8_t* data, int32_t size, int depth, int32_t* used);

  // The contents' length (for the indefinite form the bytes between header and marker).
  int32_t Length() const { return m_length; }
  // The contents of a definite-length element; null for the indefinite form.
  const uint8_t* Contents() const { return m_contents; }
  int ChildCount() const { return m_children.GetCount(); }
  // E_INVALIDARG when index is out of range, E_FAIL when the child's tag differs from
  // tag in its low five bits; the child is the tree's.
  HRESULT GetChild(int index, uint8_t tag, const TDerElement** child) const;

 private:
  HRESULT LoadChildren(const uint8_t* data, int32_t size, bool untilMarker, int depth,
                       int32_t* used);

  uint8_t m_tag = 0;
  int32_t m_length = 0;
  const uint8_t* m_contents = nullptr;
  QUIB::TPtrArray m_children;  // owned TDerElement*
};

// Bytes grown on demand (doubling); Clear keeps the storage, so a sink reused per packet
// stops allocating once it has grown. Wipe zeroes what was written (secrets).
class TByteSink : public QUIB::TQuibAllocated {
 public:
  TByteSink() = default;
  ~TByteSink();
  TByteSink(const TByteSink&) = delete;
  TByteSink& operator=(const TByteSink&) = delete;

  // False when memory runs out or the size would pass 1 GiB (the sink then stays as it
  // was).
  bool Reserve(int32_t size);
  bool Put(const uint8_t* data, int32_t n);
  bool PutByte(uint8_t value) { return Put(&value, 1); }
  // Room for n more bytes at End(); Grow(n) then counts them as written.
  uint8_t* End() { return m_data + m_size; }
  void Grow(int32_t n) { m_size += n; }
  void Clear() { m_size = 0; }
  void Wipe();

  uint8_t* Data() { return m_data; }
  const uint8_t* Data() const { return m_data; }
  int32_t Size() const { return m_size; }

 private:
  uint8_t* m_data = nullptr;
  int32_t m_size = 0;
  int32_t m_capacity = 0;
};

// The length value that writes the indefinite form.
constexpr int32_t kDerIndefinite = 0x7FFFFFFF;

// Tag, then the length (below 128 one byte; kDerIndefinite as 0x80; otherwise 0x80 + k
// and k big-endian bytes, k the smallest count whose top bit stays clear), then the
// contents when given. False when memory runs out.
bool PutDerBlockTlv(TByteSink& out, uint8_t tag, int32_t length, const uint8_t* contents);
// An INTEGER in the fewest bytes whose top bit stays clear (02 01 00 for 0).
bool PutDerIntegerTlv(TByteSink& out, uint32_t value);
// The two bytes 00 00 that close an indefinite element.
bool PutDerEnd(TByteSink& out);

}  // namespace ZOLT

#endif  // CORE_SIGNON_BLACK_BOX_DER_H
