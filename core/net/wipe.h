// Wiping of secrets (passwords, their hashes and encodings, login queries) with stores
// the compiler may not drop as dead (explicit_bzero), before the memory is reused or
// freed.
#ifndef CORE_NET_WIPE_H
#define CORE_NET_WIPE_H

#include <string.h>

#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

inline void ZoltWipe(void* bytes, size_t n) {
  if (bytes && n > 0) explicit_bzero(bytes, n);
}

// The whole content of a buffer; the cursor ends at 0.
inline void ZoltWipeBuffer(IBuffer* buffer) {
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  if (!buffer || FAILED(buffer->GetTotalBytes(&total)) || total <= 0 ||
      FAILED(buffer->SetPosition(0)) || FAILED(buffer->GetPointer(total, &bytes))) {
    return;
  }
  ZoltWipe(bytes, static_cast<size_t>(total));
  buffer->SetPosition(0);
}

// The text's units and its multibyte cache, then the text is emptied.
inline void ZoltWipeText(QUIB::TBstr& text) {
  ZoltWipe(const_cast<char16_t*>(text.GetString()),
           static_cast<size_t>(text.GetLength()) * sizeof(char16_t));
  text.DestroyMultibyteBuffer();
  text.Empty();
}

// A multibyte form the text handed out (GetEncodedString), then the cache is dropped.
inline void ZoltWipeEncoded(const QUIB::TBstr& text, const char* encoded) {
  if (encoded) ZoltWipe(const_cast<char*>(encoded), strlen(encoded));
  text.DestroyMultibyteBuffer();
}

#endif  // CORE_NET_WIPE_H
