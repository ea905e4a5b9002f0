/*
 * Allocates node blocks and chains them newest first, so that a container can release all its
 * nodes in one walk.
 */
#include "runtime/plex.h"

namespace QUIB {

SPlex* SPlex::Create(SPlex*& chain, size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  if (count > (SIZE_MAX - sizeof(SPlex)) / size) return nullptr;
  auto* block = static_cast<SPlex*>(QuibMemAlloc(sizeof(SPlex) + count * size));
  if (!block) return nullptr;
  block->pNext = chain;
  chain = block;
  return block;
}

void SPlex::FreeDataChain() {
  SPlex* block = this;
  while (block) {
    // Read the link first, because freeing the block destroys it.
    SPlex* next = block->pNext;
    QuibMemFree(block);
    block = next;
  }
}

}  // namespace QUIB
