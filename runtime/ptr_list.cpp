/*
 * Implements a doubly linked list whose nodes are carved from blocks and recycled through a free
 * list. Additions go through Insert, which takes a node, fills it and links it; single removals go
 * through Detach, which unlinks the node and hands back its data without orphaning it. Moving and
 * sorting relink existing nodes, so a position keeps naming the same element. When the last
 * element leaves, the blocks are freed, and with them the free list.
 */
#include "runtime/ptr_list.h"

namespace QUIB {

using TPtrListBody = TList<void*, TDynamicTraits>;

TPtrListBody::TList(int nodesPerBlock)
    : m_pHead(nullptr),
      m_pTail(nullptr),
      m_nCount(0),
      m_pBlocks(nullptr),
      m_pFree(nullptr),
      m_nBlockSize(nodesPerBlock > 0 ? nodesPerBlock : 1) {}

TPtrListBody::~TList() { RemoveAll(); }

TPtrListBody::SNode* TPtrListBody::NewNode(SNode* prev, SNode* next) {
  // A block is allocated only when no recycled node is left; the constructor keeps the block size
  // at 1 or more, so a block is never asked for with zero nodes.
  if (!m_pFree && !SPlex::AddFreeNodes(m_pBlocks, m_pFree, m_nBlockSize)) return nullptr;
  SNode* node = m_pFree;
  m_pFree = node->next;
  node->prev = prev;
  node->next = next;
  node->data = nullptr;
  return node;
}

// Links a node whose prev and next are set into the chain between them.
void TPtrListBody::LinkNode(SNode* node) {
  // A null neighbour marks an end of the list, so the head or tail pointer is updated in its
  // place.
  if (node->prev)
    node->prev->next = node;
  else
    m_pHead = node;
  if (node->next)
    node->next->prev = node;
  else
    m_pTail = node;
}

// The node's own prev and next stay as they were; whoever relinks it must set both before calling
// LinkNode.
void TPtrListBody::UnlinkNode(SNode* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    m_pHead = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    m_pTail = node->prev;
}

void TPtrListBody::FreeNode(SNode* node) {
  node->next = m_pFree;
  m_pFree = node;
  // The count must already be lowered by the caller, or the last removal would not release the
  // blocks.
  if (m_nCount == 0) {
    // An empty list keeps no blocks.
    if (m_pBlocks) m_pBlocks->FreeDataChain();
    m_pBlocks = nullptr;
    m_pFree = nullptr;
  }
}

// Takes the node before adopting, so that a failure leaves the element the caller's.
POSITION TPtrListBody::Insert(SNode* prev, SNode* next, void* element, bool adopt) {
  SNode* node = NewNode(prev, next);
  if (!node) return nullptr;
  node->data = adopt ? VAdoptElement(element) : element;
  LinkNode(node);
  ++m_nCount;
  return ToPos(node);
}

void* TPtrListBody::Detach(SNode* node) {
  UnlinkNode(node);
  --m_nCount;
  // Read before FreeNode, which may free the block that holds the node.
  void* data = node->data;
  FreeNode(node);
  return data;
}

// The position must not be null; it becomes null after the last node. The result refers to the
// node's slot, so assigning through it bypasses adopting and orphaning.
void*& TPtrListBody::GetNext(POSITION& pos) {
  SNode* node = FromPos(pos);
  pos = ToPos(node->next);
  return node->data;
}

void*& TPtrListBody::GetPrev(POSITION& pos) {
  SNode* node = FromPos(pos);
  pos = ToPos(node->prev);
  return node->data;
}

void TPtrListBody::SetAt(POSITION pos, void* element) {
  SNode* node = FromPos(pos);
  void* old = node->data;
  if (old == element) return;  // an owning list would free what it keeps
  // The slot keeps whatever VAdoptElement returns, and the old element is released only once it
  // has been replaced.
  node->data = VAdoptElement(element);
  VOrphanElement(old);
}

POSITION TPtrListBody::AddHead(void* element) { return Insert(nullptr, m_pHead, element, true); }

POSITION TPtrListBody::AddTail(void* element) { return Insert(m_pTail, nullptr, element, true); }

POSITION TPtrListBody::AddHead() { return Insert(nullptr, m_pHead, nullptr, false); }

POSITION TPtrListBody::AddTail() { return Insert(m_pTail, nullptr, nullptr, false); }

bool TPtrListBody::AddHead(const TList& other) {
  // Walk the other list backwards a fixed number of steps, so that adding a list to
  // itself ends.
  SNode* node = other.m_pTail;
  for (int left = other.m_nCount; left > 0; --left, node = node->prev) {
    // Going backwards keeps the order: adding A, B in front of C gives B, C and then A, B, C. On
    // failure the elements already added stay.
    if (!AddHead(node->data)) return false;
  }
  return true;
}

bool TPtrListBody::AddTail(const TList& other) {
  SNode* node = other.m_pHead;
  // The count is read once, so adding the list A, B to itself stops after two steps with A, B, A,
  // B.
  for (int left = other.m_nCount; left > 0; --left, node = node->next) {
    if (!AddTail(node->data)) return false;
  }
  return true;
}

POSITION TPtrListBody::InsertBefore(POSITION pos, void* element) {
  if (!pos) return AddHead(element);
  SNode* at = FromPos(pos);
  return Insert(at->prev, at, element, true);
}

POSITION TPtrListBody::InsertAfter(POSITION pos, void* element) {
  if (!pos) return AddTail(element);
  SNode* at = FromPos(pos);
  return Insert(at, at->next, element, true);
}

// The element is not orphaned, so its ownership passes to the caller. Null can mean an empty list
// or a stored null.
void* TPtrListBody::RemoveHead() { return m_pHead ? Detach(m_pHead) : nullptr; }

void* TPtrListBody::RemoveTail() { return m_pTail ? Detach(m_pTail) : nullptr; }

void TPtrListBody::RemoveHeadNoReturn() {
  if (m_pHead) VOrphanElement(Detach(m_pHead));
}

void TPtrListBody::RemoveTailNoReturn() {
  if (m_pTail) VOrphanElement(Detach(m_pTail));
}

void TPtrListBody::RemoveAt(POSITION pos) {
  if (pos) VOrphanElement(Detach(FromPos(pos)));
}

void TPtrListBody::RemoveAll() {
  // Detach the whole chain first: an element's release may use the list again.
  SNode* node = m_pHead;
  SPlex* blocks = m_pBlocks;
  m_pHead = m_pTail = nullptr;
  m_nCount = 0;
  m_pBlocks = nullptr;
  m_pFree = nullptr;
  // The nodes remain readable during this walk because their blocks are freed only after it.
  for (; node; node = node->next) VOrphanElement(node->data);
  if (blocks) blocks->FreeDataChain();
}

POSITION TPtrListBody::Find(void* element, POSITION after) {
  // The search begins behind the given position, so passing each result back in visits all matches
  // in turn.
  SNode* node = after ? FromPos(after)->next : m_pHead;
  for (; node; node = node->next) {
    if (VCompareElements(node->data, element) == 0) return ToPos(node);
  }
  return nullptr;
}

POSITION TPtrListBody::FindIndex(int index) const {
  if (index < 0 || index >= m_nCount) return nullptr;
  SNode* node = m_pHead;
  while (index-- > 0) node = node->next;
  return ToPos(node);
}

void TPtrListBody::MoveToHead(POSITION pos) {
  SNode* node = FromPos(pos);
  if (node == m_pHead) return;
  // The node is not the head, so at least one other node remains and m_pHead is still valid after
  // unlinking.
  UnlinkNode(node);
  node->prev = nullptr;
  node->next = m_pHead;
  LinkNode(node);
}

void TPtrListBody::MoveToTail(POSITION pos) {
  SNode* node = FromPos(pos);
  if (node == m_pTail) return;
  UnlinkNode(node);
  node->prev = m_pTail;
  node->next = nullptr;
  LinkNode(node);
}

// Both elements stay in the list, so no trait operation runs; the positions keep their places and
// exchange contents.
void TPtrListBody::SwapElements(POSITION pos1, POSITION pos2) {
  SNode* a = FromPos(pos1);
  SNode* b = FromPos(pos2);
  void* t = a->data;
  a->data = b->data;
  b->data = t;
}

void TPtrListBody::Sort(ESortOrder order) {
  const int sign = order == kSortAscending ? 1 : -1;
  SNode* node = m_pHead ? m_pHead->next : nullptr;
  while (node) {
    // Saved first because relinking changes node->next. Ascending 3, 1, 2 becomes 1, 3, 2 and then
    // 1, 2, 3. The strict comparison stops at equal elements, so they keep their order.
    SNode* following = node->next;
    while (node->prev && sign * VCompareElements(node->data, node->prev->data) < 0) {
      // Move node in front of its predecessor.
      SNode* prev = node->prev;
      UnlinkNode(node);
      node->prev = prev->prev;
      node->next = prev;
      LinkNode(node);
    }
    node = following;
  }
}

}  // namespace QUIB
