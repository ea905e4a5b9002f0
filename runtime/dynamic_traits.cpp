/*
 * Gives the pointer containers their default behaviour: pointers are stored unchanged, removal
 * releases nothing, and elements are ordered as signed integers.
 */
#include "runtime/dynamic_traits.h"

namespace QUIB {

TDynamicTraits::~TDynamicTraits() = default;

void TDynamicTraits::VOrphanElement(void*) {}

int TDynamicTraits::VCompareElements(void* a, void* b) {
  return QuibCompareValues(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
}

TDynamicKeyTraits::~TDynamicKeyTraits() = default;

void* TDynamicKeyTraits::VAdoptKey(void* key) { return key; }

void TDynamicKeyTraits::VOrphanKey(void*) {}

}  // namespace QUIB
