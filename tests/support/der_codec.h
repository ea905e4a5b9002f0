// A small DER reader and writer for tests that build or take apart encodings by hand:
// one TLV at a time, definite lengths only.
#ifndef TESTS_SUPPORT_DER_CODEC_H
#define TESTS_SUPPORT_DER_CODEC_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace SecTest {

using TDer = std::vector<unsigned char>;

// One TLV of an encoding: its tag, where its value starts and how long it is.
struct TDerItem {
  unsigned char tag = 0;
  size_t start = 0;   // first byte of the TLV
  size_t value = 0;   // first byte of the value
  size_t length = 0;  // of the value
  size_t End() const { return value + length; }
};

// The TLV at position; false when it is cut or uses a form DER does not allow.
inline bool DerRead(const TDer& der, size_t position, TDerItem* item) {
  if (position + 2 > der.size()) return false;
  item->tag = der[position];
  item->start = position;
  size_t length = der[position + 1];
  size_t next = position + 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || next + count > der.size()) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | der[next++];
  }
  item->value = next;
  item->length = length;
  return next + length <= der.size();
}

// The children of a constructed TLV.
inline std::vector<TDerItem> DerChildren(const TDer& der, const TDerItem& parent) {
  std::vector<TDerItem> children;
  for (size_t at = parent.value; at < parent.End();) {
    TDerItem child;
    if (!DerRead(der, at, &child)) break;
    children.push_back(child);
    at = child.End();
  }
  return children;
}

inline TDer DerBytes(const TDer& der, const TDerItem& item, bool whole = true) {
  return TDer(der.begin() + static_cast<std::ptrdiff_t>(whole ? item.start : item.value),
              der.begin() + static_cast<std::ptrdiff_t>(item.End()));
}

// A TLV of the tag around the value.
inline TDer DerWrap(unsigned char tag, const TDer& value) {
  TDer out{tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline TDer DerJoin(std::initializer_list<TDer> parts) {
  TDer out;
  for (const TDer& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace SecTest

#endif  // TESTS_SUPPORT_DER_CODEC_H
