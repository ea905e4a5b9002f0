/* The component runtime's C functions: start and stop, creation of components by class
 * id, registration of class objects and of libraries per class id (in memory only),
 * posting of message objects to a thread's queue, and the task allocator. Usable from
 * C hosts.
 *
 * Results: 0 success, 1 success meaning false or already done; E_OUTOFMEMORY,
 * E_INVALIDARG, E_POINTER, E_FAIL, E_ACCESSDENIED a library or library entry that
 * cannot be loaded, E_UNEXPECTED the runtime is not started (or no queue),
 * CLASS_E_NOAGGREGATION, CLASS_E_CLASSNOTAVAILABLE, REGDB_E_CLASSNOTREG.
 *
 * Creation looks, in this order, at class objects registered with
 * DwemRegisterClassObject, at the core library's own classes, and at a library
 * registered for the class id with DwemRegisterClass (loaded once per file spec and
 * kept until DwemFreeUnusedLibraries finds it idle or the runtime stops). No class of
 * this system can be aggregated.
 *
 * Threads: start and stop may be called from any thread and are serialised; each
 * thread balances its own starts and stops. Posting may be done from any thread.
 * Creation of core classes may be done from any thread; registration, creation through
 * registered objects or libraries, and freeing libraries are done on one thread at a
 * time (the host's). */
#ifndef CORE_COMPONENT_DWEM_API_H
#define CORE_COMPONENT_DWEM_API_H

// The declarations are public: interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#include "interfaces/unknown.h"
#include "runtime/memory.h"


#endif /* CORE_COMPONENT_DWEM_API_H */
