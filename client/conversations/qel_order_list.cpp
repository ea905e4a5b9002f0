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
  std::vector<uint16_t> working = KeepCommon(Distinct(oldIds), newer);
  newer = KeepCommon(newer, working);
  std::vector<std::pair<int32_t, int32_t>> moves;
  // Both now hold the same distinct ids, so the walk stays inside both.
  for (size_t p = 0; p < working.size(); ++p) {
    if (working[p] == newer[p]) continue;
    auto at = std::find(working.begin() + static_cast<long>(p), working.end(), newer[p]);
    const size_t d = static_cast<size_t>(at - working.begin());
    const uint16_t id = working[d];
    working.erase(working.begin() + static_cast<long>(d));
    working.insert(working.begin() + static_cast<long>(p), id);
    moves.push_back({static_cast<int32_t>(d), static_cast<int32_t>(p)});
    if (movedIds) movedIds->push_back(id);
  }
  return moves;
}

}  // namespace QELOS
