// The exported C functions of the client library (interfaces/qel_api.h). Each is a
// boundary: no C++ exception leaves it.
#include "interfaces/qel_api.h"

#include <string.h>

#include "client/pixo/qel_image_reference.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/io/qel_stream_on_memory.h"
#include "client/session/qel_host_message.h"
#include "client/session/qel_library.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session.h"
#include "client/session/qel_session_list.h"
#include "client/session/qel_stats.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"
#include "runtime/library.h"
#include "runtime/message_queue.h"

using namespace QELOS;

namespace {

// Conversion of UTF-8 through a stack block when it is small enough.
constexpr size_t kUtf8StackBytes = 258;
// The largest length a memory stream takes.
constexpr int64_t kMaxStreamLength = 0x7FFFFFFF;

// The interface is asked for before Init, so an unsupported iid fails without starting the
// session. On success the caller holds the reference that QueryInterface gave.
HRESULT CreateSession(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelSession* session = nullptr;
  HRESULT hr = TQelSession::CreateInstance(&session);
  if (FAILED(hr)) return hr;
  hr = session->QueryInterface(iid, out);
  if (SUCCEEDED(hr)) {
    hr = session->Init();
    if (FAILED(hr)) {
      // The caller gets no object when Init fails, so the reference already placed in out is taken
      // back.
      static_cast<IUnknown*>(*out)->Release();
      *out = nullptr;
    }
  }
  // Drops the creation reference on success and failure alike; only the one in out, if there is
  // one, remains with the caller.
  session->Release();
  return hr;
}

// Find hands over a reference, which is exchanged here for one on the requested interface and then
// released, even if QueryInterface failed.
HRESULT GetSession(const char16_t* identity, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelSessionList* list = TQelSessionList::Get();
  if (!list) return QEL_E_NOT_FOUND;
  TQelSession* session = nullptr;
  HRESULT hr = list->Find(identity, &session);
  if (FAILED(hr)) return hr;
  hr = session->QueryInterface(iid, out);
  session->Release();
  return hr;
}

// A null text gives a null string and S_OK, so callers must not take a null out for a failure by
// itself.
HRESULT StringAllocUtf8(const char* text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!text) return S_OK;
  size_t bytes = strlen(text);
  // Keeps both the byte count and its double within a signed 32-bit number: 0x3FFFFFFF * 2 is
  // 0x7FFFFFFE.
  if (bytes > 0x3FFFFFFF) return E_OUTOFMEMORY;
  char16_t stackUnits[kUtf8StackBytes / sizeof(char16_t)];
  char16_t* units = stackUnits;
  // UTF-8 never decodes to more UTF-16 units than it has bytes, so one unit per byte is enough
  // room. 128 bytes need 256 bytes of units and stay on the stack; 129 need 258 and go to the
  // heap.
  if (bytes * 2 >= kUtf8StackBytes) {
    units = static_cast<char16_t*>(QuibMemAlloc(bytes * 2));
    if (!units) return E_OUTOFMEMORY;
  }
  int32_t n = QuibUtf8ToString(text, static_cast<int32_t>(bytes), units, static_cast<int32_t>(bytes));
  *out = QuibAllocStringLen(units, n);
  // Only the heap block is freed, and that happens before the result is tested, so a failed string
  // allocation does not leak it.
  if (units != stackUnits) QuibMemFree(units);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

extern "C" {

QelResult QelInitialize(void) {
  return QelGuard([] { return LibraryStart(); });
}

QelResult QelUninitialize(void) {
  return QelGuard([] {
    LibraryStop();
    return S_OK;
  });
}

QelResult QelCreateSession(const GUID& iid, void** out) {
  return QelGuard([&] { return CreateSession(iid, out); });
}

// The session is chosen by its class id, but statistics and image references by interface id,
// whatever clsid says. The order matters: the session's class id wins over both. Everything else
// goes to the general object factory.
QelResult QelCreateObject(const GUID& clsid, const GUID& iid, void** out) {
  return QelGuard([&]() -> HRESULT {
    if (clsid == CLSID_QelSession) return CreateSession(iid, out);
    if (iid == IID_IQelStats) return TQelStats::Create(iid, out);
    if (iid == IID_IQelImageReference) return TQelImageReference::Create(iid, out);
    return DwemCreateSimpleInstance(clsid, iid, out);
  });
}

QelResult QelGetSession(const char16_t* identity, const GUID& iid, void** out) {
  return QelGuard([&] { return GetSession(identity, iid, out); });
}

QelResult QelGetSessions(SAFEARRAY** out) {
  return QelGuard([&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = nullptr;
    TQelSessionList* list = TQelSessionList::Get();
    // A missing session list gives QEL_E_NOT_FOUND, the same answer as QelGetSession.
    return list ? list->GetAll(out) : QEL_E_NOT_FOUND;
  });
}

QelResult QelMessageLoop(void) {
  QuibMessageLoop();
  return S_OK;
}

QelResult QelDispatchMessages(int32_t milliseconds) {
  QuibDispatchMessages(milliseconds);
  return S_OK;
}

void* QelGetMessageQueue(void) { return QuibGetMessageQueue(); }

// E_UNEXPECTED means there was no queue to post to, E_FAIL that the queue refused the message.
QelResult QelPostQuit(int32_t exitCode) {
  void* queue = QuibGetMessageQueue();
  if (!queue) return E_UNEXPECTED;
  return QuibPostQuitMessage(queue, exitCode) ? S_OK : E_FAIL;
}

QelResult QelSetMessageAvailableCallback(QelMessageAvailableProc callback, void* user) {
  QuibSetMessageAvailableCallback(callback, user);
  return S_OK;
}

QelResult QelPostMessage2(void* queue, IQelMessage* message) {
  return QelGuard([&] { return QelPostHostMessage(queue, message); });
}

// Differs from QelPostMessage2 only in the target: the library's own queue instead of one the
// caller names.
QelResult QelPostMessage(IQelMessage* message) {
  return QelGuard([&] { return QelPostHostMessage(LibraryQueue(), message); });
}

// Runs a posted message, carried in p1, and consumes the reference that came with it. A message
// must therefore be posted holding a reference of its own.
void QelMessageProc(uint32_t id, void* p1, void* p2) {
  (void)id;
  (void)p2;
  auto* message = static_cast<IQelMessage*>(p1);
  if (!message) return;
  // The result of Execute is dropped. Release stands outside the guard so that it is reached even
  // when Execute fails.
  QelGuard([&] { return message->Execute(); });
  message->Release();
}

QelResult QelGetErrorInfo(IErrorInfo** out) { return DwemGetErrorInfo(out); }

QelResult QelSetDelayLoadRoot(const char16_t* directory) {
  // A directory of 255 units is accepted and one of 256 refused; null is passed on as it is.
  if (directory && QuibStringLen(directory) > 255) return E_INVALIDARG;
  QuibSetDelayLoadRoot(directory);
  return S_OK;
}

// Blocks from here must go back through QelMemFree, which uses the matching task allocator.
QelResult QelMemAlloc(size_t size, void** out) {
  if (!out) return E_POINTER;
  *out = DwemTaskMemAlloc(size);
  return *out ? S_OK : E_OUTOFMEMORY;
}

QelResult QelMemFree(void* block) {
  DwemTaskMemFree(block);
  return S_OK;
}

// Zero-filled, so that a string the host does not fill completely leaks no memory.
QelResult QelStringAlloc(int32_t length, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Length zero succeeds with a null string, so only the return code tells success from failure.
  if (length == 0) return S_OK;
  if (length < 0) return E_INVALIDARG;
  *out = QuibAllocStringLen(nullptr, length);
  if (!*out) return E_OUTOFMEMORY;
  memset(*out, 0, sizeof(char16_t) * static_cast<size_t>(length));
  return S_OK;
}

QelResult QelStringAllocUtf8(const char* text, BSTR* out) {
  return QelGuard([&] { return StringAllocUtf8(text, out); });
}

void QelStringFree(BSTR text) { QuibFreeString(text); }

int32_t QelStringLen(const char16_t* text) { return text ? QuibStringLen(text) : 0; }

int32_t QelStringCompare(const char16_t* a, const char16_t* b) { return QuibCompareString(a, b); }

// Returns the bytes needed including the terminator, whether or not anything was written. Callers
// can ask with a null buffer, allocate, and call again. "abc" needs 4: with size 3 the buffer is
// left untouched and 4 is returned.
int32_t QelStringGetUtf8(const char16_t* text, char* buffer, int32_t size) {
  int32_t length = QelStringLen(text);
  int32_t needed = QuibStringUtf8ByteLen(text, length) + 1;
  if (!buffer || size < needed) return needed;
  QuibStringToUtf8(text, length, buffer, size);
  // The conversion is given only the text's length, so the terminator is written here, in the byte
  // that the + 1 reserved.
  buffer[needed - 1] = 0;
  return needed;
}

// Ignores case for ASCII letters only; other units must match exactly. An empty prefix matches any
// text, while a null argument matches nothing.
int32_t QelStringHasPrefix(const char16_t* text, const char16_t* prefix) {
  if (!text || !prefix) return 0;
  for (; *prefix; ++text, ++prefix) {
    char16_t a = *text, b = *prefix;
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    // This also stops at the end of a shorter text: for "ab" against "abc" the terminator differs
    // from 'c', so nothing beyond it is read.
    if (a != b) return 0;
  }
  return 1;
}

int32_t QelStringWillTruncateForPixoItem(const char16_t* text, int32_t type) {
  return TQelPixoUtils::StringWillTruncateForPixoItem(text, type);
}

VARIANT* QelVarInit(VARIANT* variant) { return DwemVarInit(variant); }
QelResult QelVarClear(VARIANT* variant) { return DwemVarClear(variant); }
QelResult QelVarCopy(VARIANT* destination, const VARIANT* source) {
  return DwemVarCopy(destination, source);
}
QelResult QelVarChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type) {
  return DwemVarChangeType(destination, source, type);
}
QelResult QelVarTimeToUnixTime(DATE date, int32_t* seconds) {
  return DwemVarTimeToUnixTime(date, seconds);
}
QelResult QelUnixTimeToVarTime(int32_t seconds, DATE* date) {
  return DwemUnixTimeToVarTime(seconds, date);
}

QelResult QelArrayCreate(VARTYPE type, uint32_t count, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  // Arrays made here have one dimension and start at index 0; QelArrayRedim keeps to the same
  // lower bound.
  SAFEARRAYBOUND bound = {count, 0};
  *out = DwemSafeArrayCreate(type, 1, &bound);
  return *out ? S_OK : E_OUTOFMEMORY;
}
QelResult QelArrayDestroy(SAFEARRAY* array) { return DwemSafeArrayDestroy(array); }
QelResult QelArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) { return DwemSafeArrayCopy(array, copy); }
QelResult QelArrayRedim(SAFEARRAY* array, uint32_t count) {
  SAFEARRAYBOUND bound = {count, 0};
  return DwemSafeArrayRedim(array, &bound);
}
QelResult QelArrayLock(SAFEARRAY* array) { return DwemSafeArrayLock(array); }
QelResult QelArrayUnlock(SAFEARRAY* array) { return DwemSafeArrayUnlock(array); }
QelResult QelArrayGetVartype(SAFEARRAY* array, VARTYPE* type) {
  return DwemSafeArrayGetVartype(array, type);
}
QelResult QelArrayGetCount(SAFEARRAY* array, int32_t* count) {
  if (!count) return E_POINTER;
  int32_t lower = 0, upper = 0;
  HRESULT hr = DwemSafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(array, 1, &upper);
  // On failure count is left as it was.
  if (FAILED(hr)) return hr;
  *count = upper - lower + 1;
  return S_OK;
}
QelResult QelArrayGetElement(SAFEARRAY* array, int32_t index, void* element) {
  return DwemSafeArrayGetElement(array, &index, element);
}
QelResult QelArrayPutElement(SAFEARRAY* array, int32_t index, void* element) {
  return DwemSafeArrayPutElement(array, &index, element);
}
// Gives the address of the element inside the array rather than a copy, so it must not be used
// after the array is destroyed or resized.
QelResult QelArrayPtrOfIndex(SAFEARRAY* array, int32_t index, void** element) {
  return DwemSafeArrayPtrOfIndex(array, &index, element);
}
uint32_t QelArrayGetElemsize(SAFEARRAY* array) { return DwemSafeArrayGetElemsize(array); }

QelResult QelStreamCreateFromMemory(const void* bytes, int64_t length, const char16_t* mimeType,
                                    uint32_t flags, IQelStream** out) {
  return QelGuard([&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A negative length is reported as not found, one above 0x7FFFFFFF as too large. Null bytes
    // are accepted only with length 0, which makes an empty stream.
    if (length < 0) return QEL_E_NOT_FOUND;
    if (length > kMaxStreamLength) return QEL_E_TOO_LARGE;
    if (!bytes && length > 0) return E_POINTER;
    TQelStream* stream = nullptr;
    HRESULT hr = TQelStreamOnMemory::Create(bytes, length, mimeType, flags, &stream);
    if (SUCCEEDED(hr)) *out = stream->AsQelStream();
    return hr;
  });
}

}  // extern "C"
