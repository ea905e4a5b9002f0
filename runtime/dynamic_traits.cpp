#include "runtime/dynamic_traits.h"

namespace QUIB {

TDynamicTraits::~TDynamicTraits() = default;

void* TDynamicTraits::VAdoptElement(void* element) { return element; }

void TDynamicTraits::VOrphanElement(void*) {}

int TDynamicTraits::VCompareElements(void* a, void* b) {
  return QuibCompareValues(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
}

TDynamicKeyTraits::~TDynamicKeyTraits() = default;

void* TDynamicKeyTraits::VAdoptKey(void* key) { return key; }

void TDynamicKeyTraits::VOrphanKey(void*) {}

int TDynamicKeyTraits::VCompareKeys(void* a, void* b) {
  return QuibCompareValues(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
}

uint32_t TDynamicKeyTraits::VHashKey(void* key) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

}  // namespace QUIB
