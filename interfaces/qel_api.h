/* The exported C functions of the client API library qelcore, for hosts in C or C++.
 * Build a host with `pkg-config --cflags --libs qelcore`.
 *
 * Every function returns a QelResult (0 success, 1 success meaning already done,
 * negative failure) unless said otherwise; null out-pointers give E_POINTER and a
 * shortage of memory E_OUTOFMEMORY. Start and stop may be called from any thread;
 * QelPostMessage and QelPostMessage2 from any thread; everything else acts on the
 * calling thread's queue or objects. Strings are allocated UTF-16 strings (BSTR) that
 * the caller frees with QelStringFree; arrays are freed with QelArrayDestroy. */
#ifndef INTERFACES_QEL_API_H
#define INTERFACES_QEL_API_H

#include "interfaces/error_info.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_stream.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QelMessageAvailableProc)(void* user);

/* While not 0 (the initial value 1), a sign-on whose authorizer needs no password from
 * the session hands the host's password to the confidante hook (IQelConfidante). Set
 * it to 0 to keep the password from the hook. Set it before signing on. */
QEL_API extern uint8_t gEnableCleartextVUBPassword;

/* Start and stop. QelInitialize: 0 on the first start, 1 on later ones; E_UNEXPECTED when
 * the library's load-time initialisation has not run. Every QelInitialize that
 * succeeded is balanced by one QelUninitialize. A session keeps the library started
 * while it lives. */
QEL_API QelResult QelInitialize(void);
QEL_API QelResult QelUninitialize(void);

/* A new session asked for iid (the caller owns the reference). */
QEL_API QelResult QelCreateSession(ZOLT_REF(GUID) iid, void** out);
/* CLSID_QelSession: a session; IID_IQelStats or IID_IQelImageReference: those
 * objects whatever the class id; otherwise a component of the core library. */
QEL_API QelResult QelCreateObject(ZOLT_REF(GUID) clsid, ZOLT_REF(GUID) iid, void** out);
/* The calling thread's session whose identity equals identity (spaces and case
 * ignored); QEL_E_NOT_FOUND when the library is not started or none matches. */
QEL_API QelResult QelGetSession(const char16_t* identity, ZOLT_REF(GUID) iid, void** out);
/* An array of VARIANTs (VT_DISPATCH) of the calling thread's sessions, the caller's;
 * QEL_E_NOT_FOUND when not started; E_FAIL when a session belongs to another thread. */
QEL_API QelResult QelGetSessions(SAFEARRAY** out);

/* The calling thread's message loop. QelMessageLoop runs until the quit message. */
QEL_API QelResult QelMessageLoop(void);
QEL_API QelResult QelDispatchMessages(int32_t milliseconds);
QEL_API void* QelGetMessageQueue(void);
/* E_UNEXPECTED when the thread has no queue; E_FAIL when posting fails. */
QEL_API QelResult QelPostQuit(int32_t exitCode);
QEL_API QelResult QelSetMessageAvailableCallback(QelMessageAvailableProc callback, void* user);
/* Posts message to queue (a QelGetMessageQueue handle): its Execute runs there, then it
 * is released. QelPostMessage posts to the queue of the thread that started the
 * library first. */
QEL_API QelResult QelPostMessage2(void* queue, IQelMessage* message);
QEL_API QelResult QelPostMessage(IQelMessage* message);
/* A message procedure in the runtime's callback form for hosts that route messages
 * themselves: p1 is an IQelMessage, executed and then released. */
QEL_API void QelMessageProc(uint32_t id, void* p1, void* p2);

/* The process-wide error information (one reference, the caller's; 1 and null when
 * none). Reading does not clear it. */
QEL_API QelResult QelGetErrorInfo(IErrorInfo** out);
QEL_API QelResult QelSetDelayLoadRoot(const char16_t* directory);

/* Memory and strings. QelStringAlloc gives a zero-filled string of length units (null
 * and 0 for length 0). QelStringGetUtf8 writes the string and its terminator as UTF-8
 * and returns the byte count; without a buffer it returns the size needed. */
QEL_API QelResult QelMemAlloc(size_t size, void** out);
QEL_API QelResult QelMemFree(void* block);
QEL_API QelResult QelStringAlloc(int32_t length, BSTR* out);
QEL_API QelResult QelStringAllocUtf8(const char* text, BSTR* out);
QEL_API void QelStringFree(BSTR text);
QEL_API int32_t QelStringLen(const char16_t* text);
QEL_API int32_t QelStringCompare(const char16_t* a, const char16_t* b);
QEL_API int32_t QelStringGetUtf8(const char16_t* text, char* buffer, int32_t size);
/* Non-zero when text begins with prefix (ASCII case ignored). */
QEL_API int32_t QelStringHasPrefix(const char16_t* text, const char16_t* prefix);
/* Non-zero when text is too long for a buddy-art item of that type. */
QEL_API int32_t QelStringWillTruncateForPixoItem(const char16_t* text, int32_t type);

/* VARIANTs and one-dimensional arrays with lower bound 0. */
QEL_API VARIANT* QelVarInit(VARIANT* variant);
QEL_API QelResult QelVarClear(VARIANT* variant);
QEL_API QelResult QelVarCopy(VARIANT* destination, const VARIANT* source);
QEL_API QelResult QelVarChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type);
QEL_API QelResult QelVarTimeToUnixTime(DATE date, int32_t* seconds);
QEL_API QelResult QelUnixTimeToVarTime(int32_t seconds, DATE* date);
QEL_API QelResult QelArrayCreate(VARTYPE type, uint32_t count, SAFEARRAY** out);
QEL_API QelResult QelArrayDestroy(SAFEARRAY* array);
QEL_API QelResult QelArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
QEL_API QelResult QelArrayRedim(SAFEARRAY* array, uint32_t count);
QEL_API QelResult QelArrayLock(SAFEARRAY* array);
QEL_API QelResult QelArrayUnlock(SAFEARRAY* array);
QEL_API QelResult QelArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
QEL_API QelResult QelArrayGetCount(SAFEARRAY* array, int32_t* count);
QEL_API QelResult QelArrayGetElement(SAFEARRAY* array, int32_t index, void* element);
QEL_API QelResult QelArrayPutElement(SAFEARRAY* array, int32_t index, void* element);
QEL_API QelResult QelArrayPtrOfIndex(SAFEARRAY* array, int32_t index, void** element);
QEL_API uint32_t QelArrayGetElemsize(SAFEARRAY* array);

/* A memory stream over length bytes: flag bit 0 reads the caller's bytes in place (the
 * caller keeps them alive), else they are copied. QEL_E_NOT_FOUND for a negative length,
 * QEL_E_TOO_LARGE for one above 0x7FFFFFFF. */
QEL_API QelResult QelStreamCreateFromMemory(const void* bytes, int64_t length,
                                            const char16_t* mimeType, uint32_t flags,
                                            IQelStream** out);

#ifdef __cplusplus
}
#endif

#endif /* INTERFACES_QEL_API_H */
