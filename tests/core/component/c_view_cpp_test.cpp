// The C view of the interface headers against objects made in C++ (c_view_test.c).
#include <gtest/gtest.h>

#include "core/component/class_factory.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/module_leak_check.h"

extern "C" {
uint32_t CViewAddRefRelease(IUnknown* object, uint32_t* afterAddRef);
HRESULT CViewQueryUnknown(IUnknown* object, IUnknown** out);
HRESULT CViewLockServer(IClassFactory* factory, int lock);
IUnknown* CViewCounter(int32_t* count);
size_t CViewVariantSize(void);
int32_t CViewArrayRoundTrip(void);
}

namespace {

TEST(CView, CallsACppObjectThroughItsTable) {
  ZoltTest::TCountingUnknown object;
  object.AddRef();
  uint32_t afterAddRef = 0;
  EXPECT_EQ(CViewAddRefRelease(&object, &afterAddRef), 1u);
  EXPECT_EQ(afterAddRef, 2u);
  EXPECT_EQ(object.addRefs, 2);
  EXPECT_EQ(object.releases, 1);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(CViewQueryUnknown(&object, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(&object));
  EXPECT_EQ(object.count, 2);
}

TEST(CView, ReachesALaterSlotOfADerivedInterface) {
  KVET::CComObjectCached<KVET::CComClassFactory> factory;
  EXPECT_EQ(CViewLockServer(&factory, 1), S_OK);
  EXPECT_EQ(ZoltTest::ModuleLockCount(), 1);
  EXPECT_EQ(CViewLockServer(&factory, 0), S_OK);
  EXPECT_EQ(ZoltTest::ModuleLockCount(), 0);
}

// A C object has a table but no C++ type information, which the sanitizer's vptr check
// would report on every call; the calls themselves are what hosts' C sinks receive.
__attribute__((no_sanitize("vptr"))) void CallCObject(IUnknown* object, int32_t* count) {
  EXPECT_EQ(object->AddRef(), 1u);
  void* out = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(object));
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(*count, 0);
}

TEST(CView, CppCallsAnObjectWrittenInC) {
  int32_t count = 0;
  CallCObject(CViewCounter(&count), &count);
  EXPECT_EQ(CViewVariantSize(), 16u);
}

TEST(CView, VariantAndArrayFunctionsWorkFromC) { EXPECT_EQ(CViewArrayRoundTrip(), 2); }

}  // namespace
