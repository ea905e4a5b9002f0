// Doubly linked list of pointer-sized elements, nodes carved from blocks of a size
// given at construction. Ownership of elements is given by the trait operations.
// Not thread-safe: the holder guards a shared list.
#ifndef RUNTIME_PTR_LIST_H
#define RUNTIME_PTR_LIST_H

#include "runtime/dynamic_traits.h"
#include "runtime/plex.h"

namespace QUIB {

template <class TElement, class TTraits>
class TList;

// The list body. Positions stay valid until their node is removed. Elements put in
// pass through VAdoptElement; removed ones through VOrphanElement, after their node
// left the list. Node allocation failures make the adding operations return null.
template <>
class QUIB_API TList<void*, TDynamicTraits> : public TCollectionBase<TDynamicTraits> {
 public:
  explicit TList(int nodesPerBlock = 10);
  ~TList() override;  // subclasses with own traits empty the list first
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  POSITION GetHeadPosition() const { return ToPos(m_pHead); }
  POSITION GetTailPosition() const { return ToPos(m_pTail); }
  // Head and tail elements; null when the list is empty. No reference is added.
  void* GetHead() const { return m_pHead ? m_pHead->data : nullptr; }
  void* GetTail() const { return m_pTail ? m_pTail->data : nullptr; }

  // Iteration: the element at pos (non-null), then pos moves on (null at the end).
  // The reference is the stored slot; stores through it bypass the traits.
  void*& GetNext(POSITION& pos);
  void*& GetPrev(POSITION& pos);
  void*& GetAt(POSITION pos) { return FromPos(pos)->data; }
  // Replaces the element at pos: the new one adopted, the old orphaned.
  void SetAt(POSITION pos, void* element);

  // The new node's position, or null when memory fails (the element stays the caller's).
  POSITION AddHead(void* element);
  POSITION AddTail(void* element);
  POSITION AddHead();  // a node holding null
  POSITION AddTail();
  // Adds every element of other (adopted), keeping its order; false when memory failed
  // part-way (the elements added so far stay).
  bool AddHead(const TList& other);
  bool AddTail(const TList& other);
  // Null pos: AddHead (InsertBefore) or AddTail (InsertAfter).
  POSITION InsertBefore(POSITION pos, void* element);
  POSITION InsertAfter(POSITION pos, void* element);

  // Take the element out and hand it over: what the list held for it (a reference,
  // an owned object) becomes the caller's. Null when the list is empty.
  void* RemoveHead();
  void* RemoveTail();
  // Remove and orphan.
  void RemoveHeadNoReturn();
  void RemoveTailNoReturn();
  void RemoveAt(POSITION pos);
  void RemoveAll();

  // First position after after (null: from the head) whose element compares equal.
  POSITION Find(void* element, POSITION after = nullptr);
  // Position of the index-th element; null when out of range.
  POSITION FindIndex(int index) const;
  void MoveToHead(POSITION pos);
  void MoveToTail(POSITION pos);
  // Exchanges the elements held by two positions.
  void SwapElements(POSITION pos1, POSITION pos2);
  // Insertion sort by VCompareElements; nodes move, so positions keep their element.
  void Sort(ESortOrder order = kSortAscending);

 protected:
  struct SNode {
    SNode* next;
    SNode* prev;
    void* data;
  };

  static POSITION ToPos(SNode* node) { return reinterpret_cast<POSITION>(node); }
  static SNode* FromPos(POSITION pos) { return reinterpret_cast<SNode*>(pos); }

  SNode* NewNode(SNode* prev, SNode* next);
  void LinkNode(SNode* node);
  void UnlinkNode(SNode* node);
  void FreeNode(SNode* node);
  POSITION Insert(SNode* prev, SNode* next, void* element, bool adopt);
  void* Detach(SNode* node);

  SNode* m_pHead;
  SNode* m_pTail;
  int m_nCount;
  SPlex* m_pBlocks;
  SNode* m_pFree;
  int m_nBlockSize;
};

class QUIB_API TPtrList : public TList<void*, TDynamicTraits> {
 public:
  explicit TPtrList(int nodesPerBlock = 10) : TList(nodesPerBlock) {}
};

}  // namespace QUIB

#endif  // RUNTIME_PTR_LIST_H
