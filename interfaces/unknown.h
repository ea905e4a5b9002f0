/* The base of every component interface (IUnknown), class factories, posted message
 * objects, and GUID comparison. Usable from C (see interfaces/com_decl.h).
 *
 * Threads: an object is used on the thread that owns it, unless its class counts its
 * references atomically (message objects do); identifiers and the comparison helpers
 * may be used anywhere. */
#ifndef INTERFACES_UNKNOWN_H
#define INTERFACES_UNKNOWN_H

#include <string.h>

#include "interfaces/com_decl.h"

ZOLT_DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)
ZOLT_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00, 0x46)

/* Identifiers compare as four 32-bit words (copied, so any alignment will do). */
static inline int ZoltIsEqualGUID(const GUID* a, const GUID* b) {
  uint32_t x[4], y[4];
  memcpy(x, a, sizeof x);
  memcpy(y, b, sizeof y);
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

#ifdef __cplusplus
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return ZoltIsEqualGUID(&a, &b) != 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
#endif

/* IUnknown: identity, optional interfaces and the reference count.
 * - QueryInterface(iid, out): 0 and *out set with a reference added, which the caller
 *   releases; E_NOINTERFACE and *out null when the object has no such interface;
 *   E_POINTER for a null out. IID_IUnknown always gives the same pointer for one
 *   object, whichever interface it is asked through.
 * - AddRef(): the new count. Release(): the new count; the object is gone at 0. */
#define ZOLT_IUNKNOWN_METHODS                                                       \
  ZOLT_METHOD(QueryInterface)(ZOLT_THIS_ ZOLT_REF(GUID) iid, void** out) ZOLT_PURE; \
  ZOLT_METHOD_(uint32_t, AddRef)(ZOLT_THIS) ZOLT_PURE;                              \
  ZOLT_METHOD_(uint32_t, Release)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IUnknown
ZOLT_INTERFACE(IUnknown) {
  ZOLT_IUNKNOWN_METHODS
};
#undef ZOLT_SELF

/* IClassFactory: makes instances of one class.
 * - CreateInstance(outer, iid, out): the new object's iid interface with one reference,
 *   owned by the caller. Objects of this system cannot be aggregated: a non-null outer
 *   gives CLASS_E_NOAGGREGATION. E_POINTER for a null out; E_OUTOFMEMORY when memory runs out.
 * - LockServer(lock): non-zero keeps the factory's library busy, zero undoes one such
 *   call; any thread. */
#define ZOLT_SELF IClassFactory
ZOLT_INTERFACE_(IClassFactory, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(CreateInstance)(ZOLT_THIS_ IUnknown* outer, ZOLT_REF(GUID) iid, void** out)
      ZOLT_PURE;
  ZOLT_METHOD(LockServer)(ZOLT_THIS_ int lock) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDwemMessage: a message object posted to a thread's queue. It has no interface id:
 * the runtime takes the pointer as given. The thread that owns the queue calls
 * Dispatch() (its result is ignored) and then releases the post's reference, so the
 * object's count is changed on two threads and is atomic. */
#define ZOLT_SELF IDwemMessage
ZOLT_INTERFACE_(IDwemMessage, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Dispatch)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#ifndef __cplusplus
/* Calls through the C view. */
#define IUnknown_QueryInterface(p, iid, out) ((p)->lpVtbl->QueryInterface((p), (iid), (out)))
#define IUnknown_AddRef(p) ((p)->lpVtbl->AddRef(p))
#define IUnknown_Release(p) ((p)->lpVtbl->Release(p))
#endif

#endif /* INTERFACES_UNKNOWN_H */
