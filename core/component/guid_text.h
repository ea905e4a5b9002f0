// GUIDs as text: the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
// (38 characters) and back. Stateless: any thread.
#ifndef CORE_COMPONENT_GUID_TEXT_H
#define CORE_COMPONENT_GUID_TEXT_H

#include "interfaces/com_decl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of units a GUID's text needs, terminator included. */
#define ZOLT_GUID_TEXT_UNITS 39

/* Writes the text and a terminator into buffer: 39 on success; 0 when capacity (in
 * units) is below 39; 0x80000005 for a null buffer. */
ZOLT_API int32_t DwemStringFromGUID2(ZOLT_REF(GUID) guid, char16_t* buffer, int32_t capacity);
/* The text in a new block of 78 bytes, which the caller frees with DwemTaskMemFree
 * (QuibMemFree). 0x80000005 for a null out; 0x80000002 when the block cannot be had. */
ZOLT_API HRESULT DwemStringFromCLSID(ZOLT_REF(GUID) guid, char16_t** out);
ZOLT_API HRESULT DwemStringFromIID(ZOLT_REF(GUID) guid, char16_t** out);
/* Reads a text by position: the first character (the brace) and the separators are
 * skipped without being checked, and nothing after the last byte is read, so
 * "(27A63808.A8A9.4687.8E90.3384720EDD61)" reads like the braced form. 0; 0x80000003
 * when the text ends early (the fields read so far stay in *out); 0x80000005 for a null
 * pointer. */
ZOLT_API HRESULT DwemCLSIDFromString(const char16_t* text, GUID* out);

#ifdef __cplusplus
}
#endif

#endif /* CORE_COMPONENT_GUID_TEXT_H */
