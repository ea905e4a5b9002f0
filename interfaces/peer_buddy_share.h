/* Buddy-list sharing: IBuddySharingSession, one exchange of buddy groups sent to a peer
 * inside a rendezvous proposal (made by IBuddySharingAgent), its listener
 * IBuddySharingSessionListener (registered through the session's IListenable), and the
 * buddy records IBuddyShareInfo / IBuddyShareInfoInternal (CLSID_BuddyShareInfo).
 * Usable from C.
 *
 * Threads: the owning sign-on session's thread only; listeners are called there,
 * inside the session's own calls and its proposal's events.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; lists handed out carry one reference for the caller; arguments are
 * borrowed for the call (lists given to AddGroup and AddGroupWithInfo are copied, the
 * buddy records in them shared). The session holds its listeners raw: a listener
 * unregisters before it goes. */
#ifndef INTERFACES_PEER_BUDDY_SHARE_H
#define INTERFACES_PEER_BUDDY_SHARE_H

#include "interfaces/net_error.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_session.h" /* RendezvousState */

ZOLT_DEFINE_GUID(IID_IBuddySharingSession, 0x0D01CB71, 0x007C, 0x46F4, 0x91, 0xC9, 0x26, 0xF5,
                 0xCD, 0xDB, 0x46, 0x16)
ZOLT_DEFINE_GUID(IID_IBuddySharingSessionListener, 0x036CC01A, 0xDFD9, 0x4DBA, 0xB6, 0x7C, 0x20,
                 0xE4, 0xD9, 0xBD, 0xE7, 0x02)
ZOLT_DEFINE_GUID(IID_IBuddyShareInfo, 0x962B1CA2, 0x626B, 0x43FF, 0xB9, 0xBE, 0x91, 0x14, 0x9E,
                 0xC5, 0x9B, 0x7E)
ZOLT_DEFINE_GUID(IID_IBuddyShareInfoInternal, 0x35E5CA12, 0xA86A, 0x4BDE, 0xAE, 0xFB, 0x12, 0xAE,
                 0x43, 0x9C, 0x50, 0xDD)
/* The session's class id: exported, not registered (only the agent makes sessions). */
ZOLT_DEFINE_GUID(CLSID_BuddySharingSession, 0x6DDF3545, 0xC027, 0x42F2, 0x91, 0xB6, 0x40, 0x1B,
                 0x8D, 0x52, 0x7C, 0xB0)

/* IBufferable kinds of a buddy record: its user name (U16 length, UTF-8) and its
 * friendly name (TLV 1 in UTF-8; read back from a U16-length-prefixed TLV block). */
#define BuddyShareInfoKind_UserName 10001
#define BuddyShareInfoKind_FriendlyName 10002

/* How an exchange ended; the values are the rendezvous error codes of the same
 * numbers (RendezvousError_*), 0 a normal end. */
typedef int32_t BuddySharingResult;

#ifdef __cplusplus
struct IBuddyShareInfo;
#else
typedef struct IBuddyShareInfo IBuddyShareInfo;
#endif

/* IBuddySharingSession, in slot order:
 * - AddGroup(name, user names) and AddGroupWithInfo(name, list of IBuddyShareInfo):
 *   one group more, at the end. E_POINTER for a null list, E_FAIL for an empty name,
 *   ZOLT_E_ALREADY_EXISTS for a name equal to an existing group's ignoring case,
 *   E_UNEXPECTED for a list that is neither an object list nor a string list.
 * - Accept(), Reject(reason): answer the peer's proposal (E_UNEXPECTED without one, or
 *   once the exchange has ended); listeners then hear 500 and 0, or 0.
 * - GetGroupCount(out).
 * - GetGroup(index, name, user names) and GetGroupWithInfo(index, name, buddy
 *   records): a copy of the name and a new list. E_POINTER for a null out,
 *   E_INVALIDARG for an index outside 0 to count - 1, E_OUTOFMEMORY when the name
 *   cannot be copied.
 * - Close(): drops the groups and the proposal. */
#define ZOLT_SELF IBuddySharingSession
ZOLT_INTERFACE_(IBuddySharingSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(AddGroup)(ZOLT_THIS_ const char16_t* name, IStringList* userNames) ZOLT_PURE;
  ZOLT_METHOD(AddGroupWithInfo)(ZOLT_THIS_ const char16_t* name, IObjectList* buddies) ZOLT_PURE;
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;
  ZOLT_METHOD(GetGroupCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetGroup)(ZOLT_THIS_ int32_t index, char16_t** name, IStringList** userNames)
      ZOLT_PURE;
  ZOLT_METHOD(GetGroupWithInfo)(ZOLT_THIS_ int32_t index, char16_t** name, IObjectList** buddies)
      ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddySharingSessionListener: OnStateChange(session, state, error or null). Every
 * exchange ends with exactly one state 0, preceded by 500 when it was accepted; the
 * error, when there is one, is of category 10 (Rendezvous) with the result as code
 * and the peer's reason (reject, cancel) as subcode. */
#define ZOLT_SELF IBuddySharingSessionListener
ZOLT_INTERFACE_(IBuddySharingSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IBuddySharingSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddyShareInfo: GetUserName(out), SetUserName(text), GetFriendlyName(out),
 * SetFriendlyName(text). The getters hand out copies (E_POINTER for a null out,
 * E_OUTOFMEMORY when the copy fails). */
#define ZOLT_IBUDDYSHAREINFO_METHODS                                          \
  ZOLT_METHOD(GetUserName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;              \
  ZOLT_METHOD(SetUserName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;        \
  ZOLT_METHOD(GetFriendlyName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;          \
  ZOLT_METHOD(SetFriendlyName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;

#define ZOLT_SELF IBuddyShareInfo
ZOLT_INTERFACE_(IBuddyShareInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IBUDDYSHAREINFO_METHODS
};
#undef ZOLT_SELF

/* IBuddyShareInfoInternal = IBuddyShareInfo plus HasAdditionalInfo(): 0 when the
 * friendly name is not empty, 1 when it is. */
#define ZOLT_SELF IBuddyShareInfoInternal
ZOLT_INTERFACE_(IBuddyShareInfoInternal, IBuddyShareInfo) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IBUDDYSHAREINFO_METHODS)
  ZOLT_METHOD(HasAdditionalInfo)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_BUDDY_SHARE_H */
