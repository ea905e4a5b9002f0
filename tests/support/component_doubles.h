// The kit for component doubles in tests: an IUnknown over a list of interface ids
// whose reference count never deletes it (it lives on the test's stack, in a fixture
// or for a whole fuzz run), one that answers no interface, a heap count that deletes,
// class objects that hand out one existing object or what a creator function makes,
// and a class-id override that registers a class object for its scope. A double
// answering several interfaces takes ZOLT_TEST_FAKE_UNKNOWN (fake_object.h); one that
// must also answer IDispatch, TCountingUnknown (counting_unknown.h).
#ifndef TESTS_SUPPORT_COMPONENT_DOUBLES_H
#define TESTS_SUPPORT_COMPONENT_DOUBLES_H

#include <stdlib.h>

#include <functional>

#include "interfaces/dwem_api.h"
#include "interfaces/unknown.h"

namespace ZoltTest {

// Counts its references and is never deleted through Release, so a test can check
// that code gave back every reference it took. QueryInterface is left to the class.
template <class Base>
class TStackRefs : public Base {
 public:
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  int32_t refs = 0;
};

// A heap object whose count deletes it when it falls to 0. QueryInterface is left to
// the class.
template <class Base>
class THeapRefs : public Base {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  uint32_t m_refs = 0;
};

// A stack object that answers IID_IUnknown and each of Iids with itself as Base (each
// id names Base or an interface Base derives from singly), adding a reference.
template <class Base, const GUID*... Iids>
class TStackUnknown : public TStackRefs<Base> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !(IsEqualGUID(iid, *Iids) || ...)) {
      return E_NOINTERFACE;
    }
    this->AddRef();
    *out = static_cast<Base*>(this);
    return S_OK;
  }
};

// A stack object that answers no interface, not even IID_IUnknown: an owner or
// requestor the code under test only calls back.
template <class Base>
class TStackNoInterface : public TStackRefs<Base> {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
};

// A stack class object whose instances come from a creator function (by default none:
// E_FAIL). It counts the instances asked for.
class TClassFactory : public TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  using TCreator = std::function<HRESULT(const GUID& iid, void** out)>;
  TClassFactory() = default;
  explicit TClassFactory(TCreator creator) : creator(std::move(creator)) {}
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ++created;
    return creator ? creator(iid, out) : E_FAIL;
  }
  HRESULT LockServer(int) override { return S_OK; }

  TCreator creator;
  int created = 0;
};

// Makes a new TObject (default-constructed, deleted by its last Release) and queries it
// for iid; the creator for a TClassFactory making objects of one class.
template <class TObject>
HRESULT CreateNew(const GUID& iid, void** out) {
  auto* object = new TObject();
  object->AddRef();
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// A class object handing out one existing object (queried for the asked interface);
// none set: E_FAIL.
class TObjectFactory : public TClassFactory {
 public:
  explicit TObjectFactory(IUnknown* object = nullptr)
      : TClassFactory([this](const GUID& iid, void** out) {
          return this->object ? this->object->QueryInterface(iid, out) : E_FAIL;
        }),
        object(object) {}
  IUnknown* object;
};

// Makes class_object the class object of clsid for the scope; on exit the registration
// is removed, so the class id finds its own class again. A registration that fails (the
// runtime not started) ends the run.
class TScopedClass {
 public:
  TScopedClass(const GUID& clsid, IUnknown* class_object) : m_clsid(clsid) {
    if (DwemRegisterClassObject(clsid, class_object) != S_OK) abort();
  }
  ~TScopedClass() { DwemUnregisterClassObject(m_clsid); }
  TScopedClass(const TScopedClass&) = delete;
  TScopedClass& operator=(const TScopedClass&) = delete;

 private:
  GUID m_clsid;
};

// Over clsid for the scope: a class object handing out `object` (queried for the asked
// interface; null: creation fails with E_FAIL). `created` counts the requests.
class TClassOverride : public TObjectFactory {
 public:
  TClassOverride(const GUID& clsid, IUnknown* object)
      : TObjectFactory(object), m_scope(clsid, static_cast<IClassFactory*>(this)) {}

 private:
  TScopedClass m_scope;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_COMPONENT_DOUBLES_H
