/*
 * Moves a bit set between an item's attribute and a byte array: Load fills the array, the bit
 * calls change it, and nothing reaches the item until Dump. In both forms m_count says how many
 * bytes are in use.
 */
#include "core/contacts/stowbin_bits.h"

#include <cstring>

namespace ZOLT {

HRESULT TStowbinBits::Load() {
  if (m_integer) {
    uint32_t value = 0;
    HRESULT hr = m_item->GetAttributeAsUnsignedInteger(m_tag, &value);
    if (hr == S_OK) SetBits(value);
    return hr;
  }
  int32_t count = 0;
  HRESULT hr = m_item->GetAttributeData(m_tag, kMaxBytes, m_bits, &count);
  if (hr == S_OK) m_count = count;
  return hr;
}

HRESULT TStowbinBits::Dump() {
  if (m_integer) return m_item->SetAttributeAsU32(m_tag, GetBits());
  return m_item->SetAttributeData(m_tag, m_count, m_bits);
}

bool TStowbinBits::GetBit(int32_t n) const {
  if (n < 0 || n / 8 >= m_count) return false;
  return (m_bits[n / 8] >> (n % 8)) & 1;
}

void TStowbinBits::SetBit(int32_t n, bool on) {
  if (n < 0 || n >= 8 * kMaxBytes) return;
  const int32_t byte = n / 8;
  if (byte >= m_count) {
    // SetBits can lower m_count without clearing what lies above, so growth must zero the gap.
    // With m_count 1, SetBit(20, true) clears bytes 1 and 2, sets m_count to 3 and ors 0x10 into
    // byte 2.
    memset(m_bits + m_count, 0, static_cast<size_t>(byte + 1 - m_count));
    m_count = byte + 1;
  }
  const uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  m_bits[byte] = on ? static_cast<uint8_t>(m_bits[byte] | mask)
                    : static_cast<uint8_t>(m_bits[byte] & ~mask);
}

uint32_t TStowbinBits::GetBits() const {
  uint32_t value = 0;
  for (int32_t i = 0; i < 4 && i < m_count; ++i) value |= static_cast<uint32_t>(m_bits[i]) << (8 * i);
  return value;
}

void TStowbinBits::SetBits(uint32_t value) {
  for (int32_t i = 0; i < 4; ++i) m_bits[i] = static_cast<uint8_t>(value >> (8 * i));
  m_count = 4;
}

}  // namespace ZOLT
