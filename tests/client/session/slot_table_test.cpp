// The public interfaces as C hosts and C++ code see them: every slot of the C view's
// tables (slot_table_view_test.c) sits where the C++ declaration puts it, each table
// ends after its last listed slot, and every operation takes the number of arguments
// the host documentation gives it (slot_table.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/client/session/slot_table.h"

extern "C" const SQelSlotRow* QelCSlotRows(size_t* count);

namespace {

struct SCppRow {
  const char* iface;
  const char* slot;
  size_t index;      // the table index of the slot; for an interface row, its root's length
  size_t arguments;  // the table's, and the declaration's
  size_t declared;
};

// A virtual member's table index, from the pointer-to-member form of the Itanium C++
// ABI (the table offset in bytes plus 1); SIZE_MAX for a non-virtual member.
template <class T, class R, class... A>
std::pair<size_t, size_t> SlotOf(R (T::*member)(A...)) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof raw == sizeof member);
  std::memcpy(&raw, &member, sizeof raw);
  const size_t index = (raw.ptr & 1) ? (raw.ptr - 1) / sizeof(void*) : SIZE_MAX;
  return {index, sizeof...(A)};
}

SCppRow Row(const char* iface, const char* slot, size_t arguments,
            std::pair<size_t, size_t> found) {
  return {iface, slot, found.first, arguments, found.second};
}

#define QEL_CPP_IFACE(iface, root) {#iface, "", root, 0, 0},
#define QEL_CPP_SLOT(iface, slot, arguments) \
  Row(#iface, #slot, arguments, SlotOf(&iface::slot)),
#define QEL_CPP_SLOT_AS(iface, cSlot, cppSlot, parameters, arguments) \
  Row(#iface, #cSlot, arguments,                                      \
      SlotOf(static_cast<HRESULT(iface::*) parameters>(&iface::cppSlot))),

TEST(SlotTable, CAndCppViewsAgreeWithTheDocumentedOperations) {
  const std::vector<SCppRow> cpp = {QEL_SLOT_TABLE(QEL_CPP_IFACE, QEL_CPP_SLOT, QEL_CPP_SLOT_AS)};
  size_t count = 0;
  const SQelSlotRow* c = QelCSlotRows(&count);
  ASSERT_EQ(count, cpp.size());
  size_t next = 0;          // the index the next slot of the interface must have
  size_t interfaceRow = 0;  // the current interface's row
  auto checkLength = [&] {
    EXPECT_EQ(c[interfaceRow].index, next) << c[interfaceRow].iface << ": C table length";
  };
  for (size_t i = 0; i < count; ++i) {
    const std::string name = std::string(cpp[i].iface) + "::" + cpp[i].slot;
    ASSERT_EQ(std::string(c[i].iface) + "::" + c[i].slot, name);
    if (*cpp[i].slot == '\0') {
      if (i > 0) checkLength();
      interfaceRow = i;
      next = cpp[i].index;
      continue;
    }
    EXPECT_EQ(cpp[i].index, next) << name << ": C++ slot";
    EXPECT_EQ(c[i].index, next) << name << ": C slot";
    EXPECT_EQ(cpp[i].declared, cpp[i].arguments) << name << ": arguments";
    ++next;
  }
  checkLength();
}

}  // namespace
