// Helpers shared by the chat classes: request contexts recognised by a private id, and
// the copy of a text handed to a caller.
//
// Threads: the session's.
#ifndef CORE_MESSAGING_CHAT_SUPPORT_H
#define CORE_MESSAGING_CHAT_SUPPORT_H

#include "core/component/com_object.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

// A request context that answers iid with itself, so that an answer's context is
// recognised by asking for it.
template <class TSelf, const GUID* piid>
struct TChatContextBase : public KVET::TUnknown {
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && IsEqualGUID(iid, *piid)) {
      *out = static_cast<TSelf*>(this);
      AddRef();
      return S_OK;
    }
    return KVET::TUnknown::QueryInterface(iid, out);
  }
  // The context as TSelf, or null (no reference is kept).
  static TSelf* From(IUnknown* context) {
    void* self = nullptr;
    if (!context || FAILED(context->QueryInterface(*piid, &self)) || !self) return nullptr;
    static_cast<TSelf*>(self)->Release();
    return static_cast<TSelf*>(self);
  }
};

// An allocated copy of text for the caller: 0x80000005 for a null out, 0x80000002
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
