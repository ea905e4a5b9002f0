/* File sharing for hosts: IQelFileSharingManager (IQelSession::GetSecondaryManager(4))
 * browses another user's shared folders; each browse, of a peer's shares or of ours by
 * a peer, is an IQelFileSharingSession (a secondary session of service 4), and each entry
 * of the peer's listing an IQelFileSharingItem through which the host asks for
 * sub-listings and downloads. The folders we publish come from the string preferences
 * "qelos.fileSharing.sharedItems.0", ".1" and on, up to the first unset one.
 * Usable from C and C++.
 *
 * Threads: the session's thread only; the access hook is called there too.
 * Ownership: interface outputs carry a reference for the caller; VARIANT outputs are
 * the caller's to clear (QelVarClear), cleared first; inputs stay the caller's. The four
 * IDispatch operations answer E_NOTIMPL.
 * Events: 302 (a shared folder is missing), 800 (a queued listing arrived), 801 (a
 * requested download started a file), 501 and 704 through the session's transfer. */
#ifndef INTERFACES_QEL_FILE_SHARING_H
#define INTERFACES_QEL_FILE_SHARING_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelFileSharingManager, 0x62F6A9D0, 0xE923, 0x11D7, 0x90, 0xDB, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)
QEL_DEFINE_GUID(IID_IQelFileSharingSession, 0x8178BC68, 0xE923, 0x11D7, 0x89, 0xBB, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)
QEL_DEFINE_GUID(IID_IQelFileSharingItem, 0x7AAA9B22, 0xE923, 0x11D7, 0x9F, 0xF5, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)
QEL_DEFINE_GUID(IID_IQelAccessControlHook, 0x83A57DCF, 0xE2F6, 0x4E03, 0x86, 0x7D, 0x5C, 0x7A,
                0x98, 0x1A, 0x5A, 0x0B)

#define QelSecondarySessionServiceId_FileSharing 4

/* Where a sharing session stands. */
typedef enum QelFileSharingMode {
  QelFileSharingMode_Serving = 1,      /* the peer browses our shares */
  QelFileSharingMode_AwaitingRoot = 2, /* waiting for the peer's root listing */
  QelFileSharingMode_Idle = 3,         /* ready for the next queued request */
  QelFileSharingMode_Listing = 4,      /* a listing request runs */
  QelFileSharingMode_Downloading = 5   /* a file or folder request runs */
} QelFileSharingMode;

/* Item properties; only LocalPath can be put (VT_EMPTY empties it, anything else is
 * taken as text). Other ids E_INVALIDARG. */
typedef enum QelFileSharingItemProp {
  QelFileSharingItemProp_IsFolder = 0,         /* VT_BOOL: a folder or a share */
  QelFileSharingItemProp_ItemCount = 1,        /* VT_I4; E_FAIL once detached */
  QelFileSharingItemProp_LocalPath = 2,        /* VT_BSTR: where a download goes */
  QelFileSharingItemProp_Parent = 3,           /* VT_DISPATCH, null at the root */
  QelFileSharingItemProp_Name = 4,             /* VT_BSTR */
  QelFileSharingItemProp_RemotePath = 5,       /* VT_BSTR, folders end in "/" */
  QelFileSharingItemProp_Size = 6,             /* VT_CY: the byte count */
  QelFileSharingItemProp_Value0808 = 7,        /* VT_I4 */
  QelFileSharingItemProp_LastWord = 8,         /* VT_UI4 */
  QelFileSharingItemProp_Value0707 = 9,        /* VT_I4 */
  QelFileSharingItemProp_Time0202 = 10,        /* VT_DATE */
  QelFileSharingItemProp_ModificationTime = 11, /* VT_DATE */
  QelFileSharingItemProp_SharingSession = 12   /* VT_DISPATCH */
} QelFileSharingItemProp;

/* Session properties from 1000; below 999 those of the session's transfer
 * (QelSecondarySessionProp and QelFileXferSessionProp's shared ids). */
typedef enum QelFileSharingSessionProp {
  QelFileSharingSessionProp_CanStop = 1000,          /* VT_BOOL */
  QelFileSharingSessionProp_FileXferSession = 1001,  /* VT_DISPATCH IQelFileXferSession */
  QelFileSharingSessionProp_RootItemCount = 1002,    /* VT_I4 */
  QelFileSharingSessionProp_CurrentItem = 1003,      /* VT_DISPATCH while a download runs */
  QelFileSharingSessionProp_AccessControlHook = 1004 /* VT_UNKNOWN, put; VT_EMPTY removes */
} QelFileSharingSessionProp;

#ifdef __cplusplus
struct IQelSession;
struct IQelFileSharingItem;
#else
typedef struct IQelSession IQelSession;
typedef struct IQelFileSharingItem IQelFileSharingItem;
#endif

/* IQelAccessControlHook: the host's say on each item a peer asks of our shares while
 * the permission is "ask". CheckAccess(session, peer, item (VT_BSTR: the local path),
 * out allowed); allowed starts true; a failing call refuses the item. */
#define ZOLT_SELF IQelAccessControlHook
ZOLT_INTERFACE_(IQelAccessControlHook, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(CheckAccess)(ZOLT_THIS_ IQelSession* session, const char16_t* peerName,
                           VARIANT item, VARIANT_BOOL* allowed) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelFileSharingItem, in slot order:
 * - get_Property(id, out), put_Property(id, value): QelFileSharingItemProp.
 * - RequestListing(out id, optional): queues a listing of the item; event 800 when it
 *   arrives. Without id the request carries 0. QEL_E_ALREADY_EXISTS while queued.
 * - GetItemByIndex(index, out item): the index-th entry below this folder; the same
 *   object while somebody holds it. The listing's errors as they are.
 * - RequestXfer(out id, optional): queues a download to LocalPath (by default the
 *   download folder joined with the item's name); events 801 and 704. E_FAIL for a
 *   name that cannot be a file name there ("", "." or "..").
 * A detached item (its session ended) answers E_UNEXPECTED. */
#define ZOLT_SELF IQelFileSharingItem
ZOLT_INTERFACE_(IQelFileSharingItem, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelFileSharingItemProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelFileSharingItemProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(RequestListing)(ZOLT_THIS_ int32_t* transactionId) ZOLT_PURE;
  ZOLT_METHOD(GetItemByIndex)(ZOLT_THIS_ int32_t index, IQelFileSharingItem** item) ZOLT_PURE;
  ZOLT_METHOD(RequestXfer)(ZOLT_THIS_ int32_t* transactionId) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelFileSharingSession = IQelSecondarySession (service id 4) plus, in slot order:
 * - get_Property_(id, out), put_Property_(id, value): the same as get/put_Property.
 * - GetItemByIndex(index, out item): an entry of the peer's root listing.
 * - StopRecv(): stops the running exchange and drops every queued request.
 * Invite answers QEL_E_NOT_SUPPORTED, Eject E_NOTIMPL; CancelProposal ends the session. */
#define ZOLT_SELF IQelFileSharingSession
ZOLT_INTERFACE_(IQelFileSharingSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(get_Property_)(ZOLT_THIS_ int32_t id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property_)(ZOLT_THIS_ int32_t id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(GetItemByIndex)(ZOLT_THIS_ int32_t index, IQelFileSharingItem** item) ZOLT_PURE;
  ZOLT_METHOD(StopRecv)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelFileSharingManager: CreateSession(user, invitation, flags (unused), out session)
 * starts browsing user's shares; the agent's errors as they are. */
#define ZOLT_SELF IQelFileSharingManager
ZOLT_INTERFACE_(IQelFileSharingManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(CreateSession)(ZOLT_THIS_ const char16_t* userName, const char16_t* invitation,
                             int32_t flags, IQelFileSharingSession** session) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_FILE_SHARING_H */
