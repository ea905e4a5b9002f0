/* The presence manager of protocol group 3 (IBuddyManager; class
 * CLSID_BuddyManager) and its listener IBuddyManagerListener (through IListenable).
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer. A manager not built yet is a shell
 * (core/messaging/core_shells.h): its set-up calls succeed and do nothing, its other
 * operations answer 0x80000001. Usable from C. */
#ifndef INTERFACES_CONTACTS_BUDDY_MANAGER_H
#define INTERFACES_CONTACTS_BUDDY_MANAGER_H

#include "interfaces/net_lists.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IBuddyManager, 0x1DE02042, 0x66B8, 0x482C, 0x91, 0x71, 0x60, 0xC9, 0x91, 0xBA,
                 0x57, 0x71)
ZOLT_DEFINE_GUID(IID_IBuddyManagerListener, 0x090BEED2, 0x9035, 0x4978, 0xBD, 0xDB, 0xD4, 0xAA,
                 0x9B, 0x3B, 0x47, 0x0A)

typedef int32_t BuddyFeedSubscription;

#ifdef __cplusplus
struct IBuddyManager;
#else
typedef struct IBuddyManager IBuddyManager;
#endif

/* IBuddyManager, after IManager's Init: SetCapsFlags(flags) (before the service
 * connects), WatchTempBuddy(name), UnwatchTempBuddy(name), WatchTempBuddies(names),
 * UnwatchTempBuddies(names), IsUserWatched(name) (0 when watched as a stored buddy),
 * Reset(), GetMaxBuddies(out), GetMaxTempBuddies(out), GetMaxVyxBroadcastInfo(out),
 * GetNumBuddies(out), GetBuddyList(out), GetTempBuddyList(out), IsReady() (0 when the
 * ready notice went out), GetBuddySnapshot(name, out clone), SubscribeToFeed(kind,
 * data). */
#define ZOLT_SELF IBuddyManager
ZOLT_INTERFACE_(IBuddyManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(SetCapsFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(WatchTempBuddy)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(UnwatchTempBuddy)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(WatchTempBuddies)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;
  ZOLT_METHOD(UnwatchTempBuddies)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;
  ZOLT_METHOD(IsUserWatched)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetMaxBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxTempBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxVyxBroadcastInfo)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetNumBuddies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetBuddyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;
  ZOLT_METHOD(GetTempBuddyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;
  ZOLT_METHOD(IsReady)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetBuddySnapshot)(ZOLT_THIS_ const char16_t* name, IUser** out) ZOLT_PURE;
  ZOLT_METHOD(SubscribeToFeed)(ZOLT_THIS_ BuddyFeedSubscription kind, IBuffer* data) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddyManagerListener: OnBuddyInfoChange(manager, before, after, changed): a
 * watched user's record changed (before is a clone taken first); OnBuddyListReady(manager):
 * every stored buddy has presence data. */
#define ZOLT_SELF IBuddyManagerListener
ZOLT_INTERFACE_(IBuddyManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnBuddyInfoChange)
  (ZOLT_THIS_ IBuddyManager* manager, IUser* before, IUser* after, const UserChangeMask* changed)
      ZOLT_PURE;
  ZOLT_METHOD(OnBuddyListReady)(ZOLT_THIS_ IBuddyManager* manager) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_BUDDY_MANAGER_H */
