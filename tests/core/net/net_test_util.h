// Helpers for the wire-data tests: buffers made by class id from hex text, their
// content as hex text, and allocated strings taken over as std::u16string.
#ifndef TESTS_CORE_NET_NET_TEST_UTIL_H
#define TESTS_CORE_NET_NET_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"

namespace NetTest {

using BufferPtr = KVET::CComPtr<IBuffer>;
using TlvPtr = KVET::CComPtr<ITlvBlock>;

inline std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = hex; *p; ++p) {
    int d = *p >= '0' && *p <= '9'   ? *p - '0'
            : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
            : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                     : -1;
    if (d < 0) continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// A new empty buffer, made by class id.
inline BufferPtr NewBuffer() {
  BufferPtr buffer;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
            S_OK);
  return buffer;
}

// A buffer holding the bytes of hex, cursor at 0.
inline BufferPtr BufferOf(const char* hex) {
  BufferPtr buffer = NewBuffer();
  std::vector<uint8_t> bytes = Bytes(hex);
  EXPECT_EQ(buffer->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data()), S_OK);
  EXPECT_EQ(buffer->SetPosition(0), S_OK);
  return buffer;
}

// The whole content as upper-case hex pairs separated by spaces; the cursor stays.
inline std::string HexOf(IBuffer* buffer) {
  int32_t total = 0, position = 0;
  buffer->GetTotalBytes(&total);
  buffer->GetPosition(&position);
  buffer->SetPosition(0);
  uint8_t* bytes = nullptr;
  buffer->GetPointer(total, &bytes);
  buffer->SetPosition(position);
  std::string out;
  char pair[4];
  for (int32_t i = 0; i < total; ++i) {
    snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    out += pair;
  }
  return out;
}

inline std::string HexOf(const char* hex) {
  std::string out;
  char pair[4];
  std::vector<uint8_t> bytes = Bytes(hex);
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    out += pair;
  }
  return out;
}

// Takes over an allocated string (null gives an empty result).
inline std::u16string Take(char16_t* text) {
  std::u16string out = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return out;
}

// Printable form of a UTF-16 text: ASCII as is, other units as \uXXXX.
inline std::string Printable(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
      out += unit;
    }
  }
  return out;
}

inline int32_t PositionOf(IBuffer* buffer) {
  int32_t position = -1;
  buffer->GetPosition(&position);
  return position;
}

inline int32_t TotalOf(IBuffer* buffer) {
  int32_t total = -1;
  buffer->GetTotalBytes(&total);
  return total;
}

}  // namespace NetTest

#endif  // TESTS_CORE_NET_NET_TEST_UTIL_H
