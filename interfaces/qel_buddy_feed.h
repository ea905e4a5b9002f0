/* Buddy feeds: the host publishes items to the signed-on user's feed. The session's
 * buddy-feed manager (IQelBuddyFeedManager, session property 43) makes empty feed
 * objects (IQelBuddyFeed) and pushes them; the answer arrives as event 122
 * (OnBuddyFeedPushResult) with the transaction id Push handed out. Usable from C and
 * C++.
 *
 * Threads: the session's thread only. Ownership: interface outputs carry a reference
 * for the caller; VARIANT outputs are the caller's to clear (QelVarClear) and are
 * zeroed first, their old content not freed (E_POINTER for a null one); inputs stay
 * the caller's. The four
 * IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_BUDDY_FEED_H
#define INTERFACES_QEL_BUDDY_FEED_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelBuddyFeed, 0xB55DE6B0, 0x1F0C, 0x430B, 0x94, 0x9A, 0x76, 0x81, 0xBE, 0x9C,
                0x96, 0xE7)
QEL_DEFINE_GUID(IID_IQelBuddyFeedManager, 0x9A1F6AD2, 0x6840, 0x4563, 0xBA, 0x66, 0xBA, 0xE5,
                0xB2, 0x33, 0x39, 0x0E)
/* The library's own feed objects answer this identity (and no other class does). */
QEL_DEFINE_GUID(IID_TQelBuddyFeed, 0xEA0BE130, 0xB158, 0x421B, 0xB5, 0xF9, 0x00, 0x82, 0xE5, 0x9E,
                0xF8, 0xBF)

/* The nine strings of a feed object (VT_BSTR, empty at first): 0 to 3 describe the
 * feed, 1000 to 1004 the item. Other ids E_INVALIDARG. */
typedef enum QelBuddyFeedProp {
  QelBuddyFeedProp_Feed0 = 0,
  QelBuddyFeedProp_Feed1 = 1,
  QelBuddyFeedProp_Feed2 = 2,
  QelBuddyFeedProp_Feed3 = 3, /* sent only when not empty */
  QelBuddyFeedProp_Item0 = 1000,
  QelBuddyFeedProp_Item1 = 1001,
  QelBuddyFeedProp_Item2 = 1002, /* sent only when not empty */
  QelBuddyFeedProp_Item3 = 1003, /* sent only when not empty */
  QelBuddyFeedProp_Item4 = 1004  /* sent only when not empty */
} QelBuddyFeedProp;

/* IQelBuddyFeed: get_Property(id, out) gives a copy of the string; put_Property(id,
 * value) empties it, then keeps the value converted to text (VT_EMPTY leaves it empty;
 * a failed conversion is returned and leaves it empty). */
#define ZOLT_SELF IQelBuddyFeed
ZOLT_INTERFACE_(IQelBuddyFeed, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelBuddyFeedProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelBuddyFeedProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelBuddyFeedManager:
 * - CreateBuddyFeed(out): a new empty feed object (E_POINTER for a null out).
 * - Push(feed, out id): publishes the feed's item with the server's current time and
 *   stores a new transaction id in *id (null allowed). E_INVALIDARG for a null feed or
 *   one not made by CreateBuddyFeed (no id taken); E_UNEXPECTED once the session is gone;
 *   E_FAIL while the session cannot push; otherwise the core's result. Pushing does
 *   not change the feed's strings. */
#define ZOLT_SELF IQelBuddyFeedManager
ZOLT_INTERFACE_(IQelBuddyFeedManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(CreateBuddyFeed)(ZOLT_THIS_ IQelBuddyFeed** out) ZOLT_PURE;
  ZOLT_METHOD(Push)(ZOLT_THIS_ IQelBuddyFeed* feed, int32_t* transactionId) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_BUDDY_FEED_H */
