/* IListenable: how parties register for the events of a component that reports to
 * many listeners (sessions, rate monitors, rate meters, managers, channels). Each
 * component takes exactly one listener interface; which one its own header says.
 * Usable from C.
 *
 * Threads: the component's thread only. Listeners are kept raw (no reference): a
 * listener unregisters before it goes. A listener may register or unregister itself
 * or another from inside a notification. */
#ifndef INTERFACES_SESSION_LISTENABLE_H
#define INTERFACES_SESSION_LISTENABLE_H

#include "interfaces/unknown.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IListenable, 0x2F207B38, 0xB247, 0x45DB, 0xAB, 0x22, 0x85, 0xC4, 0x41, 0x30,
                 0xDE, 0x99)

/* IListenable. iid names the listener interface; GUID_NULL stands for the component's
 * own listener interface.
 * - RegisterListener(iid, listener): appends the listener's iid interface; 0; 1 when it
 *   is registered already; E_POINTER for null; E_INVALIDARG for an iid the component
 *   does not report to; E_NOINTERFACE when the listener lacks that interface.
 * - UnregisterListener(iid, listener): 0 when removed; 1 when not registered;
 *   E_INVALIDARG for another iid. */
#define ZOLT_SELF IListenable
ZOLT_INTERFACE_(IListenable, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(RegisterListener)(ZOLT_THIS_ ZOLT_REF(GUID) iid, IUnknown* listener) ZOLT_PURE;
  ZOLT_METHOD(UnregisterListener)(ZOLT_THIS_ ZOLT_REF(GUID) iid, IUnknown* listener) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_LISTENABLE_H */
