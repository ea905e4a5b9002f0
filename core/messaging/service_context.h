// A reference-counted request context of the smaller service managers: it answers a
// private id of its own class, so a reply's context is recognised by asking for that
// id, never by trusting the reply's subtype.
//
// Threads: the session's thread.
#ifndef CORE_MESSAGING_SERVICE_CONTEXT_H
#define CORE_MESSAGING_SERVICE_CONTEXT_H

#include "core/component/com_object.h"
#include "interfaces/unknown.h"

namespace ZOLT {

template <class TSelf, const GUID* piid>
struct TServiceContext : public KVET::TUnknown {
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && IsEqualGUID(iid, *piid)) {
      *out = static_cast<TSelf*>(this);
      AddRef();
      return S_OK;
    }
    return KVET::TUnknown::QueryInterface(iid, out);
  }
  // The context as TSelf, or null; no reference is taken (the service holds one).
  static TSelf* From(IUnknown* context) {
    void* self = nullptr;
    if (!context || FAILED(context->QueryInterface(*piid, &self))) return nullptr;
    static_cast<TSelf*>(self)->Release();
    return static_cast<TSelf*>(self);
  }
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_SERVICE_CONTEXT_H
