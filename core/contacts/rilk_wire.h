// The TLV reading and writing shared by the directory records (core/contacts/
// rilk_entry.*, rilk_keywords.*): one TLV at a time, each value kept within its length.
#ifndef CORE_CONTACTS_RILK_WIRE_H
#define CORE_CONTACTS_RILK_WIRE_H

#include <cstdint>

#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT::Rilk {

constexpr uint16_t kTagCharset = 0x001C;
constexpr uint16_t kTagWebAccess = 0x000A;
constexpr uint16_t kTagKeyword = 0x000B;

// One TLV's header; the value starts at the cursor and is `length` bytes long.
struct TTlvHead {
  uint16_t tag = 0;
  uint16_t length = 0;
  int32_t end = 0;  // the position just past the value
};

// Reads a TLV header whose value lies wholly within the buffer.
HRESULT ReadHead(IBuffer* buffer, TTlvHead* head);
// Reads the value as text in the charset ("" and the named charsets of IBuffer) and
// leaves the cursor after the value.
HRESULT ReadText(IBuffer* buffer, const TTlvHead& head, const char16_t* charset, QUIB::TBstr* text);
// Reads the web-access flag (the value's first two bytes, non-zero means allowed).
HRESULT ReadFlag(IBuffer* buffer, const TTlvHead& head, bool* flag);

// Writes a TLV whose value is the text in the charset (one byte per character for a
// null charset).
HRESULT PutText(IBuffer* buffer, uint16_t tag, const char16_t* charset, const char16_t* text);
// Writes the charset TLV and the web-access TLV that open every dumped record.
HRESULT PutPreamble(IBuffer* buffer, const char16_t* charset, bool webAccess);

}  // namespace ZOLT::Rilk

#endif  // CORE_CONTACTS_RILK_WIRE_H
