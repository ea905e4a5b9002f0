// The error object, the process-wide slot and KvetSetErrorInfo.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/component/error_info.h"
#include "tests/support/module_leak_check.h"

namespace {

// Tests the error object by itself, then the one slot the process keeps for the current error, and
// last the helper that fills an object and puts it in that slot. Objects are reference counted:
// the slot holds one reference and each successful DwemGetErrorInfo hands out another, which the
// tests follow through the values Release returns. Strings from the getters belong to the caller
// and go through Take, which copies and then frees them.
const GUID IID_ITested = {0x0C1D2E3F, 0x4A5B, 0x6C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};

std::u16string Take(char16_t* text) {
  std::u16string value = text ? text : u"";
  QuibFreeString(text);
  return value;
}

class ErrorInfoTest : public ZoltTest::TModuleLeakCheck {
 protected:
  // The slot outlives a test and keeps its object alive. It has to be emptied before the base
  // class makes its check, or the last error set would still be there.
  void TearDown() override {
    DwemSetErrorInfo(nullptr);
    TModuleLeakCheck::TearDown();
  }

  // Returns a new reference that the caller must release; the slot keeps its own.
  IErrorInfo* Current() {
    IErrorInfo* info = nullptr;
    EXPECT_EQ(DwemGetErrorInfo(&info), S_OK);
    return info;
  }
};

TEST_F(ErrorInfoTest, ObjectStoresCopiesAndAnswersBothInterfaces) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(DwemCreateErrorInfo(&create), S_OK);
  std::u16string description = u"disk full";
  EXPECT_EQ(create->SetDescription(description.c_str()), S_OK);
  // Changing the caller's buffer after the call shows that the object took a copy: the description
  // read back below is still "disk full".
  description[0] = u'X';
  EXPECT_EQ(create->SetSource(u"Zolt.Buffer"), S_OK);
  EXPECT_EQ(create->SetHelpFile(u"help.txt"), S_OK);
  EXPECT_EQ(create->SetHelpContext(12), S_OK);
  EXPECT_EQ(create->SetGUID(IID_ITested), S_OK);

  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  // Component identity: asking for IUnknown through either interface must give the same pointer,
  // since callers compare objects that way.
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<void*>(a), static_cast<void*>(info));
  a->Release();
  b->Release();
  // Starts as a non-null value, so the null seen below was written by the refused query.
  void* none = &none;
  EXPECT_EQ(info->QueryInterface(IID_ISupportErrorInfo, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  char16_t* text = nullptr;
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(Take(text), u"disk full");
  ASSERT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(Take(text), u"Zolt.Buffer");
  ASSERT_EQ(info->GetHelpFile(&text), S_OK);
  EXPECT_EQ(Take(text), u"help.txt");
  uint32_t context = 0;
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 12u);
  GUID iid = GUID_NULL;
  EXPECT_EQ(info->GetGUID(&iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, IID_ITested));
  EXPECT_EQ(info->GetDescription(nullptr), E_POINTER);
  EXPECT_EQ(info->GetGUID(nullptr), E_POINTER);
  EXPECT_EQ(info->GetHelpContext(nullptr), E_POINTER);
  info->Release();
  // A count of 0 shows that a, b and info were each given back and that the refused query took no
  // reference.
  EXPECT_EQ(create->Release(), 0u);
  EXPECT_EQ(DwemCreateErrorInfo(nullptr), E_POINTER);
}

TEST_F(ErrorInfoTest, SlotHandsOutItsObjectWithoutClearingIt) {
  IErrorInfo* none = reinterpret_cast<IErrorInfo*>(&none);
  // An empty slot is no failure: it answers S_FALSE and sets the pointer to null.
  EXPECT_EQ(DwemGetErrorInfo(&none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(DwemGetErrorInfo(nullptr), E_POINTER);

  // The helper returns the code it was given, so a caller can record an error and return it in one
  // statement.
  EXPECT_EQ(KvetSetErrorInfo(GUID_NULL, u"first", 0, nullptr, IID_ITested, E_FAIL), E_FAIL);
  IErrorInfo* one = Current();
  IErrorInfo* two = Current();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one, two);
  // Three references exist before this call: the slot's, one's and two's. Releasing one leaves 2.
  EXPECT_EQ(one->Release(), 2u);  // the slot's reference and two's remain
  two->Release();

  // A new error replaces the old one, which loses the slot's reference.
  IErrorInfo* old = Current();
  EXPECT_EQ(KvetSetErrorInfo(GUID_NULL, u"second", 0, nullptr, IID_ITested, E_INVALIDARG), E_INVALIDARG);
  // The old object had two references, the slot's and this one. The new error took away the first,
  // so this release brings the count to 0.
  EXPECT_EQ(old->Release(), 0u);
  IErrorInfo* now = Current();
  char16_t* text = nullptr;
  now->GetDescription(&text);
  EXPECT_EQ(Take(text), u"second");
  now->Release();
}

TEST_F(ErrorInfoTest, KvetSetErrorInfoRecordsHelpOnlyWithBothParts) {
  // Two rules meet here: a success code passed in comes back as DISP_E_EXCEPTION, and a help file
  // given with context 0 is not stored.
  EXPECT_EQ(KvetSetErrorInfo(GUID_NULL, u"no context", 0, u"help.txt", IID_ITested, S_OK),
            DISP_E_EXCEPTION);
  IErrorInfo* info = Current();
  char16_t* text = nullptr;
  ASSERT_EQ(info->GetHelpFile(&text), S_OK);
  EXPECT_EQ(Take(text), u"");
  ASSERT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(Take(text), u"");
  GUID iid = GUID_NULL;
  info->GetGUID(&iid);
  EXPECT_TRUE(IsEqualGUID(iid, IID_ITested));
  info->Release();

  // With both a context (7) and a file, the two are recorded, and E_NOTIMPL comes back unchanged.
  EXPECT_EQ(KvetSetErrorInfo(GUID_NULL, u"with help", 7, u"help.txt", GUID_NULL, E_NOTIMPL), E_NOTIMPL);
  info = Current();
  uint32_t context = 0;
  info->GetHelpContext(&context);
  EXPECT_EQ(context, 7u);
  info->GetHelpFile(&text);
  EXPECT_EQ(Take(text), u"help.txt");
  info->Release();
}

TEST_F(ErrorInfoTest, SlotIsSafeAcrossThreads) {
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      KvetSetErrorInfo(GUID_NULL, u"racing", 0, nullptr, GUID_NULL, E_FAIL);
      IErrorInfo* info = nullptr;
      // The object may be one the other thread set, and it may be replaced in the slot at once;
      // the reference taken by the get keeps it alive until this release.
      if (DwemGetErrorInfo(&info) == S_OK) info->Release();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Neither thread clears the slot, so after both have ended it must still hold the last error
  // set.
  IErrorInfo* info = Current();
  ASSERT_NE(info, nullptr);
  info->Release();
}

}  // namespace
