/* IServiceTicketHook: the interface of the service-ticket hook, a class
 * (CLSID_ServiceTicketHook, interfaces/class_ids.h) that an outside library supplies.
 * The core registers the class id to that library at start-up and makes the hook by
 * class id; no implementation lies inside this system. Its operations are added here,
 * in slot order, by the code that calls them.
 *
 * Threads: the hook is used on the thread that created it. */
#ifndef INTERFACES_SERVICE_TICKET_HOOK_H
#define INTERFACES_SERVICE_TICKET_HOOK_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IServiceTicketHook, 0xE345EE1A, 0x8018, 0x49CF, 0xAD, 0x59, 0xD1, 0xDE,
                 0xCE, 0x31, 0x49, 0xEB)

#define ZOLT_SELF IServiceTicketHook
ZOLT_INTERFACE_(IServiceTicketHook, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
};
#undef ZOLT_SELF

#endif /* INTERFACES_SERVICE_TICKET_HOOK_H */
