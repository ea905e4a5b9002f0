// The string-list helpers over the core's string lists.
#include "client/session/qel_string_lists.h"
#include "interfaces/class_ids.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace QELOS;

// Fixture for the list tests: each list handed to Keep is released in TearDown, before the base
// fixture's own teardown, so a test can nest Make calls in an argument list without releasing
// anything itself.
class QelStringLists : public QelTest::TQelFixture {
 protected:
  void TearDown() override {
    for (IStringList* list : m_lists)
      if (list) list->Release();
    TQelFixture::TearDown();
  }
  // Starts from a null list, so the first AddToStringList has to create it and later ones append
  // to it. With no names the loop never runs, and the empty list is created directly instead.
  IStringList* Make(std::initializer_list<const char16_t*> names) {
    IStringList* list = nullptr;
    for (const char16_t* name : names) EXPECT_EQ(AddToStringList(name, &list), S_OK);
    if (!list) DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(&list));
    return Keep(list);
  }
  // Takes over the caller's one reference and returns the same pointer for use in an expression;
  // keeping a list twice would release it twice.
  IStringList* Keep(IStringList* list) {
    m_lists.push_back(list);
    return list;
  }
  static std::vector<std::u16string> Names(IStringList* list) {
    std::vector<std::u16string> names;
    int32_t count = 0;
    list->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      char16_t* text = nullptr;
      list->GetString(i, &text);
      names.push_back(QelTest::TakeString(text));
    }
    return names;
  }
  std::vector<IStringList*> m_lists;
};

using TNames = std::vector<std::u16string>;

TEST_F(QelStringLists, AddRemoveAndMerge) {
  IStringList* list = Make({u"a", u"b", u"a"});
  EXPECT_EQ(Names(list), (TNames{u"a", u"b", u"a"}));
  // Only the first match goes: a, b, a becomes b, a.
  EXPECT_EQ(RemoveFromStringList(list, u"a"), S_OK);
  EXPECT_EQ(Names(list), (TNames{u"b", u"a"}));
  EXPECT_EQ(RemoveFromStringList(list, u"zz"), E_FAIL);
  EXPECT_EQ(RemoveFromStringList(nullptr, u"a"), E_FAIL);
  EXPECT_EQ(AddToStringList(nullptr, &list), E_POINTER);

  IStringList* merged = nullptr;
  ASSERT_EQ(MergeStringLists(&merged, Make({u"x", u"b"})), S_OK);
  // Kept once only, because the next merge is expected to extend this same list rather than
  // replace it.
  Keep(merged);
  ASSERT_EQ(MergeStringLists(&merged, list), S_OK);
  // The list holds b, a by now; b is already in the merged x, b, so only a is appended.
  EXPECT_EQ(Names(merged), (TNames{u"x", u"b", u"a"}));
  EXPECT_EQ(MergeStringLists(&merged, nullptr), S_OK);
  EXPECT_EQ(MergeStringLists(nullptr, list), E_POINTER);
}

TEST_F(QelStringLists, NormalFormAndFinding) {
  IStringList* list = Make({u"Some User", u"other", u"SOMEUSER"});
  IStringList* normal = nullptr;
  ASSERT_EQ(NormalizeStringList(list, &normal), S_OK);
  Keep(normal);
  // Normalizing lowers the case and drops the space, but keeps order and duplicates, so entries 0
  // and 2 become equal.
  EXPECT_EQ(Names(normal), (TNames{u"someuser", u"other", u"someuser"}));
  int32_t index = -1;
  // The search starts at index 1, which skips the match at 0 and finds SOMEUSER at 2.
  EXPECT_EQ(FindStringNormalized(list, u"some user", 1, &index), S_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(FindStringNormalized(list, u"nobody", 0, &index), E_FAIL);
  EXPECT_EQ(NormalizeStringList(list, nullptr), E_POINTER);
}

TEST_F(QelStringLists, CompareGivesWhatEachSideLacks) {
  IStringList* onlyLeft = nullptr;
  IStringList* onlyRight = nullptr;
  ASSERT_EQ(CompareStringLists(Make({u"a", u"b", u"a"}), Make({u"b", u"c"}), &onlyLeft, &onlyRight,
                               false),
            S_FALSE);
  // Entry a occurs twice on the left but is reported once.
  EXPECT_EQ(Names(Keep(onlyLeft)), (TNames{u"a"}));
  EXPECT_EQ(Names(Keep(onlyRight)), (TNames{u"c"}));

  // The output pointers still hold the earlier lists, which the fixture already owns, so
  // overwriting them loses nothing. Equal inputs must still yield two real, empty lists, since
  // Names calls through them.
  ASSERT_EQ(CompareStringLists(Make({}), Make({}), &onlyLeft, &onlyRight, false), S_OK);
  EXPECT_TRUE(Names(Keep(onlyLeft)).empty());
  EXPECT_TRUE(Names(Keep(onlyRight)).empty());

  // With the last argument true, names are compared in normal form, so these two count as equal.
  ASSERT_EQ(CompareStringLists(Make({u"Some User"}), Make({u"someuser"}), &onlyLeft, &onlyRight,
                               true),
            S_OK);
  Keep(onlyLeft);
  Keep(onlyRight);
  // A marker value that is never dereferenced or kept; it shows that the refused call leaves its
  // output alone.
  IStringList* untouched = reinterpret_cast<IStringList*>(1);
  EXPECT_EQ(CompareStringLists(nullptr, nullptr, &untouched, nullptr, false), E_POINTER);
  EXPECT_EQ(untouched, reinterpret_cast<IStringList*>(1));
}

}  // namespace

namespace {

// Keeps no lists, so the test releases its lists and destroys its arrays by hand.
class QelStringArrays : public QelTest::TQelFixture {};

TEST_F(QelStringArrays, ListsAndArraysConvertBothWays) {
  IStringList* list = nullptr;
  for (const char16_t* name : {u"a", u"", u"bee"}) ASSERT_EQ(QELOS::AddToStringList(name, &list), S_OK);
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(QELOS::StringListToSafeArray(*list, &array), S_OK);
  int32_t count = 0;
  QelArrayGetCount(array, &count);
  EXPECT_EQ(count, 3);
  VARIANT last;
  QelVarInit(&last);
  ASSERT_EQ(QelArrayGetElement(array, 2, &last), S_OK);
  EXPECT_EQ(last.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(last.bstrVal), u"bee");
  QelVarClear(&last);

  // Back again, with an empty element and a number among the VARIANTs.
  VARIANT empty = {};
  // A zeroed VARIANT is VT_EMPTY, which has to come back as an empty string and not drop out of
  // the count.
  QelArrayPutElement(array, 1, &empty);
  VARIANT number = {};
  number.vt = VT_I4;
  number.lVal = 42;
  QelArrayPutElement(array, 0, &number);
  IStringList* back = nullptr;
  ASSERT_EQ(QELOS::SafeArrayToStringList(array, &back), S_OK);
  int32_t backCount = 0;
  back->GetCount(&backCount);
  ASSERT_EQ(backCount, 3);
  char16_t* text = nullptr;
  back->GetString(0, &text);
  EXPECT_EQ(QelTest::TakeString(text), u"42");
  back->GetString(1, &text);
  EXPECT_EQ(QelTest::TakeString(text), u"");
  back->Release();
  QelArrayDestroy(array);

  SAFEARRAY* words = nullptr;
  // Here the array's own element type is VT_I4, which is refused, unlike the number 42 held in a
  // VARIANT element above.
  ASSERT_EQ(QelArrayCreate(VT_I4, 2, &words), S_OK);
  EXPECT_EQ(QELOS::SafeArrayToStringList(words, &back), E_INVALIDARG);
  EXPECT_EQ(QELOS::SafeArrayToStringList(nullptr, &back), E_POINTER);
  QelArrayDestroy(words);
  list->Release();
}

}  // namespace
