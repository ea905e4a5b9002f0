// Node blocks of the list and map containers: one allocation holds many nodes, and a
// chain of blocks is released at once when the container becomes empty.
#ifndef RUNTIME_PLEX_H
#define RUNTIME_PLEX_H

#include <stdint.h>
#include <string.h>

#include "runtime/memory.h"

namespace QUIB {

struct QUIB_API SPlex {
  SPlex* pNext;  // the block's nodes follow this header

  void* Data() { return this + 1; }

  // Allocates a block of count nodes of size bytes each (runtime allocator) and links
  // it in front of chain; null when the size overflows or memory fails. The chain owns
  // the block.
  static SPlex* Create(SPlex*& chain, size_t count, size_t size);
  // Frees this block and every block after it.
  void FreeDataChain();

  // Links a new block of count nodes in front of chain and threads its nodes onto
  // freeList through their next fields, first node first; false when memory fails.
  template <class TNode>
  static bool AddFreeNodes(SPlex*& chain, TNode*& freeList, int count) {
    SPlex* block = Create(chain, static_cast<size_t>(count), sizeof(TNode));
    if (!block) return false;
    auto* nodes = static_cast<TNode*>(block->Data());
    for (int i = count - 1; i >= 0; --i) {
      nodes[i].next = freeList;
      freeList = &nodes[i];
    }
    return true;
  }
};

// Bucket arrays of the chained hash maps, from the runtime allocator.

// A zero-filled array of bucket heads; null when the size overflows or memory fails.
template <class TNode>
TNode** NewBucketArray(uint32_t buckets) {
  if (buckets > SIZE_MAX / sizeof(TNode*)) return nullptr;
  const size_t bytes = static_cast<size_t>(buckets) * sizeof(TNode*);
  auto* array = static_cast<TNode**>(QuibMemAlloc(bytes));
  if (array) memset(array, 0, bytes);
  return array;
}

// Moves every node of buckets[0..count) into a new array of newCount buckets (hash mod
// newCount, each to the head of its bucket) and frees the old array; false, with
// nothing changed, when memory fails.
template <class TNode>
bool Rebucket(TNode**& buckets, uint32_t count, uint32_t newCount) {
  TNode** array = NewBucketArray<TNode>(newCount);
  if (!array) return false;
  for (uint32_t b = 0; b < count; ++b) {
    for (TNode* node = buckets[b]; node;) {
      TNode* next = node->next;
      TNode*& bucket = array[node->hash % newCount];
      node->next = bucket;
      bucket = node;
      node = next;
    }
  }
  QuibMemFree(buckets);
  buckets = array;
  return true;
}

}  // namespace QUIB

#endif  // RUNTIME_PLEX_H
