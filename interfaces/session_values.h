/* Value records shared by the session engine, the service managers and the client
 * API: buddy-art items (IPixoItem), GUID sets (IUuidSet), buddy-feed records
 * (IBuddyFeed) and client-upgrade notices (IUpgradeInfo). Items, sets and feeds also
 * answer IBufferable (interfaces/net_buffer.h) for their wire forms. Usable from C.
 *
 * Threads: a record is used on the thread that holds it.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) that the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller; arguments are borrowed for the call unless an operation says it keeps them. */
#ifndef INTERFACES_SESSION_VALUES_H
#define INTERFACES_SESSION_VALUES_H

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IPixoItem, 0x717F4189, 0x082A, 0x4F58, 0xA6, 0x15, 0xB5, 0x02, 0x51, 0x5C,
                 0xA0, 0xC0)
ZOLT_DEFINE_GUID(IID_IPixoItemInternal, 0x3AB74F98, 0x4365, 0x40B3, 0x99, 0x39, 0x79, 0xDB,
                 0x11, 0x48, 0xDF, 0x2C)
ZOLT_DEFINE_GUID(IID_IUuidSet, 0x4B227682, 0xA664, 0x11D2, 0x8A, 0x89, 0x00, 0x60, 0xB0, 0xA4,
                 0xB9, 0x86)
ZOLT_DEFINE_GUID(IID_IBuddyFeed, 0x005E6463, 0xE2DC, 0x4C92, 0x8B, 0x61, 0xDC, 0x39, 0x5C, 0x58,
                 0x55, 0xF5)
ZOLT_DEFINE_GUID(IID_IUpgradeInfo, 0x49DD6020, 0x4B87, 0x11D4, 0xAA, 0x63, 0x00, 0x10, 0x83,
                 0x34, 0x2C, 0x04)

/* Capability ids of the short family {0946vvvv-4C7F-11D1-8222-444553540000}: the base
 * (v = 0) and the talk capability (v = 0x1341). */
ZOLT_DEFINE_GUID(RVID_ShortCaps, 0x09460000, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_Talk, 0x09461341, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00,
                 0x00)

/* The kind of a buddy-art item (icon, sounds, location and the like); the values are
 * the buddy-art service's. -1 means not set. */
typedef int32_t PixoItemType;

/* The upgrade notices of a login reply: 1 reads nothing, 2 and 3 name two sets of
 * TLV tags. */
typedef enum UpgradeType {
  UpgradeType_None = 1,
  UpgradeType_Recommended = 2,
  UpgradeType_Required = 3
} UpgradeType;

/* Item flags as the setters make them: an id set from text, a 16-byte digest id, item
 * data. The getters test bit 0x04 (data) and bits 0x06 clear (id). */
#define PIXO_FLAGS_TEXT_ID 0x00
#define PIXO_FLAGS_DIGEST_ID 0x01
#define PIXO_FLAGS_DATA 0x04

/* The longest item data or id: its length travels in one byte. */
#define PIXO_MAX_DATA_BYTES 255

#ifdef __cplusplus
struct IPixoItem;
struct IUuidSet;
#else
typedef struct IPixoItem IPixoItem;
typedef struct IUuidSet IUuidSet;
#endif

/* IPixoItem, in slot order.
 * - GetType(out): E_UNEXPECTED while unset or for a null out. SetType(type): 0.
 * - GetFlags(out): E_UNEXPECTED for a null out.
 * - GetDataAsString(text, language): the data read as a string with info when the item
 *   holds data (flag 0x04); language may be null; otherwise E_UNEXPECTED.
 * - SetDataAsString(text, language): flags become 4. Data longer than 255 bytes is
 *   refused with ZOLT_E_TOO_LARGE and the item is unchanged; other failures E_FAIL.
 * - GetDataAsBuffer(out): the item's own data buffer (not a copy), rewound; E_POINTER
 *   for a null out; E_UNEXPECTED without data.
 * - SetDataAsBuffer(data): keeps the given buffer itself (null clears the data), flags
 *   become 4; more than 255 bytes ZOLT_E_TOO_LARGE, item unchanged.
 * - GetId(out): the id as base64 text when flags 0x06 are clear and data exists;
 *   E_POINTER for a null out; otherwise E_UNEXPECTED.
 * - SetId(base64): the decoded bytes become the id, flags 0; more than 255 bytes
 *   ZOLT_E_TOO_LARGE, item unchanged.
 * - SetIdFromDigest(size, digest): size must be 16 (else E_INVALIDARG); flags 1.
 * - SetIdFromComputedDigest(content): the MD5 of the content's whole bytes as the id.
 * - Clone(out): a new item with the same type and flags and a clone of the data
 *   (shared copy-on-write); E_POINTER, E_OUTOFMEMORY.
 * - IsEqual(other): 0 when equal, 1 when not; a null other equals an item without data
 *   or with empty data. */
#define ZOLT_SELF IPixoItem
ZOLT_INTERFACE_(IPixoItem, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetType)(ZOLT_THIS_ PixoItemType* out) ZOLT_PURE;
  ZOLT_METHOD(SetType)(ZOLT_THIS_ PixoItemType type) ZOLT_PURE;
  ZOLT_METHOD(GetFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetDataAsString)(ZOLT_THIS_ char16_t** text, char16_t** language) ZOLT_PURE;
  ZOLT_METHOD(SetDataAsString)(ZOLT_THIS_ const char16_t* text, const char16_t* language)
      ZOLT_PURE;
  ZOLT_METHOD(GetDataAsBuffer)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetDataAsBuffer)(ZOLT_THIS_ IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(GetId)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetId)(ZOLT_THIS_ const char16_t* base64) ZOLT_PURE;
  ZOLT_METHOD(SetIdFromDigest)(ZOLT_THIS_ int32_t size, const uint8_t* digest) ZOLT_PURE;
  ZOLT_METHOD(SetIdFromComputedDigest)(ZOLT_THIS_ IBuffer* content) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IPixoItem** out) ZOLT_PURE;
  ZOLT_METHOD(IsEqual)(ZOLT_THIS_ IPixoItem* other) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoItemInternal: InternalCompare(type, flags, data): 0 when the item's type and
 * flags equal these and its data equals data (a null buffer equals an empty one),
 * else 1. */
#define ZOLT_SELF IPixoItemInternal
ZOLT_INTERFACE_(IPixoItemInternal, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(InternalCompare)(ZOLT_THIS_ PixoItemType type, uint32_t flags, IBuffer* data)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IUuidSet, in slot order. Each GUID is in the set at most once.
 * - GetCount(out): E_POINTER for a null out.
 * - GetUuids(count, out): the first count GUIDs in the set's order; E_POINTER for a
 *   null out, E_INVALIDARG for a count above the size.
 * - AddUuid: 0 added, 1 already there. RemoveUuid: 0 removed, 1 absent.
 * - ContainsUuid: 0 present, 1 absent.
 * - Clone(out): a new set with the same GUIDs; E_POINTER.
 * - IsEqual(other): 0 when other (null counts as empty) holds the same GUIDs, else 1. */
#define ZOLT_SELF IUuidSet
ZOLT_INTERFACE_(IUuidSet, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetUuids)(ZOLT_THIS_ int32_t count, GUID* out) ZOLT_PURE;
  ZOLT_METHOD(AddUuid)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;
  ZOLT_METHOD(RemoveUuid)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;
  ZOLT_METHOD(ContainsUuid)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IUuidSet** out) ZOLT_PURE;
  ZOLT_METHOD(IsEqual)(ZOLT_THIS_ IUuidSet* other) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddyFeed: the strings and time of one buddy-feed entry; the record is written by
 * IBufferable::Dump (Load is not offered). Both setters copy their texts (null counts
 * as empty) and give 0. */
#define ZOLT_SELF IBuddyFeed
ZOLT_INTERFACE_(IBuddyFeed, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetFeedInfo)(ZOLT_THIS_ const char16_t* feed1, const char16_t* feed2,
                           const char16_t* feed3, const char16_t* feed4) ZOLT_PURE;
  ZOLT_METHOD(SetItemInfo)(ZOLT_THIS_ const char16_t* item1, const char16_t* item2,
                           const char16_t* item3, const char16_t* item4, const char16_t* item5,
                           int32_t time) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IUpgradeInfo, in slot order.
 * - Init(block, type): clears the notice and reads it from a login reply's TLVs; 0 when
 *   a notice of that type was found, 1 when not (always for type 1), E_INVALIDARG for a
 *   type other than 1 to 3.
 * - GetBuildNumber(out): E_POINTER for a null out.
 * - GetVersionString, GetInfoUrl, GetDownloadUrl, GetSerialNumber(out): a copy and 0;
 *   null and 1 when the field is empty; E_POINTER for a null out. */
#define ZOLT_SELF IUpgradeInfo
ZOLT_INTERFACE_(IUpgradeInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ITlvBlock* block, UpgradeType type) ZOLT_PURE;
  ZOLT_METHOD(GetBuildNumber)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetVersionString)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetInfoUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetDownloadUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetSerialNumber)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_VALUES_H */
