// A reference-counted request context that a manager hands a service with a command: it
// answers a private id of its own class, so a reply's context is recognised by asking for
// that id, never by trusting the reply's subtype or casting blindly.
//
// Threads: the thread of the manager that made it.
#ifndef CORE_COMPONENT_REQUEST_CONTEXT_H
#define CORE_COMPONENT_REQUEST_CONTEXT_H

#include "core/component/com_object.h"
#include "interfaces/unknown.h"

namespace ZOLT {

template <class TSelf, const GUID* piid>
struct TRequestContext : public KVET::TUnknown {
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
    if (!context || FAILED(context->QueryInterface(*piid, &self)) || !self) return nullptr;
    static_cast<TSelf*>(self)->Release();
    return static_cast<TSelf*>(self);
  }
};

}  // namespace ZOLT

#endif  // CORE_COMPONENT_REQUEST_CONTEXT_H
