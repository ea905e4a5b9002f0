// Free helpers shared by the client library: special directories, MIME guessing, and
// conversions between the host's SAFEARRAYs and the core's byte buffers. None records
// error information; none destroys an array it was given (a caller's array is locked
// while it is read and unlocked again).
//
// Threads: the calling thread; no state.
#ifndef CLIENT_SESSION_QEL_HELPERS_H
#define CLIENT_SESSION_QEL_HELPERS_H

#include "interfaces/net_buffer.h"
#include "interfaces/session_values.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"
#include "runtime/bstr.h"
#include "runtime/stream.h"

namespace QELOS {

// The directory's path (0 and 1 the value of HOME, 2 the desktop, 7 the temporary
// folder); E_FAIL and an empty path for other values or when HOME is not set.
HRESULT QelGetSpecialDirectory(int32_t dir, QUIB::TBstr& path);
// The plug-in cache folder: home / ".qelcore" / "plugins"; empty when home is unknown.
const char16_t* GetPluginCachePath(QUIB::TBstr& path);
// A MIME type for the first bytes of some data: 0 for a recognised signature or text
// prefix, 1 for the fall-backs "application/octet-stream" (a 0 byte) and "text/plain".
HRESULT QelGuessMimeType(const unsigned char* data, int32_t length, QUIB::TBstr& type);

// Writes the buffer's whole content to a file (created 0600 or truncated); its position
// is kept. E_ACCESSDENIED when the file cannot be opened, E_FAIL on a short write.
HRESULT QelSaveBuffer(const char16_t* path, IBuffer* buffer);
// A whole file as a new core buffer at position 0. E_ACCESSDENIED when it cannot be
// opened, E_OUTOFMEMORY, E_FAIL on a short read or when the buffer cannot be filled.
HRESULT QelLoadBuffer(const char16_t* path, IBuffer** out);

// A one-dimensional VT_I1 or VT_UI1 array as a new core buffer at position 0.
// E_POINTER; E_INVALIDARG for another dimension count; E_NOTIMPL for another type.
HRESULT SafeArrayToBuffer(SAFEARRAY* array, IBuffer** out);
// A one-dimensional VT_VARIANT array whose elements each convert to one byte
// (VT_UI1): E_POINTER; E_INVALIDARG for another dimension count, an empty array or an
// element that does not convert; E_NOTIMPL for another element type.
HRESULT VariantByteArrayToBuffer(SAFEARRAY* array, IBuffer** out);
// A VT_UI1 array of the buffer's whole content (its position ends at the end).
HRESULT BufferToSafeArray(IBuffer& buffer, SAFEARRAY** out);

// A VT_VARIANT array with one VT_BSTR per GUID of the set (braced upper-case form), in
// the set's order (the caller's). E_OUTOFMEMORY; the set's failures.
HRESULT UuidSetToSafeArray(IUuidSet& set, SAFEARRAY** out);

// Rendezvous states to secondary-session states: 0 -> 0; 50, 75, 100 -> 100; 500 ->
// 500; 600 -> 600; any other E_UNEXPECTED (state unchanged).
HRESULT RendezvousStateToSecondarySessionState(int32_t rendezvousState, int32_t& state);

// Takes over an allocated string (a core call's output; null gives an empty text).
QUIB::TBstr QelTakeText(char16_t* raw);

// Registers (on) or unregisters listener with the source's IListenable, for the
// source's own events (GUID_NULL). E_NOINTERFACE when the source has none; the
// source's failures unchanged.
HRESULT QelListen(IUnknown* source, IUnknown* listener, bool on);

// Copies the rest of one stream into another in 32 KiB blocks: 0 at the end of from;
// E_POINTER for a null stream; E_OUTOFMEMORY; E_FAIL when to takes fewer bytes than
// were read (what was written stays written).
HRESULT QelPumpData(QUIB::TStream* from, QUIB::TStream* to);

// The stored (hashed) form of a password, as the challenge authorizer keeps it: a new
// 44-unit base64 text in *out, freed by the caller with QuibFreeString. E_POINTER for a
// null password or out; the authorizer's failures unchanged (*out null then).
HRESULT HashPassword(const char16_t* password, char16_t** out);

// Expands the away-message macros of text outside markup: %d/%D the local date, %t/%T
// the local time of day, %n/%N name; "%%" stays as it is. The inserted texts are
// entity-escaped (&, <, >, "), since the text is markup sent to peers. 0 when a macro
// was replaced, 1 when there was none (text unchanged).
HRESULT ExpandAutoresponseMacros(QUIB::TBstr& text, const QUIB::TBstr& name);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_HELPERS_H
