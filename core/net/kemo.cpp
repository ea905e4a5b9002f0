/*
 * Builds and reads tagged values (U16 tag, U16 length, bytes) and object dumps on top of IBuffer.
 * The fixed-size integer writers end in KemoPutTlv, while strings and objects are first written to
 * a buffer of their own, which supplies the length. Objects take part through IBufferable: the
 * dump functions write them at the buffer's current position, and the make functions create them
 * by class id and load them from a buffer. Further helpers save and load buffers as files, encode
 * passwords and create buffers, lists and payloads.
 */
#include "core/net/kemo.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo_header.h"
#include "core/net/wipe.h"
#include "interfaces/class_ids.h"
#include "runtime/crt_table.h"
#include "runtime/digest.h"
#include "runtime/file.h"

using KVET::CComPtr;

namespace {

// The largest value a U16 length can hold; anything longer would be cut by the cast to uint16_t.
constexpr int32_t kMaxTlvLength = 0xFFFF;
constexpr int32_t kFileChunk = 512;
constexpr int32_t kDigestChunk = 256;
constexpr int32_t kMd5Size = 16;
constexpr int32_t kMaxPasswordBytes = 255;
constexpr int32_t kShortPasswordBytes = 8;

// Folds every result other than S_OK into E_FAIL, success codes such as S_FALSE included, so
// callers see just two outcomes.
HRESULT Written(HRESULT hr) { return hr == S_OK ? S_OK : E_FAIL; }

HRESULT QueryBufferable(IUnknown* object, IBufferable** out) {
  *out = nullptr;
  if (!object) return E_POINTER;
  HRESULT hr = object->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(out));
  return hr == S_OK ? S_OK : E_NOINTERFACE;
}

int32_t Position(IBuffer* buffer) {
  int32_t pos = 0;
  buffer->GetPosition(&pos);
  return pos;
}

// A null buffer counts as empty, which lets a null value be written as a TLV of length 0.
int32_t TotalBytes(IBuffer* buffer) {
  int32_t total = 0;
  if (buffer) buffer->GetTotalBytes(&total);
  return total;
}

// Tag, U16 length, then the whole content of value, which must fit the length.
HRESULT PutTlvFromBuffer(IBuffer* buffer, uint16_t tag, IBuffer* value) {
  int32_t length = TotalBytes(value);
  // Checked before the tag goes out, so a value that is too long leaves the target buffer
  // unchanged.
  if (length > kMaxTlvLength) return E_INVALIDARG;
  if (buffer->PutU16(tag) != S_OK || buffer->PutU16(static_cast<uint16_t>(length)) != S_OK) {
    return E_FAIL;
  }
  return length == 0 ? S_OK : Written(buffer->PutBuffer(value));
}

// The tag, then a U16-counted string that the writer put into a scratch buffer first,
// so that a refused text leaves nothing behind.
template <class TWriter>
HRESULT PutStringTlv(IBuffer* buffer, uint16_t tag, TWriter writeString) {
  if (!buffer) return E_FAIL;
  CComPtr<IBuffer> scratch;
  if (CreateBuffer(&scratch) != S_OK) return E_FAIL;
  HRESULT hr = writeString(scratch.Get());
  // E_INVALIDARG, a text the writer refused, is kept apart from the other failures, which become
  // E_FAIL.
  if (hr != S_OK) return hr == E_INVALIDARG ? E_INVALIDARG : E_FAIL;
  if (buffer->PutU16(tag) != S_OK) return E_FAIL;
  // The string's own U16 count serves as the TLV length, so only the tag had to be added in front.
  return Written(buffer->PutBuffer(scratch));
}

// Skips a U16-counted span; a count that cannot be read skips nothing.
void SkipCounted(IBuffer* buffer) {
  uint16_t length = 0;
  if (buffer->GetU16(&length) == S_OK) buffer->SkipBytes(length);
}

}  // namespace

HRESULT KemoPutTlv(IBuffer* buffer, uint16_t tag, int32_t length, const void* bytes) {
  if (!buffer) return E_FAIL;
  // A null pointer is fine as long as the length is 0. These checks run ahead of the first write,
  // so refused arguments leave no half-written TLV.
  if (length < 0 || length > kMaxTlvLength || (length > 0 && !bytes)) return E_INVALIDARG;
  if (buffer->PutU16(tag) != S_OK || buffer->PutU16(static_cast<uint16_t>(length)) != S_OK) {
    return E_FAIL;
  }
  if (length == 0) return S_OK;
  return Written(buffer->PutBlock(length, static_cast<const uint8_t*>(bytes)));
}

HRESULT KemoPutEmptyTlv(IBuffer* buffer, uint16_t tag) {
  return KemoPutTlv(buffer, tag, 0, nullptr);
}

HRESULT KemoPutU08Tlv(IBuffer* buffer, uint16_t tag, uint8_t value) {
  return KemoPutTlv(buffer, tag, 1, &value);
}

HRESULT KemoPutU16Tlv(IBuffer* buffer, uint16_t tag, uint16_t value) {
  // High byte first, whatever the byte order of the host: 0x1234 becomes 12 34.
  uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return KemoPutTlv(buffer, tag, 2, bytes);
}

HRESULT KemoPutU32Tlv(IBuffer* buffer, uint16_t tag, uint32_t value) {
  uint8_t bytes[4];
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return KemoPutTlv(buffer, tag, 4, bytes);
}

HRESULT KemoPutU64Tlv(IBuffer* buffer, uint16_t tag, uint64_t value) {
  uint8_t bytes[8];
  // The same order for eight bytes, with shifts from 56 down to 0.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return KemoPutTlv(buffer, tag, 8, bytes);
}

HRESULT KemoPutStringTlv(IBuffer* buffer, uint16_t tag, const char16_t* text) {
  return PutStringTlv(buffer, tag, [text](IBuffer* scratch) { return scratch->PutString(text); });
}

HRESULT KemoPutEncodedStringTlv(IBuffer* buffer, uint16_t tag, const char16_t* charset,
                                const char16_t* text) {
  return PutStringTlv(buffer, tag, [charset, text](IBuffer* scratch) {
    return scratch->PutEncodedString(charset, text);
  });
}

HRESULT KemoPutUuidTlv(IBuffer* buffer, uint16_t tag, const GUID& uuid) {
  if (!buffer) return E_POINTER;
  buffer->PutU16(tag);
  buffer->PutU16(16);
  buffer->PutUuid(uuid);
  return S_OK;
}

HRESULT KemoPutBufferTlv(IBuffer* buffer, uint16_t tag, IBuffer* value) {
  if (!buffer) return E_FAIL;
  return PutTlvFromBuffer(buffer, tag, value);
}

HRESULT KemoPutObjectTlv(IBuffer* buffer, uint16_t tag, IUnknown* object, int32_t kind) {
  if (!buffer) return E_FAIL;
  CComPtr<IBuffer> value;
  // The length stands before the value but is known only after the dump, hence the separate
  // buffer. A failed dump also leaves the target untouched this way.
  HRESULT hr = KemoDumpObject(object, kind, &value);
  if (FAILED(hr)) return hr;  // an object with nothing to write gives tag 00 00
  return PutTlvFromBuffer(buffer, tag, value);
}

HRESULT KemoSkipString(IBuffer* buffer) {
  if (buffer) SkipCounted(buffer);
  return S_OK;
}

HRESULT KemoSkipCountPrefixedTlvBlock(IBuffer* buffer) {
  uint16_t count = 0;
  if (!buffer || buffer->GetU16(&count) != S_OK) return S_OK;
  for (uint16_t i = 0; i < count; ++i) {
    // Each entry is a two-byte tag and a counted value. A tag that cannot be skipped ends the loop
    // early, and the result is still S_OK.
    if (buffer->SkipBytes(2) != S_OK) break;
    SkipCounted(buffer);
  }
  return S_OK;
}

HRESULT KemoSkipLengthPrefixedTlvBlock(IBuffer* buffer) {
  if (buffer) SkipCounted(buffer);
  return S_OK;
}

HRESULT KemoIsEmptyKemo(IBuffer* payload) {
  int32_t total = TotalBytes(payload);
  if (!payload || total < ZOLT::kKemoHeaderSize) return E_FAIL;
  // S_OK means a header with nothing behind it and S_FALSE means there is content. Both are
  // success codes, so compare with S_OK instead of using SUCCEEDED.
  return total == ZOLT::kKemoHeaderSize ? S_OK : S_FALSE;
}

HRESULT KemoAreBuffersEqual(IBuffer* a, IBuffer* b) {
  // Whichever buffer exists makes the comparison, with null as the other side if need be; two
  // nulls are equal.
  if (a) return a->IsEqual(b);
  if (b) return b->IsEqual(nullptr);
  return S_OK;
}

HRESULT KemoAppendStringData(IBuffer* buffer, const char* text) {
  if (!buffer) return E_FAIL;
  if (!text || !*text) return S_OK;
  size_t length = strlen(text);
  // Block lengths are int32_t, so a longer text could not be passed on. The terminator is not part
  // of the length and is not appended.
  if (length > 0x7FFFFFFF) return E_INVALIDARG;
  return Written(buffer->AppendBlock(static_cast<int32_t>(length),
                                     reinterpret_cast<const uint8_t*>(text)));
}

HRESULT KemoConcatBuffers(IBuffer* a, IBuffer* b) {
  if (!a || !b) return E_FAIL;
  int32_t remaining = 0;
  // Only the unread part of b is copied. With 10 bytes in b and the position at 4, the last 6 go
  // to the end of a.
  b->GetRemainingBytes(&remaining);
  if (remaining == 0) return S_OK;
  int32_t start = Position(b);
  CComPtr<IBuffer> tail;
  HRESULT hr = b->GetBuffer(remaining, &tail);
  // Reading the tail moved b's position; it is put back before the result is checked, so b looks
  // unread to the caller on failure too.
  b->SetPosition(start);
  if (hr != S_OK) return E_FAIL;
  return Written(a->AppendBuffer(tail));
}

HRESULT KemoMd5Buffer(IBuffer* buffer, uint8_t* digest, int32_t size) {
  if (!digest || size < kMd5Size) return E_INVALIDARG;
  QUIB::TMd5Digest md5;
  // The digest covers the buffer from its start, not from the current position, and the position
  // is not restored afterwards. A null buffer gives the digest of no bytes.
  if (buffer && buffer->SetPosition(0) == S_OK) {
    uint8_t chunk[kDigestChunk];
    int32_t remaining = 0;
    buffer->GetRemainingBytes(&remaining);
    while (remaining > 0) {
      // Content of 600 bytes is taken as 256, 256 and 88.
      int32_t n = remaining < kDigestChunk ? remaining : kDigestChunk;
      if (buffer->GetBlock(n, chunk) != S_OK) break;
      md5.Update(chunk, n);
      remaining -= n;
    }
  }
  md5.Finish(digest, size);
  return S_OK;
}

void KemoNullCookie(tagKemoCookie& cookie) { memset(cookie.bytes, 0, sizeof cookie.bytes); }

bool KemoIsNullCookie(const tagKemoCookie& cookie) {
  for (uint8_t byte : cookie.bytes) {
    if (byte) return false;
  }
  return true;
}

int32_t KemoGetPlatformId() { return 29; }
int32_t KemoGetInitCpuId() { return 1; }
int32_t KemoGetInitOsFamId() { return 24; }
int32_t KemoGetInitOsVerId() { return 0; }

// Writes the UTF-8 form of the password to out and returns the length reported by the copy, or -1
// if the encoding failed. The short form looks at the first eight bytes only, lowers ASCII
// letters, keeps digits and drops the rest without replacement: "Ab-9xyZ!Qq" gives "ab9xyz".
int32_t KemoEncodePassword(const QUIB::TBstr& password, char* out, int32_t size, bool shortForm) {
  char text[kMaxPasswordBytes + 1] = {};
  const char* utf8 = password.GetEncodedString(u"utf-8");
  // A copy that could not be made reads as empty: no form of another password.
  if (!password.IsEmpty() && (!utf8 || !*utf8)) return -1;
  if (utf8) quib_strlcpy(text, utf8, sizeof text);
  // Has to follow the copy into text; utf8 must not be read after this.
  ZoltWipeEncoded(password, utf8);  // the password's own UTF-8 copy
  if (shortForm) {
    char kept[kShortPasswordBytes + 1] = {};
    int32_t n = 0;
    for (int32_t i = 0; i < kShortPasswordBytes && text[i]; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') kept[n++] = static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept[n++] = c;
    }
    // kept starts as zeros, so the nine bytes copied carry a terminator behind the last kept
    // character. Later bytes of a long password stay in text until the wipe of the whole array
    // below.
    memcpy(text, kept, sizeof kept);
    ZoltWipe(kept, sizeof kept);
  }
  // A null out or a size that is not positive is passed on as size 0.
  size_t length = quib_strlcpy(out, text, out && size > 0 ? static_cast<size_t>(size) : 0);
  ZoltWipe(text, sizeof text);
  return static_cast<int32_t>(length);
}

HRESULT KemoLoadObject(IUnknown* object, IBuffer* buffer, int32_t kind) {
  CComPtr<IBufferable> bufferable;
  HRESULT hr = QueryBufferable(object, &bufferable);
  if (hr != S_OK) return hr;
  return bufferable->Load(buffer, kind);
}

HRESULT KemoLoadObject(IUnknown* object, ITlvBlock* block, int32_t tag, int32_t kind) {
  if (!block) return E_POINTER;
  CComPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(tag, &value);
  // Any result other than S_OK goes back unchanged, and the object is not loaded in that case.
  if (hr != S_OK) return hr;
  return KemoLoadObject(object, value, kind);
}

HRESULT KemoMakeObject(const GUID& clsid, IBuffer* buffer, int32_t kind, const GUID& iid,
                       void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IUnknown> object;
  HRESULT hr = DwemCreateSimpleInstance(clsid, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (hr != S_OK) return hr;
  hr = KemoLoadObject(object, buffer, kind);
  // Only a failed Load discards the object; another success code still lets it through. The local
  // pointer releases it on failure, and out stays null.
  if (FAILED(hr)) return hr;
  return object->QueryInterface(iid, out);
}

HRESULT KemoMakeObject(const GUID& clsid, ITlvBlock* block, int32_t tag, int32_t kind,
                       const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!block) return E_POINTER;
  CComPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(tag, &value);
  // Returned as it came, with out still null. Callers should therefore compare with S_OK or check
  // the pointer before using it.
  if (hr != S_OK) return hr;
  return KemoMakeObject(clsid, value, kind, iid, out);
}

HRESULT KemoDumpObject(IUnknown* object, IBuffer* buffer, int32_t kind, int32_t* written) {
  if (written) *written = 0;
  // No object is a valid case that writes nothing; it is settled before the buffer is checked, so
  // the buffer may be null here.
  if (!object) return S_OK;
  if (!buffer) return E_POINTER;
  CComPtr<IBufferable> bufferable;
  HRESULT hr = QueryBufferable(object, &bufferable);
  if (hr != S_OK) return hr;
  int32_t start = Position(buffer);
  hr = bufferable->Dump(buffer, kind);
  // The count is the distance the position moved: from 10 to 34 makes 24 bytes. It is set even
  // when Dump fails.
  if (written) *written = Position(buffer) - start;
  return hr;
}

HRESULT KemoDumpObject(IUnknown* object, int32_t kind, IBuffer** out, int32_t* written) {
  if (written) *written = 0;
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IBuffer> buffer;
  HRESULT hr = CreateBuffer(&buffer);
  if (hr != S_OK) return hr;
  // A null object therefore yields an empty buffer and S_OK, not a null buffer. The position is
  // not rewound before the buffer is handed over.
  hr = KemoDumpObject(object, buffer, kind, written);
  if (FAILED(hr)) return hr;
  *out = buffer.Detach();
  return hr;
}

HRESULT KemoDumpObjectList(IObjectList* list, IBuffer* buffer, int32_t kind, int32_t* written) {
  if (written) *written = 0;
  if (!list || !buffer) return E_POINTER;
  int32_t count = 0;
  list->GetCount(&count);
  int32_t start = Position(buffer);
  // Objects follow one another with no count or separator between them, so reading them back
  // depends on each Load consuming exactly what its Dump wrote. If one fails, those before it stay
  // in the buffer and written stays 0.
  for (int32_t i = 0; i < count; ++i) {
    CComPtr<IUnknown> object;
    if (list->GetObject(i, &object) != S_OK || FAILED(KemoDumpObject(object, buffer, kind))) {
      return E_FAIL;
    }
  }
  if (written) *written = Position(buffer) - start;
  return S_OK;
}

HRESULT KemoDumpObjectList(IObjectList* list, int32_t kind, IBuffer** out, int32_t* written) {
  if (written) *written = 0;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!list) return E_POINTER;
  CComPtr<IBuffer> buffer;
  if (CreateBuffer(&buffer) != S_OK) return E_FAIL;
  HRESULT hr = KemoDumpObjectList(list, buffer, kind, written);
  if (hr != S_OK) return hr;
  *out = buffer.Detach();
  return S_OK;
}

HRESULT KemoMakeObjectList(const GUID& clsid, IBuffer* buffer, int32_t kind, IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!buffer) return E_POINTER;
  CComPtr<IObjectList> list;
  if (CreateObjectList(&list) != S_OK) return E_FAIL;
  // Reads from the current position to the end, so a buffer with nothing left gives an empty list.
  // On a failure the objects made so far are released together with the list.
  while (buffer->AtEndOfBuffer() == ZOLT_NO) {
    int32_t before = Position(buffer);
    CComPtr<IUnknown> object;
    if (FAILED(KemoMakeObject(clsid, buffer, kind, IID_IUnknown, reinterpret_cast<void**>(&object)))) {
      return E_FAIL;
    }
    // An object that reads nothing would repeat forever.
    if (Position(buffer) == before || list->AddObject(object) != S_OK) return E_FAIL;
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT KemoMakeObjectList(const GUID& clsid, ITlvBlock* block, int32_t tag, int32_t kind,
                           IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!block) return E_POINTER;
  CComPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(tag, &value);
  // As with single objects, a result other than S_OK leaves out null.
  if (hr != S_OK) return hr;
  return KemoMakeObjectList(clsid, value, kind, out);
}

HRESULT KemoMakeUser(ITlvBlock* block, int32_t tag, IUser** out) {
  return KemoMakeObject(CLSID_User, block, tag, 0, IID_IUser, reinterpret_cast<void**>(out));
}

HRESULT KemoMakeUser(IBuffer* buffer, IUser** out) {
  return KemoMakeObject(CLSID_User, buffer, 0, IID_IUser, reinterpret_cast<void**>(out));
}

namespace {

// Writes all n bytes to the descriptor.
bool WriteAll(int fd, const uint8_t* data, int32_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, static_cast<size_t>(n));
    // A signal can interrupt the call before anything was written, so it is simply repeated.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    // write may take less than it was given: if 200 of 512 bytes went out, the next round offers
    // the remaining 312.
    data += done;
    n -= static_cast<int32_t>(done);
  }
  return true;
}

// Creates a new private file beside path (exclusively, never through a link); fd and
// its name on success.
bool CreateTempBeside(const char16_t* path, int* fd, QUIB::TBstr& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    QUIB::TBstr candidate(path);
    // Built from the full target path, so the temporary file lands in the same directory and can
    // be renamed into place.
    if (!candidate.AppendFormat(u".%04x%04x.tmp", quib_rand() & 0xFFFF, quib_rand() & 0xFFFF))
      return false;
    const char* native = candidate.GetEncodedString(u"utf-8");
    if (!native) return false;
    *fd = ::open(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd >= 0) {
      name = candidate;
      return true;
    }
    // Only a name already in use is worth another try with new random digits; a missing directory
    // or a denied permission would fail the same way 16 times.
    if (errno != EEXIST) return false;
  }
  return false;
}

// The buffer's whole content from position 0 to fd, in chunks.
bool WriteContent(int fd, IBuffer* buffer) {
  int32_t total = TotalBytes(buffer);
  uint8_t chunk[kFileChunk];
  if (buffer->SetPosition(0) != S_OK) return false;
  for (int32_t done = 0; done < total;) {
    int32_t n = total - done < kFileChunk ? total - done : kFileChunk;
    if (buffer->GetBlock(n, chunk) != S_OK || !WriteAll(fd, chunk, n)) return false;
    done += n;
  }
  // Forces the data out before the caller renames the file, so that the final name does not come
  // to stand for content that was never stored.
  return ::fsync(fd) == 0;
}

}  // namespace

// Writes to a temporary file and gives it the final name only once the content is complete, so a
// failed write does not touch an existing file at path. The failures all come back as
// E_ACCESSDENIED.
HRESULT KemoSaveBuffer(const char16_t* path, IBuffer* buffer) {
  if (!path || !*path || !buffer) return E_ACCESSDENIED;
  int fd = -1;
  QUIB::TBstr temp;
  if (!CreateTempBeside(path, &fd, temp)) return E_ACCESSDENIED;
  // Writing rewinds the buffer, so the caller's position is saved here and restored whether or not
  // the write succeeds.
  int32_t saved = Position(buffer);
  bool ok = WriteContent(fd, buffer);
  buffer->SetPosition(saved);
  // close comes first in the expression so that the descriptor is closed even after a failed
  // write. Its own failure counts as well, since it can report a late write error.
  ok = ::close(fd) == 0 && ok;
  if (ok && QUIB::TFile::Rename(temp.GetString(), path)) return S_OK;
  // Reached after a failed write, close or rename; the temporary file must not be left beside the
  // target.
  QUIB::TFile::Remove(temp.GetString());
  return E_ACCESSDENIED;
}

HRESULT KemoLoadBuffer(const char16_t* path, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TFile file;
  if (!path || !file.Open(path, QUIB::TFile::kAccessRead, false)) return E_ACCESSDENIED;
  long long length = file.GetLength();
  // Buffer sizes are int32_t, so a larger file is refused before anything is read.
  if (length < 0 || length > 0x7FFFFFFF) return E_ACCESSDENIED;
  CComPtr<IBuffer> buffer;
  if (CreateBuffer(&buffer) != S_OK) return E_FAIL;
  uint8_t chunk[kFileChunk];
  for (long long done = 0; done < length;) {
    int n = static_cast<int>(length - done < kFileChunk ? length - done : kFileChunk);
    // The length was taken beforehand, so a short read means the file cannot be loaded in full,
    // and no partial buffer is returned.
    if (file.Read(chunk, n) != n) return E_ACCESSDENIED;
    if (buffer->PutBlock(n, chunk) != S_OK) return E_FAIL;
    done += n;
  }
  // Filling moved the position to the end; callers get the buffer ready to read from its start.
  buffer->SetPosition(0);
  *out = buffer.Detach();
  return S_OK;
}

HRESULT CreateBuffer(IBuffer** out) {
  return DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out));
}

HRESULT CreateBuffer(int32_t n, const uint8_t* bytes, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Bytes are needed only for a positive count; zero or less gives an empty buffer.
  if (n > 0 && !bytes) return E_FAIL;
  CComPtr<IBuffer> buffer;
  HRESULT hr = CreateBuffer(&buffer);
  if (SUCCEEDED(hr) && n > 0) hr = buffer->PutBlock(n, bytes);
  if (FAILED(hr)) return hr;  // E_OUTOFMEMORY stays what it is
  *out = buffer.Detach();
  return S_OK;
}

HRESULT CreateKemoPayload(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IBuffer> buffer;
  // The position is set behind the header, so what the caller writes next becomes the body and
  // does not overwrite the header fields.
  if (CreateBuffer(&buffer) != S_OK || buffer->InitKemo() != S_OK ||
      buffer->SetPosition(ZOLT::kKemoHeaderSize) != S_OK) {
    return E_FAIL;
  }
  *out = buffer.Detach();
  return S_OK;
}

HRESULT CreateStringList(IStringList** out) {
  return DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList,
                                  reinterpret_cast<void**>(out));
}

HRESULT CreateObjectList(IObjectList** out) {
  return DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList,
                                  reinterpret_cast<void**>(out));
}

void KemoNameListToMap(IStringList* list, ZOLT::TKemoNameMap& map) {
  map.RemoveAll();
  int32_t count = 0;
  if (list) list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name;
    // An entry that cannot be read is left out and the others are still mapped. A null list ends
    // up as an empty map.
    if (list->GetString(i, name.GetBstrPtr()) != S_OK) continue;
    // The normalized copy is the key and the original spelling is the value. Names that normalize
    // alike share one entry, which holds the spelling stored last.
    QUIB::TBstr key(name);
    key.Normalize();
    map.SetAt(key.GetString(), name.GetString());
  }
}

HRESULT KemoNameMapToList(ZOLT::TKemoNameMap& map, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStringList> list;
  HRESULT hr = CreateStringList(&list);
  if (hr != S_OK) return hr;
  for (QUIB::POSITION pos = map.GetStartPosition(); pos;) {
    // Returns the spellings stored as values, not the normalized keys. They come in the map's
    // order, which need not be that of the list it was filled from.
    char16_t* value = map.GetNextValue(pos);
    if (list->AddString(value) != S_OK) return E_FAIL;
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT KemoDumpYutClientInfo(IBuffer* buffer, const QUIB::TBstr& clientIdString,
                              int32_t /*clientId*/, int32_t major, int32_t minor, int32_t point,
                              int32_t build, int32_t distribution, const QUIB::TBstr& language,
                              const QUIB::TBstr& country) {
  if (!buffer) return E_UNEXPECTED;
  const bool withId = !clientIdString.IsEmpty();
  HRESULT hr;
  if ((hr = buffer->PutU32(static_cast<uint32_t>(major))) != S_OK) return hr;
  if ((hr = buffer->PutU32(static_cast<uint32_t>(minor))) != S_OK) return hr;
  if ((hr = buffer->PutUtf8String(country.GetString())) != S_OK) return hr;
  if ((hr = buffer->PutUtf8String(language.GetString())) != S_OK) return hr;
  // The count has to match the TLVs that follow: tags 1, 2 and 7, plus tag 5 when there is an id
  // string. Adding a TLV below means raising both numbers.
  if ((hr = buffer->PutU16(withId ? 4 : 3)) != S_OK) return hr;
  if ((hr = KemoPutU32Tlv(buffer, 1, static_cast<uint32_t>(point))) != S_OK) return hr;
  if ((hr = KemoPutU32Tlv(buffer, 2, static_cast<uint32_t>(build))) != S_OK) return hr;
  if (withId) {
    CComPtr<IBuffer> text;
    if (CreateBuffer(&text) != S_OK) return E_FAIL;
    if ((hr = text->PutUtf8String(clientIdString.GetString())) != S_OK) return hr;
    // The id string is written to its own buffer first because the TLV length must go out before
    // it.
    if ((hr = PutTlvFromBuffer(buffer, 5, text)) != S_OK) return hr;
  }
  return KemoPutU32Tlv(buffer, 7, static_cast<uint32_t>(distribution));
}
