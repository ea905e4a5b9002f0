// The client API's stub templates.
#include <gtest/gtest.h>

#include "core/component/com_ptr.h"
#include "core/component/dispatch_impl.h"
#include "tests/support/module_leak_check.h"

namespace {

// Builds one small object from the stub templates and checks the fixed answers they give. The
// class is put together from templates that take their identifiers as arguments, and its interface
// map decides what QueryInterface finds. The test creates one object, reaches each interface
// through a querying smart pointer, and compares the results with the ids passed to the templates.
const GUID IID_IDual = {0x4D1E0001, 0x77AA, 0x4B3C, {0x9D, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
const GUID DIID_DEvents = {0x4D1E0002, 0x77AA, 0x4B3C, {0x9D, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
const CLSID CLSID_Stub = {0x4D1E0003, 0x77AA, 0x4B3C, {0x9D, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

struct IDual : public IDispatch {
  virtual int32_t Value() = 0;
};

class TStub : public KVET::IDispatchImpl<IDual, &IID_IDual>,
              public KVET::ISupportErrorInfoImpl<&IID_IDual>,
              public KVET::IProvideClassInfo2Impl<&CLSID_Stub, &DIID_DEvents>,
              public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  // IDispatch is answered by way of IDual, which derives from it, so both interfaces share one
  // base of the object.
  KVET_BEGIN_COM_MAP(TStub)
  KVET_COM_INTERFACE_ENTRY(IDual)
  KVET_COM_INTERFACE_ENTRY2(IDispatch, IDual)
  KVET_COM_INTERFACE_ENTRY(ISupportErrorInfo)
  KVET_COM_INTERFACE_ENTRY(IProvideClassInfo2)
  KVET_END_COM_MAP()
  int32_t Value() override { return 8; }
};

class DispatchImplTest : public ZoltTest::TModuleLeakCheck {};

TEST_F(DispatchImplTest, StubsAnswerAsTheClientApiExpects) {
  // This raw pointer is not released here; the smart pointers below hold the references, and the
  // last of them to go destroys the object.
  KVET::CComObject<TStub>* stub = nullptr;
  ASSERT_EQ(KVET::CComObject<TStub>::CreateInstance(&stub), S_OK);
  KVET::CComPtr<IDual> dual(stub);
  KVET::CComQIPtr<IDispatch, &IID_IDispatch> dispatch(stub->GetUnknown());
  ASSERT_NE(dispatch.Get(), nullptr);
  uint32_t count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);

  KVET::CComQIPtr<ISupportErrorInfo, &IID_ISupportErrorInfo> support(stub->GetUnknown());
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDual), S_OK);
  // Only the id given to the template, IID_IDual, is reported as supported. IID_IDispatch gives
  // S_FALSE although the object answers that interface too.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

  KVET::CComQIPtr<IProvideClassInfo2, &IID_IProvideClassInfo2> info(stub->GetUnknown());
  GUID id = GUID_NULL;
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, DIID_DEvents));
  // The only kind accepted above is GUIDKIND_DEFAULT_SOURCE_DISP_IID, which is 1; a kind of 2 is
  // refused as a bad argument.
  EXPECT_EQ(info->GetGUID(2, &id), E_INVALIDARG);
  // The pointer starts as its own address, so finding null afterwards proves that the failing call
  // cleared it.
  ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(&typeInfo);
  EXPECT_EQ(info->GetClassInfo(&typeInfo), E_NOTIMPL);
  EXPECT_EQ(typeInfo, nullptr);
}

}  // namespace
