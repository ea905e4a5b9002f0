// Order lists (stored-list attribute 200: 16-bit item ids, big-endian) and the moves
// that turn one order into another, as the buddy list reports a reordered group or
// list. Pure functions on the caller's thread.
#ifndef CLIENT_CONVERSATIONS_QEL_ORDER_LIST_H
#define CLIENT_CONVERSATIONS_QEL_ORDER_LIST_H

#include <stdint.h>

#include <utility>
#include <vector>

namespace QELOS {

// The ids of an order list's bytes (an odd last byte is no id).
std::vector<uint16_t> QelOrderIds(const std::vector<uint8_t>& bytes);

// Each move that turns the old order into the new, as (from, to) steps of an insertion
// sort over the ids both lists hold; movedIds (optional) receives each move's id.
// Repeated ids count once (the first), so no list is read past its end.
std::vector<std::pair<int32_t, int32_t>> QelReorderMoves(const std::vector<uint16_t>& oldIds,
                                                         const std::vector<uint16_t>& newIds,
                                                         std::vector<uint16_t>* movedIds);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_ORDER_LIST_H
