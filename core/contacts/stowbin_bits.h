// ZOLT::TStowbinBits: one attribute of a stored-list item seen as a set of up to 2048
// bits, either in integer form (a U32 value; bit n is bit n of the integer) or as raw
// bytes (bit n in byte n / 8, least significant bit first). A short-lived helper on
// the stack; the item is borrowed. Threads: the item's thread.
#ifndef CORE_CONTACTS_STOWBIN_BITS_H
#define CORE_CONTACTS_STOWBIN_BITS_H

#include "interfaces/contacts_stowbin.h"

namespace ZOLT {

class TStowbinBits {
 public:
  static constexpr int32_t kMaxBytes = 256;

  TStowbinBits(IStowerItem* item, int32_t tag, bool integerForm)
      : m_item(item), m_tag(tag), m_integer(integerForm) {}

  // Reads the attribute (its result is returned); writes it back.
  HRESULT Load();
  HRESULT Dump();

  bool GetBit(int32_t n) const;
  // Ignored outside 0..2047; grows the set (zero-filled) to reach bit n.
  void SetBit(int32_t n, bool on);
  uint32_t GetBits() const;
  void SetBits(uint32_t value);
  int32_t GetByteCount() const { return m_count; }

 private:
  IStowerItem* m_item;
  int32_t m_tag;
  bool m_integer;
  int32_t m_count = 0;
  uint8_t m_bits[kMaxBytes] = {};
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_BITS_H
