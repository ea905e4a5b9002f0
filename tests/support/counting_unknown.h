// A counting fake object for tests: answers IUnknown and IDispatch, counts AddRef and
// Release, and is never deleted through Release (it lives on the test's stack), so a
// test can check exactly how many references code took and gave back.
#ifndef TESTS_SUPPORT_COUNTING_UNKNOWN_H
#define TESTS_SUPPORT_COUNTING_UNKNOWN_H

#include "interfaces/dispatch.h"

namespace ZoltTest {

class TCountingUnknown : public IDispatch {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IDispatch)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override {
    ++addRefs;
    return static_cast<uint32_t>(++count);
  }
  uint32_t Release() override {
    ++releases;
    return static_cast<uint32_t>(--count);
  }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const GUID&, uint32_t, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                 uint32_t*) override {
    return E_NOTIMPL;
  }

  int32_t count = 0;  // references currently held by others
  int32_t addRefs = 0;
  int32_t releases = 0;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_COUNTING_UNKNOWN_H
