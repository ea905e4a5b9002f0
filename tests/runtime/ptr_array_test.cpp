/*
 * Tests the pointer array's growth arithmetic, its failure behaviour and the order in which
 * elements reach the two virtual traits. A subclass logs what passes through those traits and uses
 * Find to see whether an orphaned element is still stored. The elements are small integers cast to
 * pointers and never dereferenced, so contents compare as plain number lists in which 0 is a null
 * slot. Where memory is counted, the counting allocator is created before the array and so
 * outlives it.
 */
#include "runtime/ptr_array.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/counting_allocator.h"

namespace {

using QUIB::TPtrArray;
using QuibTest::TCountingAllocator;

void* PtrArrayP(intptr_t v) { return reinterpret_cast<void*>(v); }

// Records what passes through the traits; checks that an orphaned element has left
// the array already.
class TRecordingArray : public TPtrArray {
 public:
  // The elements have to go while this class is still alive: once its destructor ends, virtual
  // calls no longer reach the overrides below.
  ~TRecordingArray() override { RemoveAll(); }
  void* VAdoptElement(void* e) override {
    adopted.push_back(e);
    return e;
  }
  void VOrphanElement(void* e) override {
    orphaned.push_back(e);
    // Null is skipped because other slots may still hold null, and a match for it would say
    // nothing about this element.
    if (e) stillInside |= Find(e) != -1;
  }
  std::vector<void*> adopted;
  std::vector<void*> orphaned;
  bool stillInside = false;
};

std::vector<intptr_t> Contents(const TPtrArray& a) {
  std::vector<intptr_t> out;
  for (int i = 0; i < a.GetCount(); ++i) out.push_back(reinterpret_cast<intptr_t>(a[i]));
  return out;
}

void Fill(TPtrArray& a, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(a.Add(PtrArrayP(i + 1)), i);
}

TEST(PtrArray, AutomaticGrowthStepIsAnEighthBetween4And1024) {
  struct {
    // The step is count / 8 held between 4 and 1024: 20 / 8 = 2 becomes 4, 100 / 8 = 12 is kept,
    // 10000 / 8 = 1250 becomes 1024.
    int count;
    int capacity;
  } const cases[] = {{1, 5}, {20, 24}, {100, 112}, {10000, 11024}};
  for (const auto& c : cases) {
    TPtrArray a;
    Fill(a, c.count);
    a.FreeExtra();  // full: capacity == count
    ASSERT_EQ(a.GetCapacity(), c.count);
    a.Add(PtrArrayP(-1));
    EXPECT_EQ(a.GetCapacity(), c.capacity) << "count " << c.count;
  }
}

TEST(PtrArray, FirstBufferTakesTheLargerOfNeedAndStep) {
  TPtrArray a;
  ASSERT_TRUE(a.SetCount(0, 10));
  a.Add(PtrArrayP(1));
  EXPECT_EQ(a.GetCapacity(), 10);
  TPtrArray b;
  // With no step set, the first buffer holds just the one element needed; the minimum step of 4
  // counts only for later growth.
  b.Add(PtrArrayP(1));
  EXPECT_EQ(b.GetCapacity(), 1);
  ASSERT_TRUE(b.SetCount(3, 2));  // fixed step 2: max(1 + 2, 3)
  EXPECT_EQ(b.GetCapacity(), 3);
  b.Add(PtrArrayP(4));
  EXPECT_EQ(b.GetCapacity(), 5);
  EXPECT_EQ(Contents(b), (std::vector<intptr_t>{1, 0, 0, 4}));
}

TEST(PtrArray, FailedGrowthLeavesTheArrayUnchanged) {
  TCountingAllocator counting;
  TRecordingArray a;
  // This fills the one-slot buffer, so each adding call below needs a new allocation and meets the
  // refusal.
  a.Add(PtrArrayP(1));
  TCountingAllocator::FailAfter(0);
  EXPECT_EQ(a.Add(PtrArrayP(2)), -1);
  EXPECT_EQ(a.Add(), -1);
  EXPECT_FALSE(a.SetCount(50));
  EXPECT_FALSE(a.InsertAt(0, PtrArrayP(3), 4));
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1}));
  EXPECT_EQ(a.adopted.size(), 1u);  // the refused elements were never adopted
  TCountingAllocator::FailAfter(-1);
  a.RemoveAll();
  EXPECT_EQ(TCountingAllocator::Live(), 0);
}

TEST(PtrArray, SetCountOrphansInIndexOrderAndZeroFreesTheBuffer) {
  TCountingAllocator counting;
  TRecordingArray a;
  Fill(a, 5);
  ASSERT_TRUE(a.SetCount(2));
  EXPECT_EQ(a.orphaned, (std::vector<void*>{PtrArrayP(3), PtrArrayP(4), PtrArrayP(5)}));
  EXPECT_FALSE(a.stillInside);
  ASSERT_TRUE(a.SetCount(4));
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 2, 0, 0}));
  a.orphaned.clear();
  ASSERT_TRUE(a.SetCount(0));
  EXPECT_EQ(a.orphaned, (std::vector<void*>{PtrArrayP(1), PtrArrayP(2), nullptr, nullptr}));
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(TCountingAllocator::Live(), 0);
  EXPECT_FALSE(a.SetCount(-1));
}

TEST(PtrArray, InsertRemoveAndSetAtGrow) {
  TRecordingArray a;
  Fill(a, 3);                         // 1 2 3
  ASSERT_TRUE(a.InsertAt(1, PtrArrayP(9), 2));  // 1 9 9 2 3
  ASSERT_TRUE(a.InsertAt(7, PtrArrayP(8)));     // beyond the end: padded with nulls
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 9, 9, 2, 3, 0, 0, 8}));
  a.RemoveAt(1, 3);
  // Both 9s are gone before the first orphan call; otherwise Find would have met the second one
  // and set stillInside.
  EXPECT_EQ(a.orphaned, (std::vector<void*>{PtrArrayP(9), PtrArrayP(9), PtrArrayP(2)}));
  EXPECT_FALSE(a.stillInside);
  a.RemoveAt(3, 100);  // cut at the end
  a.RemoveAt(-1);
  a.RemoveAt(10);
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 3, 0}));
  ASSERT_TRUE(a.SetAtGrow(4, PtrArrayP(7)));
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 3, 0, 0, 7}));
  EXPECT_FALSE(a.SetAtGrow(-1, PtrArrayP(7)));
  EXPECT_FALSE(a.InsertAt(-1, PtrArrayP(7)));
}

TEST(PtrArray, RemovingManyKeepsEachOrphanOutOfTheArray) {
  TRecordingArray a;
  Fill(a, 100);
  a.RemoveAt(10, 70);
  EXPECT_FALSE(a.stillInside);
  ASSERT_EQ(a.orphaned.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(a.orphaned[i], PtrArrayP(11 + i));
  EXPECT_EQ(a.GetCount(), 30);
  EXPECT_EQ(a[10], PtrArrayP(81));
}

TEST(PtrArray, CopyAppendAndSelfInsertAdoptEveryElement) {
  TRecordingArray a;
  Fill(a, 3);
  TRecordingArray b;
  b.Add(PtrArrayP(7));
  b.Add(PtrArrayP(8));
  b.Add(PtrArrayP(9));
  b.Add(PtrArrayP(10));
  ASSERT_TRUE(b.Copy(a));
  EXPECT_EQ(Contents(b), (std::vector<intptr_t>{1, 2, 3}));
  // The surplus 10 goes first as the count drops from 4 to 3, then the other slots give up their
  // old elements in index order.
  EXPECT_EQ(b.orphaned, (std::vector<void*>{PtrArrayP(10), PtrArrayP(7), PtrArrayP(8), PtrArrayP(9)}));
  EXPECT_EQ(b.Append(a), 3);
  EXPECT_EQ(Contents(b), (std::vector<intptr_t>{1, 2, 3, 1, 2, 3}));
  // Source and target are the same array, so what goes in must be the 1 2 3 it held before the
  // shift.
  ASSERT_TRUE(a.InsertAt(1, a));
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 1, 2, 3, 2, 3}));
  EXPECT_EQ(a.Append(a), 6);
  EXPECT_EQ(a.GetCount(), 12);
}

TEST(PtrArray, FindAndSortCompareWholePointers) {
  // Values whose difference truncated to 32 bits would be 0 or of the wrong sign.
  const intptr_t big = static_cast<intptr_t>(1) << 40;
  TPtrArray a;
  a.Add(PtrArrayP(big));
  a.Add(PtrArrayP(0));
  a.Add(PtrArrayP(-3));
  a.Add(PtrArrayP(big + 1));
  a.Add(PtrArrayP(5));
  a.Add(PtrArrayP(0));
  EXPECT_EQ(a.Find(PtrArrayP(0)), 1);
  // The second argument is the index to search after, not from: 1 finds the next null at 5.
  EXPECT_EQ(a.Find(PtrArrayP(0), 1), 5);
  EXPECT_EQ(a.Find(PtrArrayP(0), 5), -1);
  EXPECT_EQ(a.Find(PtrArrayP(big + 1)), 3);
  a.Sort(QUIB::kSortAscending);
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{-3, 0, 0, 5, big, big + 1}));
  a.Sort(QUIB::kSortDescending);
  EXPECT_EQ(Contents(a), (std::vector<intptr_t>{big + 1, big, 5, 0, 0, -3}));
}

TEST(PtrArray, SettingTheStoredElementAgainChangesNothing) {
  TRecordingArray a;
  a.Add(PtrArrayP(4));
  // Were the same pointer orphaned here, an owning subclass could free an element that is still
  // stored.
  a.SetAt(0, PtrArrayP(4));
  EXPECT_TRUE(a.orphaned.empty());
  a.SetAt(0, PtrArrayP(5));
  EXPECT_EQ(a.orphaned, (std::vector<void*>{PtrArrayP(4)}));
}

}  // namespace
