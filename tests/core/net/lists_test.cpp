/*
 * Exercises the string list and the object list through their COM interfaces, each created by
 * class id. A string test fills a list with NewStrings, edits it, and reads everything back with
 * Joined as one comma-separated text, so contents and order are checked together. The object tests
 * watch the reference counts of counting objects to see when the list takes and drops its
 * references. Out-of-range indexes and null outputs are checked by result code next to the normal
 * calls.
 */
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/counting_unknown.h"

namespace {

using NetTest::Printable;
using NetTest::Take;

class ListsTest : public ZoltTest::TCoreFixture {
 protected:
  KVET::CComPtr<IStringList> NewStrings(std::initializer_list<const char16_t*> texts) {
    KVET::CComPtr<IStringList> list;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList,
                                       reinterpret_cast<void**>(&list)),
              S_OK);
    for (const char16_t* t : texts) EXPECT_EQ(list->AddString(t), S_OK);
    return list;
  }
  // GetString hands over an allocated string for each element, and Take copies and frees it.
  // Elements are separated by a bare comma, so test texts should not contain one.
  std::string Joined(IStringList* list) {
    int32_t count = 0;
    list->GetCount(&count);
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
      char16_t* text = nullptr;
      list->GetString(i, &text);
      out += (i ? "," : "") + Printable(Take(text));
    }
    return out;
  }
  KVET::CComPtr<IObjectList> NewObjects() {
    KVET::CComPtr<IObjectList> list;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList,
                                       reinterpret_cast<void**>(&list)),
              S_OK);
    return list;
  }
};

TEST_F(ListsTest, StringListEditsByIndex) {
  auto list = NewStrings({u"a", u"b"});
  // An index equal to the count appends: 2 is accepted with two strings, while 4 is refused once
  // there are three.
  EXPECT_EQ(list->InsertString(2, u"c"), S_OK);
  EXPECT_EQ(list->InsertString(4, u"x"), E_INVALIDARG);
  EXPECT_EQ(list->InsertString(0, u"z"), S_OK);
  EXPECT_EQ(list->SetString(1, u"A"), S_OK);
  // SetString needs an existing element, so with four strings index 4 is already out of range.
  EXPECT_EQ(list->SetString(4, u"x"), E_INVALIDARG);
  EXPECT_EQ(Joined(list), "z,A,b,c");
  EXPECT_EQ(list->RemoveString(0), S_OK);
  EXPECT_EQ(list->RemoveString(3), E_INVALIDARG);
  char16_t* text = nullptr;
  EXPECT_EQ(list->GetString(-1, &text), E_INVALIDARG);
  EXPECT_EQ(list->GetString(0, nullptr), E_POINTER);
  EXPECT_EQ(Joined(list), "A,b,c");
  EXPECT_EQ(list->RemoveAll(), S_OK);
  int32_t count = -1;
  EXPECT_EQ(list->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(ListsTest, StringListKeepsCopies) {
  std::u16string text = u"abc";
  auto list = NewStrings({text.c_str()});
  // Changes the caller's buffer after the add; a list that kept only the pointer would now read
  // "Xbc".
  text[0] = u'X';
  EXPECT_EQ(Joined(list), "abc");
}

TEST_F(ListsTest, FindStringIsExactFromStart) {
  auto list = NewStrings({u"a", u"b", u"a"});
  int32_t index = -1;
  // Starting at 1 skips the match at 0 and finds the one at 2.
  EXPECT_EQ(list->FindString(u"a", 1, &index), S_OK);
  EXPECT_EQ(index, 2);
  // The comparison is case-sensitive. A failed search still overwrites the index, here from 2 to
  // 0, so callers must test the result code.
  EXPECT_EQ(list->FindString(u"A", 0, &index), E_FAIL);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list->FindString(u"a", -5, &index), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list->FindString(u"a", 0, nullptr), E_POINTER);
}

TEST_F(ListsTest, SortOrders) {
  // Exact puts "B" (0x42) before "a" (0x61). NoCase treats "b" and "B" as equal and leaves them in
  // input order. Normal places "bb" before "B b", unlike a code unit comparison. The undefined
  // order 7 gives "B,b", as Exact would.
  struct SCase {
    StringListSortOrder order;
    std::initializer_list<const char16_t*> in;
    const char* out;
  } cases[] = {
      {StringListSortOrder_Normal, {u"bb", u"A", u"B b"}, "A,bb,B b"},
      {StringListSortOrder_Exact, {u"b", u"B", u"a"}, "B,a,b"},
      {StringListSortOrder_NoCase, {u"b", u"B", u"a"}, "a,b,B"},
      {static_cast<StringListSortOrder>(7), {u"b", u"B"}, "B,b"},
      {StringListSortOrder_Exact,
       {u"m", u"c", u"x", u"a", u"q", u"b", u"z", u"e", u"k", u"d", u"y", u"f", u"p", u"g", u"h",
        u"o", u"i", u"n", u"j", u"l", u"r", u"s", u"t", u"u", u"v", u"w"},
       "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z"},
  };
  for (const SCase& c : cases) {
    auto list = NewStrings(c.in);
    EXPECT_EQ(list->Sort(c.order), S_OK);
    EXPECT_EQ(Joined(list), c.out);
  }
}

TEST_F(ListsTest, StringListCloneIsIndependent) {
  auto list = NewStrings({u"a", u"b"});
  KVET::CComPtr<IStringList> copy;
  ASSERT_EQ(list->Clone(&copy), S_OK);
  EXPECT_EQ(list->Clone(nullptr), E_POINTER);
  copy->SetString(0, u"x");
  EXPECT_EQ(Joined(list), "a,b");
  EXPECT_EQ(Joined(copy), "x,b");
}

TEST_F(ListsTest, ObjectListHoldsIdentitiesWithReferences) {
  auto list = NewObjects();
  // Both counts start at 0, so every reference counted below is one held by the list or handed out
  // by it.
  ZoltTest::TCountingUnknown a, b;
  IDispatch* aAsDispatch = &a;
  EXPECT_EQ(list->AddObject(aAsDispatch), S_OK);
  EXPECT_EQ(list->AddObject(nullptr), E_POINTER);
  EXPECT_EQ(list->InsertObject(0, &b), S_OK);
  EXPECT_EQ(list->InsertObject(3, &b), E_INVALIDARG);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(b.count, 1);

  int32_t index = -1;
  EXPECT_EQ(list->FindObject(aAsDispatch, 0, &index), S_OK) << "found through another interface";
  EXPECT_EQ(index, 1);
  // The search starts after b's only entry at 0, so it fails and resets the index.
  EXPECT_EQ(list->FindObject(&b, 1, &index), E_FAIL);
  EXPECT_EQ(index, 0);

  IUnknown* got = nullptr;
  EXPECT_EQ(list->GetObject(2, &got), E_INVALIDARG);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(list->GetObject(1, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(&a));
  // GetObject returned its own reference; without this Release the counts below would be one too
  // high.
  got->Release();

  // Starts non-null so that the check below proves a failed call clears the output.
  void* buffer = reinterpret_cast<void*>(1);
  EXPECT_EQ(list->GetObjectWithInterface(0, IID_IBuffer, &buffer), E_NOINTERFACE);
  EXPECT_EQ(buffer, nullptr);

  // Replacing b drops its reference and takes a second one on a, since the same object may be
  // listed twice.
  EXPECT_EQ(list->SetObject(0, &a), S_OK);
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(list->RemoveObject(0), S_OK);
  EXPECT_EQ(a.count, 1);
  // The list is declared before a and b and so outlives them; it must let go of a here.
  EXPECT_EQ(list->RemoveAll(), S_OK);
  EXPECT_EQ(a.count, 0);
}

TEST_F(ListsTest, ObjectListCloneSharesTheObjects) {
  auto list = NewObjects();
  KVET::CComPtr<IStringList> element;
  DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(&element));
  list->AddObject(element);
  KVET::CComPtr<IObjectList> copy;
  ASSERT_EQ(list->Clone(&copy), S_OK);
  KVET::CComPtr<IStringList> viaCopy, viaList;
  ASSERT_EQ(copy->GetObjectWithInterface(0, IID_IStringList, reinterpret_cast<void**>(&viaCopy)), S_OK);
  ASSERT_EQ(list->GetObjectWithInterface(0, IID_IStringList, reinterpret_cast<void**>(&viaList)), S_OK);
  // Adds through the clone's element and counts through the original's: 1 shows that both lists
  // hold the same object.
  viaCopy->AddString(u"seen");
  int32_t count = 0;
  viaList->GetCount(&count);
  EXPECT_EQ(count, 1);

  // Identity: an object added through one interface is found through another.
  NetTest::BufferPtr buffer = NetTest::NewBuffer();
  KVET::CComPtr<IOutputStream> stream;
  buffer->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&stream));
  // The two interface pointers must differ in address, or the search below would also pass with a
  // plain pointer comparison.
  ASSERT_NE(static_cast<void*>(stream.Get()), static_cast<void*>(buffer.Get()));
  list->AddObject(buffer);
  int32_t index = -1;
  EXPECT_EQ(list->FindObject(stream, 0, &index), S_OK);
  EXPECT_EQ(index, 1);
}

}  // namespace
