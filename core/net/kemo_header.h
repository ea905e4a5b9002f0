// ZOLT::TKemoHeader: the fixed header at the front of every KEMO command: group
// (service family), command type, flags and request id, and, when flags bit 15 is
// set, a header extension (a TLV block after a U16 byte length).
//
// A header is a plain record owned by its creator and used on one thread; it holds a
// reference to its extension block.
#ifndef CORE_NET_KEMO_HEADER_H
#define CORE_NET_KEMO_HEADER_H

#include "interfaces/net_buffer.h"
#include "runtime/memory.h"

namespace ZOLT {

// Flag bits of the header: more commands of the same request follow; an extension
// follows the fixed part.
constexpr uint16_t kKemoFlagMore = 0x0001;
constexpr uint16_t kKemoFlagExtension = 0x8000;
// Bytes of the fixed part.
constexpr int32_t kKemoHeaderSize = 10;

class ZOLT_API TKemoHeader : public QUIB::TQuibAllocated {
 public:
  // Note the order: request id before flags. Takes a reference to the extension.
  TKemoHeader(int32_t group = 0, int32_t type = 0, uint32_t requestId = 0, uint32_t flags = 0,
              ITlvBlock* extension = nullptr);
  ~TKemoHeader();
  TKemoHeader(const TKemoHeader&) = delete;
  TKemoHeader& operator=(const TKemoHeader&) = delete;

  // 10 without an extension, else 12 + the extension's size.
  int32_t GetSize() const;
  // Reads the fixed part and, with flags bit 15, the extension; E_FAIL when a read
  // fails.
  HRESULT Load(IBuffer* buffer);
  // Writes the fixed part and a held extension (U16 size, then the block); flags bit
  // 15 is set whenever an extension is written. E_FAIL on any failure, and an
  // extension longer than 65535 bytes is refused that way before anything is written.
  HRESULT Dump(IBuffer* buffer) const;

  uint16_t group = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t requestId = 0;
  // The extension (may be null); replace it with SetExtension.
  ITlvBlock* Extension() const { return m_extension; }
  void SetExtension(ITlvBlock* extension);

 private:
  ITlvBlock* m_extension = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_NET_KEMO_HEADER_H
