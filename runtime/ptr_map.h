// Chained hash maps of pointer-sized keys and values. Key semantics come from the key
// traits (TDynamicKeyTraits), value semantics from the element traits
// (TDynamicTraits); the map kinds below fix the key traits for pointer, integer, GUID
// and string keys. Not thread-safe: the holder guards a shared map.
//
// Hashing: bucket = hash mod bucket count; bucket counts come from a table of primes
// (17, 23, 29, ...). After an insertion the map grows when the count exceeds
// bucket count x high load, after a removal it shrinks when the count falls below
// bucket count x low load (never while that is 16 or less); either way to the first
// prime of at least count / optimal load. Iteration runs bucket by bucket in index
// order and, within a bucket, from the most recently inserted node.
//
// Walking while removing: hold a TRehashGuard for the walk and advance the position
// before removing the entry it was on (GetNextAssoc/GetNext already advance). Under
// the guard the map never rehashes, so the walk sees every entry once; the guard
// settles the size when it ends. Entries inserted during a walk may or may not be seen.
//
// Ownership: what the map hands out through VAdoptKey/VAdoptElement (Lookup with a
// value out-parameter, GetNextAssoc) is the caller's: for kinds that copy keys or
// hold references the caller frees or releases it. GetKeyAt, GetValueAt, GetNextKey
// and GetNextValue lend the stored slots without adopting.
#ifndef RUNTIME_PTR_MAP_H
#define RUNTIME_PTR_MAP_H

#include <type_traits>

#include "runtime/bstr_traits.h"
#include "runtime/dynamic_traits.h"
#include "runtime/plex.h"

namespace QUIB {

template <class TKey, class TValue, class TKeyTraits, class TTraits>
class TMap;

// The map body.
template <>
class QUIB_API TMap<void*, void*, TDynamicKeyTraits, TDynamicTraits>
    : public TMapBase<TDynamicKeyTraits, TDynamicTraits> {
 public:
  // Invalid arguments fall back to the defaults (17 buckets, loads 0.75/0.25/2.25).
  TMap(int nodesPerBlock, uint32_t buckets, float optimal, float low, float high);
  ~TMap() override;  // subclasses with own traits empty the map first
  TMap(const TMap&) = delete;
  TMap& operator=(const TMap&) = delete;

  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  uint32_t GetBucketCount() const { return m_nBuckets; }

  // True and the value (through VAdoptElement) when the key is present. Lookups are
  // inline so that a caller holding a map of known kind makes no call for the traits.
  bool Lookup(void* key, void*& value) {
    SNode* node = GetNode(key, VHashKey(key));
    if (!node) return false;
    value = VAdoptElement(node->value);
    return true;
  }
  // The entry's position, or null.
  POSITION Lookup(void* key) { return ToPos(GetNode(key, VHashKey(key))); }
  // The value slot of key, the entry created with a null value when absent. Stores
  // through the reference bypass the traits. When memory fails a scratch slot that is
  // not part of the map is returned.
  void*& operator[](void* key);
  // Adds or replaces (new value adopted, old orphaned); the position, or null when
  // memory fails (the value is then not adopted).
  POSITION SetAt(void* key, void* value);
  void SetValueAt(POSITION pos, void* value);
  // Removal orphans the key and the value after the entry left the map.
  bool RemoveKey(void* key);
  void RemoveAtPos(POSITION pos);
  void RemoveAll();  // keeps the bucket count; frees the bucket array and node blocks
  // Position of the first entry after after (null: from the start) whose value
  // compares equal to value.
  POSITION FindValue(void* value, POSITION after = nullptr);

  // Iteration.
  POSITION GetStartPosition() const;
  // Key through VAdoptKey, value through VAdoptElement; pos moves on.
  void GetNextAssoc(POSITION& pos, void*& key, void*& value);
  // The entry at pos; pos moves on.
  POSITION GetNext(POSITION& pos) const;
  void* const& GetNextKey(POSITION& pos) const;
  void*& GetNextValue(POSITION& pos);
  static void* const& GetKeyAt(POSITION pos) { return FromPos(pos)->key; }
  static void*& GetValueAt(POSITION pos) { return FromPos(pos)->value; }

  // Tuning. InitHashTable sets the bucket count (rehashing existing entries) and
  // allocates the array now when asked; Rehash(0) picks the size from the count.
  // False for bad arguments or when memory fails (the map is then unchanged).
  bool InitHashTable(uint32_t buckets, bool allocateNow = true);
  bool Rehash(uint32_t buckets = 0);
  // Needs 0 < optimal and 0 <= low <= optimal <= high.
  bool SetOptimalLoad(float optimal, float low, float high, bool rehashNow = false);

  // Rehash suspension; nests. Resuming the last suspension rehashes when the count
  // lies outside the thresholds.
  void SuspendRehash() { ++m_nSuspend; }
  void ResumeRehash();

  class TRehashGuard {
   public:
    explicit TRehashGuard(TMap& map) : m_map(map) { m_map.SuspendRehash(); }
    ~TRehashGuard() { m_map.ResumeRehash(); }
    TRehashGuard(const TRehashGuard&) = delete;
    TRehashGuard& operator=(const TRehashGuard&) = delete;

   private:
    TMap& m_map;
  };

  // The first table prime of at least count / optimal (the quotient itself beyond the
  // table).
  static uint32_t PickSize(int count, float optimal);

 protected:
  struct SNode {
    void* key;
    void* value;
    SNode* next;
    uint32_t hash;
  };

  static POSITION ToPos(SNode* node) { return reinterpret_cast<POSITION>(node); }
  static SNode* FromPos(POSITION pos) { return reinterpret_cast<SNode*>(pos); }

  // A stored key identical to the one asked for is equal under any key traits, so the
  // comparison is called only for keys that differ (copied strings, GUIDs).
  SNode* GetNode(void* key, uint32_t hash) {
    if (!m_pBuckets) return nullptr;
    for (SNode* node = m_pBuckets[hash % m_nBuckets]; node; node = node->next) {
      if (node->hash == hash && (node->key == key || VCompareKeys(node->key, key) == 0))
        return node;
    }
    return nullptr;
  }
  SNode* NewNode(void* key, uint32_t hash);
  void RemoveNode(SNode* node);
  void UnlinkNode(SNode* node);
  SNode* NextNode(SNode* node) const;
  void UpdateThresholds();
  bool OutsideThresholds() const;

  SNode** m_pBuckets;
  int m_nCount;
  uint32_t m_nBuckets;
  float m_fOptimalLoad;
  float m_fLowLoad;
  float m_fHighLoad;
  int m_nGrowAt;
  int m_nShrinkAt;
  int m_nSuspend;
  int m_nBlockSize;
  SPlex* m_pBlocks;
  SNode* m_pFree;
  void* m_pScratch;
};

using TPtrMapBody = TMap<void*, void*, TDynamicKeyTraits, TDynamicTraits>;

// Pointer keys and values, the default traits.
class QUIB_API TPtrFromPtrMap : public TPtrMapBody {
 public:
  explicit TPtrFromPtrMap(int nodesPerBlock = 10)
      : TPtrMapBody(nodesPerBlock, 17, 0.75f, 0.25f, 2.25f) {}
  TPtrFromPtrMap(int nodesPerBlock, uint32_t buckets, float optimal, float low, float high)
      : TPtrMapBody(nodesPerBlock, buckets, optimal, low, high) {}
};

class QUIB_API TPtrFromPtrMapNoAR : public TPtrFromPtrMap {
 public:
  using TPtrFromPtrMap::TPtrFromPtrMap;
};

// Converts keys and values of typed containers to and from the pointer-sized slots:
// pointers (object or function) as they are, integers and enumerations through
// uintptr_t.
template <class T>
struct TSlotCast {
  static void* ToSlot(T v) {
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)
      return reinterpret_cast<void*>(v);
    else if constexpr (std::is_pointer_v<T>)
      return const_cast<void*>(static_cast<const void*>(v));
    else
      return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
  }
  static T FromSlot(void* p) {
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)
      return reinterpret_cast<T>(p);
    else if constexpr (std::is_pointer_v<T>)
      return static_cast<T>(p);
    else
      return static_cast<T>(reinterpret_cast<uintptr_t>(p));
  }
};

// Integer keys of type T: compared as T, hashed as their low 32 bits.
template <class T>
class TPtrFromIntMap : public TPtrFromPtrMapNoAR {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integer keys");
  static_assert(sizeof(T) <= sizeof(void*), "keys fit a pointer-sized slot");
  using Cast = TSlotCast<T>;

 public:
  using TPtrFromPtrMapNoAR::TPtrFromPtrMapNoAR;

  bool Lookup(T key, void*& value) { return TPtrMapBody::Lookup(Cast::ToSlot(key), value); }
  POSITION Lookup(T key) { return TPtrMapBody::Lookup(Cast::ToSlot(key)); }
  void*& operator[](T key) { return TPtrMapBody::operator[](Cast::ToSlot(key)); }
  POSITION SetAt(T key, void* value) { return TPtrMapBody::SetAt(Cast::ToSlot(key), value); }
  bool RemoveKey(T key) { return TPtrMapBody::RemoveKey(Cast::ToSlot(key)); }
  void GetNextAssoc(POSITION& pos, T& key, void*& value) {
    void* slot;
    TPtrMapBody::GetNextAssoc(pos, slot, value);
    key = Cast::FromSlot(slot);
  }
  static T GetKeyAt(POSITION pos) { return Cast::FromSlot(TPtrMapBody::GetKeyAt(pos)); }

  int VCompareKeys(void* a, void* b) override {
    return QuibCompareValues(Cast::FromSlot(a), Cast::FromSlot(b));
  }
  uint32_t VHashKey(void* key) override {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  }
};

// GUID keys, passed as const GUID*. The map keeps its own 16-byte copy of each key,
// so GetNextAssoc hands out a new copy that the caller frees with QuibMemFree (use
// GetNextKey or GetKeyAt to borrow the stored one). Keys compare as four unsigned
// 32-bit words from the last to the first; the hash is their XOR.
class QUIB_API TPtrFromGuidMap : public TPtrFromPtrMap {
 public:
  using TPtrFromPtrMap::TPtrFromPtrMap;
  ~TPtrFromGuidMap() override;

  void* VAdoptKey(void* key) override;
  void VOrphanKey(void* key) override;
  int VCompareKeys(void* a, void* b) override;
  uint32_t VHashKey(void* key) override;
};

// String keys (0-terminated UTF-16, passed as const char16_t*): the map keeps its own
// copy of each key (QuibAllocString), so GetNextAssoc hands out a new copy that the
// caller frees with QuibFreeString. Comparison and hashing come from TTraits
// (TBstrCompTraits exact, TBstrCompITraits case-blind, TBstrCompNTraits screen names).
template <class TTraits>
class TPtrFromBstrMapT : public TPtrFromPtrMap {
 public:
  using TPtrFromPtrMap::TPtrFromPtrMap;
  ~TPtrFromBstrMapT() override { RemoveAll(); }

  void* VAdoptKey(void* key) override { return QuibAllocString(static_cast<char16_t*>(key)); }
  void VOrphanKey(void* key) override { QuibFreeString(static_cast<char16_t*>(key)); }
  int VCompareKeys(void* a, void* b) override {
    return TTraits::Compare(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b));
  }
  uint32_t VHashKey(void* key) override {
    return TTraits::Hash(static_cast<const char16_t*>(key));
  }
};

}  // namespace QUIB

#endif  // RUNTIME_PTR_MAP_H
