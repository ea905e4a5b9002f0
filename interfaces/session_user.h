/* IUser: what the system knows about one user (screen name, presence, times,
 * capabilities, buddy art, the account's own settings), each field valid or not
 * under a mask of valid fields, so that a record can carry a partial update and be
 * merged into another. The record is CLSID_User (interfaces/class_ids.h); it also
 * answers IUserInternal and IBufferable (Load reads the protocol's user-information
 * block, Dump writes the TLVs a client sets about itself; the kind is ignored).
 * Usable from C.
 *
 * Threads: a record is used on one thread; it has no locks.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) that the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller; interfaces given to setters are kept with a reference of the record's own.
 *
 * Results of the typed getters: 0 and the value; E_POINTER for a null out;
 * E_UNEXPECTED when the field is not valid (some getters answer 1 instead, as noted).
 * Typed setters: 0 when stored (the field becomes valid); 1 when the field was valid
 * with an equal value already (nothing changes). */
#ifndef INTERFACES_SESSION_USER_H
#define INTERFACES_SESSION_USER_H

#include "interfaces/messaging_segmentor.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"
#include "interfaces/session_values.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IUser, 0xDCAFEE49, 0x4148, 0x4D16, 0xBF, 0x05, 0x76, 0x62, 0x91, 0x31, 0x0B,
                 0x1D)
ZOLT_DEFINE_GUID(IID_IUserInternal, 0x9D2A7FC5, 0x15F3, 0x4A2B, 0xB8, 0xA3, 0xEC, 0xF1, 0x45,
                 0x93, 0x1D, 0x7F)

/* Bits of the valid-field mask. */
typedef enum UserField {
  UserField_ScreenName = 0x1,
  UserField_WarningPercent = 0x2,
  UserField_Flags = 0x4,
  UserField_OnlineSinceTime = 0x8,
  UserField_IdleSinceTime = 0x10,
  UserField_Alias = 0x20,
  UserField_RealIpAddress = 0x40,
  UserField_Status = 0x80,
  UserField_ClientType = 0x100,
  UserField_VyxInfo = 0x200,
  UserField_VyxBroadcastInfo = 0x400,
  UserField_Capabilities = 0x800,
  UserField_ProfileTime = 0x1000,
  UserField_AwayMessageTime = 0x2000,
  UserField_CertificateDigest = 0x4000,
  UserField_PixoItems = 0x8000,
  UserField_ParentalControls = 0x10000,
  UserField_Subscriptions = 0x20000,
  UserField_NewUnreadMailCount = 0x40000,
  UserField_ImSegmentor = 0x80000,
  UserField_InstanceNum = 0x100000,
  UserField_BuddyFeedUpdateTime = 0x200000,
  UserField_LocateInfo1024Time = 0x400000
} UserField;

/* The kinds of locate information a record indexes (one bit each; values of the user
 * information subsystem). */
typedef enum LocateInfoType {
  LocateInfoType_Profile = 1,
  LocateInfoType_AwayMessage = 2,
  LocateInfoType_Capabilities = 4,
  LocateInfoType_Certificate = 8,
  LocateInfoType_Places = 16,
  LocateInfoType_Text1024 = 1024
} LocateInfoType;

/* The instance number of a record that has none. */
#define kInvalidInstanceNumber (-1)

/* User class flags: online when any of 0x04, 0x08, 0x10, 0x80 is set; away with 0x20. */
#define USER_FLAGS_ONLINE_MASK 0x9Cu
#define USER_FLAGS_AWAY 0x20u

/* Result of a.Compare(b): added = valid in a only, changed = valid in both with
 * different values, removed = valid in b only. */
typedef struct UserChangeMask {
  uint32_t added;
  uint32_t changed;
  uint32_t removed;
} UserChangeMask;

#ifdef __cplusplus
struct IUser;
#else
typedef struct IUser IUser;
#endif

/* What Compare hands to the other record's InternalCompare: the valid mask and the
 * compared fields of one record, borrowed from it for the call. locateTimes are those
 * of the types 1, 2 and 1024. */
typedef struct UserFieldSnapshot {
  uint32_t validFields;
  const char16_t* screenName;
  const char16_t* alias;
  int32_t warningPercent;
  uint32_t flags;
  int32_t status;
  int32_t onlineSinceTime;
  int32_t idleSinceTime;
  int32_t locateTimes[3];
  int32_t buddyFeedUpdateTime;
  int32_t clientType;
  const char16_t* realIpAddress;
  uint32_t parentalControls;
  uint32_t subscriptions;
  IBuffer* vyxInfo;
  IBuffer* vyxBroadcastInfo;
  IUuidSet* capabilities;
  IBuffer* certificateDigest;
  IObjectList* pixoItems;
  int32_t newUnreadMailCount;
  IImSegmentor* imSegmentor;
} UserFieldSnapshot;

/* IUser, in slot order.
 * - Clone(out): a new record sharing the interface-valued fields; Merge(other): copies
 *   the other's valid fields in; Compare(other, out): the change masks (a null other
 *   or out E_POINTER). Clear(): every field invalid.
 * - GetValidFields(out); AreFieldsValid(mask): 0 when every bit is valid, else 1;
 *   InvalidateFields(mask): 0.
 * - IsOnline, IsIdle, IsAway: 0 yes, 1 no.
 * - GetInstanceNum: the instance number whatever the mask (-1 when none).
 * - SetWarningPercent: a value outside 0 to 100 gives E_INVALIDARG.
 * - GetOnlineSinceTime, GetBuddyFeedUpdateTime, GetLocateTime, GetAwayTime,
 *   GetProfileTime answer 1 where a field is not valid; GetIdleSinceTime answers 1 for
 *   a valid 0. GetOnlineTime and GetIdleTime: seconds since, by the local clock.
 * - GetRealIpAddress(address, port): the port is given only with the address.
 * - GetCapabilities: the held set; an online record without one gives a new empty set;
 *   E_UNEXPECTED offline. SetCapabilities(null) makes the field invalid.
 * - GetLocateDigest: type 8 only (else E_INVALIDARG). GetLocateInfo: the cached object;
 *   without one E_UNEXPECTED when the user has such information, ZOLT_E_NOT_FOUND when not.
 *   Get/SetLocateInfo refuse a type that is not one bit (E_INVALIDARG).
 * - GetPixoItem: E_FAIL when no item has the type; SetPixoItem: null E_UNEXPECTED,
 *   1 when an equal item is held. GetAllPixoItems: the record's own list.
 * - The id-based accessors (GetIntegerField to SetBufferField): E_NOTIMPL. */
#define ZOLT_SELF IUser
#define ZOLT_IUSER_METHODS                                                                    \
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IUser** out) ZOLT_PURE;                                       \
  ZOLT_METHOD(Merge)(ZOLT_THIS_ IUser* other) ZOLT_PURE;                                      \
  ZOLT_METHOD(Compare)(ZOLT_THIS_ IUser* other, UserChangeMask* out) ZOLT_PURE;               \
  ZOLT_METHOD(Clear)(ZOLT_THIS) ZOLT_PURE;                                                    \
  ZOLT_METHOD(GetValidFields)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(AreFieldsValid)(ZOLT_THIS_ uint32_t mask) ZOLT_PURE;                            \
  ZOLT_METHOD(InvalidateFields)(ZOLT_THIS_ uint32_t mask) ZOLT_PURE;                          \
  ZOLT_METHOD(IsOnline)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(IsIdle)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(IsAway)(ZOLT_THIS) ZOLT_PURE;                                                   \
  ZOLT_METHOD(GetScreenName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetScreenName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                      \
  ZOLT_METHOD(GetAlias)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                                 \
  ZOLT_METHOD(SetAlias)(ZOLT_THIS_ const char16_t* alias) ZOLT_PURE;                          \
  ZOLT_METHOD(GetInstanceNum)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetWarningPercent)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetWarningPercent)(ZOLT_THIS_ int32_t percent) ZOLT_PURE;                       \
  ZOLT_METHOD(GetFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                                  \
  ZOLT_METHOD(SetFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;                                 \
  ZOLT_METHOD(GetStatus)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                  \
  ZOLT_METHOD(SetStatus)(ZOLT_THIS_ int32_t status) ZOLT_PURE;                                \
  ZOLT_METHOD(GetOnlineSinceTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                         \
  ZOLT_METHOD(SetOnlineSinceTime)(ZOLT_THIS_ int32_t time) ZOLT_PURE;                         \
  ZOLT_METHOD(GetIdleSinceTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(SetIdleSinceTime)(ZOLT_THIS_ int32_t time) ZOLT_PURE;                           \
  ZOLT_METHOD(GetOnlineTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(SetOnlineTime)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;                           \
  ZOLT_METHOD(GetIdleTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                \
  ZOLT_METHOD(SetIdleTime)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;                             \
  ZOLT_METHOD(GetBuddyFeedUpdateTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                     \
  ZOLT_METHOD(GetLocateTime)(ZOLT_THIS_ LocateInfoType type, int32_t* out) ZOLT_PURE;         \
  ZOLT_METHOD(GetAwayTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                \
  ZOLT_METHOD(GetProfileTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetRealIpAddress)(ZOLT_THIS_ char16_t** address, int32_t* port) ZOLT_PURE;      \
  ZOLT_METHOD(SetRealIpAddress)(ZOLT_THIS_ const char16_t* address, int32_t port) ZOLT_PURE;  \
  ZOLT_METHOD(GetParentalControls)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                       \
  ZOLT_METHOD(SetParentalControls)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;                      \
  ZOLT_METHOD(GetSubscriptions)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetSubscriptions)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;                         \
  ZOLT_METHOD(GetCapabilities)(ZOLT_THIS_ IUuidSet** out) ZOLT_PURE;                          \
  ZOLT_METHOD(SetCapabilities)(ZOLT_THIS_ IUuidSet* caps) ZOLT_PURE;                          \
  ZOLT_METHOD(GetLocateDigest)(ZOLT_THIS_ LocateInfoType type, IBuffer** out) ZOLT_PURE;      \
  ZOLT_METHOD(GetLocateInfo)(ZOLT_THIS_ LocateInfoType type, IUnknown** out) ZOLT_PURE;       \
  ZOLT_METHOD(SetLocateInfo)(ZOLT_THIS_ LocateInfoType type, IUnknown* info) ZOLT_PURE;       \
  ZOLT_METHOD(GetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem** out) ZOLT_PURE;          \
  ZOLT_METHOD(SetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem* item) ZOLT_PURE;          \
  ZOLT_METHOD(GetAllPixoItems)(ZOLT_THIS_ IObjectList** out) ZOLT_PURE;                       \
  ZOLT_METHOD(GetNewUnreadMailCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                      \
  ZOLT_METHOD(SetNewUnreadMailCount)(ZOLT_THIS_ int32_t count) ZOLT_PURE;                     \
  ZOLT_METHOD(GetImSegmentor)(ZOLT_THIS_ IImSegmentor** out) ZOLT_PURE;                       \
  ZOLT_METHOD(SetImSegmentor)(ZOLT_THIS_ IImSegmentor* segmentor) ZOLT_PURE;                  \
  ZOLT_METHOD(GetClientType)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(SetClientType)(ZOLT_THIS_ int32_t type) ZOLT_PURE;                              \
  ZOLT_METHOD(GetVyxInfo)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                                \
  ZOLT_METHOD(SetVyxInfo)(ZOLT_THIS_ IBuffer* info) ZOLT_PURE;                                \
  ZOLT_METHOD(GetVyxBroadcastInfo)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                       \
  ZOLT_METHOD(SetVyxBroadcastInfo)(ZOLT_THIS_ IBuffer* info, uint32_t flags) ZOLT_PURE;       \
  ZOLT_METHOD(GetVyxBroadcastFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetIntegerField)(ZOLT_THIS_ UserField field, int32_t* out) ZOLT_PURE;           \
  ZOLT_METHOD(SetIntegerField)(ZOLT_THIS_ UserField field, int32_t value) ZOLT_PURE;          \
  ZOLT_METHOD(GetUnsignedIntegerField)(ZOLT_THIS_ UserField field, uint32_t* out) ZOLT_PURE;  \
  ZOLT_METHOD(SetUnsignedIntegerField)(ZOLT_THIS_ UserField field, uint32_t value) ZOLT_PURE; \
  ZOLT_METHOD(GetStringField)(ZOLT_THIS_ UserField field, char16_t** out) ZOLT_PURE;          \
  ZOLT_METHOD(SetStringField)(ZOLT_THIS_ UserField field, const char16_t* value) ZOLT_PURE;   \
  ZOLT_METHOD(GetBufferField)(ZOLT_THIS_ UserField field, IBuffer** out) ZOLT_PURE;           \
  ZOLT_METHOD(SetBufferField)(ZOLT_THIS_ UserField field, IBuffer* value) ZOLT_PURE;
ZOLT_INTERFACE_(IUser, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IUSER_METHODS
};
#undef ZOLT_SELF

/* IUserInternal, after IUser:
 * - InternalCompare(snapshot, out): this record against the snapshot of another:
 *   added = snapshot's bits not valid here, removed = bits valid here only, changed =
 *   bits valid in both with different values. E_POINTER for null arguments.
 * - GetCurrentInstanceNum(out): E_UNEXPECTED while it is -1; E_POINTER for a null out. */
#define ZOLT_SELF IUserInternal
ZOLT_INTERFACE_(IUserInternal, IUser) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IUSER_METHODS)
  ZOLT_METHOD(InternalCompare)(ZOLT_THIS_ const UserFieldSnapshot* snapshot, UserChangeMask* out)
      ZOLT_PURE;
  ZOLT_METHOD(GetCurrentInstanceNum)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SESSION_USER_H */
