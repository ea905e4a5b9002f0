// Object-model templates: interface maps and their walk, the roots that hold a
// component's reference count under one of two counting policies, the concrete
// component class KVET::CComObject<T>, the creators that make instances, and
// KVET::TUnknown for helper objects that are not components.
//
// A component class is written as
//
//   class TFoo : public IFoo, public IBar,
//                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
//    public:
//     KVET_BEGIN_COM_MAP(TFoo)
//       KVET_COM_INTERFACE_ENTRY(IFoo)
//       KVET_COM_INTERFACE_ENTRY(IBar)
//     KVET_END_COM_MAP()
//     HRESULT FinalConstruct();   // optional second-phase construction
//     void FinalRelease();        // optional first step of destruction
//     ...
//   };
//
// and made as KVET::CComObject<TFoo>. Objects of the single-thread policy are used on
// their owner's thread only; the module lock count (com_module.h) is atomic.
//
// Every library that instantiates these templates defines its own module record
// KVET::g_module (hidden, so each library counts its own objects).
#ifndef CORE_COMPONENT_COM_OBJECT_H
#define CORE_COMPONENT_COM_OBJECT_H

#include <stdint.h>

#include "core/component/com_module.h"
#include "interfaces/unknown.h"
#include "runtime/memory.h"

namespace KVET {

// Answers iid for the object at object (a pointer to the class the map belongs to).
typedef HRESULT (*KvetCreatorArgFunc)(void* object, const GUID& iid, void** out, uint32_t value);

// One interface-map entry. An offset entry (function KVET_SIMPLEMAPENTRY) answers its id
// with the object pointer plus value; a function entry delegates to the function; the
// terminator has a null function. A null id matches every id.
struct KVET_INTMAP_ENTRY {
  const GUID* piid;
  uint32_t dw;
  KvetCreatorArgFunc pFunc;
};

#define KVET_SIMPLEMAPENTRY (reinterpret_cast<KVET::KvetCreatorArgFunc>(uintptr_t{1}))

}  // namespace KVET

extern "C" {
// Walks map for iid on behalf of object: 0 with *out set and a reference added;
// E_NOINTERFACE (and *out null) when no entry answers; E_POINTER for a null out.
// IID_IUnknown is always answered from the first entry. Any thread.
ZOLT_API HRESULT KvetInternalQueryInterface(void* object, const KVET::KVET_INTMAP_ENTRY* map,
                                            const GUID& iid, void** out);
// Stores p with a reference added in *slot and releases the former content; returns p.
ZOLT_API IUnknown* KvetComPtrAssign(IUnknown** slot, IUnknown* p);
// Stores p's iid interface (with a reference) in *slot, or null when p is null or has no
// such interface, and releases the former content; returns the new content.
ZOLT_API IUnknown* KvetComQIPtrAssign(IUnknown** slot, IUnknown* p, const GUID& iid);
// The version of this template set: 0x400.
ZOLT_API uint32_t KvetGetVersion(void);
}

namespace KVET {

// Position of interface part I within an object of class T.
template <class I, class T>
uint32_t OffsetOfInterface(const T* self) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(static_cast<const I*>(self)) -
                               reinterpret_cast<const char*>(self));
}

// Position of I reached through the intermediate part I2 (for an IUnknown or IDispatch
// that several parts share).
template <class I, class I2, class T>
uint32_t OffsetOfInterface2(const T* self) {
  return static_cast<uint32_t>(
      reinterpret_cast<const char*>(static_cast<const I*>(static_cast<const I2*>(self))) -
      reinterpret_cast<const char*>(self));
}

// The map is built on the first query of the class (positions are taken from the
// object at hand: they are the same for every object of the class) and stays fixed;
// the function-local static makes the first build safe when two threads race.
#define KVET_BEGIN_COM_MAP(x)                                                           \
 public:                                                                                \
  typedef x _ComMapClass;                                                               \
  IUnknown* GetUnknown() {                                                              \
    return reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(this) +                  \
                                       _GetEntries(this)->dw);                          \
  }                                                                                     \
  HRESULT _InternalQueryInterface(const GUID& iid, void** out) {                        \
    return KvetInternalQueryInterface(this, _GetEntries(this), iid, out);               \
  }                                                                                     \
  static const KVET::KVET_INTMAP_ENTRY* _GetEntries(const _ComMapClass* self) {         \
    (void)self;                                                                         \
    static const KVET::KVET_INTMAP_ENTRY entries[] = {
#define KVET_COM_INTERFACE_ENTRY(I) \
  {&IID_##I, KVET::OffsetOfInterface<I>(self), KVET_SIMPLEMAPENTRY},
#define KVET_COM_INTERFACE_ENTRY_IID(iid, I) \
  {&(iid), KVET::OffsetOfInterface<I>(self), KVET_SIMPLEMAPENTRY},
#define KVET_COM_INTERFACE_ENTRY2(I, I2) \
  {&IID_##I, KVET::OffsetOfInterface2<I, I2>(self), KVET_SIMPLEMAPENTRY},
#define KVET_COM_INTERFACE_ENTRY2_IID(iid, I, I2) \
  {&(iid), KVET::OffsetOfInterface2<I, I2>(self), KVET_SIMPLEMAPENTRY},
#define KVET_COM_INTERFACE_ENTRY_FUNC(iid, value, func) {&(iid), (value), (func)},
#define KVET_END_COM_MAP()  \
  {nullptr, 0, nullptr}     \
  }                         \
  ;                         \
  return entries;           \
  }

// Counting policies.
struct CComSingleThreadModel {
  static uint32_t Increment(int32_t* count) { return static_cast<uint32_t>(++*count); }
  static uint32_t Decrement(int32_t* count) { return static_cast<uint32_t>(--*count); }
};

struct CComMultiThreadModel {
  static uint32_t Increment(int32_t* count) {
    return static_cast<uint32_t>(QuibAtomicIncrement(count));
  }
  static uint32_t Decrement(int32_t* count) {
    return static_cast<uint32_t>(QuibAtomicDecrement(count));
  }
};

// Root of every component: the count and the per-class hooks with their defaults.
class CComObjectRootBase : public QUIB::TQuibAllocated {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  static void ObjectMain(bool /*starting*/) {}
  static HRESULT UpdateRegistry(bool /*doRegister*/) { return S_OK; }
  // Receives the creator's pv (the class factory takes its instance creator from it).
  void SetVoid(void* /*pv*/) {}

 protected:
  int32_t m_dwRef = 0;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  uint32_t InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  uint32_t InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  // Keep the object alive while FinalConstruct hands out and drops references.
  void InternalFinalConstructAddRef() { InternalAddRef(); }
  void InternalFinalConstructRelease() { InternalRelease(); }
};

// The class actually instantiated for a component class Base. Construction counts the
// object in the module; destruction sets the count to 1 (so that calls made during
// tear-down cannot destroy it again), runs FinalRelease, uncounts it, then Base's
// destructor runs.
template <class Base>
class CComObject : public Base {
 public:
  CComObject() { ModuleLock(); }
  virtual ~CComObject() {
    this->m_dwRef = 1;
    this->FinalRelease();
    ModuleUnlock();
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return this->_InternalQueryInterface(iid, out);
  }
  uint32_t AddRef() override { return this->InternalAddRef(); }
  uint32_t Release() override {
    uint32_t count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }

  // Makes an object with count 0 (the caller takes the first reference) and runs its
  // FinalConstruct; when that gives anything but 0 the object is destroyed, *out is
  // null and that result is returned. E_OUTOFMEMORY when memory runs out.
  static HRESULT CreateInstance(CComObject<Base>** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CComObject<Base>* object = new CComObject<Base>();
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->RunFinalConstruct();
    if (hr != S_OK) {
      delete object;
      return hr;
    }
    *out = object;
    return S_OK;
  }

  HRESULT RunFinalConstruct() {
    this->InternalFinalConstructAddRef();
    HRESULT hr = this->FinalConstruct();
    this->InternalFinalConstructRelease();
    return hr;
  }

  static void* operator new(size_t size) noexcept { return QUIB::TQuibAllocated::operator new(size); }
  static void operator delete(void* block) noexcept { QUIB::TQuibAllocated::operator delete(block); }
};

// Makes a T1, hands it pv, runs FinalConstruct and answers iid. Any non-zero result
// destroys the new object; on success the caller holds the query's one reference.
template <class T1>
class CComCreator {
 public:
  static HRESULT CreateInstance(void* pv, const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    T1* object = new T1();
    if (!object) return E_OUTOFMEMORY;
    object->SetVoid(pv);
    HRESULT hr = object->RunFinalConstruct();
    if (hr == S_OK) hr = object->QueryInterface(iid, out);
    if (hr != S_OK) delete object;
    return hr;
  }
};

// Returns its code and does nothing else.
template <HRESULT code>
class CComFailCreator {
 public:
  static HRESULT CreateInstance(void*, const GUID&, void**) { return code; }
};

// C1 without an outer object, C2 with one.
template <class C1, class C2>
class CComCreator2 {
 public:
  static HRESULT CreateInstance(void* pv, const GUID& iid, void** out) {
    return pv == nullptr ? C1::CreateInstance(pv, iid, out) : C2::CreateInstance(pv, iid, out);
  }
};

// The IUnknown of a component class (through its map) or of an interface pointer.
template <class T>
IUnknown* UnknownOf(T* p) {
  if constexpr (requires { p->GetUnknown(); }) {
    return p->GetUnknown();
  } else {
    return p;
  }
}

// A minimal IUnknown for helper objects that are not components (request contexts and
// the like): single-thread count, answers IID_IUnknown only, deleted at count 0.
class TUnknown : public IUnknown, public QUIB::TQuibAllocated {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_count); }
  uint32_t Release() override {
    uint32_t count = static_cast<uint32_t>(--m_count);
    if (count == 0) delete this;
    return count;
  }
  virtual ~TUnknown() { m_count = 1; }

 private:
  int32_t m_count = 0;
};

}  // namespace KVET

#endif  // CORE_COMPONENT_COM_OBJECT_H
