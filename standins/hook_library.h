// The shared body of the two stand-in hook libraries: one trivial class answering
// IUnknown and one interface id, its class factory, and the library's busy count
// (live objects, live factories and server locks) behind DllCanUnloadNow.
//
// The libraries stand alone: they do not link the core, so the identifiers they need
// are their own copies of the published values.
#ifndef STANDINS_HOOK_LIBRARY_H
#define STANDINS_HOOK_LIBRARY_H

#include <atomic>
#include <new>

#include "interfaces/unknown.h"

namespace Standin {

inline constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline std::atomic<int> g_busy{0};

inline bool Same(const GUID& a, const GUID& b) { return ZoltIsEqualGUID(&a, &b) != 0; }

// Counts its references atomically; deleted at 0.
template <class I>
class TCounted : public I {
 public:
  TCounted() { ++g_busy; }
  virtual ~TCounted() { --g_busy; }
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_count); }
  uint32_t Release() override {
    const int count = --m_count;
    if (count == 0) delete this;
    return static_cast<uint32_t>(count);
  }

 protected:
  // Answers IUnknown and iid with this object.
  HRESULT Answer(const GUID& asked, const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Same(asked, kIidUnknown) && !Same(asked, iid)) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<int> m_count{0};
};

// The hook object: interface I with id kIid.
template <class I, const GUID& kIid>
class THookObject : public TCounted<I> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return this->Answer(iid, kIid, out);
  }
};

// Hands out `out` as the iid interface of a new object (E_OUTOFMEMORY without memory).
template <class T>
HRESULT Make(const GUID& iid, void** out) {
  T* object = new (std::nothrow) T();
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// Makes T; refuses an outer object.
template <class T>
class THookFactory : public TCounted<IClassFactory> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return Answer(iid, kIidClassFactory, out);
  }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return Make<T>(iid, out);
  }
  HRESULT LockServer(int lock) override {
    if (lock) {
      ++g_busy;
    } else {
      --g_busy;
    }
    return S_OK;
  }
};

// DllGetClassObject of a library serving the class id kClsid with objects of class T.
template <class T, const GUID& kClsid>
HRESULT GetClassObjectOf(const GUID& clsid, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!Same(clsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return Make<THookFactory<T>>(iid, out);
}

// The same for THookObject<I, kIid>.
template <class I, const GUID& kClsid, const GUID& kIid>
HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return GetClassObjectOf<THookObject<I, kIid>, kClsid>(clsid, iid, out);
}

inline HRESULT CanUnloadNow() { return g_busy.load() == 0 ? S_OK : S_FALSE; }

}  // namespace Standin

#endif  // STANDINS_HOOK_LIBRARY_H
