// Smart pointers: KVET::CComPtr<T> holds one reference of an interface pointer;
// KVET::CComQIPtr<T, piid> also takes any IUnknown and keeps its piid interface.
// Single owner thread, like the objects they point at.
#ifndef CORE_COMPONENT_COM_PTR_H
#define CORE_COMPONENT_COM_PTR_H

#include <memory>

#include "core/component/com_object.h"

namespace KVET {

template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : m_p(p) {  // NOLINT: implicit like the pointer it wraps
    if (m_p) m_p->AddRef();
  }
  CComPtr(const CComPtr& other) : CComPtr(other.m_p) {}
  CComPtr(CComPtr&& other) noexcept : m_p(other.Detach()) {}
  ~CComPtr() { Release(); }

  CComPtr& operator=(T* p) {
    Assign(p);
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) {
    Assign(other.m_p);
    return *this;
  }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) Attach(other.Detach());
    return *this;
  }

  operator T*() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  // For out-parameters: the pointer must be empty (the old content would leak).
  T** operator&() { return &m_p; }
  T* Get() const { return m_p; }

  void Release() {
    T* p = m_p;
    m_p = nullptr;
    if (p) p->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) {
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
  }
  // Gives up the reference to the caller.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  // Hands out a new reference.
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = m_p;
    if (m_p) m_p->AddRef();
    return S_OK;
  }
  HRESULT QueryInterface(const GUID& iid, void** out) const {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, out);
  }

 protected:
  // Adds a reference to p before releasing the old one, so self-assignment is safe.
  void Assign(T* p) {
    if (p) p->AddRef();
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
  }

  T* m_p = nullptr;
};

template <class T, const GUID* piid>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  CComQIPtr(T* p) : CComPtr<T>(p) {}  // NOLINT
  explicit CComQIPtr(IUnknown* p) { AssignQI(p); }
  CComQIPtr(const CComQIPtr& other) : CComPtr<T>(other) {}

  CComQIPtr& operator=(T* p) {
    this->Assign(p);
    return *this;
  }
  CComQIPtr& operator=(const CComQIPtr& other) {
    this->Assign(other.m_p);
    return *this;
  }
  CComQIPtr& operator=(IUnknown* p) {
    AssignQI(p);
    return *this;
  }

 private:
  void AssignQI(IUnknown* p) {
    T* fetched = nullptr;
    if (p) p->QueryInterface(*piid, reinterpret_cast<void**>(&fetched));
    this->Attach(fetched);
  }
};

}  // namespace KVET

#endif  // CORE_COMPONENT_COM_PTR_H
