// Listener registration: TListenableHelper<T, &IID_T> keeps the listeners of one
// listener interface T, and IListenableImpl<T, &IID_T> implements IListenable over it
// for a component that reports T's events to many parties.
//
// Listeners are kept raw, in registration order, each at most once. Unregistering
// empties the listener's node and leaves it in place (nodes go with the owner), so a
// walk that takes the next node before each call - ForEach - survives listeners
// unregistering themselves or others during a notification.
//
// Threads: the owner's thread only; no locks.
#ifndef CORE_COMPONENT_LISTENABLE_H
#define CORE_COMPONENT_LISTENABLE_H

#include "interfaces/session_listenable.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

template <class T, const GUID* piid>
class TListenableHelper : public QUIB::TTypedPtrList<T*> {
 public:
  TListenableHelper() : QUIB::TTypedPtrList<T*>(10) {}

  // IListenable::RegisterListener and UnregisterListener.
  HRESULT Register(const GUID& iid, IUnknown* listener) {
    if (!listener) return E_POINTER;
    if (!IsOwnIid(iid)) return E_INVALIDARG;
    T* typed = QueryListener(listener);
    if (!typed) return E_NOINTERFACE;
    HRESULT hr = S_FALSE;
    if (!this->Find(typed)) hr = this->AddTail(typed) ? S_OK : E_OUTOFMEMORY;
    typed->Release();  // the list keeps the bare pointer
    return hr;
  }

  HRESULT Unregister(const GUID& iid, IUnknown* listener) {
    if (!IsOwnIid(iid)) return E_INVALIDARG;
    T* typed = listener ? QueryListener(listener) : nullptr;
    if (!typed) return S_FALSE;
    QUIB::POSITION pos = this->Find(typed);
    typed->Release();
    if (!pos) return S_FALSE;
    this->SetAt(pos, nullptr);
    return S_OK;
  }

  // Calls notify(listener) for each registered listener in registration order.
  template <class F>
  void ForEach(F&& notify) {
    QUIB::POSITION pos = this->GetHeadPosition();
    while (pos) {
      T* listener = this->GetNext(pos);  // pos now names the next node
      if (listener) notify(listener);
    }
  }

 private:
  static bool IsOwnIid(const GUID& iid) {
    return IsEqualGUID(iid, GUID_NULL) || IsEqualGUID(iid, *piid);
  }
  static T* QueryListener(IUnknown* listener) {
    T* typed = nullptr;
    if (FAILED(listener->QueryInterface(*piid, reinterpret_cast<void**>(&typed)))) return nullptr;
    return typed;
  }
};

template <class T, const GUID* piid>
class IListenableImpl : public IListenable {
 public:
  HRESULT RegisterListener(const GUID& iid, IUnknown* listener) override {
    return m_listeners.Register(iid, listener);
  }
  HRESULT UnregisterListener(const GUID& iid, IUnknown* listener) override {
    return m_listeners.Unregister(iid, listener);
  }

 protected:
  TListenableHelper<T, piid> m_listeners;
};

}  // namespace ZOLT

#endif  // CORE_COMPONENT_LISTENABLE_H
