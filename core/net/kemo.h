// The Kemo helpers: plain functions of the core library that every service manager,
// authorizer and peer protocol uses to build and parse KEMO payloads: TLV writers and
// skippers, payload tests, objects loaded and dumped through IBufferable by class id,
// buffers saved to and loaded from files, new buffers and lists, name lists, the
// cookie helpers and the platform ids.
//
// Threads: the thread that owns the buffers and objects given (all but the cookie and
// id helpers, which any thread may call).
// Ownership: buffers, objects and lists handed out carry one reference for the caller;
// arguments are borrowed for the call.
// Results: 0 success; E_FAIL when a buffer operation fails; E_INVALIDARG for data
// that does not fit its wire length (nothing is written then); E_NOINTERFACE for an
// object without IBufferable; E_POINTER for null arguments where noted.
#ifndef CORE_NET_KEMO_H
#define CORE_NET_KEMO_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_kemo.h"
#include "interfaces/net_lists.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {
// Normalized screen name to the name as given (KemoNameListToMap).
using TKemoNameMap = QUIB::TBstrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits>,
                                    const char16_t*>;
}  // namespace ZOLT

// TLV writers: at the buffer's cursor; 0, or E_FAIL when a write fails.
// U16 tag, U16 length, the bytes; a length outside 0 to 65535 E_INVALIDARG.
ZOLT_API HRESULT KemoPutTlv(IBuffer* buffer, uint16_t tag, int32_t length, const void* bytes);
ZOLT_API HRESULT KemoPutEmptyTlv(IBuffer* buffer, uint16_t tag);
ZOLT_API HRESULT KemoPutU08Tlv(IBuffer* buffer, uint16_t tag, uint8_t value);
ZOLT_API HRESULT KemoPutU16Tlv(IBuffer* buffer, uint16_t tag, uint16_t value);
ZOLT_API HRESULT KemoPutU32Tlv(IBuffer* buffer, uint16_t tag, uint32_t value);
ZOLT_API HRESULT KemoPutU64Tlv(IBuffer* buffer, uint16_t tag, uint64_t value);
// The tag, then the text as IBuffer::PutString (Latin-1) or PutEncodedString writes it:
// its U16 byte count is the TLV's length. A text over 65535 bytes E_INVALIDARG.
ZOLT_API HRESULT KemoPutStringTlv(IBuffer* buffer, uint16_t tag, const char16_t* text);
ZOLT_API HRESULT KemoPutEncodedStringTlv(IBuffer* buffer, uint16_t tag, const char16_t* charset,
                                         const char16_t* text);
// Tag, length 16, the UUID; E_POINTER for a null buffer.
ZOLT_API HRESULT KemoPutUuidTlv(IBuffer* buffer, uint16_t tag, const GUID& uuid);
// Tag, the value's total bytes (0 for null), the value's whole content.
ZOLT_API HRESULT KemoPutBufferTlv(IBuffer* buffer, uint16_t tag, IBuffer* value);
// Tag, U16 length, the object's IBufferable::Dump(kind).
ZOLT_API HRESULT KemoPutObjectTlv(IBuffer* buffer, uint16_t tag, IUnknown* object, int32_t kind);

// Skippers: always 0; a length that cannot be read skips nothing.
ZOLT_API HRESULT KemoSkipString(IBuffer* buffer);
ZOLT_API HRESULT KemoSkipCountPrefixedTlvBlock(IBuffer* buffer);
ZOLT_API HRESULT KemoSkipLengthPrefixedTlvBlock(IBuffer* buffer);

// 0 when the payload holds exactly a 10-byte header, 1 when more, E_FAIL when less.
ZOLT_API HRESULT KemoIsEmptyKemo(IBuffer* payload);
// 0 when equal; a null buffer equals an empty one.
ZOLT_API HRESULT KemoAreBuffersEqual(IBuffer* a, IBuffer* b);
// Appends the text's bytes (no terminator) at the end; the cursor stays.
ZOLT_API HRESULT KemoAppendStringData(IBuffer* buffer, const char* text);
// Appends b's bytes from its cursor to its end to the end of a; both cursors stay.
ZOLT_API HRESULT KemoConcatBuffers(IBuffer* a, IBuffer* b);
// MD5 of the buffer's whole content into digest (size must hold 16 bytes, else
// E_INVALIDARG); the cursor ends at the end; a null buffer gives the digest of nothing.
ZOLT_API HRESULT KemoMd5Buffer(IBuffer* buffer, uint8_t* digest, int32_t size);
ZOLT_API void KemoNullCookie(tagKemoCookie& cookie);
ZOLT_API bool KemoIsNullCookie(const tagKemoCookie& cookie);
ZOLT_API int32_t KemoGetPlatformId();
ZOLT_API int32_t KemoGetInitCpuId();
ZOLT_API int32_t KemoGetInitOsFamId();
ZOLT_API int32_t KemoGetInitOsVerId();
// The password as UTF-8 (cut to 255 bytes); in the short form its first 8 bytes with
// everything but ASCII letters and digits removed and letters lower-cased. Copied to
// out with a bounded, terminated copy; returns the length of the full result, or -1
// (nothing written) when the UTF-8 copy of a non-empty password cannot be made.
ZOLT_API int32_t KemoEncodePassword(const QUIB::TBstr& password, char* out, int32_t size,
                                    bool shortForm);

// Objects through IBufferable.
ZOLT_API HRESULT KemoLoadObject(IUnknown* object, IBuffer* buffer, int32_t kind);
ZOLT_API HRESULT KemoLoadObject(IUnknown* object, ITlvBlock* block, int32_t tag, int32_t kind);
ZOLT_API HRESULT KemoMakeObject(const GUID& clsid, IBuffer* buffer, int32_t kind, const GUID& iid,
                                void** out);
ZOLT_API HRESULT KemoMakeObject(const GUID& clsid, ITlvBlock* block, int32_t tag, int32_t kind,
                                const GUID& iid, void** out);
// A null object writes nothing and gives 0; written (optional) gets the bytes written.
ZOLT_API HRESULT KemoDumpObject(IUnknown* object, IBuffer* buffer, int32_t kind,
                                int32_t* written = nullptr);
ZOLT_API HRESULT KemoDumpObject(IUnknown* object, int32_t kind, IBuffer** out,
                                int32_t* written = nullptr);
ZOLT_API HRESULT KemoDumpObjectList(IObjectList* list, IBuffer* buffer, int32_t kind,
                                    int32_t* written = nullptr);
ZOLT_API HRESULT KemoDumpObjectList(IObjectList* list, int32_t kind, IBuffer** out,
                                    int32_t* written = nullptr);
// Objects of one class loaded back to back while bytes remain; an object that reads
// nothing ends the list with E_FAIL.
ZOLT_API HRESULT KemoMakeObjectList(const GUID& clsid, IBuffer* buffer, int32_t kind,
                                    IObjectList** out);
ZOLT_API HRESULT KemoMakeObjectList(const GUID& clsid, ITlvBlock* block, int32_t tag,
                                    int32_t kind, IObjectList** out);
ZOLT_API HRESULT KemoMakeUser(ITlvBlock* block, int32_t tag, IUser** out);
ZOLT_API HRESULT KemoMakeUser(IBuffer* buffer, IUser** out);

// Files. The save writes a private temporary file in the target's folder and renames
// it over the target, so a crash never leaves a half-written file; the buffer's cursor
// stays. E_ACCESSDENIED when a file cannot be opened, written or read.
ZOLT_API HRESULT KemoSaveBuffer(const char16_t* path, IBuffer* buffer);
ZOLT_API HRESULT KemoLoadBuffer(const char16_t* path, IBuffer** out);

// New objects: an empty buffer; a buffer holding a copy of n bytes (cursor at the end);
// a payload starting with the placeholder header (cursor after it); lists. A refused
// allocation answers E_OUTOFMEMORY; null bytes for a count above 0, E_FAIL.
ZOLT_API HRESULT CreateBuffer(IBuffer** out);
ZOLT_API HRESULT CreateBuffer(int32_t n, const uint8_t* bytes, IBuffer** out);
ZOLT_API HRESULT CreateKemoPayload(IBuffer** out);
ZOLT_API HRESULT CreateStringList(IStringList** out);
ZOLT_API HRESULT CreateObjectList(IObjectList** out);

// Name lists: the map is keyed by the normalized name; a later name with the same
// normal form replaces the earlier one.
ZOLT_API void KemoNameListToMap(IStringList* list, ZOLT::TKemoNameMap& map);
ZOLT_API HRESULT KemoNameMapToList(ZOLT::TKemoNameMap& map, IStringList** out);

// The client-information record of the YUT authentication service.
ZOLT_API HRESULT KemoDumpYutClientInfo(IBuffer* buffer, const QUIB::TBstr& clientIdString,
                                       int32_t clientId, int32_t major, int32_t minor,
                                       int32_t point, int32_t build, int32_t distribution,
                                       const QUIB::TBstr& language, const QUIB::TBstr& country);

#endif  // CORE_NET_KEMO_H
