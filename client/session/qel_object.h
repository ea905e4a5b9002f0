// Small building blocks of the client library's objects: a plain reference count with
// allocation through the runtime allocator, an owning interface pointer, and the
// boundary guard that keeps C++ exceptions from crossing into a host.
//
// Threads: client objects belong to their session's thread; TQelRefCounted counts
// plainly. Objects whose count changes on two threads (posted messages) count
// atomically themselves.
#ifndef CLIENT_SESSION_QEL_OBJECT_H
#define CLIENT_SESSION_QEL_OBJECT_H

#include <stdint.h>

#include <utility>

#include "interfaces/dispatch.h"
#include "interfaces/unknown.h"
#include "runtime/memory.h"

namespace QELOS {

// Base of reference-counted client objects: made with one reference (the creator's),
// destroyed at the last Release. new gives null when memory runs out.
class TQelRefCounted : public QUIB::TQuibAllocated {
 public:
  uint32_t AddRefCount() { return ++m_refs; }
  // At the last release FinalRelease runs (with one reference held, so that what it
  // does may take and drop references) before the object is destroyed.
  uint32_t ReleaseCount() {
    uint32_t left = --m_refs;
    if (left != 0) return left;
    m_refs = 1;
    FinalRelease();
    delete this;
    return 0;
  }

 protected:
  TQelRefCounted() = default;
  virtual ~TQelRefCounted() = default;
  virtual void FinalRelease() {}
  TQelRefCounted(const TQelRefCounted&) = delete;
  TQelRefCounted& operator=(const TQelRefCounted&) = delete;

 private:
  uint32_t m_refs = 1;
};

// A counted object answering IID_IUnknown only: the base of the items the client posts
// to its message queues or hands the core as request contexts.
class TQelPlainUnknown : public IUnknown, public TQelRefCounted {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
};

// Base of dual objects that hosts reach through their own interface only: the
// dispatch operations answer E_NOTIMPL (there is no type information to invoke by).
template <class I>
class TQelNoDispatch : public I {
 public:
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const GUID&, uint32_t, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                 uint32_t*) override {
    return E_NOTIMPL;
  }
};

// An owning interface pointer (one reference while set). It takes a reference over
// only where the call says so (Adopt); Assign adds one of its own.
template <class I>
class TQelPtr {
 public:
  TQelPtr() = default;
  // Takes the caller's reference to adopted over (null gives an empty pointer).
  [[nodiscard]] static TQelPtr Adopt(I* adopted) {
    TQelPtr held;
    held.m_p = adopted;
    return held;
  }
  TQelPtr(const TQelPtr&) = delete;
  TQelPtr& operator=(const TQelPtr&) = delete;
  TQelPtr(TQelPtr&& other) noexcept : m_p(other.Detach()) {}
  TQelPtr& operator=(TQelPtr&& other) noexcept {
    if (this != &other) Replace(other.Detach());
    return *this;
  }
  ~TQelPtr() { Reset(); }
  // Releases what is held.
  void Reset() { Replace(nullptr); }
  // Keeps p with a reference of its own.
  void Assign(I* p) {
    if (p) p->AddRef();
    Replace(p);
  }
  I* Detach() { return std::exchange(m_p, nullptr); }
  I* Get() const { return m_p; }
  I* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out-parameters: releases what is held first.
  I** Out() {
    Reset();
    return &m_p;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

 private:
  void Replace(I* adopted) {
    I* old = std::exchange(m_p, adopted);
    if (old) old->Release();
  }
  I* m_p = nullptr;
};

// Hands a held pointer out with a new reference: 0, or E_FAIL and null when empty,
// E_POINTER for a null out.
template <class I>
HRESULT QelAssignPtr(I* held, I** out) {
  if (!out) return E_POINTER;
  *out = held;
  if (!held) return E_FAIL;
  held->AddRef();
  return S_OK;
}

// Runs body, answering E_UNEXPECTED if it throws: nothing a host calls lets a C++
// exception out.
template <class F>
HRESULT QelGuard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_OBJECT_H
