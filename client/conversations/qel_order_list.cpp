#include "client/conversations/qel_order_list.h"

#include <algorithm>

namespace QELOS {

namespace {

constexpr size_t kIdCount = 65536;

// The ids in order, each once (the first occurrence kept).
std::vector<uint16_t> Distinct(const std::vector<uint16_t>& ids) {
  std::vector<uint16_t> out;
  std::vector<bool> seen(kIdCount, false);
  for (uint16_t id : ids) {
    if (seen[id]) continue;
    seen[id] = true;
    out.push_back(id);
  }
  return out;
}

// The ids of `ids` that `other` holds, in the order of `ids`.
std::vector<uint16_t> KeepCommon(const std::vector<uint16_t>& ids,
                                 const std::vector<uint16_t>& other) {
  std::vector<bool> present(kIdCount, false);
  for (uint16_t id : other) present[id] = true;
  std::vector<uint16_t> out;
  for (uint16_t id : ids)
    if (present[id]) out.push_back(id);
  return out;
}

// The position of each id in a list of distinct ids.
class TOldPositions {
 public:
  explicit TOldPositions(const std::vector<uint16_t>& ids) {
    m_byId.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) m_byId.push_back({ids[i], i});
    std::sort(m_byId.begin(), m_byId.end());
  }
  // id must be in the list.
  size_t Of(uint16_t id) const {
    auto at = std::lower_bound(m_byId.begin(), m_byId.end(), std::pair<uint16_t, size_t>{id, 0});
    return at->second;
  }

 private:
  std::vector<std::pair<uint16_t, size_t>> m_byId;
};

// Which of n positions are still unplaced, counted per prefix (a Fenwick tree).
class TUnplaced {
 public:
  explicit TUnplaced(size_t n) : m_tree(n, 1) {
    for (size_t i = 1; i <= n; ++i) {
      const size_t parent = i + (i & (~i + 1));
      if (parent <= n) m_tree[parent - 1] += m_tree[i - 1];
    }
  }
  // Unplaced positions before position.
  size_t Before(size_t position) const {
    size_t sum = 0;
    for (size_t i = position; i > 0; i -= i & (~i + 1)) sum += m_tree[i - 1];
    return sum;
  }
  void Place(size_t position) {
    for (size_t i = position + 1; i <= m_tree.size(); i += i & (~i + 1)) --m_tree[i - 1];
  }

 private:
  std::vector<size_t> m_tree;
};

}  // namespace

std::vector<uint16_t> QelOrderIds(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> ids;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    ids.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
  return ids;
}

std::vector<std::pair<int32_t, int32_t>> QelReorderMoves(const std::vector<uint16_t>& oldIds,
                                                         const std::vector<uint16_t>& newIds,
                                                         std::vector<uint16_t>* movedIds) {
  std::vector<uint16_t> newer = Distinct(newIds);
  const std::vector<uint16_t> older = KeepCommon(Distinct(oldIds), newer);
  newer = KeepCommon(newer, older);
  // Both now hold the same distinct ids. Before step p the working order is newer[0, p)
  // followed by the ids not placed yet, in their old order; so the id wanted at p stands
  // at p plus the number of unplaced ids before it in the old order, which a count per
  // old position (a Fenwick tree) gives in O(log n).
  const TOldPositions positions(older);
  TUnplaced unplaced(older.size());
  std::vector<std::pair<int32_t, int32_t>> moves;
  for (size_t p = 0; p < newer.size(); ++p) {
    const size_t old = positions.Of(newer[p]);
    const size_t before = unplaced.Before(old);
    unplaced.Place(old);
    if (before == 0) continue;
    moves.push_back({static_cast<int32_t>(p + before), static_cast<int32_t>(p)});
    if (movedIds) movedIds->push_back(newer[p]);
  }
  return moves;
}

}  // namespace QELOS
