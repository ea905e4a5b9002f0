/*
 * Tests the pointer list through positions, which name nodes and not indexes, so they keep working
 * while nodes move. Two helpers walk the list from either end, and comparing both results checks
 * the forward and the backward links separately. A recording subclass logs adopted and orphaned
 * elements, while the counting allocator shows when node blocks are taken and given back, or makes
 * taking one fail.
 */
#include "runtime/ptr_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/counting_allocator.h"

namespace {

using QUIB::POSITION;
using QUIB::TPtrList;
using QuibTest::TCountingAllocator;

void* ListPtr(intptr_t v) { return reinterpret_cast<void*>(v); }

class TRecordingList : public TPtrList {
 public:
  explicit TRecordingList(int nodesPerBlock = 10) : TPtrList(nodesPerBlock) {}
  ~TRecordingList() override { RemoveAll(); }
  void* VAdoptElement(void* e) override {
    adopted.push_back(e);
    return e;
  }
  void VOrphanElement(void* e) override {
    orphaned.push_back(e);
    // A hit means the node was still linked when the trait ran. This works only for values stored
    // once, as a second copy would be found too.
    stillInside |= Find(e) != nullptr;
  }
  std::vector<void*> adopted;
  std::vector<void*> orphaned;
  bool stillInside = false;
};

std::vector<intptr_t> Forward(TPtrList& l) {
  std::vector<intptr_t> out;
  // GetNext returns the element at pos and moves pos on, to null after the last node, which ends
  // the loop.
  for (POSITION pos = l.GetHeadPosition(); pos;)
    out.push_back(reinterpret_cast<intptr_t>(l.GetNext(pos)));
  return out;
}

std::vector<intptr_t> Backward(TPtrList& l) {
  std::vector<intptr_t> out;
  for (POSITION pos = l.GetTailPosition(); pos;)
    out.push_back(reinterpret_cast<intptr_t>(l.GetPrev(pos)));
  return out;
}

TEST(PtrList, AddsInsertsAndFindsInOrder) {
  TPtrList l;
  POSITION two = l.AddTail(ListPtr(2));
  l.AddHead(ListPtr(1));
  l.AddTail(ListPtr(4));
  l.InsertAfter(two, ListPtr(3));
  l.InsertBefore(nullptr, ListPtr(0));  // null: at the head
  l.InsertAfter(nullptr, ListPtr(5));   // null: at the tail
  l.AddTail(ListPtr(3));
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{0, 1, 2, 3, 4, 5, 3}));
  EXPECT_EQ(Backward(l), (std::vector<intptr_t>{3, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(l.GetHead(), ListPtr(0));
  EXPECT_EQ(l.GetTail(), ListPtr(3));
  POSITION first3 = l.Find(ListPtr(3));
  EXPECT_EQ(l.GetAt(first3), ListPtr(3));
  EXPECT_EQ(first3, l.FindIndex(3));
  // The search starts after the given position, so passing the last match back in finds the next
  // one: index 3, then 6, then null.
  POSITION second3 = l.Find(ListPtr(3), first3);
  EXPECT_EQ(second3, l.FindIndex(6));
  EXPECT_EQ(l.Find(ListPtr(3), second3), nullptr);
  EXPECT_EQ(l.FindIndex(l.GetCount()), nullptr);
  EXPECT_EQ(l.FindIndex(-1), nullptr);
}

TEST(PtrList, RemoveHeadHandsOverAndTheOthersOrphan) {
  TRecordingList l;
  for (int i = 1; i <= 5; ++i) l.AddTail(ListPtr(i));
  // The returning removals give the element back to the caller, so nothing is orphaned; the three
  // removals further down drop it and orphan 2, 4 and 3.
  EXPECT_EQ(l.RemoveHead(), ListPtr(1));
  EXPECT_EQ(l.RemoveTail(), ListPtr(5));
  EXPECT_TRUE(l.orphaned.empty());
  l.RemoveHeadNoReturn();
  l.RemoveTailNoReturn();
  l.RemoveAt(l.GetHeadPosition());
  EXPECT_EQ(l.orphaned, (std::vector<void*>{ListPtr(2), ListPtr(4), ListPtr(3)}));
  EXPECT_FALSE(l.stillInside);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.RemoveHead(), nullptr);
  EXPECT_EQ(l.RemoveTail(), nullptr);
  l.RemoveHeadNoReturn();
  l.AddHead();  // an empty node is not adopted
  EXPECT_EQ(l.adopted.size(), 5u);
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{0}));
}

TEST(PtrList, NodesComeFromBlocksThatGoWhenTheListEmpties) {
  TCountingAllocator counting;
  // Three nodes to a block: the first three adds share one allocation and the fourth takes a
  // second.
  TPtrList l(3);
  l.AddTail(ListPtr(1));
  EXPECT_EQ(TCountingAllocator::Live(), 1);
  l.AddTail(ListPtr(2));
  l.AddTail(ListPtr(3));
  EXPECT_EQ(TCountingAllocator::Live(), 1);
  l.AddTail(ListPtr(4));
  EXPECT_EQ(TCountingAllocator::Live(), 2);
  l.RemoveHeadNoReturn();
  l.AddTail(ListPtr(5));  // reuses the freed node
  EXPECT_EQ(TCountingAllocator::Live(), 2);
  while (!l.IsEmpty()) l.RemoveHeadNoReturn();
  EXPECT_EQ(TCountingAllocator::Live(), 0);
  l.AddTail(ListPtr(6));
  EXPECT_EQ(TCountingAllocator::Live(), 1);
  l.RemoveAll();
  EXPECT_EQ(TCountingAllocator::Live(), 0);
}

TEST(PtrList, FailedNodeAllocationLeavesTheElementUnadopted) {
  TCountingAllocator counting;
  // With one node per block each add has to allocate. With the default of 10 the second add would
  // find a spare node and never meet the failure.
  TRecordingList l(1);
  l.AddTail(ListPtr(1));
  TCountingAllocator::FailAfter(0);
  EXPECT_EQ(l.AddTail(ListPtr(2)), nullptr);
  EXPECT_EQ(l.AddHead(ListPtr(2)), nullptr);
  EXPECT_EQ(l.InsertAfter(l.GetHeadPosition(), ListPtr(2)), nullptr);
  EXPECT_EQ(l.GetCount(), 1);
  EXPECT_EQ(l.adopted.size(), 1u);
  TCountingAllocator::FailAfter(-1);
}

TEST(PtrList, AddingAListKeepsItsOrderEvenFromItself) {
  TRecordingList a;
  a.AddTail(ListPtr(1));
  a.AddTail(ListPtr(2));
  TRecordingList b;
  b.AddTail(ListPtr(9));
  ASSERT_TRUE(b.AddHead(a));
  ASSERT_TRUE(b.AddTail(a));
  EXPECT_EQ(Forward(b), (std::vector<intptr_t>{1, 2, 9, 1, 2}));
  EXPECT_EQ(b.adopted.size(), 5u);
  // Source and target are one list, so the walk must end at the elements present at the start;
  // otherwise it would keep meeting the ones it adds.
  ASSERT_TRUE(a.AddTail(a));
  ASSERT_TRUE(a.AddHead(a));
  EXPECT_EQ(Forward(a), (std::vector<intptr_t>{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(PtrList, MovingSwappingAndSortingKeepPositionsValid) {
  TPtrList l;
  POSITION pos[6];
  const intptr_t values[6] = {4, -2, 9, 0, 4, 7};
  for (int i = 0; i < 6; ++i) pos[i] = l.AddTail(ListPtr(values[i]));
  l.MoveToHead(pos[5]);
  l.MoveToTail(pos[0]);
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{7, -2, 9, 0, 4, 4}));
  // This exchanges the elements and leaves the nodes in place: pos[1] now holds 9 and pos[2] holds
  // -2.
  l.SwapElements(pos[1], pos[2]);
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{7, 9, -2, 0, 4, 4}));
  l.Sort(QUIB::kSortAscending);
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{-2, 0, 4, 4, 7, 9}));
  EXPECT_EQ(Backward(l), (std::vector<intptr_t>{9, 7, 4, 4, 0, -2}));
  EXPECT_EQ(l.GetAt(pos[5]), ListPtr(7));  // nodes moved with their elements
  l.Sort(QUIB::kSortDescending);
  EXPECT_EQ(Forward(l), (std::vector<intptr_t>{9, 7, 4, 4, 0, -2}));
  EXPECT_EQ(l.GetHeadPosition(), pos[1]);  // holds 9 since the swap
}

}  // namespace
