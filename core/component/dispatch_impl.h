// Stub templates of the client API's objects: KVET::IDispatchImpl<I, piid> (no type
// information: every dispatch operation answers E_NOTIMPL), KVET::ISupportErrorInfoImpl
// and KVET::IProvideClassInfo2Impl. Owner thread only.
#ifndef CORE_COMPONENT_DISPATCH_IMPL_H
#define CORE_COMPONENT_DISPATCH_IMPL_H

#include "core/component/com_object.h"
#include "interfaces/dispatch.h"
#include "interfaces/error_info.h"

namespace KVET {

// The IDispatch operations of a dual interface I. Hosts call I through its table.
template <class I, const GUID* piid>
class IDispatchImpl : public I {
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

// Failures of *piid record error information; those of other interfaces do not.
template <const GUID* piid>
class ISupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(const GUID& iid) override {
    return IsEqualGUID(iid, *piid) ? S_OK : S_FALSE;
  }
};

// Names the class id and the default event interface of an object.
template <const CLSID* pclsid, const GUID* pdiid>
class IProvideClassInfo2Impl : public IProvideClassInfo2 {
 public:
  static const CLSID& GetClassId() { return *pclsid; }

  // No type information is offered.
  HRESULT GetClassInfo(ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetGUID(uint32_t kind, GUID* out) override {
    if (!out) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *out = GUID_NULL;
      return E_INVALIDARG;
    }
    *out = *pdiid;
    return S_OK;
  }
};

}  // namespace KVET

#endif  // CORE_COMPONENT_DISPATCH_IMPL_H
