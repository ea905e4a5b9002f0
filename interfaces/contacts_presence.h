/* The presence manager (CLSID_BuddyManager, the manager of protocol group 3): the set
 * of watched names (buddies of the stored list and temporary buddies), one user record
 * per name kept current from the server's presence notices, and its listeners.
 * IBuddyManagerInternal is the stored-list manager's side. Usable from C.
 *
 * Threads: the session's message-queue thread only; every call and every notice is
 * made there.
 * Ownership: lists and records handed out carry one reference for the caller;
 * arguments are borrowed for the call unless an operation says it keeps them.
 * Listeners are kept raw and unregister before they go. A null out-parameter gives
 * E_POINTER. Yes/no operations answer 0 yes, 1 no. */
#ifndef INTERFACES_CONTACTS_PRESENCE_H
#define INTERFACES_CONTACTS_PRESENCE_H

#include "interfaces/contacts_stowbin.h"
#include "interfaces/session_service.h"
#include "interfaces/session_user.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IBuddyManager, 0x78018E6D, 0x4C90, 0x4113, 0x9B, 0x72, 0x96, 0x20, 0x19,
                 0x6F, 0x14, 0x57)
ZOLT_DEFINE_GUID(IID_IBuddyManagerInternal, 0x90F6989C, 0xB46A, 0x4D41, 0x80, 0x0C, 0xC8, 0x9E,
                 0x21, 0x72, 0x1E, 0xCD)
ZOLT_DEFINE_GUID(IID_IBuddyManagerListener, 0xB5006A05, 0x55F3, 0x435F, 0x92, 0xB7, 0x5F, 0xFE,
                 0xDE, 0x6B, 0xCA, 0xE9)

/* The kind of a buddy-feed subscription (the service's values). */
typedef int32_t BuddyFeedSubscription;

#ifdef __cplusplus
struct IBuddyManager;
#else
typedef struct IBuddyManager IBuddyManager;
#endif

/* IBuddyManagerListener, registered through the manager's IListenable; told at once,
 * in registration order. Arguments are lent for the call; results are ignored.
 * 1 OnBuddyInfoChange(manager, before, after, changed): a watched user's record
 *   changed; before is a copy taken before the update, after the record itself,
 *   changed the fields that differ (after.Compare(before)).
 * 2 OnBuddyListReady(manager): every buddy of the stored list has presence data; told
 *   at most once per service start, one dispatch after the notice that completed it. */
#define ZOLT_SELF IBuddyManagerListener
ZOLT_INTERFACE_(IBuddyManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnBuddyInfoChange)(ZOLT_THIS_ IBuddyManager* manager, IUser* before, IUser* after,
                                 const UserChangeMask* changed) ZOLT_PURE;
  ZOLT_METHOD(OnBuddyListReady)(ZOLT_THIS_ IBuddyManager* manager) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddyManager, after IManager's Init (E_UNEXPECTED for a null session or service):
 *  2 SetCapsFlags(flags): only while the service is offline (else E_UNEXPECTED); bit
 *    0x2 enables the ready notice.
 *  3-6 WatchTempBuddy, UnwatchTempBuddy, WatchTempBuddies, UnwatchTempBuddies: watch
 *    names without storing them; E_UNEXPECTED before the rights reply and the final
 *    start-up; 0 when some name changed and all went well, 1 when nothing changed or a
 *    later name failed, ZOLT_E_LIMIT_REACHED when the limit stopped the first name.
 *  7 IsUserWatched(name): 0 when the name is a buddy of the stored list.
 *  8 Reset(): forgets every watched name (temporary ones told to the server after
 *    the final start-up); E_UNEXPECTED with a stored list, 1 before the rights reply.
 *  9-11 GetMaxBuddies, GetMaxTempBuddies, GetMaxVyxBroadcastInfo: the rights reply's
 *    limits; E_UNEXPECTED before it.
 * 12 GetNumBuddies(out): the buddies of the stored list being watched.
 * 13 GetBuddyList(out) / 14 GetTempBuddyList(out): a new list of the watched screen
 *    names of that kind; E_FAIL when it cannot be made.
 * 15 IsReady(): 0 once the ready notice was posted since the service started.
 * 16 GetBuddySnapshot(name, out): a copy of the buddy's record; E_FAIL (and null)
 *    when the name is not watched as a buddy of the stored list.
 * 17 SubscribeToFeed(kind, data): keeps data (a reference) under the kind, sent at the
 *    final start-up; 1 when the kind is already subscribed (the first data is kept). */
#define ZOLT_IBUDDYMANAGER_METHODS                                                          \
  ZOLT_METHOD(SetCapsFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;                           \
  ZOLT_METHOD(WatchTempBuddy)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                   \
  ZOLT_METHOD(UnwatchTempBuddy)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                 \
  ZOLT_METHOD(WatchTempBuddies)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                   \
  ZOLT_METHOD(UnwatchTempBuddies)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                 \
  ZOLT_METHOD(IsUserWatched)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                    \
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(GetMaxBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetMaxTempBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                        \
  ZOLT_METHOD(GetMaxVyxBroadcastInfo)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetNumBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(GetBuddyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                        \
  ZOLT_METHOD(GetTempBuddyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                    \
  ZOLT_METHOD(IsReady)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(GetBuddySnapshot)(ZOLT_THIS_ const char16_t* name, IUser** out) ZOLT_PURE;    \
  ZOLT_METHOD(SubscribeToFeed)(ZOLT_THIS_ BuddyFeedSubscription kind, IBuffer* data) ZOLT_PURE;

#define ZOLT_SELF IBuddyManager
ZOLT_INTERFACE_(IBuddyManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;)
  ZOLT_IBUDDYMANAGER_METHODS
};
#undef ZOLT_SELF

/* IBuddyManagerInternal: what the stored-list manager calls.
 * StowbinInit(copy): the buddies of the list become the watched buddies (items marked
 *   with attribute 329 or 330 are not watched); from then on the list is in charge.
 * StowbinChange(copy, kind, class, name, item): one item change the server accepted.
 * Both answer 0; the copy and the item are lent for the call. */
#define ZOLT_SELF IBuddyManagerInternal
ZOLT_INTERFACE_(IBuddyManagerInternal, IBuddyManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;
               ZOLT_IBUDDYMANAGER_METHODS)
  ZOLT_METHOD(StowbinInit)(ZOLT_THIS_ IStowbin* stowbin) ZOLT_PURE;
  ZOLT_METHOD(StowbinChange)(ZOLT_THIS_ IStowbin* stowbin, StowbinChangeKind kind,
                             ZOLT_REF(GUID) classId, const char16_t* name, IStowerItem* item)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_PRESENCE_H */
