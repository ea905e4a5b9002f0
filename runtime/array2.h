// Growable array of values (records, integers, GUIDs, strings held by value). The
// elements are constructed, copied, destroyed and compared through TTraits; new slots
// are constructed (plain types zeroed), removed elements destroyed. The buffer comes
// from the runtime allocator and grows by the rule of TPtrArray. Not thread-safe.
#ifndef RUNTIME_ARRAY2_H
#define RUNTIME_ARRAY2_H

#include <climits>
#include <functional>

#include "runtime/dynamic_traits.h"
#include "runtime/element_traits.h"
#include "runtime/memory.h"
#include "runtime/ptr_array.h"

namespace QUIB {

template <class T, class TTraits = TElementTraits<T>>
class TArray2 : public TQuibAllocated {
 public:
  TArray2() = default;
  ~TArray2() { SetCount(0); }
  TArray2(const TArray2&) = delete;
  TArray2& operator=(const TArray2&) = delete;

  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  int GetCapacity() const { return m_nCapacity; }
  // Elements by index (0 <= index < count); valid until the array next grows.
  const T& operator[](int index) const { return m_pData[index]; }
  T& operator[](int index) { return m_pData[index]; }
  T* GetData() { return m_pData; }

  // Appends a copy of value (or a new default element); its index, or -1 when memory
  // fails.
  int Add(const T& value) {
    if (Inside(value) && m_nCount == m_nCapacity) return Add(T(value));
    const int index = Add();
    if (index >= 0) TTraits::Copy(m_pData[index], value);
    return index;
  }
  int Add() {
    if (m_nCount == INT_MAX || !GrowBuffer(m_nCount + 1)) return -1;
    TTraits::Construct(m_pData + m_nCount, 1);
    return m_nCount++;
  }
  // Grows with new elements or shrinks destroying the elements from count on; growBy
  // -1 keeps the step. False for a negative count or when memory fails (unchanged).
  bool SetCount(int count, int growBy = -1) {
    if (count < 0 || growBy < -1) return false;
    if (growBy != -1) m_nGrowBy = growBy;
    if (count > m_nCount) {
      if (!GrowBuffer(count)) return false;
      TTraits::Construct(m_pData + m_nCount, count - m_nCount);
    } else {
      TTraits::Destroy(m_pData + count, m_nCount - count);
    }
    m_nCount = count;
    if (count == 0) {
      QuibMemFree(m_pData);
      m_pData = nullptr;
      m_nCapacity = 0;
    }
    return true;
  }
  void RemoveAll() { SetCount(0); }
  // Sets the element at index, first growing the array when index is beyond the end.
  bool SetAtGrow(int index, const T& value) {
    if (Inside(value) && index >= m_nCapacity) return SetAtGrow(index, T(value));
    if (index < 0 || (index >= m_nCount && (index == INT_MAX || !SetCount(index + 1))))
      return false;
    TTraits::Copy(m_pData[index], value);
    return true;
  }
  // Inserts count copies of value at index (beyond the end: new elements fill the gap).
  bool InsertAt(int index, const T& value, int count = 1) {
    if (Inside(value)) return InsertAt(index, T(value), count);  // the elements move
    if (index < 0 || count < 0) return false;
    if (count == 0) return true;
    if (index >= m_nCount) {
      if (index > INT_MAX - count || !SetCount(index + count)) return false;
    } else {
      if (m_nCount > INT_MAX - count || !GrowBuffer(m_nCount + count)) return false;
      // Open the gap from the end: relocate each tail element count slots up.
      for (int i = m_nCount - 1; i >= index; --i)
        TTraits::Relocate(m_pData + i + count, m_pData + i, 1);
      TTraits::Construct(m_pData + index, count);
      m_nCount += count;
    }
    for (int i = 0; i < count; ++i) TTraits::Copy(m_pData[index + i], value);
    return true;
  }
  // Removes count elements from index; out-of-range parts are ignored.
  void RemoveAt(int index, int count = 1) {
    if (index < 0 || count <= 0 || index >= m_nCount) return;
    if (count > m_nCount - index) count = m_nCount - index;
    TTraits::Destroy(m_pData + index, count);
    for (int i = index + count; i < m_nCount; ++i)
      TTraits::Relocate(m_pData + i - count, m_pData + i, 1);
    m_nCount -= count;
  }
  // Appends copies of other's elements (other may be this array); the old count, or
  // -1 when memory fails.
  int Append(const TArray2& other) {
    const int old = m_nCount;
    const int added = other.m_nCount;
    if (added == 0) return old;
    if (old > INT_MAX - added || !GrowBuffer(old + added)) return -1;
    const T* source = &other == this ? m_pData : other.m_pData;
    TTraits::Construct(m_pData + old, added);
    m_nCount = old + added;
    for (int i = 0; i < added; ++i) TTraits::Copy(m_pData[old + i], source[i]);
    return old;
  }
  bool Copy(const TArray2& other) {
    if (&other == this) return true;
    if (!SetCount(other.m_nCount)) return false;
    for (int i = 0; i < m_nCount; ++i) TTraits::Copy(m_pData[i], other.m_pData[i]);
    return true;
  }
  // First index after after (-1: from 0) whose element compares equal to value.
  int Find(const T& value, int after = -1) const {
    for (int i = after < 0 ? 0 : after + 1; i < m_nCount; ++i) {
      if (TTraits::Compare(m_pData[i], value) == 0) return i;
    }
    return -1;
  }
  // Shrinks the buffer to the count.
  void FreeExtra() {
    if (m_nCount == m_nCapacity) return;
    if (m_nCount == 0) {
      SetCount(0);
      return;
    }
    T* data = static_cast<T*>(QuibMemAlloc(sizeof(T) * static_cast<size_t>(m_nCount)));
    if (!data) return;
    TTraits::Relocate(data, m_pData, m_nCount);
    QuibMemFree(m_pData);
    m_pData = data;
    m_nCapacity = m_nCount;
  }

 private:
  // Whether value is one of this array's elements (which growing would move).
  bool Inside(const T& value) const {
    std::less<const T*> before;
    return m_pData && !before(&value, m_pData) && before(&value, m_pData + m_nCount);
  }

  bool GrowBuffer(int needed) {
    if (needed <= m_nCapacity) return true;
    const int capacity = QuibArrayNewCapacity(m_nCount, m_nCapacity, m_nGrowBy, needed);
    if (static_cast<uint64_t>(capacity) > SIZE_MAX / sizeof(T)) return false;
    T* data = static_cast<T*>(QuibMemAlloc(sizeof(T) * static_cast<size_t>(capacity)));
    if (!data) return false;
    TTraits::Relocate(data, m_pData, m_nCount);
    QuibMemFree(m_pData);
    m_pData = data;
    m_nCapacity = capacity;
    return true;
  }

  T* m_pData = nullptr;
  int m_nCount = 0;
  int m_nCapacity = 0;
  int m_nGrowBy = 0;
};

}  // namespace QUIB

#endif  // RUNTIME_ARRAY2_H
