// Interface maps, identity, creation and destruction of components.
#include <gtest/gtest.h>

#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "tests/support/module_leak_check.h"

namespace {

// Builds small components from interface maps and follows them from creation through queries to
// destruction. The creators construct an object, run its FinalConstruct and ask it for the wanted
// interface; the map then decides which pointer a query returns and whether it carries a
// reference. Hooks and destructors append to a shared event log, and the module lock count tells
// whether an object is still alive. CComObject's own CreateInstance hands out an object with no
// reference, so those tests take one before they go on, while the creators return an interface
// already counted.
const GUID IID_IAlpha = {0x6E0A1C11, 0x2B3D, 0x4F50, {0x81, 0x11, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x01}};
const GUID IID_IBeta = {0x6E0A1C12, 0x2B3D, 0x4F50, {0x81, 0x11, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x02}};
const GUID IID_IGamma = {0x6E0A1C13, 0x2B3D, 0x4F50, {0x81, 0x11, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x03}};

struct IAlpha : public IUnknown {
  virtual int32_t Alpha() = 0;
};
// A second interface beside IAlpha gives a class two IUnknown bases, which makes the identity rule
// worth testing.
struct IBeta : public IUnknown {
  virtual int32_t Beta() = 0;
};

using ZoltTest::ModuleLockCount;

// What happened to objects of the test classes, in order.
std::vector<const char*> g_events;
// Starts at -1, a value no lock count in these tests takes, so a hook that did not run cannot pass
// for a count of 0 or 1.
int32_t g_lockInFinalRelease = -1;
int32_t g_lockInDestructor = -1;

// Inherits IUnknown twice, once through each interface. Which of the two stands for the object is
// settled by the first map entry, IAlpha, so the order of the entries matters.
class TTwoFaces : public IAlpha,
                  public IBeta,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TTwoFaces)
  KVET_COM_INTERFACE_ENTRY(IAlpha)
  KVET_COM_INTERFACE_ENTRY(IBeta)
  KVET_END_COM_MAP()

  ~TTwoFaces() {
    g_events.push_back("destructor");
    // This runs after the destructor of the derived CComObject, by which time the object no longer
    // counts in the module: the value is 0.
    g_lockInDestructor = ModuleLockCount();
  }
  void FinalRelease() {
    g_events.push_back("FinalRelease");
    // The object is still counted here, so a lone object records 1.
    g_lockInFinalRelease = ModuleLockCount();
    // Calls made during tear-down must not destroy the object a second time.
    GetUnknown()->AddRef();
    GetUnknown()->Release();
  }
  int32_t Alpha() override { return 1; }
  int32_t Beta() override { return 2; }
};

// A FinalConstruct that gives the result it is told to, after handing out and dropping
// a reference to itself.
HRESULT g_finalConstructResult = S_OK;

class TFallible : public IAlpha, public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TFallible)
  KVET_COM_INTERFACE_ENTRY(IAlpha)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct() {
    IUnknown* self = nullptr;
    // The query takes the count up by one and Release takes it back down. Creation has to protect
    // the object meanwhile, or this Release would destroy it in the middle of its own
    // construction.
    QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    self->Release();
    g_events.push_back("FinalConstruct");
    return g_finalConstructResult;
  }
  void FinalRelease() { g_events.push_back("FinalRelease"); }
  ~TFallible() { g_events.push_back("destructor"); }
  int32_t Alpha() override { return 3; }
};

class ComObjectTest : public ZoltTest::TModuleLeakCheck {
 protected:
  void SetUp() override {
    TModuleLeakCheck::SetUp();
    g_events.clear();
    g_finalConstructResult = S_OK;
  }
};

// Picks between two creators: without an outer object the first builds a TTwoFaces, and with one
// the second just returns CLASS_E_NOAGGREGATION.
typedef KVET::CComCreator2<KVET::CComCreator<KVET::CComObject<TTwoFaces>>,
                           KVET::CComFailCreator<CLASS_E_NOAGGREGATION>>
    TTwoFacesCreator;

TEST_F(ComObjectTest, IUnknownIsTheFirstEntryWhicheverPartIsAsked) {
  IAlpha* alpha = nullptr;
  ASSERT_EQ(TTwoFacesCreator::CreateInstance(nullptr, IID_IAlpha, reinterpret_cast<void**>(&alpha)), S_OK);
  EXPECT_EQ(ModuleLockCount(), 1);
  IBeta* beta = nullptr;
  ASSERT_EQ(alpha->QueryInterface(IID_IBeta, reinterpret_cast<void**>(&beta)), S_OK);
  // The two interfaces are separate base parts of one object, so their addresses differ. Comparing
  // them says nothing about identity; only the IUnknown pointers fetched below do.
  ASSERT_NE(static_cast<void*>(beta), static_cast<void*>(alpha));
  EXPECT_EQ(beta->Beta(), 2);

  IUnknown* fromAlpha = nullptr;
  IUnknown* fromBeta = nullptr;
  ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromAlpha)), S_OK);
  ASSERT_EQ(beta->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromBeta)), S_OK);
  EXPECT_EQ(fromAlpha, fromBeta);
  EXPECT_EQ(static_cast<void*>(fromAlpha), static_cast<void*>(alpha));
  // Four references: the creation's and three queries'.
  EXPECT_EQ(alpha->AddRef(), 5u);
  EXPECT_EQ(alpha->Release(), 4u);
  // Three releases take the count from 4 to 1 through three different pointers, as the parts share
  // one counter. The last one returns 0 and destroys the object.
  fromAlpha->Release();
  fromBeta->Release();
  beta->Release();
  EXPECT_EQ(alpha->Release(), 0u);
}

TEST_F(ComObjectTest, UnknownIdIsRefusedAndOutIsCleared) {
  KVET::CComPtr<IAlpha> alpha;
  ASSERT_EQ(TTwoFacesCreator::CreateInstance(nullptr, IID_IAlpha, reinterpret_cast<void**>(&alpha)), S_OK);
  // Points at itself just to be non-null, so that the null seen later was written by the call.
  void* out = &out;
  EXPECT_EQ(alpha->QueryInterface(IID_IGamma, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(alpha->QueryInterface(IID_IGamma, nullptr), E_POINTER);
  // The creator's query decides: an id the class does not answer fails the creation.
  out = &out;
  EXPECT_EQ(TTwoFacesCreator::CreateInstance(nullptr, IID_IGamma, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComObjectTest, DestructionRunsFinalReleaseThenUncountsThenDestructor) {
  IAlpha* alpha = nullptr;
  ASSERT_EQ(TTwoFacesCreator::CreateInstance(nullptr, IID_IAlpha, reinterpret_cast<void**>(&alpha)), S_OK);
  alpha->Release();
  // A single "FinalRelease" shows that the AddRef and Release made inside that hook did not start
  // the destruction again.
  EXPECT_EQ(g_events, (std::vector<const char*>{"FinalRelease", "destructor"}));
  EXPECT_EQ(g_lockInFinalRelease, 1);
  EXPECT_EQ(g_lockInDestructor, 0);
}

TEST_F(ComObjectTest, OuterObjectIsRefused) {
  KVET::CComObject<TTwoFaces>* outerObject = nullptr;
  ASSERT_EQ(KVET::CComObject<TTwoFaces>::CreateInstance(&outerObject), S_OK);
  // The object comes with count 0; this pointer takes the first reference and destroys the object
  // when the test ends.
  KVET::CComPtr<IAlpha> outer(outerObject);
  void* out = &out;
  EXPECT_EQ(TTwoFacesCreator::CreateInstance(outerObject->GetUnknown(), IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);

  KVET::CComObjectCached<KVET::CComClassFactory> factory;
  // The factory stores the creator as an untyped pointer and calls it from CreateInstance, so it
  // must have the signature the factory expects.
  factory.SetVoid(reinterpret_cast<void*>(&TTwoFacesCreator::CreateInstance));
  out = &out;
  EXPECT_EQ(factory.CreateInstance(outerObject->GetUnknown(), IID_IAlpha, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  // Asking for IUnknown, the one interface an aggregated object may be created with, does not
  // help: the class still refuses an outer object.
  EXPECT_EQ(factory.CreateInstance(outerObject->GetUnknown(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory.CreateInstance(nullptr, IID_IAlpha, nullptr), E_POINTER);
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_IBeta, &out), S_OK);
  // The void pointer holds an IBeta, so it must be cast back to IBeta; a cast to IAlpha would use
  // the wrong base part.
  static_cast<IBeta*>(out)->Release();
}

class FinalConstructFailure : public ComObjectTest,
                              public ::testing::WithParamInterface<HRESULT> {};

// Covers both ways of creating an object. Each must destroy what it built through the normal path,
// FinalRelease before the destructor, clear the out pointer and pass on the exact result.
TEST_P(FinalConstructFailure, DestroysTheObjectAndReturnsTheResult) {
  g_finalConstructResult = GetParam();
  typedef KVET::CComCreator<KVET::CComObject<TFallible>> TCreator;
  void* out = &out;
  EXPECT_EQ(TCreator::CreateInstance(nullptr, IID_IAlpha, &out), GetParam());
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_events, (std::vector<const char*>{"FinalConstruct", "FinalRelease", "destructor"}));

  // The second way of creation starts with an empty log, or its three events would follow the
  // first three.
  g_events.clear();
  KVET::CComObject<TFallible>* object = reinterpret_cast<KVET::CComObject<TFallible>*>(&out);
  EXPECT_EQ(KVET::CComObject<TFallible>::CreateInstance(&object), GetParam());
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(g_events, (std::vector<const char*>{"FinalConstruct", "FinalRelease", "destructor"}));
}

// S_FALSE passes the usual success test for an HRESULT, yet here it must fail the creation like
// E_FAIL: anything but S_OK from FinalConstruct does.
INSTANTIATE_TEST_SUITE_P(Results, FinalConstructFailure, ::testing::Values(E_FAIL, S_FALSE));

TEST_F(ComObjectTest, FinalConstructMayTakeAndDropReferences) {
  KVET::CComObject<TFallible>* object = nullptr;
  ASSERT_EQ(KVET::CComObject<TFallible>::CreateInstance(&object), S_OK);
  // Handed out with count 0: the caller takes the first reference.
  EXPECT_EQ(object->AddRef(), 1u);
  // No "FinalRelease" has been logged, so the reference dropped inside FinalConstruct did not
  // destroy the object.
  EXPECT_EQ(g_events, (std::vector<const char*>{"FinalConstruct"}));
  EXPECT_EQ(object->Release(), 0u);
}

// A map with a blind entry that declines, a function entry with an id that fails, and a
// function entry that answers GUID_NULL with a raw pointer and no reference.
int g_rawHandle = 7;

// S_FALSE means "not mine", and the walk goes on to the next entry.
HRESULT Decline(void*, const GUID&, void**, uint32_t) { return S_FALSE; }
// A real error from an entry whose id matches becomes the result of the query.
HRESULT Fail(void*, const GUID&, void**, uint32_t) { return E_ACCESSDENIED; }
// Writes the address for whatever id it is called with and adds no reference, so the caller has
// nothing to release.
HRESULT RawHandle(void*, const GUID&, void** out, uint32_t) {
  *out = &g_rawHandle;
  return S_OK;
}

// The entries are tried in order. The blind one has no id and so is also asked about ids meant for
// later entries; Decline lets those through.
class TMapKinds : public IAlpha, public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TMapKinds)
  KVET_COM_INTERFACE_ENTRY(IAlpha)
  {nullptr, 0, &Decline},
  KVET_COM_INTERFACE_ENTRY_FUNC(IID_IBeta, 0, &Fail)
  KVET_COM_INTERFACE_ENTRY_FUNC(GUID_NULL, 0, &RawHandle)
  KVET_COM_INTERFACE_ENTRY_FUNC(IID_IGamma, 0, &RawHandle)
  KVET_END_COM_MAP()
  int32_t Alpha() override { return 4; }
};

TEST_F(ComObjectTest, FunctionAndBlindEntriesFollowTheWalkRules) {
  KVET::CComObject<TMapKinds>* object = nullptr;
  ASSERT_EQ(KVET::CComObject<TMapKinds>::CreateInstance(&object), S_OK);
  KVET::CComPtr<IAlpha> hold(object);
  void* out = nullptr;
  EXPECT_EQ(object->QueryInterface(GUID_NULL, &out), S_OK);
  EXPECT_EQ(out, &g_rawHandle);
  // The failing entry with an id stops the walk before the later entry for IID_IBeta.
  EXPECT_EQ(object->QueryInterface(IID_IBeta, &out), E_ACCESSDENIED);
  // This entry lies behind both Decline and Fail. Decline passes the query on, and Fail is not
  // asked because its id is IID_IBeta.
  EXPECT_EQ(object->QueryInterface(IID_IGamma, &out), S_OK);
  EXPECT_EQ(out, &g_rawHandle);
  EXPECT_EQ(object->AddRef(), 2u);  // no query above added a reference
  object->Release();
}

// Implements IAlpha but does not list it. Queries go by the map and not by the base classes, so
// IID_IAlpha is refused.
class TEmptyMap : public IAlpha, public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TEmptyMap)
  KVET_END_COM_MAP()
  int32_t Alpha() override { return 5; }
};

TEST_F(ComObjectTest, EmptyMapAnswersOnlyIUnknownWithTheObjectItself) {
  KVET::CComObject<TEmptyMap>* object = nullptr;
  ASSERT_EQ(KVET::CComObject<TEmptyMap>::CreateInstance(&object), S_OK);
  KVET::CComPtr<IAlpha> hold(object);
  void* out = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(object));
  // Gives back the query's reference. The cast holds because IAlpha, the first base, puts an
  // IUnknown at the start of the object.
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(object->QueryInterface(IID_IAlpha, &out), E_NOINTERFACE);
}

// References to the object run: hold 1, slot 2, unchanged by the self-assignment, 1 after the
// failed query, 2 with beta in slot, 3 with typed, 4 with copy. Releasing typed, slot and hold
// leaves 1, which copy drops. One reference too many would keep the last lock count at 1.
TEST_F(ComObjectTest, SmartPointerAssignmentKeepsOneReference) {
  KVET::CComObject<TTwoFaces>* object = nullptr;
  ASSERT_EQ(KVET::CComObject<TTwoFaces>::CreateInstance(&object), S_OK);
  KVET::CComPtr<IAlpha> hold(object);
  IUnknown* slot = nullptr;
  EXPECT_EQ(KvetComPtrAssign(&slot, object->GetUnknown()), object->GetUnknown());
  EXPECT_EQ(KvetComPtrAssign(&slot, slot), object->GetUnknown());  // self-assignment
  // The object does not answer IID_IGamma, so the slot ends up null and its earlier reference is
  // released rather than kept.
  EXPECT_EQ(KvetComQIPtrAssign(&slot, object->GetUnknown(), IID_IGamma), nullptr);
  EXPECT_EQ(slot, nullptr);
  IUnknown* beta = KvetComQIPtrAssign(&slot, object->GetUnknown(), IID_IBeta);
  EXPECT_EQ(static_cast<void*>(beta), static_cast<void*>(static_cast<IBeta*>(object)));

  KVET::CComQIPtr<IBeta, &IID_IBeta> typed(object->GetUnknown());
  EXPECT_EQ(typed->Beta(), 2);
  KVET::CComPtr<IBeta> copy = typed;
  typed.Release();
  // Assigning null is how a raw slot gives up its reference; unlike the smart pointers, it has no
  // destructor to do so.
  KvetComPtrAssign(&slot, nullptr);
  hold.Release();
  EXPECT_EQ(ModuleLockCount(), 1);
  copy = nullptr;
  EXPECT_EQ(ModuleLockCount(), 0);
}

// A new TUnknown starts with count 0: the query takes the first reference, the refused one adds
// none, and a single Release therefore returns 0 and destroys the helper.
TEST_F(ComObjectTest, TUnknownAnswersOnlyIUnknown) {
  auto* helper = new KVET::TUnknown();
  ASSERT_NE(helper, nullptr);
  void* out = nullptr;
  ASSERT_EQ(helper->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(helper));
  EXPECT_EQ(helper->QueryInterface(IID_IAlpha, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(helper->Release(), 0u);
}

}  // namespace

// Under AddressSanitizer an impossible allocation must give null, as the C library's
// allocator does, rather than abort the test program.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  // The sanitizer's runtime finds this function by its fixed name, so it needs C linkage and must
  // be neither dropped nor hidden by the linker.
  return "allocator_may_return_null=1";
}

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
// Too large for any allocator: creation must report the failure, not throw or crash,
// and construct nothing.
int g_hugeConstructed = 0;

// The constructor counts its runs, which shows whether creation tried to build an object in memory
// it did not get.
class THuge : public IAlpha, public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(THuge)
  KVET_COM_INTERFACE_ENTRY(IAlpha)
  KVET_END_COM_MAP()
  THuge() { ++g_hugeConstructed; }
  int32_t Alpha() override { return 6; }

 private:
  // 2 to the power 50 bytes, one pebibyte. The shift needs a size_t wider than 32 bits, hence the
  // condition around this block.
  char m_bulk[size_t{1} << 50];
};

// Both ways of creation must turn the failed allocation into E_OUTOFMEMORY and clear the out
// pointer, which starts non-null.
TEST_F(ComObjectTest, OutOfMemoryReachesTheCaller) {
  KVET::CComObject<THuge>* object = reinterpret_cast<KVET::CComObject<THuge>*>(&object);
  EXPECT_EQ(KVET::CComObject<THuge>::CreateInstance(&object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  void* out = &out;
  EXPECT_EQ((KVET::CComCreator<KVET::CComObject<THuge>>::CreateInstance(nullptr, IID_IAlpha, &out)),
            E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_hugeConstructed, 0);
}
#endif

TEST(KvetVersion, Is0x400) { EXPECT_EQ(KvetGetVersion(), 0x400u); }

}  // namespace
