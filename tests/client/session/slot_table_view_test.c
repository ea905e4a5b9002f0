/* Compiled as C: the slot table of every public interface as a C host sees it, each
 * slot's index taken from its offset in the interface's table of function pointers. */
#include <stddef.h>

#include "tests/client/session/slot_table.h"

#define QEL_C_IFACE(iface, root) {#iface, "", sizeof(iface##Vtbl) / sizeof(void*)},
#define QEL_C_SLOT(iface, slot, arguments) \
  {#iface, #slot, offsetof(iface##Vtbl, slot) / sizeof(void*)},
#define QEL_C_SLOT_AS(iface, cSlot, cppSlot, parameters, arguments) \
  QEL_C_SLOT(iface, cSlot, arguments)

static const SQelSlotRow kCRows[] = {QEL_SLOT_TABLE(QEL_C_IFACE, QEL_C_SLOT, QEL_C_SLOT_AS)};

const SQelSlotRow* QelCSlotRows(size_t* count) {
  *count = sizeof kCRows / sizeof kCRows[0];
  return kCRows;
}
