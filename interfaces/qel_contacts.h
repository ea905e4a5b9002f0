/* The host's contact objects: the buddy list (IQelBuddyList, from
 * IQelSession::get_BuddyList), its groups (IQelGroup) and users (IQelUser, from the
 * session, the groups and events). Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: interface outputs carry a reference
 * for the caller; BSTR outputs are new strings the caller frees (QelStringFree);
 * VARIANT outputs are the caller's to clear (QelVarClear). Inputs stay the caller's.
 * The four IDispatch operations answer E_NOTIMPL. Every property set gives the
 * owning session for id -1; a null VARIANT gives E_POINTER and an output VARIANT is
 * cleared first. */
#ifndef INTERFACES_QEL_CONTACTS_H
#define INTERFACES_QEL_CONTACTS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelBuddyList, 0xB0CB507D, 0x95AA, 0x4937, 0x9A, 0x0A, 0x13, 0xE2, 0x2D,
                0xB4, 0x36, 0xFB)
QEL_DEFINE_GUID(IID_IQelGroup, 0xD287D067, 0xAF6F, 0x405D, 0xB1, 0x46, 0x17, 0xCF, 0xD4, 0x85,
                0x1A, 0x63)
QEL_DEFINE_GUID(IID_IQelUser, 0x7DECAD91, 0xCDCB, 0x4337, 0x92, 0x71, 0xAD, 0x5F, 0xA8, 0x97,
                0x5D, 0x35)
/* The client library's own group and user objects answer these identities (and no
 * other class does). */
QEL_DEFINE_GUID(IID_TQelGroup, 0x29217AE5, 0xB60B, 0x49F3, 0x83, 0x8E, 0xDD, 0x4D, 0xED, 0x69,
                0x48, 0x73)
QEL_DEFINE_GUID(IID_TQelUser, 0x32E48AA4, 0xE28F, 0x44D0, 0x96, 0xD3, 0xD5, 0xA5, 0x50, 0x8A,
                0x99, 0xB5)

/* Buddy-list properties (get only; other ids E_INVALIDARG). */
typedef enum QelBuddyListProp {
  QelBuddyListProp_MaxGroups = 0,          /* VT_I4 */
  QelBuddyListProp_MaxBuddies = 1,         /* VT_I4 */
  QelBuddyListProp_FixedValue = 2,         /* VT_I4, always 48 */
  QelBuddyListProp_MaxItemNameLength = 3,  /* VT_I4 */
  QelBuddyListProp_MaxBuddiesPerGroup = 4, /* VT_I4 */
  QelBuddyListProp_Ready = 5,              /* VT_BOOL: every buddy has presence data */
  QelBuddyListProp_Dirty = 6               /* VT_BOOL: changes not yet committed */
} QelBuddyListProp;

/* Group properties, -1 to 9 (others E_INVALIDARG). put: 0, 2, 7 and 8. */
typedef enum QelGroupProp {
  QelGroupProp_Session = -1,
  QelGroupProp_Name = 0,           /* VT_BSTR */
  QelGroupProp_OnlineCount = 1,    /* VT_I4: buddies online, idle or away */
  QelGroupProp_Collapsed = 2,      /* VT_BOOL */
  QelGroupProp_Attr100 = 3,        /* VT_BOOL */
  QelGroupProp_Attr106 = 4,        /* VT_BOOL */
  QelGroupProp_Attr335 = 5,        /* VT_BOOL */
  QelGroupProp_ReadOnly = 6,       /* VT_BOOL */
  QelGroupProp_Attr353 = 7,        /* VT_BSTR */
  QelGroupProp_Attr354 = 8,        /* VT_BSTR */
  QelGroupProp_IsOfflineGroup = 9  /* VT_BOOL */
} QelGroupProp;

/* A user's presence: -1 unknown, 0 offline, 1 online, 2 idle, 3 away. */
typedef int32_t QelUserState;

/* User properties (others E_INVALIDARG); 10000 + t (t below 4096) is the user's
 * buddy-art item of type t. put: 2, 5, 6, 11, 12 and 17. */
typedef enum QelUserProp {
  QelUserProp_Session = -1,
  QelUserProp_Name = 0,                 /* VT_BSTR */
  QelUserProp_FriendlyName = 2,         /* VT_BSTR */
  QelUserProp_State = 3,                /* VT_I4 QelUserState */
  QelUserProp_Flags = 4,                /* VT_UI4 */
  QelUserProp_Blocked = 5,              /* VT_BOOL */
  QelUserProp_Ignored = 6,              /* VT_BOOL */
  QelUserProp_OnlineTime = 7,           /* VT_I4 */
  QelUserProp_IdleTime = 8,             /* VT_I4 */
  QelUserProp_WarningPercent = 9,       /* VT_I4 */
  QelUserProp_HasImSegmentor = 10,      /* VT_BOOL */
  QelUserProp_EmailAddress = 11,        /* VT_BSTR */
  QelUserProp_Note = 12,                /* VT_BSTR */
  QelUserProp_FrequencyScore = 13,      /* VT_R8 */
  QelUserProp_InBuddyList = 14,         /* VT_BOOL */
  QelUserProp_TrustedAsBuddy = 15,      /* VT_BOOL */
  QelUserProp_BuddyFeedUpdateTime = 16, /* VT_DATE */
  QelUserProp_Date340 = 17,             /* VT_DATE */
  QelUserProp_BuddyFeedUrl = 18,        /* VT_BSTR */
  QelUserProp_Profile = 100,            /* RequestProperty only */
  QelUserProp_AwayMessage = 101,        /* RequestProperty only */
  QelUserProp_Capabilities = 102,       /* VT_ARRAY|VT_VARIANT of GUID texts */
  QelUserProp_Certificate = 103,        /* VT_DISPATCH IQelCertificate (signing) */
  QelUserProp_LocateInfo1024 = 110      /* RequestProperty only */
} QelUserProp;

/* IQelUser: one user (a buddy, a watched user or any named user); the same object for
 * the same normalised name while someone holds it.
 * - get_Name(out): the name as the service spells it.
 * - get_Groups(out VARIANT): VT_ARRAY|VT_VARIANT of the buddy list's groups holding
 *   the user, in list order.
 * - get_Property, put_Property: the QelUserProp table; get_Property overwrites its
 *   out VARIANT without clearing it (it may be uninitialised).
 * - RequestProperty(id, out id): the value arrives as event 121 with the transaction
 *   id; E_NOTIMPL for information this release cannot fetch.
 * - Report(anonymous, text, out id): the answer arrives as event 104 with the
 *   transaction id; E_NOTIMPL in this release.
 * Values handed out belong to the caller (VariantClear); host thread only. */
#define ZOLT_SELF IQelUser
ZOLT_INTERFACE_(IQelUser, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Name)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_Groups)(ZOLT_THIS_ VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelUserProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelUserProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(RequestProperty)(ZOLT_THIS_ QelUserProp id, int32_t* transactionId) ZOLT_PURE;
  ZOLT_METHOD(Report)(ZOLT_THIS_ VARIANT_BOOL anonymous, const char16_t* text,
                      int32_t* transactionId) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelGroup: a stored group, the generated offline group ("Offline", last) or a group
 * made by IQelSession::CreateGroup and not yet inserted (detached).
 * - get_Name(out), put_Name(name); get_Property, put_Property: the QelGroupProp table
 *   (get_Property overwrites its out VARIANT without clearing it).
 * - get_BuddyCount(out), GetBuddyByIndex(index, out), GetBuddyPosition(user, out),
 *   GetBuddyByName(name, out): E_INVALIDARG for an index outside the group, E_FAIL
 *   for a user not in it.
 * - InsertBuddy(VT_BSTR name or VT_DISPATCH user, position or -1, out or null);
 *   RemoveBuddy(index): E_ACCESSDENIED on a read-only group without attribute 106;
 *   MoveBuddy(from, to). QEL_E_ALREADY_EXISTS for a name already in the group. */
#define ZOLT_SELF IQelGroup
ZOLT_INTERFACE_(IQelGroup, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Name)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(put_Name)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelGroupProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelGroupProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(get_BuddyCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetBuddyByIndex)(ZOLT_THIS_ int32_t index, IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(GetBuddyPosition)(ZOLT_THIS_ IQelUser* user, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(InsertBuddy)(ZOLT_THIS_ VARIANT buddy, int32_t position, IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(RemoveBuddy)(ZOLT_THIS_ int32_t index) ZOLT_PURE;
  ZOLT_METHOD(MoveBuddy)(ZOLT_THIS_ int32_t from, int32_t to) ZOLT_PURE;
  ZOLT_METHOD(GetBuddyByName)(ZOLT_THIS_ const char16_t* name, IQelUser** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelBuddyList: the stored groups in stored order, then the offline group while the
 * preference "qelos.buddyList.hideOfflineGroup" is false. Positions are indexes from 0.
 * Without the stored list every operation but get_Property answers E_UNEXPECTED.
 * - get_GroupCount(out), GetGroupByIndex(index, out), GetGroupPosition(group, out),
 *   GetGroupByName(name, out), GetBuddyByName(name, out).
 * - get_Property(id, out): the QelBuddyListProp table; put_Property: E_FAIL. The
 *   out VARIANTs of get_Property and GetFrequentBuddies are overwritten, not cleared.
 * - InsertGroup(VT_BSTR name or VT_DISPATCH detached group, index or -1, out or null),
 *   RemoveGroup(index), MoveGroup(from, to), MoveBuddy(fromGroup, fromIndex, toGroup,
 *   toIndex): written to the stored list and committed; the events 201 to 206 follow.
 * - GetFrequentBuddies(count (0: 10), out VARIANT): VT_ARRAY|VT_VARIANT of users, the
 *   highest frequency score first. */
#define ZOLT_SELF IQelBuddyList
ZOLT_INTERFACE_(IQelBuddyList, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_GroupCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetGroupByIndex)(ZOLT_THIS_ int32_t index, IQelGroup** out) ZOLT_PURE;
  ZOLT_METHOD(GetGroupPosition)(ZOLT_THIS_ IQelGroup* group, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelBuddyListProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelBuddyListProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(InsertGroup)(ZOLT_THIS_ VARIANT group, int32_t index, IQelGroup** out) ZOLT_PURE;
  ZOLT_METHOD(RemoveGroup)(ZOLT_THIS_ int32_t index) ZOLT_PURE;
  ZOLT_METHOD(MoveGroup)(ZOLT_THIS_ int32_t from, int32_t to) ZOLT_PURE;
  ZOLT_METHOD(MoveBuddy)(ZOLT_THIS_ int32_t fromGroup, int32_t fromIndex, int32_t toGroup,
                         int32_t toIndex) ZOLT_PURE;
  ZOLT_METHOD(GetGroupByName)(ZOLT_THIS_ const char16_t* name, IQelGroup** out) ZOLT_PURE;
  ZOLT_METHOD(GetBuddyByName)(ZOLT_THIS_ const char16_t* name, IQelUser** out) ZOLT_PURE;
  ZOLT_METHOD(GetFrequentBuddies)(ZOLT_THIS_ int32_t count, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_CONTACTS_H */
