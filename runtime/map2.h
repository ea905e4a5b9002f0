// Hash map of values: keys and values are held by value and constructed, copied,
// destroyed, compared and hashed through their TElementTraits. Same hashing scheme as
// the pointer maps (runtime/ptr_map.h): 17 buckets to start, prime bucket counts,
// growth above bucket count x 2.25 entries, shrinking below x 0.25 (never at 16 or
// less), iteration bucket by bucket and newest first, TRehashGuard for removing while
// walking (advance before removing). Nodes come from blocks that go when the map
// empties. Not thread-safe.
#ifndef RUNTIME_MAP2_H
#define RUNTIME_MAP2_H

#include <climits>
#include <cstring>

#include "runtime/element_traits.h"
#include "runtime/plex.h"
#include "runtime/ptr_map.h"

namespace QUIB {

template <class K, class V, class TKeyTraits = TElementTraits<K>,
          class TValueTraits = TElementTraits<V>>
class TMap2 : public TQuibAllocated {
 public:
  explicit TMap2(int nodesPerBlock = 10) : m_nBlockSize(nodesPerBlock > 0 ? nodesPerBlock : 1) {
    UpdateThresholds();
  }
  ~TMap2() { RemoveAll(); }
  TMap2(const TMap2&) = delete;
  TMap2& operator=(const TMap2&) = delete;

  int GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  uint32_t GetBucketCount() const { return m_nBuckets; }

  // True and a copy of the value when key is present.
  bool Lookup(const K& key, V& value) const {
    SNode* node = GetNode(key, TKeyTraits::Hash(key));
    if (!node) return false;
    TValueTraits::Copy(value, node->value);
    return true;
  }
  POSITION Lookup(const K& key) const { return ToPos(GetNode(key, TKeyTraits::Hash(key))); }
  // Adds or replaces; the position, or null when memory fails.
  POSITION SetAt(const K& key, const V& value) {
    const uint32_t hash = TKeyTraits::Hash(key);
    SNode* node = GetNode(key, hash);
    if (!node) node = NewNode(key, hash);
    if (!node) return nullptr;
    TValueTraits::Copy(node->value, value);
    return ToPos(node);
  }
  bool RemoveKey(const K& key) {
    SNode* node = GetNode(key, TKeyTraits::Hash(key));
    if (!node) return false;
    RemoveNode(node);
    return true;
  }
  void RemoveAtPos(POSITION pos) {
    if (pos) RemoveNode(FromPos(pos));
  }
  // Keeps the bucket count; frees the bucket array and the node blocks.
  void RemoveAll() {
    if (m_pBuckets) {
      for (uint32_t b = 0; b < m_nBuckets; ++b) {
        for (SNode* node = m_pBuckets[b]; node; node = node->next) DestroyNode(node);
      }
    }
    QuibMemFree(m_pBuckets);
    m_pBuckets = nullptr;
    m_nCount = 0;
    if (m_pBlocks) m_pBlocks->FreeDataChain();
    m_pBlocks = nullptr;
    m_pFree = nullptr;
  }

  POSITION GetStartPosition() const {
    if (!m_pBuckets || m_nCount == 0) return nullptr;
    for (uint32_t b = 0; b < m_nBuckets; ++b) {
      if (m_pBuckets[b]) return ToPos(m_pBuckets[b]);
    }
    return nullptr;
  }
  // Copies of the key and value at pos; pos moves on.
  void GetNextAssoc(POSITION& pos, K& key, V& value) const {
    SNode* node = FromPos(pos);
    pos = ToPos(NextNode(node));
    TKeyTraits::Copy(key, node->key);
    TValueTraits::Copy(value, node->value);
  }
  // The stored key and value at pos, lent.
  static const K& GetKeyAt(POSITION pos) { return FromPos(pos)->key; }
  static V& GetValueAt(POSITION pos) { return FromPos(pos)->value; }

  // 0 picks the size from the count. False when memory fails (unchanged).
  bool Rehash(uint32_t buckets = 0) {
    if (buckets == 0) buckets = TPtrMapBody::PickSize(m_nCount, kOptimalLoad);
    if (buckets == m_nBuckets) return true;
    if (m_pBuckets && !Rebucket(m_pBuckets, m_nBuckets, buckets)) return false;
    m_nBuckets = buckets;
    UpdateThresholds();
    return true;
  }

  void SuspendRehash() { ++m_nSuspend; }
  void ResumeRehash() {
    if (m_nSuspend > 0 && --m_nSuspend == 0 && (m_nCount > m_nGrowAt || m_nCount < m_nShrinkAt))
      Rehash();
  }

  class TRehashGuard {
   public:
    explicit TRehashGuard(TMap2& map) : m_map(map) { m_map.SuspendRehash(); }
    ~TRehashGuard() { m_map.ResumeRehash(); }
    TRehashGuard(const TRehashGuard&) = delete;
    TRehashGuard& operator=(const TRehashGuard&) = delete;

   private:
    TMap2& m_map;
  };

 private:
  static constexpr float kOptimalLoad = 0.75f;
  static constexpr float kLowLoad = 0.25f;
  static constexpr float kHighLoad = 2.25f;

  struct SNode {
    SNode* next;
    uint32_t hash;
    K key;
    V value;
  };
  static_assert(alignof(SNode) <= alignof(SPlex), "nodes follow the block header");

  static POSITION ToPos(SNode* node) { return reinterpret_cast<POSITION>(node); }
  static SNode* FromPos(POSITION pos) { return reinterpret_cast<SNode*>(pos); }

  void UpdateThresholds() {
    const double grow = static_cast<double>(m_nBuckets) * kHighLoad;
    const double shrink = static_cast<double>(m_nBuckets) * kLowLoad;
    m_nGrowAt = grow >= INT_MAX ? INT_MAX : static_cast<int>(grow);
    m_nShrinkAt = shrink >= INT_MAX ? INT_MAX : static_cast<int>(shrink);
    if (m_nShrinkAt <= 16) m_nShrinkAt = 0;
  }

  SNode* GetNode(const K& key, uint32_t hash) const {
    if (!m_pBuckets) return nullptr;
    for (SNode* node = m_pBuckets[hash % m_nBuckets]; node; node = node->next) {
      if (node->hash == hash && TKeyTraits::Compare(node->key, key) == 0) return node;
    }
    return nullptr;
  }

  SNode* NextNode(SNode* node) const {
    if (node->next) return node->next;
    for (uint32_t b = node->hash % m_nBuckets + 1; b < m_nBuckets; ++b) {
      if (m_pBuckets[b]) return m_pBuckets[b];
    }
    return nullptr;
  }

  SNode* NewNode(const K& key, uint32_t hash) {
    if (!m_pBuckets && !(m_pBuckets = NewBucketArray<SNode>(m_nBuckets))) return nullptr;
    if (!m_pFree && !SPlex::AddFreeNodes(m_pBlocks, m_pFree, m_nBlockSize)) return nullptr;
    SNode* node = m_pFree;
    m_pFree = node->next;
    TKeyTraits::Construct(&node->key, 1);
    TKeyTraits::Copy(node->key, key);
    TValueTraits::Construct(&node->value, 1);
    node->hash = hash;
    SNode*& bucket = m_pBuckets[hash % m_nBuckets];
    node->next = bucket;
    bucket = node;
    ++m_nCount;
    if (m_nCount > m_nGrowAt && !m_nSuspend) Rehash();
    return node;
  }

  static void DestroyNode(SNode* node) {
    TKeyTraits::Destroy(&node->key, 1);
    TValueTraits::Destroy(&node->value, 1);
  }

  void RemoveNode(SNode* node) {
    SNode** link = &m_pBuckets[node->hash % m_nBuckets];
    while (*link != node) link = &(*link)->next;
    *link = node->next;
    --m_nCount;
    DestroyNode(node);
    node->next = m_pFree;
    m_pFree = node;
    if (m_nCount == 0) {
      m_pBlocks->FreeDataChain();
      m_pBlocks = nullptr;
      m_pFree = nullptr;
    } else if (m_nCount < m_nShrinkAt && !m_nSuspend) {
      Rehash();
    }
  }

  SNode** m_pBuckets = nullptr;
  int m_nCount = 0;
  uint32_t m_nBuckets = 17;
  int m_nGrowAt = 0;
  int m_nShrinkAt = 0;
  int m_nSuspend = 0;
  int m_nBlockSize;
  SPlex* m_pBlocks = nullptr;
  SNode* m_pFree = nullptr;
};

}  // namespace QUIB

#endif  // RUNTIME_MAP2_H
