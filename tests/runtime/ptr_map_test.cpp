/*
 * Tests the hash maps keyed by integers, pointers, GUIDs and strings: when the bucket array
 * changes size, in which order entries are visited, who owns copied keys, and what remains after a
 * refused allocation. Entries hang in chains off the buckets, and a rehash redistributes them,
 * which changes the order a walk sees. Removal during a walk therefore happens under a guard that
 * puts resizing off until it ends. The expected bucket counts follow from the default loads: 0.75
 * entries per bucket is the aim, 2.25 the upper limit and 0.25 the lower.
 */
#include "runtime/ptr_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "runtime/bstr_traits.h"
#include "tests/support/counting_allocator.h"

namespace {

using QUIB::POSITION;
using QUIB::TPtrFromGuidMap;
using QUIB::TPtrFromIntMap;
using QUIB::TPtrFromPtrMap;
using QUIB::TPtrMapBody;
using QuibTest::TCountingAllocator;

void* MapPtr(intptr_t v) { return reinterpret_cast<void*>(v); }

using TIntMap = TPtrFromIntMap<uint32_t>;

std::vector<uint32_t> Keys(TIntMap& m) {
  std::vector<uint32_t> out;
  for (POSITION pos = m.GetStartPosition(); pos;) {
    uint32_t key;
    void* value;
    m.GetNextAssoc(pos, key, value);
    out.push_back(key);
  }
  return out;
}

// Records keys and values orphaned, and whether the entry could still be found then.
class TRecordingMap : public TPtrFromPtrMap {
 public:
  ~TRecordingMap() override { RemoveAll(); }
  void VOrphanKey(void* k) override {
    orphanedKeys.push_back(k);
    // The entry must be unlinked before its key is orphaned, because an owning subclass may free
    // the key there and a later comparison would read it.
    stillInside |= Lookup(k) != nullptr;
  }
  void VOrphanElement(void* v) override { orphanedValues.push_back(v); }
  std::vector<void*> orphanedKeys;
  std::vector<void*> orphanedValues;
  bool stillInside = false;
};

// The quotient is truncated before a prime is sought: 13 / 0.75 = 17.3 gives 17, while 14 / 0.75 =
// 18.7 gives 18 and so 23. The last case returns the quotient itself, 26666666, which is even and
// so no prime.
TEST(PtrMap, PickSizeTakesTheFirstPrimeOfCountOverOptimalLoad) {
  struct {
    int count;
    uint32_t size;
  } const cases[] = {{0, 17}, {13, 17}, {14, 23}, {39, 53}, {40, 53}, {41, 67},
                     {9987066, 13316089}, {20000000, 26666666}};
  for (const auto& c : cases)
    EXPECT_EQ(TPtrMapBody::PickSize(c.count, 0.75f), c.size) << "count " << c.count;
}

TEST(PtrMap, GrowsAndShrinksAtTheThresholds) {
  TIntMap m;
  EXPECT_EQ(m.GetBucketCount(), 17u);
  std::vector<std::pair<uint32_t, uint32_t>> changes;  // (count, new bucket count)
  uint32_t buckets = m.GetBucketCount();
  // 17 buckets hold up to 17 * 2.25 = 38 entries, so the 39th causes a rehash: 39 / 0.75 = 52
  // leads to 53. The next limits are 119 and 366.
  for (uint32_t k = 1; k <= 400; ++k) {
    m.SetAt(k, MapPtr(k));
    if (m.GetBucketCount() != buckets) changes.emplace_back(k, buckets = m.GetBucketCount());
  }
  EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, uint32_t>>{{39, 53}, {120, 163}, {367, 521}}));
  changes.clear();
  // Shrinking starts far lower than growth: 521 * 0.25 = 130, so a drop to 129 gives 129 / 0.75 =
  // 172 and from it 211. The gap keeps a count that hovers near one limit from rehashing again and
  // again.
  for (uint32_t k = 400; k >= 1; --k) {
    ASSERT_TRUE(m.RemoveKey(k));
    if (m.GetBucketCount() != buckets) changes.emplace_back(k - 1, buckets = m.GetBucketCount());
  }
  // 521 buckets shrink below 130 entries, 211 below 52, 83 below 20; 29 never (7 <= 16).
  EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, uint32_t>>{{129, 211}, {51, 83}, {19, 29}}));
}

TEST(PtrMap, IteratesBucketByBucketNewestFirst) {
  TIntMap m;
  for (uint32_t k : {1u, 18u, 2u, 35u, 0u, 16u, 33u, 23u}) m.SetAt(k, MapPtr(k));
  // 17 buckets: {0} {35, 18, 1} {2} {23} {33, 16}
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{0, 35, 18, 1, 2, 23, 33, 16}));
  ASSERT_TRUE(m.Rehash(23));
  // Each node, in the old order, goes to the front of its new chain: {23, 0} {1} {2}
  // {33} {35} {16} {18}.
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{23, 0, 1, 2, 33, 35, 16, 18}));
  ASSERT_TRUE(m.Rehash(0));  // back to the size the count asks for
  EXPECT_EQ(m.GetBucketCount(), 17u);
}

TEST(PtrMap, LookupSetAtRemoveAndValueSearch) {
  TRecordingMap m;
  EXPECT_EQ(m.GetStartPosition(), nullptr);
  m.SetAt(MapPtr(1), MapPtr(10));
  m.SetAt(MapPtr(2), MapPtr(20));
  // Indexing a missing key inserts it, so presence has to be tested with Lookup, whose result also
  // tells a null value from a missing key.
  m[MapPtr(3)];  // created with a null value
  void* value = MapPtr(99);
  EXPECT_TRUE(m.Lookup(MapPtr(3), value));
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(m.Lookup(MapPtr(4), value));
  m[MapPtr(3)] = MapPtr(30);
  EXPECT_EQ(m.GetCount(), 3);
  POSITION pos = m.SetAt(MapPtr(1), MapPtr(11));  // replaces: the old value orphaned
  EXPECT_EQ(m.orphanedValues, (std::vector<void*>{MapPtr(10)}));
  EXPECT_TRUE(m.orphanedKeys.empty());
  EXPECT_EQ(TPtrMapBody::GetKeyAt(pos), MapPtr(1));
  EXPECT_EQ(m.Lookup(MapPtr(1)), pos);
  m.SetValueAt(pos, MapPtr(30));
  EXPECT_EQ(m.FindValue(MapPtr(30)), pos);  // iteration order: bucket 1 before 3
  // The position passed in is left out of the search, so the last hit leads on to the next: key 1
  // to key 3, and key 3 to null.
  EXPECT_EQ(m.FindValue(MapPtr(30), m.Lookup(MapPtr(1))), m.Lookup(MapPtr(3)));
  EXPECT_EQ(m.FindValue(MapPtr(30), m.Lookup(MapPtr(3))), nullptr);
  EXPECT_TRUE(m.RemoveKey(MapPtr(2)));
  EXPECT_FALSE(m.RemoveKey(MapPtr(2)));
  m.RemoveAtPos(m.Lookup(MapPtr(3)));
  EXPECT_EQ(m.orphanedKeys, (std::vector<void*>{MapPtr(2), MapPtr(3)}));
  EXPECT_FALSE(m.stillInside);
  EXPECT_EQ(m.GetCount(), 1);
}

TEST(PtrMap, PointerKeysWithEqualLow32BitsStayApart) {
  TPtrFromPtrMap m;
  // 0, 2^32 and -2^32 share their low 32 bits, so a comparison cut to 32 bits would merge them
  // into one entry.
  const intptr_t high = static_cast<intptr_t>(1) << 32;
  m.SetAt(MapPtr(0), MapPtr(1));
  m.SetAt(MapPtr(high), MapPtr(2));
  m.SetAt(MapPtr(-high), MapPtr(3));
  EXPECT_EQ(m.GetCount(), 3);
  void* value;
  ASSERT_TRUE(m.Lookup(MapPtr(high), value));
  EXPECT_EQ(value, MapPtr(2));
  ASSERT_TRUE(m.Lookup(MapPtr(-high), value));
  EXPECT_EQ(value, MapPtr(3));
}

TEST(PtrMap, SignedIntegerKeys) {
  TPtrFromIntMap<int32_t> m;
  m.SetAt(-1, MapPtr(1));
  m.SetAt(16, MapPtr(2));  // hash 0xFFFFFFFF lands in bucket 16 too
  void* value;
  ASSERT_TRUE(m.Lookup(-1, value));
  EXPECT_EQ(value, MapPtr(1));
  EXPECT_EQ(TPtrFromIntMap<int32_t>::GetKeyAt(m.Lookup(-1)), -1);
  EXPECT_FALSE(m.Lookup(0xFFFF, value));
}

TEST(PtrMap, WalkingUnderTheGuardSeesEachEntryOnceWhileRemoving) {
  TRecordingMap m;
  for (intptr_t k = 1; k <= 300; ++k) m.SetAt(MapPtr(k), MapPtr(k));
  ASSERT_EQ(m.GetBucketCount(), 163u);
  std::set<void*> seen;
  {
    // A shrink in mid-walk would rebuild the chains, and pos could then skip entries or meet them
    // twice.
    TPtrMapBody::TRehashGuard guard(m);
    for (POSITION pos = m.GetStartPosition(); pos;) {
      void* key;
      void* value;
      m.GetNextAssoc(pos, key, value);  // advance first, then remove
      EXPECT_TRUE(seen.insert(key).second);
      if (reinterpret_cast<intptr_t>(key) % 3 != 0) m.RemoveKey(key);
    }
    EXPECT_EQ(m.GetBucketCount(), 163u);  // no shrink during the walk
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(m.GetCount(), 100);
  EXPECT_EQ(m.GetBucketCount(), 163u);  // 100 is inside the thresholds
  {
    TPtrMapBody::TRehashGuard guard(m);
    // GetNext returns the position it has just left, so pos is already past the node that
    // RemoveAtPos takes out.
    for (POSITION pos = m.GetStartPosition(); pos;) m.RemoveAtPos(m.GetNext(pos));
  }
  EXPECT_EQ(m.GetCount(), 0);
  EXPECT_EQ(m.GetBucketCount(), 17u);  // settled when the guard ended
}

TEST(PtrMap, NodeBlocksGoWithTheLastEntry) {
  TCountingAllocator counting;
  // Four nodes to a block: keys 1 to 4 fit the first and key 5 takes a second, which makes three
  // allocations with the bucket array.
  TPtrFromPtrMap m(4);
  m.SetAt(MapPtr(1), nullptr);  // bucket array + one block
  EXPECT_EQ(TCountingAllocator::Live(), 2);
  for (intptr_t k = 2; k <= 5; ++k) m.SetAt(MapPtr(k), nullptr);
  EXPECT_EQ(TCountingAllocator::Live(), 3);
  for (intptr_t k = 1; k <= 5; ++k) m.RemoveKey(MapPtr(k));
  EXPECT_EQ(TCountingAllocator::Live(), 1);  // the bucket array stays
  m.SetAt(MapPtr(1), nullptr);
  EXPECT_EQ(TCountingAllocator::Live(), 2);
  m.RemoveAll();
  EXPECT_EQ(TCountingAllocator::Live(), 0);
  // The array is freed but its size is remembered, and the next SetAt allocates it again.
  EXPECT_EQ(m.GetBucketCount(), 17u);
  m.SetAt(MapPtr(1), nullptr);
  EXPECT_EQ(m.GetCount(), 1);
}

TEST(PtrMap, FailedAllocationAddsNothing) {
  TCountingAllocator counting;
  TRecordingMap m;
  TCountingAllocator::FailAfter(0);
  EXPECT_EQ(m.SetAt(MapPtr(1), MapPtr(1)), nullptr);
  // The index operator returns a reference and cannot signal failure with null; a caller that must
  // know has to use SetAt.
  void*& slot = m[MapPtr(2)];
  slot = MapPtr(5);  // a scratch slot outside the map
  EXPECT_EQ(m.GetCount(), 0);
  EXPECT_EQ(m.Lookup(MapPtr(2)), nullptr);
  TCountingAllocator::FailAfter(-1);
  EXPECT_NE(m.SetAt(MapPtr(1), MapPtr(1)), nullptr);
}

// A key copy that cannot be made links no node: SetAt fails and the map is unchanged.
TEST(PtrMap, RefusedKeyCopyLinksNothing) {
  TCountingAllocator counting;
  const GUID first = {1, 2, 3, {4}};
  const GUID second = {5, 6, 7, {8}};
  TPtrFromGuidMap guids;
  QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits> names;
  // Without these first entries the single failure would hit the bucket array or a node block
  // instead of the key copy.
  ASSERT_NE(guids.SetAt(const_cast<GUID*>(&first), MapPtr(1)), nullptr);  // buckets and nodes made
  ASSERT_NE(names.SetAt(const_cast<char16_t*>(u"first"), MapPtr(1)), nullptr);
  TCountingAllocator::FailOnceAfter(0);
  EXPECT_EQ(guids.SetAt(const_cast<GUID*>(&second), MapPtr(2)), nullptr);
  TCountingAllocator::FailOnceAfter(0);
  EXPECT_EQ(names.SetAt(const_cast<char16_t*>(u"second"), MapPtr(2)), nullptr);
  EXPECT_EQ(guids.GetCount(), 1);
  EXPECT_EQ(names.GetCount(), 1);
  for (POSITION pos = guids.GetStartPosition(); pos;) EXPECT_NE(guids.GetNextKey(pos), nullptr);
  for (POSITION pos = names.GetStartPosition(); pos;) EXPECT_NE(names.GetNextKey(pos), nullptr);
  void* found = nullptr;
  EXPECT_FALSE(guids.Lookup(const_cast<GUID*>(&second), found));
  EXPECT_NE(names.SetAt(const_cast<char16_t*>(u"second"), MapPtr(2)), nullptr);
  EXPECT_EQ(names.GetCount(), 2);
}

TEST(PtrMap, TuningTheTable) {
  TIntMap m;
  EXPECT_FALSE(m.InitHashTable(0));
  ASSERT_TRUE(m.InitHashTable(101, false));
  EXPECT_EQ(m.GetBucketCount(), 101u);
  for (uint32_t k = 0; k < 30; ++k) m.SetAt(k, nullptr);
  EXPECT_EQ(m.GetBucketCount(), 101u);  // 30 entries: inside 0..227
  // The loads come as optimal, low, high. The optimal one must be above 0 and lie between the
  // others, so 0.5 is refused with a low of 0.6 or a high of 0.4.
  EXPECT_FALSE(m.SetOptimalLoad(0.0f, 0.0f, 1.0f));
  EXPECT_FALSE(m.SetOptimalLoad(0.5f, 0.6f, 1.0f));
  EXPECT_FALSE(m.SetOptimalLoad(0.5f, 0.2f, 0.4f));
  // 101 * 0.25 = 25 becomes the upper limit and 30 entries exceed it; 30 / 0.25 = 120 leads to
  // 131.
  ASSERT_TRUE(m.SetOptimalLoad(0.25f, 0.1f, 0.25f, true));  // grow at 25: rehash to 30 / 0.25
  EXPECT_EQ(m.GetBucketCount(), 131u);
  ASSERT_TRUE(m.InitHashTable(17));  // with entries: a rehash
  EXPECT_EQ(m.GetCount(), 30);
  // The stored values are null, but Lookup with one argument returns the entry's position, which
  // is non-null when the key is present.
  for (uint32_t k = 0; k < 30; ++k) EXPECT_NE(m.Lookup(k), nullptr);
}

TEST(PtrMap, GuidKeysAreCopiedComparedWordWiseAndHashedByXor) {
  GUID a = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  GUID b = a;
  // On a little-endian machine this turns the low byte of Data1 from 0x44 into 0x1E. The other
  // words are equal and cancel out when the two hashes are XORed, leaving 0x5A.
  reinterpret_cast<uint8_t*>(&b)[0] ^= 0x5A;  // differs in the first byte only
  TPtrFromGuidMap m;
  EXPECT_EQ(m.VHashKey(&a) ^ m.VHashKey(&b), 0x5Au);
  // Words compare from the last: only the first differs, 0x11223344 > 0x1122331E.
  EXPECT_EQ(m.VCompareKeys(&a, &b), 1);
  EXPECT_EQ(m.VCompareKeys(&b, &a), -1);
  b.Data4[7] = 9;  // the last word decides before the first
  EXPECT_EQ(m.VCompareKeys(&a, &b), -1);
  b.Data4[7] = 8;
  m.SetAt(&a, MapPtr(1));
  m.SetAt(&b, MapPtr(2));
  EXPECT_EQ(m.GetCount(), 2);
  GUID copy = a;
  memset(&a, 0, sizeof(a));  // the map keeps its own copy
  void* value;
  ASSERT_TRUE(m.Lookup(&copy, value));
  EXPECT_EQ(value, MapPtr(1));
  POSITION pos = m.GetStartPosition();
  void* key;
  m.GetNextAssoc(pos, key, value);
  EXPECT_NE(key, TPtrMapBody::GetKeyAt(m.Lookup(static_cast<GUID*>(key))));  // a new copy
  // The caller owns the key that GetNextAssoc hands out for this map; freeing it leaves the map's
  // own key in place.
  QuibMemFree(key);
  EXPECT_TRUE(m.RemoveKey(&copy));
}

}  // namespace
