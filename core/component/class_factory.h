// The class factory handed out per creatable class (KVET::CComClassFactory, held by the
// object map as KVET::CComObjectCached<KVET::CComClassFactory>) and KVET::CComCoClass,
// which gives a component class its object-map creators.
//
// Threads: a factory may be used from any thread; its count is atomic and, for the
// cached form, changed under the factory's own lock together with the module count.
#ifndef CORE_COMPONENT_CLASS_FACTORY_H
#define CORE_COMPONENT_CLASS_FACTORY_H

#include "core/component/com_module.h"
#include "core/component/com_object.h"

namespace KVET {

// IClassFactory over one instance creator (taken from the creator's pv).
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(CComClassFactory)
  KVET_COM_INTERFACE_ENTRY(IClassFactory)
  KVET_END_COM_MAP()

  // E_POINTER for a null out; CLASS_E_NOAGGREGATION for an outer object asked for anything but
  // IID_IUnknown; otherwise the instance creator's result (which refuses any outer).
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override;
  // Non-zero adds one to the module lock count, zero takes one away (atomically).
  HRESULT LockServer(int lock) override;

  void SetVoid(void* pv) { m_creator = reinterpret_cast<KvetCreatorFunc>(pv); }

 private:
  KvetCreatorFunc m_creator = nullptr;
};

// The factory as the object map caches it: the map's own reference does not keep the
// module busy, every further reference does.
template <class Base>
class CComObjectCached : public Base {
 public:
  CComObjectCached() { m_cachedLock.Init(); }
  virtual ~CComObjectCached() {
    this->m_dwRef = 1;
    this->FinalRelease();
    m_cachedLock.Term();
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return this->_InternalQueryInterface(iid, out);
  }
  uint32_t AddRef() override {
    m_cachedLock.Lock();
    uint32_t count = this->InternalAddRef();
    if (count == 2) ModuleLock();
    m_cachedLock.Unlock();
    return count;
  }
  uint32_t Release() override {
    m_cachedLock.Lock();
    this->InternalRelease();
    uint32_t count = static_cast<uint32_t>(this->m_dwRef);
    m_cachedLock.Unlock();
    if (count == 0) {
      delete this;
    } else if (count == 1) {
      ModuleUnlock();
    }
    return count;
  }

  HRESULT RunFinalConstruct() {
    this->InternalFinalConstructAddRef();
    HRESULT hr = this->FinalConstruct();
    this->InternalFinalConstructRelease();
    return hr;
  }

  static void* operator new(size_t size) noexcept { return QUIB::TQuibAllocated::operator new(size); }
  static void operator delete(void* block) noexcept { QUIB::TQuibAllocated::operator delete(block); }

 private:
  QUIB::TCritSec m_cachedLock;
};

// Base of every class creatable by class id: its creators (no aggregation) and the
// defaults of its description and category hooks.
template <class T, const CLSID* pclsid>
class CComCoClass {
 public:
  typedef CComCreator2<CComCreator<CComObject<T>>, CComFailCreator<CLASS_E_NOAGGREGATION>>
      _CreatorClass;
  typedef CComCreator<CComObjectCached<CComClassFactory>> _ClassFactoryCreatorClass;

  static constexpr const CLSID* kObjectClsid = pclsid;
  static const CLSID& GetObjectCLSID() { return *pclsid; }
  static const char16_t* GetObjectDescription() { return nullptr; }
  static const KVET_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }
};

}  // namespace KVET

#endif  // CORE_COMPONENT_CLASS_FACTORY_H
