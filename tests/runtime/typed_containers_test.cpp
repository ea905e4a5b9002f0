/*
 * Checks who owns what in the typed arrays, lists and maps by counting instead of looking inside
 * them. The helper types keep tallies of references, live objects and objects handed back, and the
 * tests compare these after container calls. Ownership tests put their containers in an inner
 * block, so that the destructors have run when the closing counts are read. String tests change
 * the source buffer or compare pointers to show that text is copied. The last test covers the
 * bit-flag helpers.
 */
#include "runtime/typed_containers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/flags.h"

namespace {

using QUIB::POSITION;

// Counts references; starts with the creator's one.
struct TFakeUnknown {
  uint32_t AddRef() { return ++refs; }
  uint32_t Release() { return --refs; }
  // Release never deletes, so an object can live on the stack and its count can still be read once
  // its containers are gone. A balanced test ends at 1, the creator's own reference.
  uint32_t refs = 1;
};

// Counts live instances so that tests see what owning containers delete.
struct TTracked {
  explicit TTracked(int v) : value(v) { ++s_live; }
  ~TTracked() { --s_live; }
  int value;
  // Static, so an object left alive by one test would shift the absolute counts that another test
  // in the same process expects.
  static inline int s_live = 0;
};

struct TPooled {
  int value = 0;
  static inline int s_returned = 0;
};

}  // namespace

// Objects of this type are handed back to their pool instead of deleted.
template <>
struct QUIB::TCustomPtrDeleter<TPooled> {
  // Counts without freeing, because the test's objects are on the stack and must not reach delete.
  // The specialization has to be declared before anything instantiates the deleter for TPooled,
  // and it stands outside the unnamed namespace because the template belongs to QUIB.
  static void Delete(TPooled* object) {
    if (object) ++TPooled::s_returned;
  }
};

namespace {

// Building a std::u16string from a null pointer is undefined, so null becomes a visible text and
// fails a comparison instead of ending the run.
std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : u"(null)"; }

// ASCII view of a text for failure messages.
std::string Narrow(const char16_t* text) {
  std::string out;
  // Null skips the loop just as an empty text does; the return statement tells the two apart.
  for (const char16_t* p = text; p && *p; ++p) out += *p < 128 ? static_cast<char>(*p) : '?';
  return text ? out : "(null)";
}

TEST(TypedContainers, ComPtrArrayHoldsOneReferencePerElement) {
  TFakeUnknown a, b;
  {
    QUIB::TTypedComPtrArray<TFakeUnknown*> array;
    array.Add(&a);
    array.Add(&a);
    array.Add(nullptr);  // allowed, skipped
    array.Add(&b);
    // The creator's reference plus two elements makes 3: the same object stored twice is counted
    // twice.
    EXPECT_EQ(a.refs, 3u);
    EXPECT_EQ(b.refs, 2u);
    array.RemoveAt(0);
    EXPECT_EQ(a.refs, 2u);
    array.SetAt(0, &b);  // replaces a
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 3u);
    QUIB::TTypedComPtrArray<TFakeUnknown*> copy;
    // The array is now b, null, b, so copying it adds two references to b, from 3 to 5. Both
    // arrays drop theirs at the end of the block, which brings b back to 1.
    ASSERT_TRUE(copy.Copy(array));
    EXPECT_EQ(b.refs, 5u);
    EXPECT_EQ(array.GetAt(0), &b);  // lent, no reference added
    EXPECT_EQ(b.refs, 5u);
  }
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

TEST(TypedContainers, ComPtrListRemoveHeadHandsTheReferenceOver) {
  TFakeUnknown a, b;
  {
    QUIB::TTypedComPtrList<TFakeUnknown*> list(4);
    list.AddTail(&a);
    list.AddTail(&b);
    list.AddHead(&b);
    EXPECT_EQ(b.refs, 3u);
    TFakeUnknown* head = list.RemoveHead();
    EXPECT_EQ(head, &b);
    EXPECT_EQ(b.refs, 3u);  // the list's reference is now the caller's
    head->Release();
    // Here the list itself gives up the reference, unlike RemoveHead, so the caller has nothing to
    // release.
    list.RemoveAt(list.Find(&a));
    EXPECT_EQ(a.refs, 1u);
  }
  EXPECT_EQ(b.refs, 1u);
}

TEST(TypedContainers, ComPtrMapLookupAndWalkHandOutAddedReferences) {
  TFakeUnknown a, b;
  {
    QUIB::TTypedComPtrMap<QUIB::TPtrFromIntMap<int>, int, TFakeUnknown*> map;
    map.SetAt(1, &a);
    map.SetAt(2, &b);
    map.SetAt(3, nullptr);
    EXPECT_EQ(a.refs, 2u);
    TFakeUnknown* found = nullptr;
    ASSERT_TRUE(map.Lookup(1, found));
    EXPECT_EQ(found, &a);
    EXPECT_EQ(a.refs, 3u);
    found->Release();
    // GetNextAssoc moves pos on and leaves it null after the last entry, which ends the loop. The
    // order of the entries is not relied on: a and b both stand at 3 here, for the creator, the
    // map and the walk, and the null stored under 3 is skipped.
    for (POSITION pos = map.GetStartPosition(); pos;) {
      int key;
      TFakeUnknown* value;
      map.GetNextAssoc(pos, key, value);
      if (value) {
        EXPECT_EQ(value->refs, 3u);
        value->Release();
      }
    }
    EXPECT_EQ(map.GetValueAt(map.Lookup(2)), &b);  // lent
    map.SetAt(2, &a);  // b's reference goes, a gets one more
    EXPECT_EQ(b.refs, 1u);
    // Three references: the creator's, the one for key 1 and the new one for key 2.
    EXPECT_EQ(a.refs, 3u);
    map.SetAt(2, &a);  // the same element again changes nothing
    EXPECT_EQ(a.refs, 3u);
    map.RemoveKey(1);
    EXPECT_EQ(a.refs, 2u);
  }
  EXPECT_EQ(a.refs, 1u);
}

TEST(TypedContainers, ComPtrKeysAndValuesHoldReferencesBoth) {
  TFakeUnknown key, value;
  {
    QUIB::TTypedComPtrFromComPtrMap<TFakeUnknown*, TFakeUnknown*> map;
    map.SetAt(&key, &value);
    EXPECT_EQ(key.refs, 2u);
    EXPECT_EQ(value.refs, 2u);
    POSITION pos = map.GetStartPosition();
    TFakeUnknown* k;
    TFakeUnknown* v;
    map.GetNextAssoc(pos, k, v);
    EXPECT_EQ(key.refs, 3u);
    EXPECT_EQ(value.refs, 3u);
    k->Release();
    v->Release();
    // The walk above has already advanced pos, so it is set to the start again before the key is
    // read.
    EXPECT_EQ(map.GetNextKey(pos = map.GetStartPosition()), &key);  // lent
    EXPECT_EQ(key.refs, 2u);
  }
  EXPECT_EQ(key.refs, 1u);
  EXPECT_EQ(value.refs, 1u);
}

TEST(TypedContainers, OwningContainersDeleteWhatTheyHold) {
  {
    QUIB::TOwnedPtrArray<QUIB::TAutoPtr<TTracked>> array;
    for (int i = 0; i < 5; ++i) array.Add(new TTracked(i));
    // Removes two elements from index 1, the objects 1 and 2. The array keeps 0, 3 and 4, so index
    // 1 now holds 3.
    array.RemoveAt(1, 2);
    EXPECT_EQ(TTracked::s_live, 3);
    EXPECT_EQ(array[1]->value, 3);
    array.SetAt(0, array[0]);  // setting the stored object again keeps it
    EXPECT_EQ(array[0]->value, 0);

    QUIB::TOwnedPtrList<TTracked> list;
    list.AddTail(new TTracked(7));
    list.AddTail(new TTracked(8));
    TTracked* handed = list.RemoveHead();  // the caller owns it now
    // Three objects in the array and two from the list: removing the head deleted nothing, and the
    // caller must do it.
    EXPECT_EQ(TTracked::s_live, 5);
    delete handed;

    QUIB::TOwnedPtrMap<QUIB::TPtrFromIntMap<int>, int, TTracked> map;
    map.SetAt(1, new TTracked(1));
    map.SetAt(1, new TTracked(2));  // the first one is deleted
    // Four objects were left after the delete above. The two map values make six, and replacing
    // the first takes it back to five.
    EXPECT_EQ(TTracked::s_live, 5);
    EXPECT_EQ(map.GetValueAt(map.Lookup(1))->value, 2);
  }
  EXPECT_EQ(TTracked::s_live, 0);
}

TEST(TypedContainers, CustomPtrElementsGoThroughTheirDeleter) {
  TPooled objects[3];
  // The counter is static, so it is reset here for the absolute counts below to hold when the test
  // is repeated in one process.
  TPooled::s_returned = 0;
  {
    QUIB::TOwnedPtrList<QUIB::TCustomPtr<TPooled>> list;
    for (TPooled& o : objects) list.AddTail(&o);
    list.RemoveTailNoReturn();
    EXPECT_EQ(TPooled::s_returned, 1);
  }
  EXPECT_EQ(TPooled::s_returned, 3);
  {
    // The same object can be handed back a second time because the deleter above merely counts.
    // The destructor at the end of this block raises the count from 3 to 4.
    QUIB::TCustomPtr<TPooled> one(&objects[0]);
  }
  EXPECT_EQ(TPooled::s_returned, 4);
}

// Normal form ignores ASCII case and spaces, so " JOE SMITH " and "joesmith" are one key. A tab is
// not dropped, which makes "joe\tsmith" a different key.
TEST(TypedContainers, ScreenNameMapFindsNamesInNormalForm) {
  QUIB::TTypedPtrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompNTraits>, const char16_t*, TTracked*>
      map;
  TTracked joe(1);
  char16_t name[] = u"Joe Smith";
  map.SetAt(name, &joe);
  name[0] = u'X';  // the map holds its own copy
  TTracked* found = nullptr;
  ASSERT_TRUE(map.Lookup(u"joesmith", found));
  EXPECT_EQ(found, &joe);
  EXPECT_TRUE(map.Lookup(u" JOE SMITH "));
  EXPECT_FALSE(map.Lookup(u"joe\tsmith"));
  EXPECT_EQ(Text(map.GetKeyAt(map.Lookup(u"joesmith"))), u"Joe Smith");
  map.SetAt(u"JOESMITH", nullptr);  // same key: the stored key stays
  EXPECT_EQ(map.GetCount(), 1);
  EXPECT_EQ(Text(map.GetKeyAt(map.GetStartPosition())), u"Joe Smith");
  POSITION pos = map.GetStartPosition();
  const char16_t* key;
  map.GetNextAssoc(pos, key, found);  // the key is a new copy for the caller
  EXPECT_NE(key, map.GetKeyAt(map.GetStartPosition()));
  // GetNextAssoc allocated this key for the caller, whereas the pointer from GetKeyAt is the map's
  // own and must not be freed.
  QuibFreeString(const_cast<char16_t*>(key));
}

// Runs one stored and one asked key through three maps that differ just in their traits. "a bc"
// against "ABC" matches in normal form alone, and a null key equals an empty one under all three.
TEST(TypedContainers, StringKeyTraitsDecideEquality) {
  struct {
    const char16_t* stored;
    const char16_t* asked;
    bool exact, noCase, normal;
  } const cases[] = {
      {u"abc", u"abc", true, true, true},
      {u"abc", u"ABC", false, true, true},
      {u"a bc", u"ABC", false, false, true},
      {u"", nullptr, true, true, true},
      {u"abc", u"abd", false, false, false},
  };
  for (const auto& c : cases) {
    QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits> exact;
    QUIB::TPtrFromBstrMapT<QUIB::TBstrCompITraits> noCase;
    QUIB::TPtrFromBstrMapT<QUIB::TBstrCompNTraits> normal;
    exact.SetAt(const_cast<char16_t*>(c.stored), nullptr);
    noCase.SetAt(const_cast<char16_t*>(c.stored), nullptr);
    normal.SetAt(const_cast<char16_t*>(c.stored), nullptr);
    auto* asked = const_cast<char16_t*>(c.asked);
    // The stored values are null, yet a hit is still visible, because this form of Lookup returns
    // a position and not the value.
    EXPECT_EQ(exact.Lookup(asked) != nullptr, c.exact) << Narrow(c.stored) << "/" << Narrow(c.asked);
    EXPECT_EQ(noCase.Lookup(asked) != nullptr, c.noCase) << Narrow(c.stored);
    EXPECT_EQ(normal.Lookup(asked) != nullptr, c.normal) << Narrow(c.stored);
  }
}

TEST(TypedContainers, BstrMapKeepsCopiesOfValues) {
  QUIB::TBstrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompNTraits>> map;
  char16_t value[] = u"Joe Smith";
  map.SetAt(u"joesmith", value);
  value[0] = u'X';
  QUIB::TBstr got;
  ASSERT_TRUE(map.Lookup(u"Joe Smith", got));  // the copy is taken over by got
  EXPECT_EQ(Text(got.GetString()), u"Joe Smith");
  char16_t* copy = nullptr;
  ASSERT_TRUE(map.Lookup(u"joesmith", copy));
  // The map's own text is at another address, so the copy can be freed without touching the entry.
  EXPECT_NE(copy, map.GetValueAt(map.Lookup(u"joesmith")));
  QuibFreeString(copy);
  map.SetAt(u"ann", u"Ann");
  map.SetAt(u"ann", u"Ann B");  // the old copy is freed
  EXPECT_EQ(map.FindValue(u"Ann B"), map.Lookup(u"ann"));
  EXPECT_EQ(map.FindValue(u"ann b"), nullptr);  // values compare exactly here
  // Keys follow the map's traits, so "ANN" removes "ann" although FindValue just told "ann b" from
  // "Ann B".
  EXPECT_TRUE(map.RemoveKey(u"ANN"));
  EXPECT_EQ(map.GetCount(), 1);
}

TEST(TypedContainers, BstrArrayAndListCopySortAndFindByText) {
  QUIB::TBstrArray array;
  char16_t b[] = u"b";
  array.Add(b);
  b[0] = u'z';
  array.Add(u"c");
  array.Add(u"a");
  array.Add(u"B");
  array.Sort(QUIB::kSortAscending);
  std::vector<std::u16string> sorted;
  for (int i = 0; i < array.GetCount(); ++i) sorted.push_back(array[i]);
  // Sorting goes by unit value, so "B" (0x42) comes before "a" (0x61). The "b" shows that the
  // array copied the buffer before it was changed to "z".
  EXPECT_EQ(sorted, (std::vector<std::u16string>{u"B", u"a", u"b", u"c"}));
  EXPECT_EQ(array.Find(u"b"), 2);
  QUIB::TBstrArray copy;
  ASSERT_TRUE(copy.Copy(array));
  EXPECT_NE(copy[0], array[0]);
  EXPECT_EQ(Text(copy[0]), u"B");

  QUIB::TBstrListT<QUIB::TBstrCompITraits> list;
  list.AddTail(u"One");
  list.AddTail(u"two");
  EXPECT_NE(list.Find(u"TWO"), nullptr);
  char16_t* head = list.RemoveHead();
  EXPECT_EQ(Text(head), u"One");
  // RemoveHead passes the list's string to the caller, who frees it.
  QuibFreeString(head);
}

using TCallback = int (*)(int);
int Twice(int v) { return 2 * v; }

TEST(TypedContainers, TypedMapsCarryIntegerKeysAndFunctionValues) {
  QUIB::TTypedPtrMap<QUIB::TPtrFromIntMap<uint32_t>, uint32_t, TCallback> map;
  // The highest uint32_t is an ordinary key, not a marker for "none".
  map.SetAt(0xFFFFFFFFu, &Twice);
  // Indexing with a key that is not there yet inserts it.
  map[7] = &Twice;
  TCallback cb = nullptr;
  ASSERT_TRUE(map.Lookup(0xFFFFFFFFu, cb));
  EXPECT_EQ(cb(21), 42);
  POSITION pos = map.Lookup(7);
  EXPECT_EQ(map.GetNextKey(pos), 7u);
  QUIB::TTypedPtrArray<TTracked*> array;
  TTracked t(5);
  // This array does not own its elements; it stores the address of a stack object, and a write
  // through the array shows in t.
  array.Add(&t);
  array[0]->value = 6;
  EXPECT_EQ(t.value, 6);
  EXPECT_EQ(array.Find(&t), 0);
}

TEST(Flags, TestMeansEveryBitOfTheMask) {
  uint32_t flags = 0x5;
  EXPECT_TRUE(QUIB::QuibTestFlags(flags, 0x1u));
  EXPECT_TRUE(QUIB::QuibTestFlags(flags, 0x5u));
  EXPECT_FALSE(QUIB::QuibTestFlags(flags, 0x3u));  // one of two bits is not enough
  QUIB::QuibSetFlags(flags, 0x2u);
  EXPECT_EQ(flags, 0x7u);
  QUIB::QuibClearFlags(flags, 0x5u);
  EXPECT_EQ(flags, 0x2u);
  // Returns the changed value as well as storing it: 0x2 with 0x8 set is 0xA. The next call clears
  // 0x2 and leaves 0x8.
  EXPECT_EQ(QUIB::QuibChangeFlags(flags, 0x8u, true), 0xAu);
  QUIB::QuibChangeFlags(flags, 0x2u, false);
  EXPECT_EQ(flags, 0x8u);
  uint16_t narrow = 0xFFFF;
  // The mask is an int and the flags are 16 bits wide, so the result has to come back to the
  // narrow type with the lower 15 bits intact.
  QUIB::QuibClearFlags(narrow, 0x8000);
  EXPECT_EQ(narrow, 0x7FFF);
}

}  // namespace
