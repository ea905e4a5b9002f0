/* The component runtime's C functions: start and stop, creation of components by class
 * id, registration of class objects and of libraries per class id (in memory only),
 * posting of message objects to a thread's queue, and the task allocator. Usable from
 * C hosts.
 *
 * Results: 0 success, 1 success meaning false or already done; 0x80000002 out of
 * memory, 0x80000003 invalid argument, 0x80000005 null pointer, 0x80000008 failure,
 * 0x80000009 a library or library entry that cannot be loaded, 0x8000FFFF the runtime
 * is not started (or no queue), 0x80040110 aggregation refused, 0x80040111 class not
 * available, 0x80040154 class not registered.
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

#include "interfaces/unknown.h"
#include "runtime/memory.h"

#ifdef __cplusplus
struct ITypeLib;
extern "C" {
#else
typedef struct ITypeLib ITypeLib;
#endif

/* Called per registration with copies of the class id and file spec that are valid for
 * the call only; a non-zero result ends the walk. It must not change registrations. */
typedef int32_t (*DwemEnumRegistrationsProc)(ZOLT_REF(GUID) clsid, const char16_t* fileSpec,
                                             void* user);

/* DwemInitializeEx(allocator, 2, null). */
ZOLT_API HRESULT DwemInitialize(const QUIB_NS SAllocator* allocator);
/* Starts the runtime library (QuibInitialize with the allocator, which may be null)
 * and then the component runtime: 0 on the first start, 1 when it was started already;
 * 0x80000008 when the runtime library does not start, 0x80000002 when the component
 * runtime cannot be made (the runtime library's start is undone then). The first start
 * fixes the queue of the calling thread as the target of DwemPostMessage. The reserved
 * value is ignored; the file spec may be null. */
ZOLT_API HRESULT DwemInitializeEx(const QUIB_NS SAllocator* allocator, uint32_t reserved,
                                  const char16_t* fileSpec);
/* Undoes one start. The last one releases the registered class objects, frees the
 * loaded libraries and ends the core library's module. Always ends with one
 * QuibUninitialize. */
ZOLT_API void DwemUninitialize(void);

/* A new object of clsid asked for iid, with one reference for the caller. The class
 * context is ignored. 0x80000005 for a null out; 0x8000FFFF when not started (out
 * untouched); otherwise *out is null on failure. */
ZOLT_API HRESULT DwemCreateInstance(ZOLT_REF(GUID) clsid, IUnknown* outer, uint32_t context,
                                    ZOLT_REF(GUID) iid, void** out);
/* DwemCreateInstance without an outer object. */
ZOLT_API HRESULT DwemCreateSimpleInstance(ZOLT_REF(GUID) clsid, ZOLT_REF(GUID) iid, void** out);
/* The class object of clsid asked for iid, with one reference for the caller. The class
 * context and server information are ignored. */
ZOLT_API HRESULT DwemGetClassObject(ZOLT_REF(GUID) clsid, uint32_t context, void* serverInfo,
                                    ZOLT_REF(GUID) iid, void** out);
/* DwemGetClassObject for IID_IClassFactory. */
ZOLT_API HRESULT DwemGetSimpleClassFactory(ZOLT_REF(GUID) clsid, void** out);

/* Makes object the class object of clsid until it is unregistered or the runtime
 * stops; the runtime holds a reference. An earlier object for clsid is released.
 * 0; 0x80000005 for a null object; 0x8000FFFF when not started. */
ZOLT_API HRESULT DwemRegisterClassObject(ZOLT_REF(GUID) clsid, IUnknown* object);
/* 0 when an object was removed (and released); 1 when none was registered. */
ZOLT_API HRESULT DwemUnregisterClassObject(ZOLT_REF(GUID) clsid);
/* Frees each loaded library whose DllCanUnloadNow answers 0. */
ZOLT_API void DwemFreeUnusedLibraries(void);

/* Registers the library fileSpec (a path, or a bare name looked for under the
 * delay-load root and the system's library path) for clsid: 0, 1 when exactly this
 * file spec was registered already; 0x80000003 for a null or empty file spec. Works
 * whether or not the runtime is started, but registrations live only while it runs:
 * one made while it is stopped is dropped at once. */
ZOLT_API HRESULT DwemRegisterClass(ZOLT_REF(GUID) clsid, const char16_t* fileSpec);
/* 0 when a registration was removed; 1 when there was none. */
ZOLT_API HRESULT DwemUnregisterClass(ZOLT_REF(GUID) clsid);
/* Calls callback for each registration; 0; 0x80000005 for a null callback. */
ZOLT_API HRESULT DwemEnumRegistrations(DwemEnumRegistrationsProc callback, void* user);

/* The core library's CoreRegisterServer(name) (core_module.h). */
ZOLT_API HRESULT DwemRegisterServer(const char16_t* name);
/* 1; does nothing. */
ZOLT_API HRESULT DwemUnregisterServer(const char16_t* name);

/* Posts message to the queue of the thread that started the runtime first. The thread
 * that owns the queue calls its Dispatch during a later dispatch and then releases the
 * reference the post took. 0; 0x80000005 for a null message; 0x80000008 when it cannot
 * be queued (the post's reference is given back); 0x8000FFFF when not started. */
ZOLT_API HRESULT DwemPostMessage(IDwemMessage* message);
/* The same to the given queue (a QuibGetMessageQueue handle); 0x8000FFFF for a null
 * queue, and the message is not touched. */
ZOLT_API HRESULT DwemPostMessage2(void* queue, IDwemMessage* message);

/* Reads the binary type-library file at path (interfaces/type_lib.h): 0 and a new
 * ITypeLib with one reference for the caller in *out; 0x80000008 when the file cannot
 * be read or is not accepted (a partial library is never handed out), 0x80000002 when
 * memory runs out, 0x80000005 for a null out. Works whether or not the runtime is
 * started; the library and its objects are used on the calling thread. */
ZOLT_API HRESULT DwemLoadTypeLib(const char16_t* path, ITypeLib** out);

/* The runtime allocator (QuibMemAlloc, QuibMemRealloc, QuibMemFree); the caller owns
 * the block. Any thread. */
ZOLT_API void* DwemTaskMemAlloc(size_t size);
ZOLT_API void* DwemTaskMemRealloc(void* block, size_t size);
ZOLT_API void DwemTaskMemFree(void* block);

#ifdef __cplusplus
}
#endif

#endif /* CORE_COMPONENT_DWEM_API_H */
