// TQelGroupNames: the ordered buddy names of an offline or a detached group, each name
// with its normal form, a normal form occurring once. Finding a name's position, the
// name at a position, appending and erasing cost O(log n), so a presence storm over
// thousands of offline buddies stays linear overall; an insert before the end and a
// move rebuild the sequence (O(n)).
//
// Erased names leave a free slot behind; a count of live slots per range (a Fenwick
// tree) turns positions into slots and back. Free slots are dropped once they outnumber
// the live ones.
//
// Threads: the owning group's thread. Indexes are 0-based; callers check their range.
#ifndef CLIENT_CONVERSATIONS_QEL_GROUP_NAMES_H
#define CLIENT_CONVERSATIONS_QEL_GROUP_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace QELOS {

class TQelGroupNames {
 public:
  int32_t Count() const { return m_count; }
  // index in [0, Count()). The reference holds until the next change.
  const std::u16string& Name(int32_t index) const { return m_slots[Slot(index)].name; }
  const std::u16string& NormalName(int32_t index) const { return m_slots[Slot(index)].normal; }
  bool Has(const std::u16string& normal) const { return m_slotOf.count(normal) != 0; }
  // The position of a normal name, -1 when absent.
  int32_t Find(const std::u16string& normal) const;
  // position in [0, Count()]; false when normal is present already. Throws
  // std::bad_alloc and then leaves the sequence as it was.
  bool Insert(int32_t position, const std::u16string& name, const std::u16string& normal);
  // index in [0, Count()).
  void Erase(int32_t index);
  // from and to in [0, Count()): the name at from ends at to. Throws std::bad_alloc and
  // then leaves the sequence as it was.
  void Move(int32_t from, int32_t to);

 private:
  struct SEntry {
    std::u16string name;
    std::u16string normal;
    bool live = false;
  };

  // The slot of the index-th live entry.
  size_t Slot(int32_t index) const;
  // Live entries in the slots before slot.
  int32_t Rank(size_t slot) const;
  void Append(const std::u16string& name, const std::u16string& normal);
  // Replaces the whole sequence by the live entries given, in their order.
  void Rebuild(std::vector<SEntry> entries);
  std::vector<SEntry> LiveEntries() const;

  std::vector<SEntry> m_slots;
  std::vector<int32_t> m_tree;  // m_tree[i - 1]: live slots in (i - lowbit(i), i]
  std::unordered_map<std::u16string, size_t> m_slotOf;  // normal name -> slot
  int32_t m_count = 0;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_GROUP_NAMES_H
