/*
 * Keeps key and value pairs in hash chains, with nodes drawn from a free list over blocks and the
 * bucket array allocated when first needed. An operation hashes its key through the virtual
 * traits, searches one chain, then creates, replaces or unlinks a node; the hash stored in the
 * node lets walks and unlinking go without the traits. Bucket count, array and thresholds have to
 * change together. Removal takes entries out before orphaning them, because a trait call may come
 * back into the map.
 */
#include "runtime/ptr_map.h"

#include <climits>
#include <cstring>

namespace QUIB {
namespace {

// Bucket counts, ended by 0.
const uint32_t kPrimes[] = {
    17,      23,      29,      37,      41,      53,      67,      83,      103,      131,
    163,     211,     257,     331,     409,     521,     647,     821,     1031,     1291,
    1627,    2053,    2591,    3251,    4099,    5167,    6521,    8209,    10331,    13007,
    16411,   20663,   26017,   32771,   41299,   52021,   65537,   82571,   104033,   131101,
    165161,  208067,  262147,  330287,  416147,  524309,  660563,  832291,  1048583,  1321139,
    1664543, 2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089,
    0};

constexpr uint32_t kDefaultBuckets = 17;
constexpr float kDefaultOptimal = 0.75f;
constexpr float kDefaultLow = 0.25f;
constexpr float kDefaultHigh = 2.25f;
constexpr double kMaxBuckets = 0x7FFFFFFF;

// A NaN is refused as well, because comparisons with it are false. PickSize divides by optimal, so
// it must be above zero.
bool ValidLoads(float optimal, float low, float high) {
  return optimal > 0 && low >= 0 && low <= optimal && optimal <= high;
}

int TruncateToInt(double value) {
  return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

}  // namespace

TPtrMapBody::TMap(int nodesPerBlock, uint32_t buckets, float optimal, float low, float high)
    : m_pBuckets(nullptr),
      m_nCount(0),
      m_nBuckets(buckets ? buckets : kDefaultBuckets),
      m_fOptimalLoad(kDefaultOptimal),
      m_fLowLoad(kDefaultLow),
      m_fHighLoad(kDefaultHigh),
      m_nGrowAt(0),
      m_nShrinkAt(0),
      m_nSuspend(0),
      m_nBlockSize(nodesPerBlock > 0 ? nodesPerBlock : 1),
      m_pBlocks(nullptr),
      m_pFree(nullptr),
      m_pScratch(nullptr) {
  if (ValidLoads(optimal, low, high)) {
    m_fOptimalLoad = optimal;
    m_fLowLoad = low;
    m_fHighLoad = high;
  }
  UpdateThresholds();
}

TPtrMapBody::~TMap() { RemoveAll(); }

// With 39 entries and an optimal load of 0.75 the quotient is 52, and the first prime not below it
// is 53. A count of 0 gives 17.
uint32_t TPtrMapBody::PickSize(int count, float optimal) {
  double wanted = static_cast<double>(count) / static_cast<double>(optimal);
  if (wanted > kMaxBuckets) wanted = kMaxBuckets;
  const auto size = static_cast<uint32_t>(wanted);
  for (const uint32_t* prime = kPrimes; *prime; ++prime) {
    if (*prime >= size) return *prime;
  }
  return size;
}

void TPtrMapBody::UpdateThresholds() {
  m_nGrowAt = TruncateToInt(static_cast<double>(m_nBuckets) * m_fHighLoad);
  m_nShrinkAt = TruncateToInt(static_cast<double>(m_nBuckets) * m_fLowLoad);
  // No count is below 0, so this turns shrinking off for small tables: at low load 0.25, 67
  // buckets give 16 and end up with 0, while 83 give 20 and shrink at 19 entries.
  if (m_nShrinkAt <= 16) m_nShrinkAt = 0;
}

bool TPtrMapBody::OutsideThresholds() const {
  return m_nCount > m_nGrowAt || m_nCount < m_nShrinkAt;
}

// The caller has already found the key absent; duplicates are not checked here. Whatever can fail
// comes before a node leaves the free list, so a null return leaves the entries as they were.
TPtrMapBody::SNode* TPtrMapBody::NewNode(void* key, uint32_t hash) {
  if (!m_pBuckets) {
    m_pBuckets = NewBucketArray<SNode>(m_nBuckets);
    if (!m_pBuckets) return nullptr;
  }
  if (!m_pFree && !SPlex::AddFreeNodes(m_pBlocks, m_pFree, m_nBlockSize)) return nullptr;
  // A key copy that cannot be made links nothing.
  void* adopted = VAdoptKey(key);
  if (key && !adopted) return nullptr;
  SNode* node = m_pFree;
  m_pFree = node->next;
  node->key = adopted;
  node->value = nullptr;
  node->hash = hash;
  SNode*& bucket = m_pBuckets[hash % m_nBuckets];
  node->next = bucket;
  bucket = node;
  ++m_nCount;
  if (m_nCount > m_nGrowAt && !m_nSuspend) Rehash(PickSize(m_nCount, m_fOptimalLoad));
  return node;
}

// Following the address of each link treats the first node and later ones alike. The node has to
// be in the chain its hash selects, as the loop has no test for the end.
void TPtrMapBody::UnlinkNode(SNode* node) {
  SNode** link = &m_pBuckets[node->hash % m_nBuckets];
  while (*link != node) link = &(*link)->next;
  *link = node->next;
}

void TPtrMapBody::RemoveNode(SNode* node) {
  void* key = node->key;
  void* value = node->value;
  UnlinkNode(node);
  --m_nCount;
  node->next = m_pFree;
  m_pFree = node;
  if (m_nCount == 0) {
    // An empty map keeps no node blocks.
    m_pBlocks->FreeDataChain();
    m_pBlocks = nullptr;
    m_pFree = nullptr;
  } else if (m_nCount < m_nShrinkAt && !m_nSuspend) {
    Rehash(PickSize(m_nCount, m_fOptimalLoad));
  }
  // Orphan last: the entry is already gone if a release looks the map up.
  VOrphanKey(key);
  VOrphanElement(value);
}

TPtrMapBody::SNode* TPtrMapBody::NextNode(SNode* node) const {
  if (node->next) return node->next;
  for (uint32_t b = node->hash % m_nBuckets + 1; b < m_nBuckets; ++b) {
    if (m_pBuckets[b]) return m_pBuckets[b];
  }
  return nullptr;
}

void*& TPtrMapBody::operator[](void* key) {
  const uint32_t hash = VHashKey(key);
  SNode* node = GetNode(key, hash);
  if (!node) node = NewNode(key, hash);
  if (!node) {
    // Cleared at each failure so that a value stored through an earlier scratch reference is not
    // read back.
    m_pScratch = nullptr;
    return m_pScratch;
  }
  return node->value;
}

POSITION TPtrMapBody::SetAt(void* key, void* value) {
  const uint32_t hash = VHashKey(key);
  SNode* node = GetNode(key, hash);
  const bool added = !node;
  if (added) node = NewNode(key, hash);
  if (!node) return nullptr;
  void* old = node->value;
  if (!added && old == value) return ToPos(node);  // an owning map would free what it keeps
  // A new node held null, so only a replaced value is orphaned, and by then the slot shows the new
  // one. Replacement keeps the stored key.
  node->value = VAdoptElement(value);
  if (!added) VOrphanElement(old);
  return ToPos(node);
}

void TPtrMapBody::SetValueAt(POSITION pos, void* value) {
  SNode* node = FromPos(pos);
  void* old = node->value;
  if (old == value) return;
  node->value = VAdoptElement(value);
  VOrphanElement(old);
}

bool TPtrMapBody::RemoveKey(void* key) {
  SNode* node = GetNode(key, VHashKey(key));
  if (!node) return false;
  RemoveNode(node);
  return true;
}

void TPtrMapBody::RemoveAtPos(POSITION pos) {
  if (pos) RemoveNode(FromPos(pos));
}

void TPtrMapBody::RemoveAll() {
  // Detach everything first: a release may use the map again.
  SNode** buckets = m_pBuckets;
  // The loop needs the size of the detached array, which m_nBuckets no longer tells if a release
  // resizes the map.
  const uint32_t count = m_nBuckets;
  SPlex* blocks = m_pBlocks;
  m_pBuckets = nullptr;
  m_nCount = 0;
  m_pBlocks = nullptr;
  m_pFree = nullptr;
  if (buckets) {
    for (uint32_t b = 0; b < count; ++b) {
      for (SNode* node = buckets[b]; node; node = node->next) {
        VOrphanKey(node->key);
        VOrphanElement(node->value);
      }
    }
  }
  QuibMemFree(buckets);
  // The blocks go last because the loop still reads a node's next link after orphaning its
  // contents.
  if (blocks) blocks->FreeDataChain();
}

POSITION TPtrMapBody::FindValue(void* value, POSITION after) {
  SNode* node = after ? NextNode(FromPos(after)) : FromPos(GetStartPosition());
  for (; node; node = NextNode(node)) {
    if (VCompareElements(node->value, value) == 0) return ToPos(node);
  }
  return nullptr;
}

POSITION TPtrMapBody::GetStartPosition() const {
  if (!m_pBuckets || m_nCount == 0) return nullptr;
  for (uint32_t b = 0; b < m_nBuckets; ++b) {
    if (m_pBuckets[b]) return ToPos(m_pBuckets[b]);
  }
  return nullptr;
}

void TPtrMapBody::GetNextAssoc(POSITION& pos, void*& key, void*& value) {
  SNode* node = FromPos(pos);
  pos = ToPos(NextNode(node));
  key = VAdoptKey(node->key);
  value = VAdoptElement(node->value);
}

POSITION TPtrMapBody::GetNext(POSITION& pos) const {
  POSITION at = pos;
  pos = ToPos(NextNode(FromPos(at)));
  return at;
}

void* const& TPtrMapBody::GetNextKey(POSITION& pos) const { return GetKeyAt(GetNext(pos)); }

void*& TPtrMapBody::GetNextValue(POSITION& pos) { return GetValueAt(GetNext(pos)); }

bool TPtrMapBody::InitHashTable(uint32_t buckets, bool allocateNow) {
  if (buckets == 0) return false;
  if (m_nCount > 0) return Rehash(buckets);
  SNode** array = nullptr;
  if (allocateNow) {
    array = NewBucketArray<SNode>(buckets);
    if (!array) return false;
  }
  // An empty map's array holds no chains, so it can be dropped once the new one exists; without
  // allocateNow, NewNode allocates one later.
  QuibMemFree(m_pBuckets);
  m_pBuckets = array;
  m_nBuckets = buckets;
  UpdateThresholds();
  return true;
}

bool TPtrMapBody::Rehash(uint32_t buckets) {
  if (buckets == 0) buckets = PickSize(m_nCount, m_fOptimalLoad);
  if (buckets == m_nBuckets) return true;
  // m_nBuckets changes only after this succeeds, because hash mod m_nBuckets must match the array.
  // Without an array just the numbers change.
  if (m_pBuckets && !Rebucket(m_pBuckets, m_nBuckets, buckets)) return false;
  m_nBuckets = buckets;
  UpdateThresholds();
  return true;
}

bool TPtrMapBody::SetOptimalLoad(float optimal, float low, float high, bool rehashNow) {
  if (!ValidLoads(optimal, low, high)) return false;
  m_fOptimalLoad = optimal;
  m_fLowLoad = low;
  m_fHighLoad = high;
  UpdateThresholds();
  if (rehashNow && OutsideThresholds()) return Rehash(PickSize(m_nCount, m_fOptimalLoad));
  return true;
}

void TPtrMapBody::ResumeRehash() {
  // Only the step from 1 to 0 settles the size; a call without a matching suspension does nothing.
  if (m_nSuspend > 0 && --m_nSuspend == 0 && OutsideThresholds())
    Rehash(PickSize(m_nCount, m_fOptimalLoad));
}

// GUID keys.

namespace {

void ReadWords(const void* guid, uint32_t words[4]) { memcpy(words, guid, 4 * sizeof(uint32_t)); }

}  // namespace

// Has to happen here: in the base destructor virtual calls no longer reach this class's
// VOrphanKey, and the key copies would not be freed.
TPtrFromGuidMap::~TPtrFromGuidMap() { RemoveAll(); }

// A null key stays null, which NewNode tells from a failed copy by looking at the original key.
void* TPtrFromGuidMap::VAdoptKey(void* key) {
  if (!key) return nullptr;
  void* copy = QuibMemAlloc(sizeof(GUID));
  if (copy) memcpy(copy, key, sizeof(GUID));
  return copy;
}

void TPtrFromGuidMap::VOrphanKey(void* key) { QuibMemFree(key); }

int TPtrFromGuidMap::VCompareKeys(void* a, void* b) {
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  uint32_t wa[4];
  uint32_t wb[4];
  ReadWords(a, wa);
  ReadWords(b, wb);
  for (int i = 3; i >= 0; --i) {
    if (wa[i] != wb[i]) return wa[i] > wb[i] ? 1 : -1;
  }
  return 0;
}

// XOR ignores word order, so GUIDs with the same words rearranged share a hash and VCompareKeys
// tells them apart.
uint32_t TPtrFromGuidMap::VHashKey(void* key) {
  if (!key) return 0;
  uint32_t w[4];
  ReadWords(key, w);
  return w[0] ^ w[1] ^ w[2] ^ w[3];
}

}  // namespace QUIB
