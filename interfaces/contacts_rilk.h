/* The directory records of user information: a user's directory entry (IRilkEntry;
 * class CLSID_RilkEntry) and keyword list (IRilkKeywords; class CLSID_RilkKeywords),
 * each with the flag that allows or forbids its use by web searches. Usable from C.
 *
 * Wire form of both (big-endian TLVs): 0x001C the charset name of the texts that follow,
 * 0x000A a U16 web-access flag, then the entry's fields by id (ids 5 and 9 one byte per
 * character, the others in the charset) or one 0x000B per keyword. Dump writes the TLVs
 * without a prefix; Load reads a U16 TLV count first. Load returns E_FAIL as soon as
 * a read fails (what was read before stays); Dump E_FAIL when a write fails.
 *
 * Threads: the owner's thread only.
 * Ownership: strings and lists handed out belong to the caller (strings are freed with
 * QuibFreeString); arguments are borrowed for the call. */
#ifndef INTERFACES_CONTACTS_RILK_H
#define INTERFACES_CONTACTS_RILK_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

ZOLT_DEFINE_GUID(IID_IRilkEntry, 0xC28D1572, 0x9F5A, 0x11D2, 0x8A, 0x7E, 0x00, 0x60, 0xB0, 0xA4,
                 0xB9, 0x86)
ZOLT_DEFINE_GUID(IID_IRilkKeywords, 0x0658B910, 0x24FD, 0x11D3, 0x90, 0xDC, 0x00, 0x60, 0xB0, 0x88,
                 0xCB, 0x02)

/* A directory field id. Only ids 1 to 9, 12, 13 and 33 are fields; their maximum
 * lengths in characters are 12, 20, 12, 20, 97, 2, 4, 20, 97, 15, 10 and 25. */
typedef int32_t DirectoryField;

/* IRilkEntry, in slot order.
 * - Load(buffer): null E_POINTER; fields read are cut to their maximum length; unknown
 *   TLVs are stepped over.
 * - GetField(id, out): null out E_POINTER; an id that is not a field E_INVALIDARG; a copy of
 *   the text, or null when nothing was stored up to that id.
 * - GetFieldMaxLength(id, out): null out E_POINTER; E_INVALIDARG for an id that is not a
 *   field.
 * - SetField(id, text): E_INVALIDARG for an id that is not a field or a text longer than its
 *   maximum.
 * - GetWebAccess(out) (null E_POINTER), SetWebAccess(flag); true for a new entry.
 * - Dump(buffer, charset): null buffer E_POINTER; 1 and nothing written when no field
 *   was ever stored; non-empty fields in id order. */
#define ZOLT_SELF IRilkEntry
ZOLT_INTERFACE_(IRilkEntry, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(GetField)(ZOLT_THIS_ DirectoryField id, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetFieldMaxLength)(ZOLT_THIS_ DirectoryField id, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetField)(ZOLT_THIS_ DirectoryField id, const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(GetWebAccess)(ZOLT_THIS_ bool* out) ZOLT_PURE;
  ZOLT_METHOD(SetWebAccess)(ZOLT_THIS_ bool allowed) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer, const char16_t* charset) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRilkKeywords, in slot order.
 * - Load(buffer): null E_POINTER; replaces the list with the keywords read.
 * - GetKeywords(out): null E_POINTER; a copy of the list (an empty list when none was
 *   ever loaded or set).
 * - SetKeywords(list): null E_POINTER; keeps a copy.
 * - GetWebAccess(out), SetWebAccess(flag): as for the entry.
 * - Dump(buffer, charset): null buffer E_POINTER; 1 and nothing written without
 *   keywords; one 0x000B per non-empty keyword. */
#define ZOLT_SELF IRilkKeywords
ZOLT_INTERFACE_(IRilkKeywords, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(GetKeywords)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;
  ZOLT_METHOD(SetKeywords)(ZOLT_THIS_ IStringList* list) ZOLT_PURE;
  ZOLT_METHOD(GetWebAccess)(ZOLT_THIS_ bool* out) ZOLT_PURE;
  ZOLT_METHOD(SetWebAccess)(ZOLT_THIS_ bool allowed) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer, const char16_t* charset) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_RILK_H */
