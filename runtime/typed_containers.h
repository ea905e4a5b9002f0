// Typed templates over the pointer containers. Each fixes the element and key types
// and, where it says so, overrides the trait operations to give the container
// ownership of what it holds:
//   TTypedPtrArray/List/Map         raw pointers, nothing owned;
//   TTypedComPtrArray/List/Map      interface pointers: adopting calls AddRef, orphaning
//                                   Release (null skipped), so the container holds one
//                                   reference per element;
//   TPtrFromTypedComPtrMap          a map kind whose interface-pointer keys are held
//                                   the same way (TTypedComPtrAsKeyMap,
//                                   TTypedComPtrFromComPtrMap are maps over it);
//   TOwnedPtrArray/List/Map         owned objects: orphaning deletes the element;
//   TBstrMap, TBstrArrayT, TBstrListT  copies of strings (QuibAllocString), freed on
//                                   removal.
// What a map hands out through adoption (Lookup with a value out-parameter,
// GetNextAssoc) belongs to the caller: an added reference to release, a string copy to
// free. Raw accessors (GetAt, operator[], GetNext, GetKeyAt, GetValueAt) lend the
// stored element. A list's RemoveHead/RemoveTail hand over what the list held.
// Interface types need only AddRef() and Release(). Like the bodies, none of these is
// thread-safe.
#ifndef RUNTIME_TYPED_CONTAINERS_H
#define RUNTIME_TYPED_CONTAINERS_H

#include <type_traits>

#include "runtime/auto_ptr.h"
#include "runtime/bstr.h"
#include "runtime/bstr_traits.h"
#include "runtime/ptr_array.h"
#include "runtime/ptr_list.h"
#include "runtime/ptr_map.h"

namespace QUIB {

// A stored pointer-sized slot seen as the typed pointer it holds.
template <class TPtr>
TPtr& QuibSlotAs(void*& slot) {
  static_assert(std::is_pointer_v<TPtr> && sizeof(TPtr) == sizeof(void*), "pointer slots");
  return *static_cast<TPtr*>(static_cast<void*>(&slot));
}

// ---------------------------------------------------------------------------------
// Raw typed wrappers.

template <class TPtr>
class TTypedPtrArray : public TPtrArray {
  static_assert(std::is_pointer_v<TPtr>, "elements are pointers");
  using Cast = TSlotCast<TPtr>;

 public:
  TPtr GetAt(int index) const { return Cast::FromSlot(TPtrArray::GetAt(index)); }
  TPtr& ElementAt(int index) { return QuibSlotAs<TPtr>(TPtrArray::ElementAt(index)); }
  TPtr operator[](int index) const { return GetAt(index); }
  TPtr& operator[](int index) { return ElementAt(index); }
  TPtr* GetData() { return static_cast<TPtr*>(static_cast<void*>(TPtrArray::GetData())); }

  void SetAt(int index, TPtr element) { TPtrArray::SetAt(index, Cast::ToSlot(element)); }
  bool SetAtGrow(int index, TPtr element) {
    return TPtrArray::SetAtGrow(index, Cast::ToSlot(element));
  }
  int Add(TPtr element) { return TPtrArray::Add(Cast::ToSlot(element)); }
  int Add() { return TPtrArray::Add(); }
  bool InsertAt(int index, TPtr element, int count = 1) {
    return TPtrArray::InsertAt(index, Cast::ToSlot(element), count);
  }
  bool InsertAt(int index, const TTypedPtrArray& other) {
    return TPtrArray::InsertAt(index, other);
  }
  int Find(TPtr element, int after = -1) { return TPtrArray::Find(Cast::ToSlot(element), after); }
};

template <class TPtr>
class TTypedPtrList : public TPtrList {
  static_assert(std::is_pointer_v<TPtr>, "elements are pointers");
  using Cast = TSlotCast<TPtr>;

 public:
  explicit TTypedPtrList(int nodesPerBlock = 10) : TPtrList(nodesPerBlock) {}

  TPtr GetHead() const { return Cast::FromSlot(TPtrList::GetHead()); }
  TPtr GetTail() const { return Cast::FromSlot(TPtrList::GetTail()); }
  TPtr& GetNext(POSITION& pos) { return QuibSlotAs<TPtr>(TPtrList::GetNext(pos)); }
  TPtr& GetPrev(POSITION& pos) { return QuibSlotAs<TPtr>(TPtrList::GetPrev(pos)); }
  TPtr& GetAt(POSITION pos) { return QuibSlotAs<TPtr>(TPtrList::GetAt(pos)); }
  void SetAt(POSITION pos, TPtr element) { TPtrList::SetAt(pos, Cast::ToSlot(element)); }

  POSITION AddHead(TPtr element) { return TPtrList::AddHead(Cast::ToSlot(element)); }
  POSITION AddTail(TPtr element) { return TPtrList::AddTail(Cast::ToSlot(element)); }
  POSITION AddHead() { return TPtrList::AddHead(); }
  POSITION AddTail() { return TPtrList::AddTail(); }
  bool AddHead(const TTypedPtrList& other) { return TPtrList::AddHead(other); }
  bool AddTail(const TTypedPtrList& other) { return TPtrList::AddTail(other); }
  POSITION InsertBefore(POSITION pos, TPtr element) {
    return TPtrList::InsertBefore(pos, Cast::ToSlot(element));
  }
  POSITION InsertAfter(POSITION pos, TPtr element) {
    return TPtrList::InsertAfter(pos, Cast::ToSlot(element));
  }
  TPtr RemoveHead() { return Cast::FromSlot(TPtrList::RemoveHead()); }
  TPtr RemoveTail() { return Cast::FromSlot(TPtrList::RemoveTail()); }
  POSITION Find(TPtr element, POSITION after = nullptr) {
    return TPtrList::Find(Cast::ToSlot(element), after);
  }
};

// TBase is a map kind (TPtrFromPtrMap, TPtrFromIntMap<T>, TPtrFromGuidMap,
// TPtrFromBstrMapT<Traits>, TPtrFromTypedComPtrMap<I*>, ...); TKey its key type
// (a pointer or an integer), TValue a pointer type.
template <class TBase, class TKey, class TValue>
class TTypedPtrMap : public TBase {
  static_assert(std::is_base_of_v<TPtrMapBody, TBase>, "TBase is a map kind");
  using KeyCast = TSlotCast<TKey>;
  using ValueCast = TSlotCast<TValue>;

 public:
  using TBase::TBase;

  bool Lookup(TKey key, TValue& value) {
    void* slot;
    if (!TPtrMapBody::Lookup(KeyCast::ToSlot(key), slot)) return false;
    value = ValueCast::FromSlot(slot);
    return true;
  }
  POSITION Lookup(TKey key) { return TPtrMapBody::Lookup(KeyCast::ToSlot(key)); }
  TValue& operator[](TKey key) { return AsValue(TPtrMapBody::operator[](KeyCast::ToSlot(key))); }
  POSITION SetAt(TKey key, TValue value) {
    return TPtrMapBody::SetAt(KeyCast::ToSlot(key), ValueCast::ToSlot(value));
  }
  void SetValueAt(POSITION pos, TValue value) {
    TPtrMapBody::SetValueAt(pos, ValueCast::ToSlot(value));
  }
  bool RemoveKey(TKey key) { return TPtrMapBody::RemoveKey(KeyCast::ToSlot(key)); }
  POSITION FindValue(TValue value, POSITION after = nullptr) {
    return TPtrMapBody::FindValue(ValueCast::ToSlot(value), after);
  }

  void GetNextAssoc(POSITION& pos, TKey& key, TValue& value) {
    void* keySlot;
    void* valueSlot;
    TPtrMapBody::GetNextAssoc(pos, keySlot, valueSlot);
    key = KeyCast::FromSlot(keySlot);
    value = ValueCast::FromSlot(valueSlot);
  }
  TKey GetNextKey(POSITION& pos) const { return KeyCast::FromSlot(TPtrMapBody::GetNextKey(pos)); }
  TValue& GetNextValue(POSITION& pos) { return AsValue(TPtrMapBody::GetNextValue(pos)); }
  static TKey GetKeyAt(POSITION pos) { return KeyCast::FromSlot(TPtrMapBody::GetKeyAt(pos)); }
  static TValue& GetValueAt(POSITION pos) { return AsValue(TPtrMapBody::GetValueAt(pos)); }

 private:
  static TValue& AsValue(void*& slot) {
    return QuibSlotAs<TValue>(slot);
  }
};

// Typed pointer keys, not owned: a map kind for TTypedPtrMap.
template <class TKeyPtr>
class TPtrFromTypedPtrMap : public TPtrFromPtrMap {
  static_assert(std::is_pointer_v<TKeyPtr>, "keys are pointers");

 public:
  using TPtrFromPtrMap::TPtrFromPtrMap;
};

// ---------------------------------------------------------------------------------
// Interface pointers holding references.

template <class TPtr>
struct TComRef {
  static void* AddRef(void* p) {
    if (p) static_cast<TPtr>(p)->AddRef();
    return p;
  }
  static void Release(void* p) {
    if (p) static_cast<TPtr>(p)->Release();
  }
};

template <class TPtr>
class TTypedComPtrArray : public TTypedPtrArray<TPtr> {
 public:
  ~TTypedComPtrArray() override { this->RemoveAll(); }
  void* VAdoptElement(void* element) override { return TComRef<TPtr>::AddRef(element); }
  void VOrphanElement(void* element) override { TComRef<TPtr>::Release(element); }
};

template <class TPtr>
class TTypedComPtrList : public TTypedPtrList<TPtr> {
 public:
  using TTypedPtrList<TPtr>::TTypedPtrList;
  ~TTypedComPtrList() override { this->RemoveAll(); }
  void* VAdoptElement(void* element) override { return TComRef<TPtr>::AddRef(element); }
  void VOrphanElement(void* element) override { TComRef<TPtr>::Release(element); }
};

template <class TBase, class TKey, class TPtr>
class TTypedComPtrMap : public TTypedPtrMap<TBase, TKey, TPtr> {
 public:
  using TTypedPtrMap<TBase, TKey, TPtr>::TTypedPtrMap;
  ~TTypedComPtrMap() override { this->RemoveAll(); }
  void* VAdoptElement(void* element) override { return TComRef<TPtr>::AddRef(element); }
  void VOrphanElement(void* element) override { TComRef<TPtr>::Release(element); }
};

// Interface-pointer keys holding a reference each, compared and hashed as pointers.
template <class TPtr>
class TPtrFromTypedComPtrMap : public TPtrFromPtrMap {
 public:
  using TPtrFromPtrMap::TPtrFromPtrMap;
  ~TPtrFromTypedComPtrMap() override { RemoveAll(); }
  void* VAdoptKey(void* key) override { return TComRef<TPtr>::AddRef(key); }
  void VOrphanKey(void* key) override { TComRef<TPtr>::Release(key); }
};

template <class TBase, class TPtr, class TValue>
class TTypedComPtrAsKeyMap : public TTypedPtrMap<TBase, TPtr, TValue> {
 public:
  using TTypedPtrMap<TBase, TPtr, TValue>::TTypedPtrMap;
};

template <class TKeyPtr, class TValuePtr>
class TTypedComPtrFromComPtrMap
    : public TTypedComPtrMap<TPtrFromTypedComPtrMap<TKeyPtr>, TKeyPtr, TValuePtr> {
 public:
  using TTypedComPtrMap<TPtrFromTypedComPtrMap<TKeyPtr>, TKeyPtr, TValuePtr>::TTypedComPtrMap;
};

// ---------------------------------------------------------------------------------
// Owned objects. T is the object type, or TAutoPtr<X> / TCustomPtr<X> to name how X
// is deleted. Adopting stores the pointer unchanged; orphaning deletes it. When an
// adding operation fails the caller still owns the object. Operations that would
// store one object twice (copying another container, inserting n copies) are not
// offered.

template <class T>
struct TOwnedElement {
  using Type = T;
  static void Delete(void* p) { TAutoPtrDeleter<T>::Delete(static_cast<T*>(p)); }
};

template <class X>
struct TOwnedElement<TAutoPtr<X>> {
  using Type = X;
  static void Delete(void* p) { TAutoPtrDeleter<X>::Delete(static_cast<X*>(p)); }
};

template <class X>
struct TOwnedElement<TCustomPtr<X>> {
  using Type = X;
  static void Delete(void* p) { TCustomPtrDeleter<X>::Delete(static_cast<X*>(p)); }
};

template <class T>
class TOwnedPtrArray : public TTypedPtrArray<typename TOwnedElement<T>::Type*> {
  using Element = typename TOwnedElement<T>::Type;
  using Typed = TTypedPtrArray<Element*>;

 public:
  ~TOwnedPtrArray() override { this->RemoveAll(); }
  bool InsertAt(int index, Element* element) { return Typed::InsertAt(index, element, 1); }
  bool Copy(const TPtrArray&) = delete;
  int Append(const TPtrArray&) = delete;
  void VOrphanElement(void* element) override { TOwnedElement<T>::Delete(element); }
};

template <class T>
class TOwnedPtrList : public TTypedPtrList<typename TOwnedElement<T>::Type*> {
  using Element = typename TOwnedElement<T>::Type;
  using Typed = TTypedPtrList<Element*>;

 public:
  using Typed::TTypedPtrList;
  ~TOwnedPtrList() override { this->RemoveAll(); }
  POSITION AddHead(Element* element) { return Typed::AddHead(element); }
  POSITION AddTail(Element* element) { return Typed::AddTail(element); }
  POSITION AddHead() { return Typed::AddHead(); }
  POSITION AddTail() { return Typed::AddTail(); }
  bool AddHead(const Typed&) = delete;
  bool AddTail(const Typed&) = delete;
  void VOrphanElement(void* element) override { TOwnedElement<T>::Delete(element); }
};

template <class TBase, class TKey, class T>
class TOwnedPtrMap : public TTypedPtrMap<TBase, TKey, typename TOwnedElement<T>::Type*> {
 public:
  using TTypedPtrMap<TBase, TKey, typename TOwnedElement<T>::Type*>::TTypedPtrMap;
  ~TOwnedPtrMap() override { this->RemoveAll(); }
  void VOrphanElement(void* element) override { TOwnedElement<T>::Delete(element); }
};

// ---------------------------------------------------------------------------------
// Strings: the containers keep copies (QuibAllocString) and free them on removal;
// elements compare by TTraits. A copy that cannot be allocated is stored as null.

template <class TTraits>
struct TBstrElement {
  static void* Copy(void* text) { return QuibAllocString(static_cast<const char16_t*>(text)); }
  static void Free(void* text) { QuibFreeString(static_cast<char16_t*>(text)); }
  static int Compare(void* a, void* b) {
    return TTraits::Compare(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b));
  }
};

// String values (map keys as TBase and TKey give them). Lookup and GetNextAssoc give
// the caller a copy of the value: char16_t* to free with QuibFreeString, or a TBstr
// that takes it over.
template <class TBase = TPtrFromBstrMapT<TBstrCompTraits>, class TKey = const char16_t*,
          class TTraits = TBstrCompTraits>
class TBstrMap : public TTypedPtrMap<TBase, TKey, char16_t*> {
  using Typed = TTypedPtrMap<TBase, TKey, char16_t*>;

 public:
  using Typed::Typed;
  ~TBstrMap() override { this->RemoveAll(); }

  bool Lookup(TKey key, char16_t*& copy) { return Typed::Lookup(key, copy); }
  bool Lookup(TKey key, TBstr& value) {
    char16_t* copy;
    if (!Typed::Lookup(key, copy)) return false;
    value.Attach(copy);
    return true;
  }
  POSITION Lookup(TKey key) { return Typed::Lookup(key); }
  POSITION SetAt(TKey key, const char16_t* value) {
    return Typed::SetAt(key, const_cast<char16_t*>(value));
  }
  void SetValueAt(POSITION pos, const char16_t* value) {
    Typed::SetValueAt(pos, const_cast<char16_t*>(value));
  }
  POSITION FindValue(const char16_t* value, POSITION after = nullptr) {
    return Typed::FindValue(const_cast<char16_t*>(value), after);
  }

  void* VAdoptElement(void* element) override { return TBstrElement<TTraits>::Copy(element); }
  void VOrphanElement(void* element) override { TBstrElement<TTraits>::Free(element); }
  int VCompareElements(void* a, void* b) override {
    return TBstrElement<TTraits>::Compare(a, b);
  }
};

// An array of string copies. GetAt lends the stored copy.
template <class TTraits = TBstrCompTraits>
class TBstrArrayT : public TTypedPtrArray<const char16_t*> {
 public:
  ~TBstrArrayT() override { RemoveAll(); }

  void* VAdoptElement(void* element) override { return TBstrElement<TTraits>::Copy(element); }
  void VOrphanElement(void* element) override { TBstrElement<TTraits>::Free(element); }
  int VCompareElements(void* a, void* b) override {
    return TBstrElement<TTraits>::Compare(a, b);
  }
};

using TBstrArray = TBstrArrayT<TBstrCompTraits>;

// A list of string copies. RemoveHead/RemoveTail hand the copy over (free it with
// QuibFreeString).
template <class TTraits = TBstrCompTraits>
class TBstrListT : public TTypedPtrList<const char16_t*> {
 public:
  using TTypedPtrList<const char16_t*>::TTypedPtrList;
  ~TBstrListT() override { RemoveAll(); }

  char16_t* RemoveHead() { return const_cast<char16_t*>(TTypedPtrList::RemoveHead()); }
  char16_t* RemoveTail() { return const_cast<char16_t*>(TTypedPtrList::RemoveTail()); }

  void* VAdoptElement(void* element) override { return TBstrElement<TTraits>::Copy(element); }
  void VOrphanElement(void* element) override { TBstrElement<TTraits>::Free(element); }
  int VCompareElements(void* a, void* b) override {
    return TBstrElement<TTraits>::Compare(a, b);
  }
};

}  // namespace QUIB

#endif  // RUNTIME_TYPED_CONTAINERS_H
