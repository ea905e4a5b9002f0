/* The core library's C functions, for hosts (C or C++) and for the client library:
 * start and stop of the component runtime, creation of components by class id,
 * registration, posting of message objects, the task allocator, VARIANT and SAFEARRAY
 * operations, GUID text and error information.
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
 * time (the host's). A VARIANT or SAFEARRAY belongs to its caller (no locking). The
 * error-information slot is one per process, guarded, so any thread may use it. */
#ifndef INTERFACES_DWEM_API_H
#define INTERFACES_DWEM_API_H

#include "interfaces/error_info.h"
#include "interfaces/unknown.h"
#include "interfaces/variant.h"
#include "runtime/memory.h"

#define DISP_E_BADINDEX QUIB_HR(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED QUIB_HR(0x8002000Du)
/* Number of units a GUID's text needs, terminator included. */
#define ZOLT_GUID_TEXT_UNITS 39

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
 * E_FAIL when the runtime library does not start, E_OUTOFMEMORY when the component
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
 * context is ignored. E_POINTER for a null out; E_UNEXPECTED when not started (out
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
 * 0; E_POINTER for a null object; E_UNEXPECTED when not started. */
ZOLT_API HRESULT DwemRegisterClassObject(ZOLT_REF(GUID) clsid, IUnknown* object);
/* 0 when an object was removed (and released); 1 when none was registered. */
ZOLT_API HRESULT DwemUnregisterClassObject(ZOLT_REF(GUID) clsid);
/* Frees each loaded library whose DllCanUnloadNow answers 0. */
ZOLT_API void DwemFreeUnusedLibraries(void);

/* Registers the library fileSpec (a path, or a bare name looked for under the
 * delay-load root and the system's library path) for clsid: 0, 1 when exactly this
 * file spec was registered already; E_INVALIDARG for a null or empty file spec. Works
 * whether or not the runtime is started, but registrations live only while it runs:
 * one made while it is stopped is dropped at once. */
ZOLT_API HRESULT DwemRegisterClass(ZOLT_REF(GUID) clsid, const char16_t* fileSpec);
/* 0 when a registration was removed; 1 when there was none. */
ZOLT_API HRESULT DwemUnregisterClass(ZOLT_REF(GUID) clsid);
/* Calls callback for each registration; 0; E_POINTER for a null callback. */
ZOLT_API HRESULT DwemEnumRegistrations(DwemEnumRegistrationsProc callback, void* user);

/* The core library's CoreRegisterServer(name) (core_module.h). */
ZOLT_API HRESULT DwemRegisterServer(const char16_t* name);
/* 1; does nothing. */
ZOLT_API HRESULT DwemUnregisterServer(const char16_t* name);

/* Posts message to the queue of the thread that started the runtime first. The thread
 * that owns the queue calls its Dispatch during a later dispatch and then releases the
 * reference the post took. 0; E_POINTER for a null message; E_FAIL when it cannot
 * be queued (the post's reference is given back); E_UNEXPECTED when not started. */
ZOLT_API HRESULT DwemPostMessage(IDwemMessage* message);
/* The same to the given queue (a QuibGetMessageQueue handle); E_UNEXPECTED for a null
 * queue, and the message is not touched. */
ZOLT_API HRESULT DwemPostMessage2(void* queue, IDwemMessage* message);

/* Reads the binary type-library file at path (interfaces/type_lib.h): 0 and a new
 * ITypeLib with one reference for the caller in *out; E_FAIL when the file cannot
 * be read or is not accepted (a partial library is never handed out), E_OUTOFMEMORY when
 * memory runs out, E_POINTER for a null out. Works whether or not the runtime is
 * started; the library and its objects are used on the calling thread. */
ZOLT_API HRESULT DwemLoadTypeLib(const char16_t* path, ITypeLib** out);

/* The runtime allocator (QuibMemAlloc, QuibMemRealloc, QuibMemFree); the caller owns
 * the block. Any thread. */
ZOLT_API void* DwemTaskMemAlloc(size_t size);
ZOLT_API void* DwemTaskMemRealloc(void* block, size_t size);
ZOLT_API void DwemTaskMemFree(void* block);

/* VARIANTs: initialising, clearing, deep copies, conversions between types with
 * range checks, and dates to and from Unix time. */

/* Sets the type to VT_EMPTY (the value is not touched); returns variant. */
ZOLT_API VARIANT* DwemVarInit(VARIANT* variant);
/* Releases what the VARIANT owns (its string, array or interface reference) and sets
 * VT_EMPTY; 0. An array that is locked cannot be destroyed: DISP_E_ARRAYISLOCKED, and the
 * VARIANT is left as it was. E_POINTER for null. */
ZOLT_API HRESULT DwemVarClear(VARIANT* variant);
/* Deep copy: a new string, a copied array, an added interface reference. The
 * destination's former content is not released (clear it first). Nothing when both
 * are the same VARIANT. E_OUTOFMEMORY when memory runs out (the destination unchanged). */
ZOLT_API HRESULT DwemVarCopy(VARIANT* destination, const VARIANT* source);
/* Converts source to type into destination (which may be source itself; then the old
 * value is released). The result is stored only on success. DISP_E_TYPEMISMATCH for a source
 * or target that cannot be converted; DISP_E_OVERFLOW for a value the target cannot hold
 * exactly; E_FAIL for a date that cannot be formatted; E_OUTOFMEMORY. The
 * destination's former content is not released when it is another VARIANT. */
ZOLT_API HRESULT DwemVarChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type);
/* A local date (days since 30 December 1899) to Unix seconds and back, both with the
 * time-zone offset in force now. E_UNEXPECTED for a null output; DISP_E_OVERFLOW for a date
 * whose seconds do not fit 32 bits. */
ZOLT_API HRESULT DwemVarTimeToUnixTime(DATE date, int32_t* seconds);
ZOLT_API HRESULT DwemUnixTimeToVarTime(int32_t seconds, DATE* date);

/* One-dimensional SAFEARRAYs with the lower bound given at creation. Elements are
 * deep-copied on get, put and copy (strings copied, interface pointers with an added
 * reference, VARIANTs copied). Lock counts keep an array from being resized or
 * destroyed while its data pointer is out; they are not thread locks.
 * Results: 0 success; E_INVALIDARG for a null array or output, a dimension other than 1,
 * an array without an interface id or an unknown type; DISP_E_BADINDEX for an index outside
 * the bound; DISP_E_ARRAYISLOCKED to resize or destroy a locked array; E_UNEXPECTED to unlock an
 * unlocked one; E_OUTOFMEMORY. */

/* A new zeroed array of one dimension: null for another dimension count, null bounds,
 * an unsupported element type (VT_DATE among them) or no memory. Element types:
 * VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL,
 * VT_I4, VT_UI4, VT_R4, VT_ERROR, VT_R8, VT_CY, VT_I8, VT_UI8. The caller owns it. */
ZOLT_API SAFEARRAY* DwemSafeArrayCreate(VARTYPE type, uint32_t dimensions, SAFEARRAYBOUND* bounds);
/* Releases every element and frees the array; 0 for null. */
ZOLT_API HRESULT DwemSafeArrayDestroy(SAFEARRAY* array);
/* A deep copy for the caller (null, with 0, for a null array). */
ZOLT_API HRESULT DwemSafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
/* New element count and lower bound: added elements are zeroed, removed ones released
 * from the last down. */
ZOLT_API HRESULT DwemSafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound);
ZOLT_API HRESULT DwemSafeArrayLock(SAFEARRAY* array);
ZOLT_API HRESULT DwemSafeArrayUnlock(SAFEARRAY* array);
/* Locks and gives the data pointer, valid until DwemSafeArrayUnaccessData. */
ZOLT_API HRESULT DwemSafeArrayAccessData(SAFEARRAY* array, void** data);
ZOLT_API HRESULT DwemSafeArrayUnaccessData(SAFEARRAY* array);
/* Copies the element at *index into value, which the caller then owns (a new string,
 * an added reference, a copied VARIANT: the VARIANT at value is not cleared first). */
ZOLT_API HRESULT DwemSafeArrayGetElement(SAFEARRAY* array, int32_t* index, void* value);
/* Replaces the element at *index with a copy of value: for VT_BSTR, VT_UNKNOWN and
 * VT_DISPATCH value is the string or interface pointer itself, for other types it
 * points at the value. The caller keeps what it passed. */
ZOLT_API HRESULT DwemSafeArrayPutElement(SAFEARRAY* array, int32_t* index, void* value);
/* The address of the element at *index (no copy, no lock). */
ZOLT_API HRESULT DwemSafeArrayPtrOfIndex(SAFEARRAY* array, int32_t* index, void** element);
ZOLT_API HRESULT DwemSafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
/* The interface id of a VT_UNKNOWN or VT_DISPATCH array. */
ZOLT_API HRESULT DwemSafeArrayGetIID(SAFEARRAY* array, GUID* iid);
ZOLT_API HRESULT DwemSafeArraySetIID(SAFEARRAY* array, ZOLT_REF(GUID) iid);
/* The dimension count: 1, or 0 for null. */
ZOLT_API uint32_t DwemSafeArrayGetDim(SAFEARRAY* array);
/* The element size in bytes; for a null array the value E_INVALIDARG. */
ZOLT_API uint32_t DwemSafeArrayGetElemsize(SAFEARRAY* array);
/* Bounds of dimension 1: the lower bound, and lower bound + count - 1. */
ZOLT_API HRESULT DwemSafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
ZOLT_API HRESULT DwemSafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);

/* GUIDs as text: the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
 * (38 characters) and back. */


/* Writes the text and a terminator into buffer: 39 on success; 0 when capacity (in
 * units) is below 39; E_POINTER for a null buffer. */
ZOLT_API int32_t DwemStringFromGUID2(ZOLT_REF(GUID) guid, char16_t* buffer, int32_t capacity);
/* The text in a new block of 78 bytes, which the caller frees with DwemTaskMemFree
 * (QuibMemFree). E_POINTER for a null out; E_OUTOFMEMORY when the block cannot be had. */
ZOLT_API HRESULT DwemStringFromCLSID(ZOLT_REF(GUID) guid, char16_t** out);
ZOLT_API HRESULT DwemStringFromIID(ZOLT_REF(GUID) guid, char16_t** out);
/* Reads a text by position: the first character (the brace) and the separators are
 * skipped without being checked, and nothing after the last byte is read, so
 * "(27A63808.A8A9.4687.8E90.3384720EDD61)" reads like the braced form. 0; E_INVALIDARG
 * when the text ends early (the fields read so far stay in *out); E_POINTER for a null
 * pointer. */
ZOLT_API HRESULT DwemCLSIDFromString(const char16_t* text, GUID* out);

/* Error information. DwemCreateErrorInfo: a new error object's ICreateErrorInfo part
 * with one reference (the caller's); E_POINTER for a null out, E_OUTOFMEMORY when memory
 * runs out. DwemSetErrorInfo: makes info (or nothing, for null) the current error
 * object; the slot takes its own reference and drops the former object's; 0.
 * DwemGetErrorInfo: 0 and the current object with a reference for the caller; 1 and
 * null when there is none; E_POINTER for a null out; reading leaves it current.
 * KvetSetErrorInfo: records a new current error object with the interface id, the
 * description and, when the help context is not 0 and a help file is given, both of
 * those; the class id is not used. Returns result, or DISP_E_EXCEPTION when result is 0;
 * when the object cannot be made the current one stays and result is still returned. */
ZOLT_API HRESULT DwemCreateErrorInfo(ICreateErrorInfo** out);
ZOLT_API HRESULT DwemSetErrorInfo(IErrorInfo* info);
ZOLT_API HRESULT DwemGetErrorInfo(IErrorInfo** out);
ZOLT_API HRESULT KvetSetErrorInfo(ZOLT_REF(GUID) clsid, const char16_t* description,
                                  uint32_t helpContext, const char16_t* helpFile,
                                  ZOLT_REF(GUID) iid, HRESULT result);
#ifdef __cplusplus
}
#endif

#endif /* INTERFACES_DWEM_API_H */
