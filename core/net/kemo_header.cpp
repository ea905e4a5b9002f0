/*
 * Moves the 10-byte front of a command between a buffer and the object's fields, together with an
 * optional extension block. The constructor, Load and the destructor change the held block through
 * SetExtension, which keeps its reference count right. Dump derives the extension flag on the wire
 * from the held block, so the flags field alone does not decide it.
 */
#include "core/net/kemo_header.h"

#include "core/net/kemo.h"

namespace ZOLT {

TKemoHeader::TKemoHeader(int32_t group_, int32_t type_, uint32_t requestId_, uint32_t flags_,
                         ITlvBlock* extension)
    : group(static_cast<uint16_t>(group_)),
      type(static_cast<uint16_t>(type_)),
      flags(static_cast<uint16_t>(flags_)),
      requestId(requestId_) {
  SetExtension(extension);
}

TKemoHeader::~TKemoHeader() { SetExtension(nullptr); }

// The new reference is taken before the old one is dropped, so setting the block already held
// cannot free it in between.
void TKemoHeader::SetExtension(ITlvBlock* extension) {
  if (extension) extension->AddRef();
  if (m_extension) m_extension->Release();
  m_extension = extension;
}

int32_t TKemoHeader::GetSize() const {
  if (!m_extension) return kKemoHeaderSize;
  int32_t size = 0;
  m_extension->GetSize(&size);
  // The 2 is the U16 length in front of the block: a 20-byte extension gives 10 + 2 + 20 = 32.
  return kKemoHeaderSize + 2 + size;
}

HRESULT TKemoHeader::Load(IBuffer* buffer) {
  if (!buffer) return E_FAIL;
  uint16_t g = 0, t = 0, f = 0;
  uint32_t id = 0;
  if (buffer->GetU16(&g) != S_OK || buffer->GetU16(&t) != S_OK || buffer->GetU16(&f) != S_OK ||
      buffer->GetU32(&id) != S_OK) {
    return E_FAIL;
  }
  ITlvBlock* extension = nullptr;
  if ((f & kKemoFlagExtension) && buffer->GetLengthPrefixedTlvBlock(&extension) != S_OK) {
    return E_FAIL;  // the header stays as it was
  }
  group = g;
  type = t;
  flags = f;
  requestId = id;
  SetExtension(extension);
  // SetExtension took its own reference, so the one received from the buffer is given back.
  if (extension) extension->Release();
  return S_OK;
}

HRESULT TKemoHeader::Dump(IBuffer* buffer) const {
  if (!buffer) return E_FAIL;
  int32_t extensionSize = 0;
  if (m_extension && (m_extension->GetSize(&extensionSize) != S_OK || extensionSize > 0xFFFF)) {
    return E_FAIL;
  }
  // The flag follows the extension, so the receiver never reads one as payload.
  uint16_t wireFlags = m_extension ? static_cast<uint16_t>(flags | kKemoFlagExtension)
                                   : static_cast<uint16_t>(flags & ~kKemoFlagExtension);
  // With flags 0x0001 and an extension held, 0x8001 goes out; with 0x8001 and none held, 0x0001
  // does.
  if (buffer->PutU16(group) != S_OK || buffer->PutU16(type) != S_OK ||
      buffer->PutU16(wireFlags) != S_OK || buffer->PutU32(requestId) != S_OK) {
    return E_FAIL;
  }
  if (!m_extension) return S_OK;
  if (buffer->PutU16(static_cast<uint16_t>(extensionSize)) != S_OK) return E_FAIL;
  return KemoDumpObject(m_extension, buffer, 0) == S_OK ? S_OK : E_FAIL;
}

}  // namespace ZOLT
