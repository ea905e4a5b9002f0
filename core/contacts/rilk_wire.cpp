/*
 * Reads and writes single TLVs made of a 16-bit tag, a 16-bit length and the value. A reader calls
 * ReadHead first, then passes the head to ReadText or ReadFlag, which finish at head.end however
 * much of the value they used. Failures of the buffer are all reported as E_FAIL.
 */
#include "core/contacts/rilk_wire.h"

#include "runtime/alloc_string.h"

namespace ZOLT::Rilk {

HRESULT ReadHead(IBuffer* buffer, TTlvHead* head) {
  if (FAILED(buffer->GetU16(&head->tag)) || FAILED(buffer->GetU16(&head->length))) {
    return E_FAIL;
  }
  int32_t remaining = 0;
  int32_t position = 0;
  // The four header bytes are already consumed here, so the length is compared with the value
  // bytes alone: length 10 with 6 bytes left fails.
  if (FAILED(buffer->GetRemainingBytes(&remaining)) || remaining < head->length ||
      FAILED(buffer->GetPosition(&position))) {
    return E_FAIL;
  }
  head->end = position + head->length;
  return S_OK;
}

HRESULT ReadText(IBuffer* buffer, const TTlvHead& head, const char16_t* charset,
                 QUIB::TBstr* text) {
  char16_t* read = nullptr;
  if (FAILED(buffer->GetEncodedStringData(head.length, charset, &read))) return E_FAIL;
  *text = read;
  QuibFreeString(read);
  return buffer->SetPosition(head.end);
}

HRESULT ReadFlag(IBuffer* buffer, const TTlvHead& head, bool* flag) {
  uint16_t value = 0;
  // A value longer than two bytes is accepted and its tail skipped.
  if (head.length < 2 || FAILED(buffer->GetU16(&value))) return E_FAIL;
  *flag = value != 0;
  return buffer->SetPosition(head.end);
}

HRESULT PutText(IBuffer* buffer, uint16_t tag, const char16_t* charset, const char16_t* text) {
  // The encoded size is known only after writing, so a zero holds the place. With the tag at 10,
  // the length sits at 12 and the text starts at 14; 5 bytes of text put a 5 back at 12.
  int32_t lengthAt = 0;
  if (FAILED(buffer->PutU16(tag)) || FAILED(buffer->GetPosition(&lengthAt)) ||
      FAILED(buffer->PutU16(0))) {
    return E_FAIL;
  }
  int32_t written = 0;
  const HRESULT hr = charset ? buffer->PutEncodedStringData(charset, text, &written)
                             : buffer->PutStringData(text, &written);
  // A larger size would be cut by the 16-bit length field.
  if (FAILED(hr) || written > 0xFFFF) return E_FAIL;
  return SUCCEEDED(buffer->PutU16AtPosition(lengthAt, static_cast<uint16_t>(written))) ? S_OK
                                                                                       : E_FAIL;
}

HRESULT PutPreamble(IBuffer* buffer, const char16_t* charset, bool webAccess) {
  if (FAILED(PutText(buffer, kTagCharset, nullptr, charset))) return E_FAIL;
  if (FAILED(buffer->PutU16(kTagWebAccess)) || FAILED(buffer->PutU16(2)) ||
      FAILED(buffer->PutU16(webAccess ? 1 : 0))) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace ZOLT::Rilk
