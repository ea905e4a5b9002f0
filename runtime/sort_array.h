// In-place sort of a plain array of values. compare(a, b, context) is a three-way
// comparison: a positive result orders a after b. Heap sort: O(n log n), no memory
// taken, not stable, and it stays within the array even for an inconsistent
// comparison. Header-only; the caller owns the array.
#ifndef RUNTIME_SORT_ARRAY_H
#define RUNTIME_SORT_ARRAY_H

#include <utility>

#include "runtime/element_traits.h"

namespace QUIB {

namespace sort_detail {

template <class T, class TAfter>
void SiftDown(T* values, int root, int end, TAfter& after) {
  while (2 * root + 1 < end) {
    int child = 2 * root + 1;
    if (child + 1 < end && after(values[child + 1], values[child])) ++child;
    if (!after(values[child], values[root])) return;
    std::swap(values[root], values[child]);
    root = child;
  }
}

}  // namespace sort_detail

template <class T, class TCompare>
void QuibSortArray(T* values, int count, TCompare compare, void* context) {
  if (!values || count < 2) return;
  auto after = [&](const T& a, const T& b) { return compare(a, b, context) > 0; };
  for (int start = count / 2 - 1; start >= 0; --start)
    sort_detail::SiftDown(values, start, count, after);
  for (int end = count - 1; end > 0; --end) {
    std::swap(values[0], values[end]);
    sort_detail::SiftDown(values, 0, end, after);
  }
}

// Ascending by TElementTraits<T>::Compare.
template <class T>
void QuibSortArray(T* values, int count) {
  QuibSortArray(
      values, count, [](const T& a, const T& b, void*) { return TElementTraits<T>::Compare(a, b); },
      nullptr);
}

}  // namespace QUIB

#endif  // RUNTIME_SORT_ARRAY_H
