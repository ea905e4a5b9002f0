/*
 * Keeps three views of one sequence in step: the slots in order, a tree of live counts over them,
 * and a map from normal name to slot. A lookup by name takes the slot from the map and counts the
 * live slots before it; a lookup by position searches the tree. Appending and erasing patch the
 * views in place, while an insert before the end or a move edits a copy of the live entries and
 * hands it to Rebuild.
 */
#include "client/conversations/qel_group_names.h"

#include <bit>
#include <new>
#include <utility>

namespace QELOS {

namespace {

// Free slots are dropped when they outnumber the live ones, past this many slots.
constexpr size_t kCompactFrom = 64;

size_t LowBit(size_t i) { return i & (~i + 1); }

// Live slots among the first `count` slots of a tree over all-live and free slots.
int32_t Prefix(const std::vector<int32_t>& tree, size_t count) {
  int32_t sum = 0;
  for (size_t i = count; i > 0; i -= LowBit(i)) sum += tree[i - 1];
  return sum;
}

}  // namespace

// Goes down the tree in halving steps and passes a block only while it holds fewer live slots than
// are still needed. With five slots of which slot 1 is free, the tree is 1, 1, 1, 3, 1; index 1
// needs 2, does not pass the block of 4 (3 live), passes the block of 2 (1 live) and ends at slot
// 2.
size_t TQelGroupNames::Slot(int32_t index) const {
  const size_t slots = m_tree.size();
  size_t at = 0;
  int32_t rest = index + 1;
  for (size_t step = std::bit_floor(slots); step > 0; step >>= 1) {
    if (at + step <= slots && m_tree[at + step - 1] < rest) {
      at += step;
      rest -= m_tree[at - 1];
    }
  }
  return at;
}

int32_t TQelGroupNames::Rank(size_t slot) const { return Prefix(m_tree, slot); }

int32_t TQelGroupNames::Find(const std::u16string& normal) const {
  auto found = m_slotOf.find(normal);
  return found == m_slotOf.end() ? -1 : Rank(found->second);
}

bool TQelGroupNames::Insert(int32_t position, const std::u16string& name,
                            const std::u16string& normal) {
  if (Has(normal)) return false;
  if (position == m_count) {
    Append(name, normal);
    return true;
  }
  std::vector<SEntry> entries = LiveEntries();
  entries.insert(entries.begin() + position, SEntry{name, normal, true});
  Rebuild(std::move(entries));
  return true;
}

void TQelGroupNames::Append(const std::u16string& name, const std::u16string& normal) {
  auto [at, added] = m_slotOf.emplace(normal, m_slots.size());
  (void)added;
  try {
    m_slots.push_back(SEntry{name, normal, true});
    m_tree.push_back(0);
  } catch (...) {
    // The tree grows last, so a longer m_slots means that only the entry was added.
    if (m_slots.size() > m_tree.size()) m_slots.pop_back();
    m_slotOf.erase(at);
    throw;
  }
  // The new node covers (i - lowbit(i), i]: the live slots before it in that range, and
  // itself.
  const size_t i = m_tree.size();
  m_tree[i - 1] = 1 + Prefix(m_tree, i - 1) - Prefix(m_tree, i - LowBit(i));
  ++m_count;
}

void TQelGroupNames::Erase(int32_t index) {
  const size_t slot = Slot(index);
  SEntry& entry = m_slots[slot];
  // The map entry goes first, while the slot still holds its key.
  m_slotOf.erase(entry.normal);
  entry = SEntry{};
  // Visits the nodes that cover the slot: for slot 2 of 8 these are nodes 3, 4 and 8.
  for (size_t i = slot + 1; i <= m_tree.size(); i += LowBit(i)) --m_tree[i - 1];
  --m_count;
  if (m_count == 0) {
    m_slots.clear();
    m_tree.clear();
    return;
  }
  // At 64 slots, 32 live ones leave things as they are and 31 cause a rebuild.
  if (m_slots.size() < kCompactFrom || m_slots.size() <= 2 * static_cast<size_t>(m_count)) return;
  try {
    Rebuild(LiveEntries());
  } catch (const std::bad_alloc&) {
    // Without memory the free slots simply stay.
  }
}

void TQelGroupNames::Move(int32_t from, int32_t to) {
  std::vector<SEntry> entries = LiveEntries();
  SEntry moved = std::move(entries[static_cast<size_t>(from)]);
  entries.erase(entries.begin() + from);
  // The position counts after the removal: moving 0 to 2 in A B C D gives B C A D.
  entries.insert(entries.begin() + to, std::move(moved));
  Rebuild(std::move(entries));
}

std::vector<TQelGroupNames::SEntry> TQelGroupNames::LiveEntries() const {
  std::vector<SEntry> entries;
  entries.reserve(static_cast<size_t>(m_count));
  for (const SEntry& entry : m_slots)
    if (entry.live) entries.push_back(entry);
  return entries;
}

void TQelGroupNames::Rebuild(std::vector<SEntry> entries) {
  const size_t slots = entries.size();
  std::vector<int32_t> tree(slots, 1);
  // A node's sum is complete when i reaches it, since the nodes that add to it have lower numbers.
  for (size_t i = 1; i <= slots; ++i) {
    const size_t parent = i + LowBit(i);
    if (parent <= slots) tree[parent - 1] += tree[i - 1];
  }
  std::unordered_map<std::u16string, size_t> slotOf;
  slotOf.reserve(slots);
  for (size_t i = 0; i < slots; ++i) slotOf.emplace(entries[i].normal, i);
  // What can throw is done by now, so a failure above leaves the old sequence whole.
  m_slots.swap(entries);
  m_tree.swap(tree);
  m_slotOf.swap(slotOf);
  m_count = static_cast<int32_t>(slots);
}

}  // namespace QELOS
