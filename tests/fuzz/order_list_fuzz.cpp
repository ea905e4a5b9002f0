// libFuzzer target: the first byte splits the input into an old and a new order list
// (stored-list attribute 200, as a group's or the root group's record carries it in a
// change from the server); the reorder's moves are replayed on the old ids both lists
// hold and must give the new order of those ids. Any read outside a list, a move out of
// range or a wrong result is a finding.
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "client/conversations/qel_order_list.h"

namespace {

// The ids in order, each once, that other holds too.
std::vector<uint16_t> Common(const std::vector<uint16_t>& ids, const std::vector<uint16_t>& other) {
  std::vector<uint16_t> out;
  for (uint16_t id : ids) {
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (std::find(other.begin(), other.end(), id) != other.end()) out.push_back(id);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const size_t split = 1 + (data[0] % size);
  const std::vector<uint8_t> oldBytes(data + 1, data + split);
  const std::vector<uint8_t> newBytes(data + split, data + size);
  const std::vector<uint16_t> oldIds = QELOS::QelOrderIds(oldBytes);
  const std::vector<uint16_t> newIds = QELOS::QelOrderIds(newBytes);
  if (oldIds.size() != oldBytes.size() / 2 || newIds.size() != newBytes.size() / 2) abort();
  std::vector<uint16_t> moved;
  const auto moves = QELOS::QelReorderMoves(oldIds, newIds, &moved);
  std::vector<uint16_t> working = Common(oldIds, newIds);
  const std::vector<uint16_t> wanted = Common(Common(newIds, oldIds), working);
  if (moves.size() != moved.size()) abort();
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto [from, to] = moves[i];
    if (from < 0 || to < 0 || static_cast<size_t>(from) >= working.size() || to >= from) abort();
    if (working[static_cast<size_t>(from)] != moved[i]) abort();
    working.erase(working.begin() + from);
    working.insert(working.begin() + to, moved[i]);
  }
  if (working != wanted) abort();
  return 0;
}
