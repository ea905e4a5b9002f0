/*
 * Keeps pointers in one contiguous buffer and passes ownership through the trait operations as
 * elements enter or leave. Insertion first secures room through GrowBuffer, directly or by way of
 * SetCount, and only then adopts, so a failed allocation leaves the contents as they were. Removal
 * takes elements out of the counted range before orphaning them. Slots between the count and the
 * capacity hold no meaningful values, so code that raises the count has to fill them.
 */
#include "runtime/ptr_array.h"

#include <climits>
#include <cstring>

namespace QUIB {
namespace {

// Elements are removed from the middle in chunks of this many, so that each is out
// of the array before it is orphaned without needing a heap buffer.
constexpr int kRemoveChunk = 16;

int AutomaticStep(int count) {
  int step = count / 8;
  if (step < 4) step = 4;
  if (step > 1024) step = 1024;
  return step;
}

}  // namespace

TArray<void*, TDynamicTraits>::TArray()
    : m_pData(nullptr), m_nCount(0), m_nCapacity(0), m_nGrowBy(0) {}

// A derived part is already destroyed here, so its own trait overrides no longer run for elements
// still held.
TArray<void*, TDynamicTraits>::~TArray() { SetCount(0); }

// A full array of 100 with automatic growth gets 100 + 12 = 112 slots for a 101st element, while a
// request for 150 gets exactly 150. The sum is made in 64 bits because capacity plus step can pass
// INT_MAX; the result then falls back to the needed size.
int QuibArrayNewCapacity(int count, int capacity, int growBy, int needed) {
  if (needed <= capacity) return capacity;
  int64_t grown;
  if (capacity == 0) {
    // The automatic step plays no part in the first allocation: one element added to a new array
    // gives 1 slot, and the next addition gives 1 + 4 = 5.
    grown = needed > growBy ? needed : growBy;
  } else {
    const int step = growBy ? growBy : AutomaticStep(count);
    grown = static_cast<int64_t>(capacity) + step;
    if (grown < needed) grown = needed;
  }
  return grown > INT_MAX ? needed : static_cast<int>(grown);
}

bool TArray<void*, TDynamicTraits>::GrowBuffer(int needed) {
  if (needed <= m_nCapacity) return true;
  const int capacity = QuibArrayNewCapacity(m_nCount, m_nCapacity, m_nGrowBy, needed);
  // Matters where size_t is 32 bits: with 4-byte pointers, more than 0x3FFFFFFF slots would wrap
  // the byte count.
  if (static_cast<uint64_t>(capacity) > SIZE_MAX / sizeof(void*)) return false;
  void* grown = QuibMemRealloc(m_pData, static_cast<size_t>(capacity) * sizeof(void*));
  if (!grown) return false;
  m_pData = static_cast<void**>(grown);
  m_nCapacity = capacity;
  return true;
}

// The caller guarantees that index and count lie within the array and that out has room for count
// pointers. Copying out comes first because closing the gap overwrites those slots.
void TArray<void*, TDynamicTraits>::Extract(int index, int count, void** out) {
  memcpy(out, m_pData + index, static_cast<size_t>(count) * sizeof(void*));
  const int tail = m_nCount - index - count;
  if (tail > 0)
    memmove(m_pData + index, m_pData + index + count, static_cast<size_t>(tail) * sizeof(void*));
  m_nCount -= count;
}

void TArray<void*, TDynamicTraits>::SetAt(int index, void* element) {
  void* old = m_pData[index];
  if (old == element) return;  // an owning array would free what it keeps
  m_pData[index] = VAdoptElement(element);
  VOrphanElement(old);
}

bool TArray<void*, TDynamicTraits>::SetAtGrow(int index, void* element) {
  if (index < 0) return false;
  if (index >= m_nCount) {
    // Checked before index + 1 is formed, which would overflow. With 3 elements and index 5, the
    // count becomes 6 and slots 3 and 4 stay null.
    if (index == INT_MAX || !SetCount(index + 1)) return false;
  }
  SetAt(index, element);
  return true;
}

int TArray<void*, TDynamicTraits>::Add(void* element) {
  if (m_nCount == INT_MAX || !GrowBuffer(m_nCount + 1)) return -1;
  m_pData[m_nCount] = VAdoptElement(element);
  return m_nCount++;
}

int TArray<void*, TDynamicTraits>::Add() {
  if (m_nCount == INT_MAX || !GrowBuffer(m_nCount + 1)) return -1;
  m_pData[m_nCount] = nullptr;
  return m_nCount++;
}

bool TArray<void*, TDynamicTraits>::SetCount(int count, int growBy) {
  if (count < 0 || growBy < -1) return false;
  if (growBy != -1) m_nGrowBy = growBy;
  if (count == 0) {
    // Detach first: an element's release may use the array again.
    void** data = m_pData;
    const int old = m_nCount;
    m_pData = nullptr;
    m_nCount = m_nCapacity = 0;
    for (int i = 0; i < old; ++i) VOrphanElement(data[i]);
    QuibMemFree(data);
    return true;
  }
  if (count > m_nCount) {
    if (!GrowBuffer(count)) return false;
    // Reallocation leaves the added slots uninitialized, and callers count on finding null there.
    memset(m_pData + m_nCount, 0, static_cast<size_t>(count - m_nCount) * sizeof(void*));
    m_nCount = count;
    return true;
  }
  const int old = m_nCount;
  m_nCount = count;
  for (int i = count; i < old; ++i) VOrphanElement(m_pData[i]);
  return true;
}

bool TArray<void*, TDynamicTraits>::InsertAt(int index, void* element, int count) {
  if (index < 0 || count < 0) return false;
  if (count == 0) return true;
  if (index >= m_nCount) {
    // Inserting 2 copies at index 5 into 3 elements sets the count to 7: slots 3 and 4 are null, 5
    // and 6 take the element.
    if (index > INT_MAX - count || !SetCount(index + count)) return false;
  } else {
    if (m_nCount > INT_MAX - count || !GrowBuffer(m_nCount + count)) return false;
    memmove(m_pData + index + count, m_pData + index,
            static_cast<size_t>(m_nCount - index) * sizeof(void*));
    memset(m_pData + index, 0, static_cast<size_t>(count) * sizeof(void*));
    m_nCount += count;
  }
  for (int i = 0; i < count; ++i) m_pData[index + i] = VAdoptElement(element);
  return true;
}

bool TArray<void*, TDynamicTraits>::InsertAt(int index, const TArray& other) {
  if (index < 0) return false;
  const int count = other.m_nCount;
  if (count == 0) return true;
  // Inserting an array into itself: work from a snapshot of its elements.
  void** source = other.m_pData;
  void** snapshot = nullptr;
  // Opening the gap may move the buffer and shifts the tail, so neither the old pointer nor the
  // old indexes could be relied on afterwards.
  if (&other == this) {
    snapshot = static_cast<void**>(QuibMemAlloc(static_cast<size_t>(count) * sizeof(void*)));
    if (!snapshot) return false;
    memcpy(snapshot, m_pData, static_cast<size_t>(count) * sizeof(void*));
    source = snapshot;
  }
  const bool inserted = InsertAt(index, nullptr, count);
  if (inserted) {
    for (int i = 0; i < count; ++i) m_pData[index + i] = VAdoptElement(source[i]);
  }
  QuibMemFree(snapshot);
  return inserted;
}

void TArray<void*, TDynamicTraits>::RemoveAt(int index, int count) {
  if (index < 0 || count <= 0 || index >= m_nCount) return;
  if (count > m_nCount - index) count = m_nCount - index;
  void* removed[kRemoveChunk];
  while (count > 0) {
    // Each chunk is taken from the same index, since Extract closes the gap: 40 elements go as 16,
    // 16 and 8.
    const int chunk = count < kRemoveChunk ? count : kRemoveChunk;
    Extract(index, chunk, removed);
    for (int i = 0; i < chunk; ++i) VOrphanElement(removed[i]);
    count -= chunk;
  }
}

int TArray<void*, TDynamicTraits>::Append(const TArray& other) {
  const int old = m_nCount;
  return InsertAt(old, other) ? old : -1;
}

bool TArray<void*, TDynamicTraits>::Copy(const TArray& other) {
  if (&other == this) return true;
  if (!SetCount(other.m_nCount)) return false;
  // Where both arrays hold the same pointer in a slot, SetAt returns early and neither adopts nor
  // orphans it.
  for (int i = 0; i < other.m_nCount; ++i) SetAt(i, other.m_pData[i]);
  return true;
}

void TArray<void*, TDynamicTraits>::FreeExtra() {
  if (m_nCount == m_nCapacity) return;
  if (m_nCount == 0) {
    QuibMemFree(m_pData);
    m_pData = nullptr;
    m_nCapacity = 0;
    return;
  }
  void* shrunk = QuibMemRealloc(m_pData, static_cast<size_t>(m_nCount) * sizeof(void*));
  if (!shrunk) return;  // the larger buffer stays valid
  m_pData = static_cast<void**>(shrunk);
  m_nCapacity = m_nCount;
}

int TArray<void*, TDynamicTraits>::Find(void* element, int after) {
  for (int i = after < 0 ? 0 : after + 1; i < m_nCount; ++i) {
    if (VCompareElements(m_pData[i], element) == 0) return i;
  }
  return -1;
}

void TArray<void*, TDynamicTraits>::Sort(ESortOrder order) {
  const int sign = order == kSortAscending ? 1 : -1;
  auto before = [&](void* a, void* b) { return sign * VCompareElements(a, b) < 0; };
  // Put an extreme element first, then insertion-sort the rest behind it.
  for (int i = 1; i < m_nCount; ++i) {
    // After this pass nothing sorts before slot 0, so the loop below can stop at j = 1 without
    // comparing against it. Ascending 3, 1, 2 becomes 1, 3, 2 here; then 2 moves past 3 to give 1,
    // 2, 3.
    if (before(m_pData[i], m_pData[0])) {
      void* t = m_pData[0];
      m_pData[0] = m_pData[i];
      m_pData[i] = t;
    }
  }
  for (int i = 2; i < m_nCount; ++i) {
    void* moving = m_pData[i];
    int j = i;
    for (; j > 1 && before(moving, m_pData[j - 1]); --j) m_pData[j] = m_pData[j - 1];
    m_pData[j] = moving;
  }
}

}  // namespace QUIB
