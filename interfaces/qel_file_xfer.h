/* File transfer for hosts: IQelFileXferManager (IQelSession::GetSecondaryManager(3))
 * offers a file or folder to another user; each transfer is an IQelFileXferSession (a
 * secondary session of service 3), whose current file is an IQelFileXfer. Usable from
 * C and C++.
 *
 * Threads: the session's thread only. Ownership: interface outputs carry a reference
 * for the caller; VARIANT outputs are the caller's to clear (QelVarClear), cleared
 * first; inputs stay the caller's. The four IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_FILE_XFER_H
#define INTERFACES_QEL_FILE_XFER_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelFileXferManager, 0x7325124C, 0xE923, 0x11D7, 0x81, 0x02, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)
QEL_DEFINE_GUID(IID_IQelFileXfer, 0x87A21EAE, 0xE923, 0x11D7, 0x9C, 0xFD, 0x00, 0xE0, 0x81, 0x10,
                0x35, 0x94)
QEL_DEFINE_GUID(IID_IQelFileXferSession, 0x8D1A492E, 0xE923, 0x11D7, 0x96, 0x2E, 0x00, 0xE0,
                0x81, 0x10, 0x35, 0x94)

#define QelSecondarySessionServiceId_FileXfer 3

/* Send flags: both bits ask for a secure transfer, the 2 bit alone for a plain one;
 * without the 2 bit the transfer is secured when the user has certificates. */
typedef int32_t QelFileXferFlags;
#define QelFileXferFlags_Secure 3
#define QelFileXferFlags_Insecure 2

/* Properties of the current file (get only; put answers E_FAIL). Sizes are VT_CY
 * whose currency value is the byte count. */
typedef enum QelFileXferProp {
  QelFileXferProp_Size = 0,
  QelFileXferProp_BytesTransferred = 1,
  QelFileXferProp_LocalPath = 2, /* VT_BSTR: the folder */
  QelFileXferProp_Name = 3       /* VT_BSTR: the file name */
} QelFileXferProp;

/* Transfer properties (from 1000; below 1000 QelSecondarySessionProp). */
typedef enum QelFileXferSessionProp {
  QelFileXferSessionProp_CurrentFile = 1000,       /* VT_DISPATCH IQelFileXfer or null */
  QelFileXferSessionProp_DownloadDirectory = 1001, /* VT_BSTR, put; empty: the preference */
  QelFileXferSessionProp_FileSharingSession = 1002,
  QelFileXferSessionProp_IsFolder = 1003,    /* VT_BOOL */
  QelFileXferSessionProp_FileName = 1004,    /* VT_BSTR, put; empty: the offered name */
  QelFileXferSessionProp_IsSender = 1005,    /* VT_BOOL */
  QelFileXferSessionProp_Speed = 1006,       /* VT_I4 bytes per second */
  QelFileXferSessionProp_TotalSize = 1007,   /* VT_CY */
  QelFileXferSessionProp_TotalBytes = 1008,  /* VT_CY */
  QelFileXferSessionProp_FileCount = 1009,   /* VT_I4 */
  QelFileXferSessionProp_FilesLeft = 1010    /* VT_I4, the current file included */
} QelFileXferSessionProp;

/* The host's answer to a collision (event 702). */
typedef enum QelFileXferSessionCollisionAction {
  QelFileXferSessionCollisionAction_SaveAs = 0,  /* under the given path */
  QelFileXferSessionCollisionAction_Skip = 1,
  QelFileXferSessionCollisionAction_Proceed = 2,
  QelFileXferSessionCollisionAction_SkipAll = 3,   /* and every later collision */
  QelFileXferSessionCollisionAction_ProceedAll = 4 /* and every later collision */
} QelFileXferSessionCollisionAction;

/* IQelFileXfer: get_Property(id, out) by QelFileXferProp (E_INVALIDARG for another id);
 * put_Property answers E_FAIL. */
#define ZOLT_SELF IQelFileXfer
ZOLT_INTERFACE_(IQelFileXfer, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelFileXferProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelFileXferProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelFileXferSession = IQelSecondarySession (service id 3) plus, in slot order:
 * - get_Property_(id, out), put_Property_(id, value): the same as get/put_Property;
 *   only 1001 and 1004 can be put (VT_EMPTY empties them).
 * - ResolveCollision(action, path): answers event 702; E_INVALIDARG for an action
 *   above 4 or SaveAs without a path.
 * Accept saves under the download folder joined with the file name; a name that is
 * not a plain file name there gives E_FAIL and the transfer keeps waiting (state 50),
 * so the host may name the file (1004) and accept again. Events: 501, 700-704. */
#define ZOLT_SELF IQelFileXferSession
ZOLT_INTERFACE_(IQelFileXferSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(get_Property_)(ZOLT_THIS_ QelFileXferSessionProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property_)(ZOLT_THIS_ QelFileXferSessionProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(ResolveCollision)(ZOLT_THIS_ QelFileXferSessionCollisionAction action,
                                const char16_t* path) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelFileXferManager: Send(user, path, invitation, flags, out transfer) offers the
 * file or folder at path. QEL_E_NOT_SUPPORTED_BY_PEER when the peer's capabilities
 * lack file transfer, or for a secure send to a peer without a certificate digest;
 * E_FAIL for a secure send without own certificates; the core agent's errors as they
 * are. */
#define ZOLT_SELF IQelFileXferManager
ZOLT_INTERFACE_(IQelFileXferManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(Send)(ZOLT_THIS_ const char16_t* userName, const char16_t* path,
                    const char16_t* invitation, int32_t flags, IQelFileXferSession** session)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_FILE_XFER_H */
