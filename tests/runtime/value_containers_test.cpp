/*
 * Tests the by-value array and map, with plain and string elements, and the array sort. The array
 * and map tests pin exact capacities, bucket counts and walking order, so a change to growth or
 * hashing shows up here. Where memory matters, a TCountingAllocator is declared before the
 * containers, so it outlives them; it can make allocations fail, and its live count must be back
 * to zero once they have let go of their memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/array2.h"
#include "runtime/bstr.h"
#include "runtime/map2.h"
#include "runtime/sort_array.h"
#include "tests/support/counting_allocator.h"

namespace {

using QUIB::POSITION;
using QUIB::TArray2;
using QUIB::TBstr;
using QUIB::TMap2;
using QuibTest::TCountingAllocator;

std::u16string ValueContainersText(const TBstr& s) { return s.GetString(); }

TEST(Array2, GrowsLikeThePointerArrayAndZeroesNewElements) {
  TArray2<int> a;
  for (int i = 0; i < 100; ++i) a.Add(i + 1);
  a.FreeExtra();
  a.Add(101);
  // The 101st element takes the trimmed array from 100 to 112 slots, a step of 12, which is 100 /
  // 8 rounded down.
  EXPECT_EQ(a.GetCapacity(), 112);
  ASSERT_TRUE(a.SetCount(105));
  EXPECT_EQ(a[104], 0);
  // The array held 1 to 101 and four zeros at 101 to 104. Two inserted elements and one removed
  // shift the zeros up by one, so the first is found at 102; the second search starts after that
  // index and gives 103.
  ASSERT_TRUE(a.InsertAt(1, 7, 2));
  a.RemoveAt(0);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[2], 2);
  EXPECT_EQ(a.Find(0), 102);
  EXPECT_EQ(a.Find(0, 102), 103);
}

TEST(Array2, HoldsStringsByValueAndFreesThem) {
  TArray2<TBstr> a;
  a.Add(TBstr(u"one"));
  a.FreeExtra();
  a.Add(a[0]);  // the source moves when the array grows
  // The inserted value again lives in the array being shifted. From two strings this makes five
  // copies of "one"; setting index 7 then leaves empty strings at 5 and 6.
  ASSERT_TRUE(a.InsertAt(0, a[1], 3));
  ASSERT_TRUE(a.SetAtGrow(7, TBstr(u"eight")));
  EXPECT_TRUE(a[6].IsEmpty());
  a.RemoveAt(1, 2);
  // Appends the array to itself: the result is the old count, 6, the index where the copied
  // elements begin.
  EXPECT_EQ(a.Append(a), 6);
  ASSERT_EQ(a.GetCount(), 12);
  std::vector<std::u16string> texts;
  for (int i = 0; i < a.GetCount(); ++i) texts.push_back(ValueContainersText(a[i]));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"one", u"one", u"one", u"", u"", u"eight", u"one",
                                                u"one", u"one", u"", u"", u"eight"}));
  EXPECT_EQ(a.Find(TBstr(u"eight")), 5);
  TArray2<TBstr> copy;
  ASSERT_TRUE(copy.Copy(a));
  // Drops the source's strings, so the copy must hold its own.
  a.SetCount(1);
  EXPECT_EQ(ValueContainersText(copy[11]), u"eight");
}

TEST(Array2, FailedGrowthLeavesTheArrayUnchanged) {
  TCountingAllocator counting;
  TArray2<int> a;
  a.Add(1);
  // From here the next allocation fails. Add reports this with -1 and SetCount with false, and the
  // count stays at 1.
  TCountingAllocator::FailAfter(0);
  EXPECT_EQ(a.Add(2), -1);
  EXPECT_FALSE(a.SetCount(10));
  EXPECT_EQ(a.GetCount(), 1);
  TCountingAllocator::FailAfter(-1);
  // Empties the array by hand because it is still in scope when the live count is read.
  a.RemoveAll();
  EXPECT_EQ(TCountingAllocator::Live(), 0);
}

TEST(Map2, HashesLikeThePointerMaps) {
  TMap2<int, GUID> m;
  for (int k = 1; k <= 39; ++k) {
    GUID g = {static_cast<uint32_t>(k), 0, 0, {0}};
    ASSERT_NE(m.SetAt(k, g), nullptr);
    // Up to 38 entries fit in 17 buckets; the 39th makes the table grow to 53.
    EXPECT_EQ(m.GetBucketCount(), k < 39 ? 17u : 53u);
  }
  GUID found;
  ASSERT_TRUE(m.Lookup(39, found));
  EXPECT_EQ(found.Data1, 39u);
  EXPECT_FALSE(m.Lookup(40, found));
  TMap2<int, int> order;
  // With 17 buckets the keys 1, 18 and 35 share bucket 1, since 18 = 17 + 1 and 35 = 2 * 17 + 1.
  // The walk goes by bucket and, within one, from the newest entry to the oldest: 0, then 35, 18,
  // 1, then 2.
  for (int k : {1, 18, 2, 35, 0}) order.SetAt(k, k);
  std::vector<int> keys;
  for (POSITION pos = order.GetStartPosition(); pos;) {
    int key, value;
    order.GetNextAssoc(pos, key, value);
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 35, 18, 1, 2}));
}

TEST(Map2, StringEntriesAreFreedOnRemovalAndWalkingRemovesSafely) {
  TCountingAllocator counting;
  {
    // The inner scope destroys the map and its strings before the live count is checked.
    TMap2<TBstr, TBstr> m;
    for (int i = 0; i < 200; ++i) {
      TBstr key;
      ASSERT_TRUE(key.Format(u"key%d", i));
      m.SetAt(key, key);
    }
    // Replaces the value of an existing key, so the walk below still sees 200 entries.
    m.SetAt(TBstr(u"key5"), TBstr(u"five"));
    TBstr value;
    ASSERT_TRUE(m.Lookup(TBstr(u"key5"), value));
    EXPECT_EQ(ValueContainersText(value), u"five");
    int seen = 0;
    {
      TMap2<TBstr, TBstr>::TRehashGuard guard(m);
      for (POSITION pos = m.GetStartPosition(); pos; ++seen) {
        // GetNextAssoc moves pos on to the next entry, so the one just read can only be removed
        // through this saved position, and the removal must leave pos usable. Every second entry
        // goes, 100 in all.
        POSITION at = pos;
        TBstr key, v;
        m.GetNextAssoc(pos, key, v);
        if (seen % 2) m.RemoveAtPos(at);
      }
    }
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(m.GetCount(), 100);
    int left = 0;
    for (int i = 0; i < 200; ++i) {
      TBstr key;
      ASSERT_TRUE(key.Format(u"key%d", i));
      // Adds 1 only for a key that was still there, so 200 attempts count the 100 survivors.
      left += m.RemoveKey(key);
    }
    EXPECT_EQ(left, 100);
  }
  EXPECT_EQ(TCountingAllocator::Live(), 0);
}

// Counts its calls through context. The subtraction is done in int, where two 16-bit values cannot
// overflow: the result stays within -65535 and 65535.
int CompareU16(uint16_t a, uint16_t b, void* context) {
  ++*static_cast<int*>(context);
  return static_cast<int>(a) - static_cast<int>(b);
}

TEST(SortArray, SortsByTheComparisonAndToleratesABadOne) {
  std::vector<uint16_t> values = {5, 65535, 0, 3, 3, 9, 1};
  int calls = 0;
  QUIB::QuibSortArray(values.data(), static_cast<int>(values.size()), CompareU16, &calls);
  EXPECT_EQ(values, (std::vector<uint16_t>{0, 1, 3, 3, 5, 9, 65535}));
  EXPECT_GT(calls, 0);
  QUIB::QuibSortArray(
      values.data(), static_cast<int>(values.size()),
      [](uint16_t a, uint16_t b, void*) { return static_cast<int>(b) - static_cast<int>(a); },
      nullptr);
  EXPECT_EQ(values, (std::vector<uint16_t>{65535, 9, 5, 3, 3, 1, 0}));
  // A comparison that is not an order still leaves a permutation of the input.
  std::vector<int> many(1000);
  for (int i = 0; i < 1000; ++i) many[i] = i;
  // Claims that the left element is always the greater one, whichever way a pair is passed. The
  // sort must still end and lose no element: the sum of 0 to 999 stays 499500.
  QUIB::QuibSortArray(many.data(), 1000, [](int, int, void*) { return 1; }, nullptr);
  long sum = 0;
  for (int v : many) sum += v;
  EXPECT_EQ(sum, 999L * 1000 / 2);
  TBstr texts[3] = {TBstr(u"b"), TBstr(u"c"), TBstr(u"a")};
  QUIB::QuibSortArray(texts, 3);
  EXPECT_EQ(ValueContainersText(texts[0]) + ValueContainersText(texts[1]) + ValueContainersText(texts[2]), u"abc");
}

}  // namespace
