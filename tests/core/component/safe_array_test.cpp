// SAFEARRAY: creation, bounds, element copies, locking, resizing and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/safe_array.h"
#include "core/component/variant.h"
#include "runtime/alloc_string.h"
#include "tests/support/counting_unknown.h"

namespace {

using ZoltTest::TCountingUnknown;

// Records the order in which the counting objects are released.
std::vector<int> g_releaseOrder;

// Counting object that notes its id on each Release before the count drops, which lets a test see
// the order in which an array lets go of its elements.
class TNumbered : public TCountingUnknown {
 public:
  uint32_t Release() override {
    g_releaseOrder.push_back(id);
    return TCountingUnknown::Release();
  }
  int id = 0;
};

// Makes a one-dimensional array whose valid indexes run from lower to lower + count - 1, so count
// 3 and lower 1 give 1 to 3. The caller owns the result and has to destroy it.
SAFEARRAY* Make(VARTYPE type, uint32_t count, int32_t lower) {
  SAFEARRAYBOUND bound = {count, lower};
  return DwemSafeArrayCreate(type, 1, &bound);
}

struct SLayout {
  VARTYPE type;
  uint32_t size;
};

class SafeArrayLayout : public ::testing::TestWithParam<SLayout> {};

// Runs once per element type and checks the recorded size and type, then that new elements are all
// zero bytes. For VT_VARIANT that means 3 * 16 = 48 bytes.
TEST_P(SafeArrayLayout, ElementSizeAndTypeAreRecorded) {
  SAFEARRAY* array = Make(GetParam().type, 3, 0);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(DwemSafeArrayGetDim(array), 1u);
  EXPECT_EQ(DwemSafeArrayGetElemsize(array), GetParam().size);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(DwemSafeArrayGetVartype(array, &type), S_OK);
  EXPECT_EQ(type, GetParam().type);
  void* data = nullptr;
  ASSERT_EQ(DwemSafeArrayAccessData(array, &data), S_OK);
  for (uint32_t i = 0; i < 3 * GetParam().size; ++i) EXPECT_EQ(static_cast<uint8_t*>(data)[i], 0);
  // AccessData holds a lock on the array, and a locked array refuses to be destroyed, so this must
  // come before the Destroy below.
  EXPECT_EQ(DwemSafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SafeArrayLayout,
    ::testing::Values(SLayout{VT_BSTR, sizeof(void*)}, SLayout{VT_UNKNOWN, sizeof(void*)},
                      SLayout{VT_DISPATCH, sizeof(void*)}, SLayout{VT_VARIANT, 16},
                      SLayout{VT_I1, 1}, SLayout{VT_UI1, 1}, SLayout{VT_I2, 2}, SLayout{VT_BOOL, 2},
                      SLayout{VT_UI2, 2}, SLayout{VT_I4, 4}, SLayout{VT_R4, 4}, SLayout{VT_ERROR, 4},
                      SLayout{VT_UI4, 4}, SLayout{VT_R8, 8}, SLayout{VT_CY, 8}, SLayout{VT_I8, 8},
                      SLayout{VT_UI8, 8}));

TEST(SafeArray, CreationRefusals) {
  // Two valid bounds are supplied so that the refusal of two dimensions comes from the dimension
  // count and not from a missing bound.
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {3, 0}};
  EXPECT_EQ(DwemSafeArrayCreate(VT_DATE, 1, bounds), nullptr);
  EXPECT_EQ(DwemSafeArrayCreate(VT_EMPTY, 1, bounds), nullptr);
  EXPECT_EQ(DwemSafeArrayCreate(VT_I4, 2, bounds), nullptr);
  EXPECT_EQ(DwemSafeArrayCreate(VT_I4, 0, bounds), nullptr);
  EXPECT_EQ(DwemSafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  EXPECT_EQ(DwemSafeArrayGetDim(nullptr), 0u);
  // The function returns a plain uint32_t, so the error code comes back through the size. A caller
  // has to compare against E_INVALIDARG before using the value.
  EXPECT_EQ(DwemSafeArrayGetElemsize(nullptr), static_cast<uint32_t>(E_INVALIDARG));
  EXPECT_EQ(DwemSafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, IndexesFollowTheLowerBound) {
  SAFEARRAY* array = Make(VT_I4, 3, 1);
  ASSERT_NE(array, nullptr);
  for (int32_t index = 1; index <= 3; ++index) {
    int32_t value = index * 10;
    EXPECT_EQ(DwemSafeArrayPutElement(array, &index, &value), S_OK);
  }
  // 0 and 4 lie just outside 1 to 3. The extreme values guard the offset calculation: INT32_MIN
  // minus the lower bound 1 does not fit in an int32_t, so a careless subtraction could wrap into
  // range.
  for (int32_t index : {0, 4, INT32_MIN, INT32_MAX}) {
    int32_t value = 0;
    EXPECT_EQ(DwemSafeArrayPutElement(array, &index, &value), DISP_E_BADINDEX);
    EXPECT_EQ(DwemSafeArrayGetElement(array, &index, &value), DISP_E_BADINDEX);
  }
  int32_t index = 2;
  int32_t value = 0;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &value), S_OK);
  EXPECT_EQ(value, 20);
  void* element = nullptr;
  // Yields the address of the element inside the array, not a copy, so there is nothing for the
  // caller to free.
  ASSERT_EQ(DwemSafeArrayPtrOfIndex(array, &index, &element), S_OK);
  EXPECT_EQ(*static_cast<int32_t*>(element), 20);
  int32_t bound = 0;
  EXPECT_EQ(DwemSafeArrayGetLBound(array, 1, &bound), S_OK);
  EXPECT_EQ(bound, 1);
  // The upper bound is inclusive: 1 + 3 - 1 = 3.
  EXPECT_EQ(DwemSafeArrayGetUBound(array, 1, &bound), S_OK);
  EXPECT_EQ(bound, 3);
  // Dimensions are numbered from 1, so for this array both 0 and 2 are refused.
  EXPECT_EQ(DwemSafeArrayGetLBound(array, 2, &bound), E_INVALIDARG);
  EXPECT_EQ(DwemSafeArrayGetUBound(array, 0, &bound), E_INVALIDARG);
  EXPECT_EQ(DwemSafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, StringsAreCopiedInAndOut) {
  SAFEARRAY* array = Make(VT_BSTR, 2, 0);
  int32_t index = 0;
  std::u16string text = u"hello";
  // For strings PutElement takes the string pointer itself, whereas GetElement takes the address
  // of a BSTR. Numbers are passed by address in both directions.
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, text.data()), S_OK);
  // Changing the source after the call shows that the array kept its own copy, as "hello" is still
  // read back below.
  text[0] = u'J';
  BSTR got = nullptr;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"hello");
  void* element = nullptr;
  DwemSafeArrayPtrOfIndex(array, &index, &element);
  EXPECT_NE(got, *static_cast<BSTR*>(element));  // a new allocation
  // GetElement hands out a new allocation that belongs to the caller.
  QuibFreeString(got);
  // Replacing frees the old string (the leak check would report it otherwise).
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, const_cast<char16_t*>(u"bye")), S_OK);
  index = 1;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &got), S_OK);
  EXPECT_EQ(got, nullptr);  // an element never set
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
}

// Follows the reference count through put, replace, get and destroy. The objects start at 0, so
// count shows exactly the references held by the array and by the test.
TEST(SafeArray, InterfacesGainAndLoseReferences) {
  TCountingUnknown first, second;
  SAFEARRAY* array = Make(VT_UNKNOWN, 1, 0);
  int32_t index = 0;
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, static_cast<IUnknown*>(&first)), S_OK);
  EXPECT_EQ(first.count, 1);
  // Replacing an element releases the old object and takes a reference on the new one, so first
  // drops to 0 and second rises to 1.
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, static_cast<IUnknown*>(&second)), S_OK);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(second.count, 1);
  IUnknown* got = nullptr;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(&second));
  // One reference belongs to the array and one to got. The caller has to release its own, or the
  // count would not reach 0 after Destroy.
  EXPECT_EQ(second.count, 2);
  got->Release();
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
  EXPECT_EQ(second.count, 0);
}

TEST(SafeArray, InterfaceIds) {
  SAFEARRAY* unknowns = Make(VT_UNKNOWN, 1, 0);
  SAFEARRAY* dispatches = Make(VT_DISPATCH, 1, 0);
  SAFEARRAY* numbers = Make(VT_I4, 1, 0);
  GUID iid = GUID_NULL;
  // Without a SetIID call the id follows from the element type. Arrays that do not hold interfaces
  // have none, so both reading and setting it fail for numbers.
  ASSERT_EQ(DwemSafeArrayGetIID(unknowns, &iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, IID_IUnknown));
  ASSERT_EQ(DwemSafeArrayGetIID(dispatches, &iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, IID_IDispatch));
  EXPECT_EQ(DwemSafeArrayGetIID(numbers, &iid), E_INVALIDARG);
  EXPECT_EQ(DwemSafeArraySetIID(numbers, IID_IDispatch), E_INVALIDARG);
  ASSERT_EQ(DwemSafeArraySetIID(unknowns, IID_IClassFactory), S_OK);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(DwemSafeArrayCopy(unknowns, &copy), S_OK);
  ASSERT_EQ(DwemSafeArrayGetIID(copy, &iid), S_OK);
  // The copy carries the id that was set, not the default for VT_UNKNOWN.
  EXPECT_TRUE(IsEqualGUID(iid, IID_IClassFactory));
  for (SAFEARRAY* array : {unknowns, dispatches, numbers, copy}) DwemSafeArrayDestroy(array);
}

TEST(SafeArray, LockingRules) {
  SAFEARRAY* array = Make(VT_UI1, 4, 0);
  // The two calls report a missing lock differently: E_UNEXPECTED from Unlock, E_INVALIDARG from
  // UnaccessData.
  EXPECT_EQ(DwemSafeArrayUnlock(array), E_UNEXPECTED);
  EXPECT_EQ(DwemSafeArrayUnaccessData(array), E_INVALIDARG);
  void* data = nullptr;
  ASSERT_EQ(DwemSafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(data, array->pvData);
  // Locks are counted. AccessData took the first and this is the second, so after one Unlock the
  // array is still locked, and it takes the UnaccessData as well to free it.
  ASSERT_EQ(DwemSafeArrayLock(array), S_OK);
  SAFEARRAYBOUND bound = {8, 0};
  EXPECT_EQ(DwemSafeArrayRedim(array, &bound), DISP_E_ARRAYISLOCKED);
  // A refused Destroy leaves the array intact, which the following calls depend on.
  EXPECT_EQ(DwemSafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(DwemSafeArrayUnlock(array), S_OK);
  EXPECT_EQ(DwemSafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(DwemSafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(DwemSafeArrayRedim(array, &bound), S_OK);
  EXPECT_EQ(DwemSafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, ShrinkingReleasesFromTheLastDown) {
  TNumbered objects[5];
  SAFEARRAY* array = Make(VT_DISPATCH, 5, 1);
  for (int32_t i = 0; i < 5; ++i) {
    objects[i].id = i + 1;
    // The array starts at index 1, so each object's id equals its index.
    int32_t index = i + 1;
    ASSERT_EQ(DwemSafeArrayPutElement(array, &index, static_cast<IDispatch*>(&objects[i])), S_OK);
  }
  g_releaseOrder.clear();
  // Keeps indexes 1 and 2. The three elements cut off are released from the end, hence 5, 4, 3.
  SAFEARRAYBOUND bound = {2, 1};
  ASSERT_EQ(DwemSafeArrayRedim(array, &bound), S_OK);
  EXPECT_EQ(g_releaseOrder, (std::vector<int>{5, 4, 3}));
  int32_t upper = 0;
  DwemSafeArrayGetUBound(array, 1, &upper);
  EXPECT_EQ(upper, 2);

  // Growing keeps the elements and adds empty ones; the lower bound may change too.
  bound = {4, 0};
  ASSERT_EQ(DwemSafeArrayRedim(array, &bound), S_OK);
  // Starts as a non-null pointer, so the null read back from the new slot must have been written
  // by GetElement.
  IDispatch* got = &objects[4];
  int32_t index = 3;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &got), S_OK);
  EXPECT_EQ(got, nullptr);
  // Elements keep their position, not their index. With the lower bound moved from 1 to 0, the
  // object once at index 2 is now at index 1.
  index = 1;
  ASSERT_EQ(DwemSafeArrayGetElement(array, &index, &got), S_OK);
  EXPECT_EQ(got, static_cast<IDispatch*>(&objects[1]));
  got->Release();
  // The Release of got just above was logged too, so the log is cleared to leave just what Destroy
  // does.
  g_releaseOrder.clear();
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
  EXPECT_EQ(g_releaseOrder, (std::vector<int>{2, 1}));
  for (const TNumbered& object : objects) EXPECT_EQ(object.count, 0);
}

TEST(SafeArray, CopyIsDeep) {
  // Given its own address as a non-null start value, so the check below proves that copying a null
  // array sets the output to null.
  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(&none);
  EXPECT_EQ(DwemSafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);

  TCountingUnknown object;
  SAFEARRAY* array = Make(VT_VARIANT, 3, 5);
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"inside");
  int32_t index = 5;
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, &value), S_OK);
  // The array made its own copy of the string, so the local variant still owns the first
  // allocation and has to free it.
  DwemVarClear(&value);
  value.vt = VT_UNKNOWN;
  // The variant merely borrows the object, as no AddRef is made here. It is therefore not cleared
  // afterwards: that would release a reference it never took. The count of 1 below is the array's
  // own.
  value.punkVal = &object;
  index = 6;
  ASSERT_EQ(DwemSafeArrayPutElement(array, &index, &value), S_OK);
  EXPECT_EQ(object.count, 1);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(DwemSafeArrayCopy(array, &copy), S_OK);
  ASSERT_NE(copy, array);
  // Copying the array also copies the variants inside it, so the object gains a second reference,
  // one per array.
  EXPECT_EQ(object.count, 2);
  int32_t lower = 0;
  DwemSafeArrayGetLBound(copy, 1, &lower);
  EXPECT_EQ(lower, 5);
  VARIANT* original = nullptr;
  VARIANT* copied = nullptr;
  index = 5;
  DwemSafeArrayPtrOfIndex(array, &index, reinterpret_cast<void**>(&original));
  DwemSafeArrayPtrOfIndex(copy, &index, reinterpret_cast<void**>(&copied));
  ASSERT_EQ(copied->vt, VT_BSTR);
  EXPECT_NE(copied->bstrVal, original->bstrVal);
  EXPECT_EQ(std::u16string(copied->bstrVal), u"inside");

  VARIANT got;
  ASSERT_EQ(DwemSafeArrayGetElement(copy, &index, &got), S_OK);
  EXPECT_EQ(std::u16string(got.bstrVal), u"inside");
  // The variant read from the copy owns a string of its own, separate from both arrays.
  DwemVarClear(&got);
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
  // Destroying the original gives up just its own reference. The copy stays valid and holds the
  // last one.
  EXPECT_EQ(object.count, 1);
  EXPECT_EQ(DwemSafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(object.count, 0);
  EXPECT_EQ(DwemSafeArrayCopy(copy, nullptr), E_INVALIDARG);
}

TEST(SafeArray, EmptyArrayIsUsable) {
  SAFEARRAY* array = Make(VT_BSTR, 0, 0);
  ASSERT_NE(array, nullptr);
  int32_t upper = 0;
  DwemSafeArrayGetUBound(array, 1, &upper);
  // With no elements the upper bound falls one below the lower: 0 + 0 - 1 = -1. A loop from lower
  // to upper then runs zero times.
  EXPECT_EQ(upper, -1);
  int32_t index = 0;
  BSTR got = nullptr;
  // Even the lower bound itself is not a valid index when the array is empty.
  EXPECT_EQ(DwemSafeArrayGetElement(array, &index, &got), DISP_E_BADINDEX);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(DwemSafeArrayCopy(array, &copy), S_OK);
  EXPECT_EQ(DwemSafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(DwemSafeArrayDestroy(array), S_OK);
}

}  // namespace
