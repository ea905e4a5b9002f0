// Growable array of pointer-sized elements whose ownership is given by the trait
// operations (TDynamicTraits). Not thread-safe: the holder guards a shared array.
#ifndef RUNTIME_PTR_ARRAY_H
#define RUNTIME_PTR_ARRAY_H

#include "runtime/dynamic_traits.h"

namespace QUIB {

// The capacity an array of count elements, capacity slots and grow-by step (0 =
// automatic: count / 8 kept within 4..1024) takes to hold needed elements; the value
// containers grow by the same rule.
QUIB_API int QuibArrayNewCapacity(int count, int capacity, int growBy, int needed);

template <class TElement, class TTraits>
class TArray;

// The array body. Indexes are 0-based; -1 means "none". Elements put in pass through
// VAdoptElement, elements taken out or overwritten through VOrphanElement (after they
// left the array, so an element's release may look the array up safely).
template <>
class QUIB_API TArray<void*, TDynamicTraits> : public TCollectionBase<TDynamicTraits> {
 public:
  TArray();
  ~TArray() override;  // frees the buffer; subclasses with own traits empty it first
  TArray(const TArray&) = delete;
  TArray& operator=(const TArray&) = delete;

  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  int GetCapacity() const { return m_nCapacity; }

  // Raw access by index (0 <= index < count); stores through ElementAt or the
  // reference bypass the traits.
  void* GetAt(int index) const { return m_pData[index]; }
  void*& ElementAt(int index) { return m_pData[index]; }
  void* operator[](int index) const { return m_pData[index]; }
  void*& operator[](int index) { return m_pData[index]; }
  void** GetData() { return m_pData; }

  // Replaces the element at index (in range): the new one adopted, the old orphaned.
  void SetAt(int index, void* element);
  // Like SetAt, first extending the array with null slots when index is beyond the
  // end; false for a negative index or when memory fails.
  bool SetAtGrow(int index, void* element);
  // Appends the adopted element; its index, or -1 when the buffer cannot grow (the
  // element is then not adopted and stays the caller's).
  int Add(void* element);
  // Appends a null slot; its index or -1.
  int Add();
  // n = 0 empties the array and frees the buffer; a larger n adds null slots, a
  // smaller one orphans the elements from n on. growBy -1 keeps the step (0 = automatic).
  // False (array unchanged) for a negative n or when memory fails.
  bool SetCount(int count, int growBy = -1);
  void RemoveAll() { SetCount(0); }
  // Inserts count adopted copies of element at index (beyond the end: null slots fill
  // the gap). False for a bad index or count, or when memory fails.
  bool InsertAt(int index, void* element, int count = 1);
  // Inserts the elements of other (adopted) at index.
  bool InsertAt(int index, const TArray& other);
  // Removes count elements from index, orphaning them; out-of-range parts are ignored.
  void RemoveAt(int index, int count = 1);
  // Appends the elements of other (adopted); the old count, or -1 when memory fails.
  int Append(const TArray& other);
  // Makes this array a copy of other (elements adopted, replaced ones orphaned).
  bool Copy(const TArray& other);
  // Shrinks the buffer to the count.
  void FreeExtra();
  // First index after after (-1: from 0) whose element compares equal to element.
  int Find(void* element, int after = -1);
  // Insertion sort by VCompareElements; not stable.
  void Sort(ESortOrder order = kSortAscending);

 protected:
  bool GrowBuffer(int needed);
  // Moves count elements from index out of the array (they are not orphaned).
  void Extract(int index, int count, void** out);

  void** m_pData;
  int m_nCount;
  int m_nCapacity;
  int m_nGrowBy;
};

// The untyped pointer array: every operation is the body's.
class QUIB_API TPtrArray : public TArray<void*, TDynamicTraits> {
 public:
  TPtrArray() = default;
};

}  // namespace QUIB

#endif  // RUNTIME_PTR_ARRAY_H
