/*
 * Converts between files, core buffers, SAFEARRAYs and GUID sets, guesses a MIME type from leading
 * bytes, and expands macros in message text. The conversions that create a buffer or an array set
 * the output to null first, build into a local pointer and hand it over after the last step that
 * can fail; on failure they release what was built. New buffers are rewound before they are
 * returned, so a reader starts at the first byte. File loading and GUID conversion use a stack
 * block for small inputs and the heap for larger ones, which is why the block is freed
 * conditionally.
 */
#include "client/session/qel_helpers.h"

#include <stdlib.h>
#include <string.h>

#include "interfaces/class_ids.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_object.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_listenable.h"
#include "interfaces/signon_vonk.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/time_value.h"

namespace QELOS {
namespace {

// Locks a caller's array for reading and unlocks it again; never destroys it.
class TArrayLock {
 public:
  // Remembers whether the lock succeeded, so the destructor undoes just a lock that was really
  // taken. Copying is deleted because two copies would unlock the same array twice.
  explicit TArrayLock(SAFEARRAY* array) : m_array(array), m_locked(SUCCEEDED(DwemSafeArrayLock(array))) {}
  ~TArrayLock() {
    if (m_locked) DwemSafeArrayUnlock(m_array);
  }
  TArrayLock(const TArrayLock&) = delete;
  TArrayLock& operator=(const TArrayLock&) = delete;
  bool Locked() const { return m_locked; }

 private:
  SAFEARRAY* m_array;
  bool m_locked;
};

HRESULT NewBuffer(IBuffer** out) {
  return DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out));
}

struct TSignature {
  const char* bytes;  // '?' matches any byte
  int32_t length;
  const char16_t* type;
};

// Tried from top to bottom, and the first match wins. The length is stored because it is the
// number of bytes compared; the four wildcards in the RIFF entry skip bytes 4 to 7, so WAVE is
// compared at offsets 8 to 11.
const TSignature kSignatures[] = {
    {"\xFF\xD8\xFF?", 4, u"image/jpeg"},
    {"\x89PNG\r\n\x1A\n", 8, u"image/png"},
    {"GIF", 3, u"image/gif"},
    {"BM", 2, u"image/x-ms-bmp"},
    {"ID3", 3, u"audio/mpeg"},
    {"\xFF\xF3", 2, u"audio/mpeg"},
    {"RIFF????WAVE", 12, u"audio/x-wav"},
};

bool Matches(const TSignature& signature, const unsigned char* data, int32_t length) {
  // Data shorter than the signature cannot match, and this test also keeps the loop from reading
  // past the end of data.
  if (length < signature.length) return false;
  for (int32_t i = 0; i < signature.length; ++i) {
    char want = signature.bytes[i];
    // The cast matters where char is signed: there the signature byte 0xFF would be -1 and would
    // not equal the data value 255.
    if (want != '?' && static_cast<unsigned char>(want) != data[i]) return false;
  }
  return true;
}

// Folds ASCII a to z on both sides and compares other bytes exactly, independent of the locale.
// With length 0 and a non-empty prefix it returns before touching data, so data may be null then.
bool HasPrefixNoCase(const unsigned char* data, int32_t length, const char* prefix) {
  int32_t n = static_cast<int32_t>(strlen(prefix));
  if (length < n) return false;
  for (int32_t i = 0; i < n; ++i) {
    unsigned char a = data[i], b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Element count of a one-dimensional array, or -1 when the bounds cannot be read.
int32_t ElementCount(SAFEARRAY* array) {
  int32_t lower = 0, upper = -1;
  if (FAILED(DwemSafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(DwemSafeArrayGetUBound(array, 1, &upper)))
    return -1;
  // Both bounds are inclusive: 2 to 5 gives 4 elements, and an empty array with bounds 0 and -1
  // gives 0.
  return upper - lower + 1;
}

// Each VARIANT element converted to one byte and appended.
HRESULT PutVariantBytes(const VARIANT* elements, int32_t count, IBuffer* buffer) {
  // Stops at the first element that fails and leaves the bytes already written in the buffer;
  // VariantByteArrayToBuffer then releases that buffer. A VT_UI1 value owns no memory, so the
  // local VARIANT needs no clearing.
  for (int32_t i = 0; i < count; ++i) {
    VARIANT byte;
    DwemVarInit(&byte);
    if (FAILED(DwemVarChangeType(&byte, &elements[i], VT_UI1))) return E_INVALIDARG;
    HRESULT hr = buffer->PutU08(byte.bVal);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Files up to this size are read through a stack block.
constexpr int32_t kLoadStackBytes = 256;

// Writes to out on success only, so QelLoadBuffer's null stays in place after a failure. A count
// of 0 skips PutBlock and yields an empty buffer; each failure is reported as E_FAIL whatever its
// cause.
HRESULT FillNewBuffer(const uint8_t* bytes, int32_t count, IBuffer** out) {
  IBuffer* buffer = nullptr;
  if (FAILED(NewBuffer(&buffer))) return E_FAIL;
  if ((count > 0 && FAILED(buffer->PutBlock(count, bytes))) || FAILED(buffer->SetPosition(0))) {
    buffer->Release();
    return E_FAIL;
  }
  *out = buffer;
  return S_OK;
}

}  // namespace

HRESULT QelSaveBuffer(const char16_t* path, IBuffer* buffer) {
  if (!path || !buffer) return E_POINTER;
  QUIB::TFile file;
  if (!file.Open(path, QUIB::TFile::kAccessWrite, true)) return E_ACCESSDENIED;
  int32_t position = 0, count = 0;
  uint8_t* bytes = nullptr;
  buffer->GetPosition(&position);
  // Rewinding first makes the remaining byte count cover the whole content. The position read
  // above is put back once the write is done, whether or not it succeeded.
  buffer->SetPosition(0);
  buffer->GetRemainingBytes(&count);
  HRESULT hr = count > 0 ? buffer->GetPointer(count, &bytes) : S_OK;
  bool written = SUCCEEDED(hr) && (count == 0 || file.Write(bytes, count) == count);
  buffer->SetPosition(position);
  // Close stands first in the condition so that it is called even after a failed write, and its
  // own failure turns a complete write into E_FAIL.
  return file.Close() && written ? S_OK : E_FAIL;
}

HRESULT QelLoadBuffer(const char16_t* path, IBuffer** out) {
  if (!path || !out) return E_POINTER;
  *out = nullptr;
  QUIB::TFile file;
  if (!file.Open(path, QUIB::TFile::kAccessRead, false)) return E_ACCESSDENIED;
  long long length = file.GetLength();
  // The count is handed on as int32_t, so a file above 0x7FFFFFFF bytes is refused before the cast
  // could cut its length.
  if (length < 0 || length > 0x7FFFFFFF) return E_FAIL;
  int32_t count = static_cast<int32_t>(length);
  uint8_t stackBytes[kLoadStackBytes];
  uint8_t* bytes = stackBytes;
  // 256 bytes still fit the stack block; 257 go to the heap.
  if (count > kLoadStackBytes) {
    bytes = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(count)));
    if (!bytes) return E_OUTOFMEMORY;
  }
  HRESULT hr = file.Read(bytes, count) == count ? FillNewBuffer(bytes, count, out) : E_FAIL;
  // The pointer comparison tells a heap block from the stack block. The free comes after both the
  // good and the short read, so neither path leaks.
  if (bytes != stackBytes) QuibMemFree(bytes);
  return hr;
}

// Failure is judged by the empty path at the end: an unlisted dir, an unset HOME and a directory
// call that returns nothing all end as E_FAIL. A HOME value that cannot be converted from UTF-8
// returns E_OUTOFMEMORY at once.
HRESULT QelGetSpecialDirectory(int32_t dir, QUIB::TBstr& path) {
  path.Empty();
  if (dir == QelDir_Data || dir == QelDir_Home) {
    const char* home = getenv("HOME");
    if (home && !path.TryAssign(home, u"utf-8")) return E_OUTOFMEMORY;
  } else if (dir == QelDir_Desktop) {
    path = QUIB::TFile::GetSpecialDirectory(0);
  } else if (dir == QelDir_Temp) {
    path = QUIB::TFile::GetTempDirectory();
  }
  return path.IsEmpty() ? E_FAIL : S_OK;
}

// The returned pointer comes from path, so it is usable only while path exists and is not changed.
// If the first append fails, the second is skipped, which keeps a bare relative folder name from
// being returned.
const char16_t* GetPluginCachePath(QUIB::TBstr& path) {
  QUIB::TBstr home;
  path.Empty();
  if (SUCCEEDED(QelGetSpecialDirectory(QelDir_Home, home))) {
    path = QUIB::TFile::AppendFileNameToSpec(home.GetString(), u".qelcore");
    if (!path.IsEmpty()) path = QUIB::TFile::AppendFileNameToSpec(path.GetString(), u"plugins");
  }
  return path.GetString();
}

// The order of the tests decides the result. Signatures come first because binary formats commonly
// contain 0 bytes and would otherwise be reported as octet-stream; the zero-byte test then runs
// before the text prefixes. Data starting with GIF89a, for example, returns image/gif with S_OK
// even if a 0 follows.
HRESULT QelGuessMimeType(const unsigned char* data, int32_t length, QUIB::TBstr& type) {
  // Null data is handled as empty data: no signature or prefix matches and the result is
  // text/plain with S_FALSE.
  if (!data) length = 0;
  for (const TSignature& signature : kSignatures) {
    if (!Matches(signature, data, length)) continue;
    type = signature.type;
    return S_OK;
  }
  // The length test also keeps memchr from being called with a null pointer.
  if (length > 0 && memchr(data, 0, static_cast<size_t>(length))) {
    type = u"application/octet-stream";
    return S_FALSE;
  }
  if (HasPrefixNoCase(data, length, "<?xml ")) {
    type = u"text/xml";
    return S_OK;
  }
  if (HasPrefixNoCase(data, length, "<!DOCTYPE HTML ")) {
    type = u"text/html";
    return S_OK;
  }
  type = u"text/plain";
  return S_FALSE;
}

HRESULT SafeArrayToBuffer(SAFEARRAY* array, IBuffer** out) {
  if (!array || !out) return E_POINTER;
  *out = nullptr;
  if (DwemSafeArrayGetDim(array) != 1) return E_INVALIDARG;
  VARTYPE type = VT_EMPTY;
  // Both accepted types are one byte wide, so the element count can serve directly as the byte
  // count for PutBlock.
  if (FAILED(DwemSafeArrayGetVartype(array, &type)) || (type != VT_I1 && type != VT_UI1))
    return E_NOTIMPL;
  int32_t count = ElementCount(array);
  // Here -1 means unreadable bounds. An empty array passes, unlike in VariantByteArrayToBuffer,
  // which refuses a count of 0 as well.
  if (count < 0) return E_INVALIDARG;
  IBuffer* buffer = nullptr;
  HRESULT hr = NewBuffer(&buffer);
  if (FAILED(hr)) return hr;
  // The lock must cover the read of pvData; its destructor unlocks the array on each return below.
  TArrayLock lock(array);
  hr = lock.Locked() ? buffer->PutBlock(count, static_cast<const uint8_t*>(array->pvData)) : E_FAIL;
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(0);
  if (FAILED(hr)) {
    buffer->Release();
    return hr;
  }
  *out = buffer;
  return S_OK;
}

HRESULT VariantByteArrayToBuffer(SAFEARRAY* array, IBuffer** out) {
  if (!array || !out) return E_POINTER;
  *out = nullptr;
  if (DwemSafeArrayGetDim(array) != 1) return E_INVALIDARG;
  VARTYPE type = VT_EMPTY;
  if (FAILED(DwemSafeArrayGetVartype(array, &type)) || type != VT_VARIANT) return E_NOTIMPL;
  int32_t count = ElementCount(array);
  if (count <= 0) return E_INVALIDARG;
  // Locking before the buffer is created means that a failed lock leaves nothing to release.
  TArrayLock lock(array);
  if (!lock.Locked()) return E_FAIL;
  IBuffer* buffer = nullptr;
  HRESULT hr = NewBuffer(&buffer);
  if (FAILED(hr)) return hr;
  hr = PutVariantBytes(static_cast<const VARIANT*>(array->pvData), count, buffer);
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(0);
  if (FAILED(hr)) {
    buffer->Release();
    return hr;
  }
  *out = buffer;
  return S_OK;
}

HRESULT BufferToSafeArray(IBuffer& buffer, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t total = 0;
  HRESULT hr = buffer.GetTotalBytes(&total);
  if (FAILED(hr)) return hr;
  // The bound holds the element count first and the lower bound second, so the array runs from 0
  // to total - 1. An empty buffer gives an array with no elements.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(total), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  hr = buffer.SetPosition(0);
  // The inner scope ends the lock before the array is destroyed or handed to the caller.
  if (SUCCEEDED(hr) && total > 0) {
    TArrayLock lock(array);
    hr = buffer.GetBlock(total, static_cast<uint8_t*>(array->pvData));
  }
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

namespace {
// Sets up to this size are read through a stack block.
constexpr int32_t kUuidStackCount = 16;

// Fills array from index 0 and stops at the first failure, leaving the elements already stored for
// the caller to destroy with the array. The array must have at least count elements.
HRESULT PutUuidTexts(const GUID* ids, int32_t count, SAFEARRAY* array) {
  for (int32_t i = 0; i < count; ++i) {
    char16_t* text = nullptr;
    HRESULT hr = QelUuidToString(ids[i], &text);
    if (FAILED(hr)) return hr;
    VARIANT item;
    item.vt = VT_BSTR;
    item.bstrVal = text;
    hr = DwemSafeArrayPutElement(array, &i, &item);  // copies the string
    // Freed before hr is tested, so the text is released whether or not the element was stored.
    QuibFreeString(text);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
}  // namespace

HRESULT UuidSetToSafeArray(IUuidSet& set, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t count = 0;
  HRESULT hr = set.GetCount(&count);
  if (FAILED(hr)) return hr;
  GUID stackIds[kUuidStackCount];
  GUID* ids = stackIds;
  // 16 GUIDs still fit the stack block; 17 need a heap block of 17 * 16 = 272 bytes.
  if (count > kUuidStackCount) {
    ids = static_cast<GUID*>(QuibMemAlloc(sizeof(GUID) * static_cast<size_t>(count)));
    if (!ids) return E_OUTOFMEMORY;
  }
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  // An empty set skips GetUuids, and PutUuidTexts then has nothing to loop over, so the result is
  // an array without elements.
  hr = array ? (count > 0 ? set.GetUuids(count, ids) : S_OK) : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = PutUuidTexts(ids, count, array);
  if (ids != stackIds) QuibMemFree(ids);
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

HRESULT RendezvousStateToSecondarySessionState(int32_t rendezvousState, int32_t& state) {
  switch (rendezvousState) {
    case 0:
      state = 0;
      return S_OK;
    case 50:
    case 75:
    case 100:
      state = 100;
      return S_OK;
    case 500:
    case 600:
      state = rendezvousState;
      return S_OK;
    default:
      return E_UNEXPECTED;
  }
}

// Attach takes the allocation itself, so the caller must not free raw afterwards.
QUIB::TBstr QelTakeText(char16_t* raw) {
  QUIB::TBstr text;
  if (raw) text.Attach(raw);
  return text;
}

// The source must not be null. A query that succeeds but yields no pointer is turned into
// E_NOINTERFACE, so the calls below have an object to work on.
HRESULT QelListen(IUnknown* source, IUnknown* listener, bool on) {
  TQelPtr<IListenable> listenable;
  HRESULT hr = source->QueryInterface(IID_IListenable, listenable.OutVoid());
  if (FAILED(hr) || !listenable) return FAILED(hr) ? hr : E_NOINTERFACE;
  return on ? listenable->RegisterListener(GUID_NULL, listener)
            : listenable->UnregisterListener(GUID_NULL, listener);
}

HRESULT QelPumpData(QUIB::TStream* from, QUIB::TStream* to) {
  if (!from || !to) return E_POINTER;
  constexpr int kBlock = 32768;
  unsigned char* block = static_cast<unsigned char*>(QuibMemAlloc(kBlock));
  if (!block) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (;;) {
    int got = from->Read(block, kBlock);
    if (got <= 0) break;
    // Writes the number of bytes read, not the block size, so short reads copy correctly. With
    // full reads, 70000 bytes travel as 32768, 32768 and 4464.
    if (to->Write(block, got) < got) {
      hr = E_FAIL;
      break;
    }
  }
  QuibMemFree(block);
  return hr;
}

HRESULT HashPassword(const char16_t* password, char16_t** out) {
  if (!out) return E_POINTER;
  if (!password) {
    *out = nullptr;
    return E_POINTER;
  }
  *out = nullptr;
  IVonkAuthorizer* authorizer = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IVonkAuthorizer,
                                        reinterpret_cast<void**>(&authorizer));
  if (FAILED(hr)) return hr;
  // The authorizer takes a password only once it has a configuration.
  hr = authorizer->SetConfiguration(u"x", 1, nullptr, 0);
  // Each step runs only if the one before succeeded, and the first failure code is what the caller
  // gets. The authorizer is released after the chain on success and failure alike.
  if (SUCCEEDED(hr)) hr = authorizer->SetPassword(password);
  if (SUCCEEDED(hr)) hr = authorizer->GetStoredPassword(out);
  authorizer->Release();
  return hr;
}

namespace {

// The text with &, <, > and " as entity references.
QUIB::TBstr EscapeMarkupText(const char16_t* text) {
  QUIB::TBstr escaped;
  // Reads the source and appends to a separate string, so the ampersand of an entity just added is
  // not escaped again. Null text gives an empty result.
  for (const char16_t* p = text; p && *p; ++p) {
    bool kept = false;
    switch (*p) {
      case u'&': kept = escaped.TryAppend(u"&amp;"); break;
      case u'<': kept = escaped.TryAppend(u"&lt;"); break;
      case u'>': kept = escaped.TryAppend(u"&gt;"); break;
      case u'"': kept = escaped.TryAppend(u"&quot;"); break;
      default: kept = escaped.TryAppend(*p); break;
    }
    // A failed append drops the whole text instead of returning one cut off in the middle.
    if (!kept) return QUIB::TBstr();
  }
  return escaped;
}

bool IsMacroLetter(char16_t ch) {
  switch (ch) {
    case u'd': case u'D': case u'n': case u'N': case u't': case u'T':
      return true;
    default:
      return false;
  }
}

// Positions of the '%' of each macro outside markup, in text order.
int FindMacros(const QUIB::TBstr& text, int* positions, int capacity) {
  // A scanner with two states: inMarkup skips everything up to the closing angle bracket, and
  // pending means the previous character was a percent sign. In "100%n" the sign sets pending at
  // index 3, and the letter at 4 records position 3. In "%%n" the second sign clears pending, so
  // the n is plain text.
  int found = 0;
  bool inMarkup = false, pending = false;
  for (int i = 0; i < text.GetLength(); ++i) {
    char16_t ch = text.GetAt(i);
    if (inMarkup) {
      inMarkup = ch != u'>';
      continue;
    }
    if (pending) {
      pending = false;
      if (ch == u'%') continue;  // "%%" starts no macro
      // Markup may open directly after a lone percent sign; without this test its contents would
      // be scanned for macros.
      if (ch == u'<') {
        inMarkup = true;
        continue;
      }
      if (IsMacroLetter(ch) && found < capacity) positions[found++] = i - 1;
      continue;
    }
    if (ch == u'<') inMarkup = true;
    else if (ch == u'%') pending = true;
  }
  return found;
}

}  // namespace

HRESULT ExpandAutoresponseMacros(QUIB::TBstr& text, const QUIB::TBstr& name) {
  // Each macro takes two units, so a text holds at most half its length of them.
  int capacity = text.GetLength() / 2 + 1;
  // The extra 1 in capacity keeps this request above zero bytes for an empty text.
  int* positions = static_cast<int*>(QuibMemAlloc(sizeof(int) * static_cast<size_t>(capacity)));
  if (!positions) return E_OUTOFMEMORY;
  int count = FindMacros(text, positions, capacity);
  if (count > 0) {
    // The clock is read once, so that the date and the time come from the same moment even around
    // midnight.
    QUIB::TTime now = QUIB::TTime::GetCurrentTime();
    QUIB::TBstr date = EscapeMarkupText(now.Format(u"%x").GetString());
    QUIB::TBstr time = EscapeMarkupText(now.Format(u"%X").GetString());
    QUIB::TBstr who = EscapeMarkupText(name.GetString());
    // Works from the last macro to the first, since a replacement moves just the text behind it.
    // In "%n at %t" the positions are 0 and 6; replacing 6 first leaves 0 valid. Inserted text is
    // not scanned again, so a name containing "%t" stays as it is.
    for (int k = count - 1; k >= 0; --k) {
      int at = positions[k];
      char16_t letter = text.GetAt(at + 1);
      text.Delete(at, 2);
      // FindMacros records no letters besides d, n and t in either case, so the last branch can
      // only be the time.
      const QUIB::TBstr& value = (letter == u'n' || letter == u'N') ? who
                                 : (letter == u'd' || letter == u'D') ? date : time;
      // With an empty value the macro is simply removed, and the function still returns S_OK.
      if (!value.IsEmpty()) text.Insert(at, value.GetString());
    }
  }
  QuibMemFree(positions);
  return count > 0 ? S_OK : S_FALSE;
}

}  // namespace QELOS
