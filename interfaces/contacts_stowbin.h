/* The stored buddy list: its records (IStowerObject and the class, item and group
 * interfaces), the change records handed to listeners (IStowbinChanges), and the
 * client copy of the whole list (IStowbin, IStowbinInternal). Usable from C.
 *
 * Threads: every record and the copy are used on the session's message-queue thread
 * only; nothing here is shared between threads.
 * Ownership: strings handed out through char16_t** are allocated strings
 * (runtime/alloc_string.h) that the caller frees with QuibFreeString; interfaces
 * handed out through ** carry one reference for the caller; arguments are borrowed
 * for the call unless an operation says it keeps them. A record keeps its owner (the
 * copy) as a raw pointer; the copy holds its records strongly.
 * Results: the core's codes; ZOLT_E_LIMIT_REACHED a limit reached (class or item count,
 * attribute-list length), ZOLT_E_TOO_LARGE a name too long, ZOLT_E_ALREADY_EXISTS already present,
 * ZOLT_E_NOT_FOUND a preference or value not set; read-only records refuse gated writes
 * with E_ACCESSDENIED; a record without an owner refuses changes with E_UNEXPECTED. */
#ifndef INTERFACES_CONTACTS_STOWBIN_H
#define INTERFACES_CONTACTS_STOWBIN_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_lists.h"
#include "interfaces/session_values.h"

ZOLT_DEFINE_GUID(IID_IStowerObject, 0x5AFB157F, 0xB1AC, 0x42CD, 0x9C, 0xA9, 0xB6, 0xBA, 0xD9,
                 0xC8, 0x3D, 0xD7)
ZOLT_DEFINE_GUID(IID_IStowerClass, 0x014DA5AA, 0x9DFA, 0x4F5F, 0xBB, 0x0A, 0xBE, 0x49, 0xAB,
                 0xBE, 0x52, 0xC4)
ZOLT_DEFINE_GUID(IID_IStowerClassInternal, 0x97854156, 0x3FFD, 0x4A2F, 0x91, 0x01, 0x18, 0x4F,
                 0x1B, 0xCC, 0xF2, 0x9D)
ZOLT_DEFINE_GUID(IID_IStowerItem, 0x684311C6, 0xE201, 0x4F26, 0x97, 0x45, 0xD2, 0x62, 0xA5,
                 0xF1, 0x7A, 0xB1)
ZOLT_DEFINE_GUID(IID_IStowerItemInternal, 0xA7B56538, 0xB937, 0x46FE, 0x84, 0xFF, 0x23, 0x1B,
                 0x94, 0x9D, 0x2E, 0x34)
ZOLT_DEFINE_GUID(IID_IStowerGroup, 0x223777FB, 0x8DF3, 0x497F, 0xBF, 0xBD, 0xBD, 0xF2, 0x23,
                 0x19, 0xB7, 0x51)
ZOLT_DEFINE_GUID(IID_IStowerGroupInternal, 0x49B01DA3, 0x4B98, 0x4B22, 0xAB, 0x20, 0x5A, 0xF3,
                 0xCE, 0x1B, 0xAD, 0x6F)
ZOLT_DEFINE_GUID(IID_IStowbinChanges, 0x70250925, 0x3521, 0x4AB6, 0xB0, 0xDB, 0xC5, 0x24, 0x96,
                 0x7B, 0xD0, 0xCC)
ZOLT_DEFINE_GUID(IID_IStowbin, 0x1CBBB2FD, 0xBCF9, 0x4C50, 0xB9, 0x68, 0x20, 0x2B, 0xFE, 0x35,
                 0xB4, 0x9F)
ZOLT_DEFINE_GUID(IID_IStowbinInternal, 0x711A434E, 0x5962, 0x409B, 0x9E, 0x16, 0x51, 0xE5,
                 0xBA, 0xFD, 0x5C, 0x38)

/* The class-id family of the stored list, {200Axxxx-A289-11D3-A52D-001083341CFA}: xxxx
 * is the class number. Numbers below 1024 are the service's own classes; every other
 * GUID names a custom class. */
#define ZOLT_SBID(name, n)                                                                  \
  ZOLT_DEFINE_GUID(name, 0x200A0000 | (n), 0xA289, 0x11D3, 0xA5, 0x2D, 0x00, 0x10, 0x83, 0x34, \
                   0x1C, 0xFA)
ZOLT_SBID(SBID_Buddy, 0x00)
ZOLT_SBID(SBID_Group, 0x01)
ZOLT_SBID(SBID_Permit, 0x02)
ZOLT_SBID(SBID_Deny, 0x03)
ZOLT_SBID(SBID_PdInfo, 0x04)
ZOLT_SBID(SBID_BuddyPrefs, 0x05)
ZOLT_SBID(SBID_NonBuddy, 0x06)
ZOLT_SBID(SBID_TpaProvider, 0x07)
ZOLT_SBID(SBID_TpaSubscription, 0x08)
ZOLT_SBID(SBID_ClientPrefs, 0x09)
ZOLT_SBID(SBID_Stock, 0x0A)
ZOLT_SBID(SBID_Weather, 0x0B)
ZOLT_SBID(SBID_Watch, 0x0D)
ZOLT_SBID(SBID_Ignore, 0x0E)
ZOLT_SBID(SBID_Timestamp, 0x0F)
ZOLT_SBID(SBID_External, 0x10)
ZOLT_SBID(SBID_Vosk, 0x12)
ZOLT_SBID(SBID_Pixo, 0x14)
ZOLT_SBID(SBID_PixoList, 0x16)
ZOLT_SBID(SBID_AccountLinking, 0x18)
ZOLT_SBID(SBID_Interaction, 0x19)
ZOLT_SBID(SBID_Location, 0x1E)
ZOLT_SBID(SBID_PixoPdInfo, 0x1F)
ZOLT_SBID(SBID_Distributor, 0x20)
ZOLT_SBID(SBID_CustomEmoticons, 0x24)

#ifdef __cplusplus
struct IStowerObject;
struct IStowerClass;
struct IStowerClassInternal;
struct IStowerItem;
struct IStowerItemInternal;
struct IStowerGroup;
struct IStowerGroupInternal;
struct IStowbinChanges;
struct IStowbin;
struct IStowbinInternal;
struct IStowbinManagerInternal;
#else
typedef struct IStowerObject IStowerObject;
typedef struct IStowerClass IStowerClass;
typedef struct IStowerClassInternal IStowerClassInternal;
typedef struct IStowerItem IStowerItem;
typedef struct IStowerItemInternal IStowerItemInternal;
typedef struct IStowerGroup IStowerGroup;
typedef struct IStowerGroupInternal IStowerGroupInternal;
typedef struct IStowbinChanges IStowbinChanges;
typedef struct IStowbin IStowbin;
typedef struct IStowbinInternal IStowbinInternal;
typedef struct IStowbinManagerInternal IStowbinManagerInternal;
#endif

/* Change kinds (also the transaction kinds): 0 insert, 1 update, 2 delete. */
typedef enum StowbinChangeKind {
  StowbinChangeKind_Insert = 0,
  StowbinChangeKind_Update = 1,
  StowbinChangeKind_Delete = 2
} StowbinChangeKind;

/* Kinds of buddy-art list: 1 a buddy-art list (SBID_PixoList), 2 custom emoticons. */
typedef enum StowbinPixoListKind {
  StowbinPixoListKind_PixoList = 1,
  StowbinPixoListKind_CustomEmoticons = 2
} StowbinPixoListKind;

/* Privacy modes: 1 everybody may reach the user, 2 nobody, 3 only the permit list,
 * 4 everybody but the deny list, 5 only the buddy list. */
typedef int32_t CavMode;
#define CavMode_PermitAll 1
#define CavMode_DenyAll 2
#define CavMode_PermitSome 3
#define CavMode_DenySome 4
#define CavMode_PermitOnList 5
/* Privacy sub-mode kind k is attribute 207 + k, a U8 setting (1 when unset). */
typedef int32_t CavSubMode;
typedef int32_t CavSubModeSetting;
/* Boolean preferences (0 to 31 in attributes 201/214, from 32 in 215/216) and integer
 * preferences (tags of the TLV block of attribute 218). */
typedef int32_t StowbinPreference;
typedef int32_t StowbinIntegerPreference;

/* Attribute tags whose meaning the system uses. */
typedef enum StowerAttribute {
  StowerAttribute_FrequencyScore = 109,
  StowerAttribute_Order = 200,
  StowerAttribute_PreferenceBits = 201,
  StowerAttribute_CavMode = 202,
  StowerAttribute_PermitMask = 203,
  StowerAttribute_CavPrefs = 204,
  StowerAttribute_ClientData = 205,
  StowerAttribute_Language = 206,
  StowerAttribute_CavSubModeBase = 207,
  StowerAttribute_VoskUri = 207,
  StowerAttribute_PixoItem = 213,
  StowerAttribute_PreferenceMask = 214,
  StowerAttribute_PreferenceBitsEx = 215,
  StowerAttribute_PreferenceMaskEx = 216,
  StowerAttribute_PixoList = 217,
  StowerAttribute_IntegerPreferences = 218,
  StowerAttribute_FriendlyName = 305,
  StowerAttribute_Collapsed = 308,
  StowerAttribute_EmailAddress = 311,
  StowerAttribute_Note = 316,
  StowerAttribute_AlertFlags = 317,
  StowerAttribute_AlertSound = 318,
  StowerAttribute_Date = 340,
  StowerAttribute_Location = 343,
  StowerAttribute_WebPresenceMode = 351
} StowerAttribute;

/* IStowerObject: what every record shares. Gated writes fail with E_ACCESSDENIED on a
 * read-only record before anything else; absent tags answer E_INVALIDARG with the
 * out-parameters cleared.
 * 1 GetName(out): a copy of the name. 2 SetName(name): per record kind.
 * 3 GetLanguage(out): attribute 206 as text. 4 SetLanguage(text): gated; "en" removes
 *   attribute 206, anything else stores it.
 * 5 GetAttributeAsUnsignedInteger(tag, out): a big-endian value of 0 to 4 bytes (longer
 *   E_FAIL). 6 GetAttributeAsString(tag, out): the value as UTF-8 text.
 * 7 GetAttributeAsBuffer(tag, out): a new buffer holding a copy of the value.
 * 8 GetAttributeSize(tag, out). 9 GetAttributeData(tag, capacity, data, length): the
 *   value copied (capacity below its length E_INVALIDARG; length optional).
 * 10-12 SetAttributeAsU08/U16/U32(tag, value): gated; an integer of that width; the
 *   same width and value already stored answers 1 and changes nothing.
 * 13 SetAttributeAsString(tag, text): gated; UTF-8 bytes. 14 SetAttributeAsBuffer(tag,
 *   buffer): gated unless tag 308; the whole content (null: empty). 15
 *   SetAttributeData(tag, length, data): gated.
 *   Writable tags: 102 and 200 to 354; tags 300 to 354 have per-tag length limits.
 *   Over a limit or a bad tag E_INVALIDARG; a list over the owner's maximum ZOLT_E_LIMIT_REACHED;
 *   the owner refusing the change E_UNEXPECTED.
 * 16 GetAttributesLen(out): bytes of the whole list. 17 GetAttributesBuffer(out): a
 *   clone of the list (none: E_FAIL). 18 IsAttributePresent(tag): 0 yes, 1 no.
 * 19 RemoveAttribute(tag): gated unless tag 308; removable: 102, 109, 200 and up;
 *   absent 1. 20 GetId(out). 21 Dump(buffer): the record's wire form.
 * 22 IsReadOnly(): 0 read-only, 1 writable. */
#define ZOLT_ISTOWEROBJECT_METHODS                                                           \
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                           \
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                             \
  ZOLT_METHOD(SetLanguage)(ZOLT_THIS_ const char16_t* language) ZOLT_PURE;                   \
  ZOLT_METHOD(GetAttributeAsUnsignedInteger)(ZOLT_THIS_ int32_t tag, uint32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(GetAttributeAsString)(ZOLT_THIS_ int32_t tag, char16_t** out) ZOLT_PURE;       \
  ZOLT_METHOD(GetAttributeAsBuffer)(ZOLT_THIS_ int32_t tag, IBuffer** out) ZOLT_PURE;        \
  ZOLT_METHOD(GetAttributeSize)(ZOLT_THIS_ int32_t tag, int32_t* out) ZOLT_PURE;             \
  ZOLT_METHOD(GetAttributeData)(ZOLT_THIS_ int32_t tag, int32_t capacity, uint8_t* data,     \
                                int32_t* length) ZOLT_PURE;                                  \
  ZOLT_METHOD(SetAttributeAsU08)(ZOLT_THIS_ int32_t tag, uint8_t value) ZOLT_PURE;           \
  ZOLT_METHOD(SetAttributeAsU16)(ZOLT_THIS_ int32_t tag, uint16_t value) ZOLT_PURE;          \
  ZOLT_METHOD(SetAttributeAsU32)(ZOLT_THIS_ int32_t tag, uint32_t value) ZOLT_PURE;          \
  ZOLT_METHOD(SetAttributeAsString)(ZOLT_THIS_ int32_t tag, const char16_t* text) ZOLT_PURE; \
  ZOLT_METHOD(SetAttributeAsBuffer)(ZOLT_THIS_ int32_t tag, IBuffer* value) ZOLT_PURE;       \
  ZOLT_METHOD(SetAttributeData)(ZOLT_THIS_ int32_t tag, int32_t length, const uint8_t* data) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetAttributesLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(GetAttributesBuffer)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                      \
  ZOLT_METHOD(IsAttributePresent)(ZOLT_THIS_ int32_t tag) ZOLT_PURE;                         \
  ZOLT_METHOD(RemoveAttribute)(ZOLT_THIS_ int32_t tag) ZOLT_PURE;                            \
  ZOLT_METHOD(GetId)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;                                    \
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;                                   \
  ZOLT_METHOD(IsReadOnly)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IStowerObject
ZOLT_INTERFACE_(IStowerObject, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISTOWEROBJECT_METHODS
};
#undef ZOLT_SELF

/* IStowerClass: a record type. 1 GetUuid(out). 2 GetUrl(out): a copy.
 * 3 SetUrl(url): equal 1; over 80 UTF-8 bytes E_INVALIDARG; owner refusing E_UNEXPECTED.
 * The name of a class is at most 16 UTF-8 bytes. */
#define ZOLT_ISTOWERCLASS_METHODS                                 \
  ZOLT_METHOD(GetUuid)(ZOLT_THIS_ GUID* out) ZOLT_PURE;           \
  ZOLT_METHOD(GetUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;       \
  ZOLT_METHOD(SetUrl)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;

#define ZOLT_SELF IStowerClass
ZOLT_INTERFACE_(IStowerClass, IStowerObject) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS)
  ZOLT_ISTOWERCLASS_METHODS
};
#undef ZOLT_SELF

/* IStowerClassInternal (the copy's side): 4 Init(uuid, name, url, attributes): another
 * GUID than the one set E_UNEXPECTED; a family class takes its class number as id; the
 * attribute buffer is adopted (shared, not copied). 5 SetStowbin(owner), 6 SetId(id):
 * set once (same value 1, another E_UNEXPECTED); SetId refuses a family class with
 * another number and a custom class below 1024 (E_INVALIDARG). 7 Clone(out). */
#define ZOLT_SELF IStowerClassInternal
ZOLT_INTERFACE_(IStowerClassInternal, IStowerClass) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS ZOLT_ISTOWERCLASS_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, const char16_t* name, const char16_t* url,
                    IBuffer* attributes) ZOLT_PURE;
  ZOLT_METHOD(SetStowbin)(ZOLT_THIS_ IStowbinInternal* owner) ZOLT_PURE;
  ZOLT_METHOD(SetId)(ZOLT_THIS_ uint16_t id) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IStowerClassInternal** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStowerItem (items, groups and the group-order item): 1 GetClass(out): the class
 * record of the copy. 2 GetClassUuid(out). 3 IsOfClass(uuid): 0 yes, 1 no.
 * 4 GetGroup(out): the item's group (root items: null and 1). 5 GetGroupId(out).
 * 6 GetFrequencyScore(out): the decayed score of attribute 109 (items only). */
#define ZOLT_ISTOWERITEM_METHODS                                             \
  ZOLT_METHOD(GetClass)(ZOLT_THIS_ IStowerClass** out) ZOLT_PURE;            \
  ZOLT_METHOD(GetClassUuid)(ZOLT_THIS_ GUID* out) ZOLT_PURE;                 \
  ZOLT_METHOD(IsOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;          \
  ZOLT_METHOD(GetGroup)(ZOLT_THIS_ IStowerGroup** out) ZOLT_PURE;            \
  ZOLT_METHOD(GetGroupId)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;               \
  ZOLT_METHOD(GetFrequencyScore)(ZOLT_THIS_ double* out) ZOLT_PURE;

#define ZOLT_SELF IStowerItem
ZOLT_INTERFACE_(IStowerItem, IStowerObject) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS)
  ZOLT_ISTOWERITEM_METHODS
};
#undef ZOLT_SELF

/* IStowerItemInternal: 7 Init(name, uuid, attributes): another name (but for an
 * interaction item) or another class than the one set E_UNEXPECTED. 8 SetStowbin,
 * 9 SetId, 10 SetGroupId: set once. 11 Clone(out). */
#define ZOLT_SELF IStowerItemInternal
ZOLT_INTERFACE_(IStowerItemInternal, IStowerItem) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS ZOLT_ISTOWERITEM_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid, IBuffer* attributes)
      ZOLT_PURE;
  ZOLT_METHOD(SetStowbin)(ZOLT_THIS_ IStowbinInternal* owner) ZOLT_PURE;
  ZOLT_METHOD(SetId)(ZOLT_THIS_ uint16_t id) ZOLT_PURE;
  ZOLT_METHOD(SetGroupId)(ZOLT_THIS_ uint16_t id) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IStowerItemInternal** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStowerGroup: 7 GetNumItems(out). 8 GetItem(index, out): by display position.
 * 9 GetItemByName(name, out): by normal form. 10 GetItemIndex(item, out).
 * 11 AddItem(name, uuid, out, takeExisting) = InsertItem(count, ...).
 * 12 InsertItem(index, name, uuid, out, takeExisting): buddies, watched users and
 *   custom classes only (else E_INVALIDARG); a name already present ZOLT_E_ALREADY_EXISTS, or with
 *   takeExisting that item moved to index and handed out. 13 MoveItem(from, to).
 * 14 RemoveItem(index): allowed on read-only groups. 15 RemoveAllItems().
 * 16 SortItems(): by normal-form name. */
#define ZOLT_ISTOWERGROUP_METHODS                                                            \
  ZOLT_METHOD(GetNumItems)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                               \
  ZOLT_METHOD(GetItem)(ZOLT_THIS_ int32_t index, IStowerItem** out) ZOLT_PURE;               \
  ZOLT_METHOD(GetItemByName)(ZOLT_THIS_ const char16_t* name, IStowerItem** out) ZOLT_PURE;  \
  ZOLT_METHOD(GetItemIndex)(ZOLT_THIS_ IStowerItem* item, int32_t* index) ZOLT_PURE;         \
  ZOLT_METHOD(AddItem)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid, IStowerItem** out, \
                       bool takeExisting) ZOLT_PURE;                                         \
  ZOLT_METHOD(InsertItem)(ZOLT_THIS_ int32_t index, const char16_t* name, ZOLT_REF(GUID) uuid, \
                          IStowerItem** out, bool takeExisting) ZOLT_PURE;                   \
  ZOLT_METHOD(MoveItem)(ZOLT_THIS_ int32_t from, int32_t to) ZOLT_PURE;                      \
  ZOLT_METHOD(RemoveItem)(ZOLT_THIS_ int32_t index) ZOLT_PURE;                               \
  ZOLT_METHOD(RemoveAllItems)(ZOLT_THIS) ZOLT_PURE;                                          \
  ZOLT_METHOD(SortItems)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF IStowerGroup
ZOLT_INTERFACE_(IStowerGroup, IStowerItem) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS ZOLT_ISTOWERITEM_METHODS)
  ZOLT_ISTOWERGROUP_METHODS
};
#undef ZOLT_SELF

/* IStowerGroupInternal: 17 Init(name, attributes). 18 SetStowbin, 19 SetId: set once.
 * 20 VerifyIntegrity(): repairs the attribute list and the order list (0 nothing to
 * do, 1 repaired). 21 InternalGetItemById(id, out). 22 InternalInsertItem(item, id):
 * id 0 draws a free one (a full group ZOLT_E_LIMIT_REACHED). 23 InternalModifyItem(item, name,
 * uuid, attributes, before): before gets a clone, then the item is re-initialised.
 * 24 InternalRemoveItem(item). 25 Clone(out): without items. */
#define ZOLT_SELF IStowerGroupInternal
ZOLT_INTERFACE_(IStowerGroupInternal, IStowerGroup) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWEROBJECT_METHODS ZOLT_ISTOWERITEM_METHODS
                   ZOLT_ISTOWERGROUP_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* name, IBuffer* attributes) ZOLT_PURE;
  ZOLT_METHOD(SetStowbin)(ZOLT_THIS_ IStowbinInternal* owner) ZOLT_PURE;
  ZOLT_METHOD(SetId)(ZOLT_THIS_ uint16_t id) ZOLT_PURE;
  ZOLT_METHOD(VerifyIntegrity)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(InternalGetItemById)(ZOLT_THIS_ uint16_t id, IStowerItemInternal** out) ZOLT_PURE;
  ZOLT_METHOD(InternalInsertItem)(ZOLT_THIS_ IStowerItemInternal* item, uint16_t id) ZOLT_PURE;
  ZOLT_METHOD(InternalModifyItem)(ZOLT_THIS_ IStowerItemInternal* item, const char16_t* name,
                                  ZOLT_REF(GUID) uuid, IBuffer* attributes,
                                  IStowerItem** before) ZOLT_PURE;
  ZOLT_METHOD(InternalRemoveItem)(ZOLT_THIS_ IStowerItemInternal* item) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IStowerGroupInternal** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStowbinChanges: change records in the order added; each holds the kind, the record
 * before and after the change (either may be null) and an error (may be null). Adding
 * references every non-null argument; the getters hand out references (any null out
 * E_POINTER; an index outside the records E_INVALIDARG). */
#define ZOLT_SELF IStowbinChanges
ZOLT_INTERFACE_(IStowbinChanges, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(AddClassChange)(ZOLT_THIS_ StowbinChangeKind kind, IStowerClass* before,
                              IStowerClass* after, IError* error) ZOLT_PURE;
  ZOLT_METHOD(GetNumClassChanges)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetClassChange)(ZOLT_THIS_ int32_t index, StowbinChangeKind* kind,
                              IStowerClass** before, IStowerClass** after, IError** error)
      ZOLT_PURE;
  ZOLT_METHOD(AddItemChange)(ZOLT_THIS_ StowbinChangeKind kind, IStowerItem* before,
                             IStowerItem* after, IError* error) ZOLT_PURE;
  ZOLT_METHOD(GetNumItemChanges)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetItemChange)(ZOLT_THIS_ int32_t index, StowbinChangeKind* kind,
                             IStowerItem** before, IStowerItem** after, IError** error)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStowbin: the client copy of the stored list. Groups are found by their lower-case
 * name (spaces kept), items and root items by their screen-name normal form. Without
 * a manager the copy reads but refuses every change with E_UNEXPECTED.
 * 1 Init(body or null). 2-5 classes. 6-15 groups by display position. 16 MoveItem
 * between groups. 17-21 item lists in display order. 22-29 privacy settings of the
 * SBID_PdInfo root item. 30-32 blocking by privacy mode. 33-38 deny, permit and ignore
 * lists. 39-42 boolean and integer preferences. 43-48 buddy-art items and lists.
 * 49-50 the Vosk URI. 51-55 root items. 56-58 timestamp and totals. 59 Commit(),
 * 60 Rollback(), 61 IsDirty() (0 dirty), 62 EnableImportMode(on), 63 Load(body),
 * 64 Dump(out): the stored-list body (U8 class count, class records, U16 item count,
 * item records, U32 timestamp). Load answers E_FAIL for a body that ends inside a
 * record or before its counts are met, after keeping the records read whole. */
#define ZOLT_ISTOWBIN_METHODS                                                                \
  ZOLT_METHOD(Init)(ZOLT_THIS_ IBuffer* body) ZOLT_PURE;                                     \
  ZOLT_METHOD(GetNumClasses)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, IStowerClass** out) ZOLT_PURE;       \
  ZOLT_METHOD(AddClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, const char16_t* name,                \
                        const char16_t* url, IStowerClass** out) ZOLT_PURE;                  \
  ZOLT_METHOD(RemoveClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;                        \
  ZOLT_METHOD(GetNumGroups)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(GetGroup)(ZOLT_THIS_ int32_t index, IStowerGroup** out) ZOLT_PURE;             \
  ZOLT_METHOD(GetGroupByName)(ZOLT_THIS_ const char16_t* name, IStowerGroup** out) ZOLT_PURE; \
  ZOLT_METHOD(GetGroupIndex)(ZOLT_THIS_ IStowerGroup* group, int32_t* out) ZOLT_PURE;        \
  ZOLT_METHOD(AddGroup)(ZOLT_THIS_ const char16_t* name, IStowerGroup** out) ZOLT_PURE;      \
  ZOLT_METHOD(InsertGroup)(ZOLT_THIS_ int32_t index, const char16_t* name, IStowerGroup** out) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(MoveGroup)(ZOLT_THIS_ int32_t from, int32_t to) ZOLT_PURE;                     \
  ZOLT_METHOD(RemoveGroup)(ZOLT_THIS_ int32_t index) ZOLT_PURE;                              \
  ZOLT_METHOD(RemoveAllGroups)(ZOLT_THIS) ZOLT_PURE;                                         \
  ZOLT_METHOD(SortGroups)(ZOLT_THIS) ZOLT_PURE;                                              \
  ZOLT_METHOD(MoveItem)(ZOLT_THIS_ int32_t fromGroup, int32_t fromIndex, int32_t toGroup,    \
                        int32_t toIndex, bool takeExisting) ZOLT_PURE;                       \
  ZOLT_METHOD(GetItemsOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, IObjectList** out) ZOLT_PURE; \
  ZOLT_METHOD(GetItemsOfClassWithName)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, const char16_t* name, \
                                       IObjectList** out) ZOLT_PURE;                         \
  ZOLT_METHOD(GetItemNamesOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, IStringList** out)        \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(IsItemPresent)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid) ZOLT_PURE; \
  ZOLT_METHOD(GetBuddyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                         \
  ZOLT_METHOD(GetCavMode)(ZOLT_THIS_ CavMode* out) ZOLT_PURE;                                \
  ZOLT_METHOD(SetCavMode)(ZOLT_THIS_ CavMode mode) ZOLT_PURE;                                \
  ZOLT_METHOD(GetCavSubMode)(ZOLT_THIS_ CavSubMode kind, CavSubModeSetting* out) ZOLT_PURE;  \
  ZOLT_METHOD(SetCavSubMode)(ZOLT_THIS_ CavSubMode kind, CavSubModeSetting value) ZOLT_PURE; \
  ZOLT_METHOD(GetCavPrefs)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(SetCavPrefs)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;                             \
  ZOLT_METHOD(GetPermitMask)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetPermitMask)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;                           \
  ZOLT_METHOD(BlockUser)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                         \
  ZOLT_METHOD(UnblockUser)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                       \
  ZOLT_METHOD(IsUserBlocked)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                     \
  ZOLT_METHOD(GetDenyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetDenyList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                         \
  ZOLT_METHOD(GetPermitList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                        \
  ZOLT_METHOD(SetPermitList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                       \
  ZOLT_METHOD(GetIgnoreList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                        \
  ZOLT_METHOD(SetIgnoreList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                       \
  ZOLT_METHOD(GetPreference)(ZOLT_THIS_ StowbinPreference preference, bool* out) ZOLT_PURE;  \
  ZOLT_METHOD(SetPreference)(ZOLT_THIS_ StowbinPreference preference, bool on) ZOLT_PURE;    \
  ZOLT_METHOD(GetIntegerPreference)(ZOLT_THIS_ StowbinIntegerPreference preference,          \
                                    int32_t* out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetIntegerPreference)(ZOLT_THIS_ StowbinIntegerPreference preference,          \
                                    int32_t value) ZOLT_PURE;                                \
  ZOLT_METHOD(GetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem** out, char16_t** text)   \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem* item, const char16_t* text) \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetPixoList)(ZOLT_THIS_ const char16_t* name, IObjectList** out) ZOLT_PURE;    \
  ZOLT_METHOD(SetPixoList)(ZOLT_THIS_ const char16_t* name, IObjectList* list) ZOLT_PURE;    \
  ZOLT_METHOD(GetPixoListEx)(ZOLT_THIS_ const char16_t* name, StowbinPixoListKind kind,      \
                             IObjectList** out) ZOLT_PURE;                                   \
  ZOLT_METHOD(SetPixoListEx)(ZOLT_THIS_ const char16_t* name, StowbinPixoListKind kind,      \
                             IObjectList* list) ZOLT_PURE;                                   \
  ZOLT_METHOD(GetVoskUri)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                              \
  ZOLT_METHOD(SetVoskUri)(ZOLT_THIS_ const char16_t* uri) ZOLT_PURE;                         \
  ZOLT_METHOD(GetRootItem)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid,             \
                           IStowerItem** out) ZOLT_PURE;                                     \
  ZOLT_METHOD(AddRootItem)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid,             \
                           IStowerItem** out) ZOLT_PURE;                                     \
  ZOLT_METHOD(RemoveRootItem)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid) ZOLT_PURE; \
  ZOLT_METHOD(GetRootItemsOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, IObjectList** out)        \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetRootItemNamesOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, IStringList** out)    \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetTimestamp)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(GetTotalNumItems)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(GetTotalNumItemsOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, int32_t* out)         \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(Commit)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(Rollback)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(IsDirty)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(EnableImportMode)(ZOLT_THIS_ bool on) ZOLT_PURE;                               \
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* body) ZOLT_PURE;                                     \
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* out) ZOLT_PURE;

#define ZOLT_SELF IStowbin
ZOLT_INTERFACE_(IStowbin, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ISTOWBIN_METHODS
};
#undef ZOLT_SELF

/* IStowbinInternal: the manager's and the records' side of the copy.
 * 1 SetManager(manager or null): held raw; another while one is set E_UNEXPECTED.
 * 2 HandleFailedTransactions: undoes the refused changes (index k of each array is
 *   change kind k) and reports them into changes. 3 HandleReflectedTransactions:
 *   applies batches of class and item record bodies made by other sessions.
 * 4 VerifyIntegrity(): 0 nothing to repair, 1 repaired (the repairs are queued).
 * 5 OnTransactComplete(more): the last batch was answered; more sends the next.
 * 6-8 CreateClass/CreateGroup/CreateItem: a new record, initialised, not inserted.
 * 9 GetGroupById(id, out): id 0 answers 1. 10-13 the manager's limits and the score
 *   decay (no manager E_UNEXPECTED). 14-19 the change hooks the records call before
 *   they change. 20 OnRenameGroup(group, new name): keeps the name index. */
#define ZOLT_SELF IStowbinInternal
ZOLT_INTERFACE_(IStowbinInternal, IStowbin) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ISTOWBIN_METHODS)
  ZOLT_METHOD(SetManager)(ZOLT_THIS_ IStowbinManagerInternal* manager) ZOLT_PURE;
  ZOLT_METHOD(HandleFailedTransactions)(ZOLT_THIS_ int32_t classCounts[3],
                                        IStowerClass** classes[3], IError** classErrors[3],
                                        int32_t itemCounts[3], IStowerItem** items[3],
                                        IError** itemErrors[3], IStowbinChanges* changes)
      ZOLT_PURE;
  ZOLT_METHOD(HandleReflectedTransactions)(ZOLT_THIS_ int32_t classBatches,
                                           int32_t classKinds[], IBuffer* classBodies[],
                                           int32_t itemBatches, int32_t itemKinds[],
                                           IBuffer* itemBodies[], IStowbinChanges* changes)
      ZOLT_PURE;
  ZOLT_METHOD(VerifyIntegrity)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(OnTransactComplete)(ZOLT_THIS_ bool more) ZOLT_PURE;
  ZOLT_METHOD(CreateClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, const char16_t* name,
                           const char16_t* url, IBuffer* attributes,
                           IStowerClassInternal** out) ZOLT_PURE;
  ZOLT_METHOD(CreateGroup)(ZOLT_THIS_ const char16_t* name, IBuffer* attributes,
                           IStowerGroupInternal** out) ZOLT_PURE;
  ZOLT_METHOD(CreateItem)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(GUID) uuid,
                          IBuffer* attributes, IStowerItemInternal** out) ZOLT_PURE;
  ZOLT_METHOD(GetGroupById)(ZOLT_THIS_ uint16_t id, IStowerGroup** out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxItemNameLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxClassAttributesLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxItemAttributesLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(ComputeFrequencyScore)(ZOLT_THIS_ double score, int32_t time, double* out)
      ZOLT_PURE;
  ZOLT_METHOD(OnInsertClass)(ZOLT_THIS_ IStowerClass* record) ZOLT_PURE;
  ZOLT_METHOD(OnModifyClass)(ZOLT_THIS_ IStowerClass* record) ZOLT_PURE;
  ZOLT_METHOD(OnRemoveClass)(ZOLT_THIS_ IStowerClass* record) ZOLT_PURE;
  ZOLT_METHOD(OnInsertItem)(ZOLT_THIS_ IStowerItem* record) ZOLT_PURE;
  ZOLT_METHOD(OnModifyItem)(ZOLT_THIS_ IStowerItem* record) ZOLT_PURE;
  ZOLT_METHOD(OnRemoveItem)(ZOLT_THIS_ IStowerItem* record) ZOLT_PURE;
  ZOLT_METHOD(OnRenameGroup)(ZOLT_THIS_ IStowerGroup* group, const char16_t* newName) ZOLT_PURE;
};
#undef ZOLT_SELF

#ifdef __cplusplus
/* The class-id helpers. StowbinIsKnownUuid: 0 for a family class (number below 1024),
 * else 1. StowbinIsValidUuid: 0 for a custom class or a family class numbered below
 * 64 whose bit is set in mask, else 1. StowbinGetPixoListUuid: the class of a list
 * kind, GUID_NULL for other kinds. Any thread. */
ZOLT_API HRESULT StowbinIsKnownUuid(const GUID& uuid);
ZOLT_API HRESULT StowbinIsValidUuid(const GUID& uuid, uint64_t mask);
ZOLT_API GUID StowbinGetPixoListUuid(StowbinPixoListKind kind);
#endif

#endif /* INTERFACES_CONTACTS_STOWBIN_H */
