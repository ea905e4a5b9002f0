// Helpers shared by the chat classes: request contexts (core/component/request_context.h)
// and the copy of a text handed to a caller.
//
// Threads: the session's.
#ifndef CORE_MESSAGING_CHAT_SUPPORT_H
#define CORE_MESSAGING_CHAT_SUPPORT_H

#include "core/component/com_object.h"
#include "core/component/request_context.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

// An allocated copy of text for the caller: E_POINTER for a null out, E_OUTOFMEMORY
// when it cannot be allocated.
inline HRESULT ChatCopyString(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The screen name's normal form (spaces removed, letters folded).
inline QUIB::TBstr ChatNormalName(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return normal;
}

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CHAT_SUPPORT_H
