// Node blocks of the list and map containers: one allocation holds many nodes, and a
// chain of blocks is released at once when the container becomes empty.
#ifndef RUNTIME_PLEX_H
#define RUNTIME_PLEX_H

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
};

}  // namespace QUIB

#endif  // RUNTIME_PLEX_H
