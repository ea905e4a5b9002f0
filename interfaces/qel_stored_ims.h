/* IMs the server kept while the user was offline: the session's stored-IM manager
 * (IQelStoredImManager, session property 38) and the host form of one stored-IM
 * summary (IQelImSummary). Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT outputs are the caller's to
 * clear (QelVarClear); inputs stay the caller's. */
#ifndef INTERFACES_QEL_STORED_IMS_H
#define INTERFACES_QEL_STORED_IMS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelStoredImManager, 0xA3B15D51, 0x9010, 0x4177, 0x93, 0x4F, 0x38, 0x7D, 0x40,
                0x06, 0xF4, 0xA6)
QEL_DEFINE_GUID(IID_IQelImSummary, 0x4E1DA346, 0xA302, 0x440C, 0x88, 0x74, 0x2C, 0x6B, 0x67, 0xB1,
                0xAF, 0x3A)

/* Other ids E_INVALIDARG. */
typedef enum QelImSummaryProp {
  QelImSummaryProp_Id = 0,        /* VT_UI4: the summary's id */
  QelImSummaryProp_Sender = 1,    /* VT_BSTR: the sender's screen name */
  QelImSummaryProp_Timestamp = 2  /* VT_DATE: when the IM was stored */
} QelImSummaryProp;

/* IQelStoredImManager: dual (IDispatch operations E_NOTIMPL).
 * - RequestSummaries(out id), DeleteIms(users, out id): E_NOTIMPL.
 * - DeliverIms(users, out id): users must be VT_EMPTY (every stored IM; other types
 *   E_NOTIMPL). *id receives the transaction id; the IMs arrive as ordinary incoming
 *   IMs and the request's outcome as one OnDeliverStoredImsResult (1101) with that id.
 *   E_UNEXPECTED once the session has gone or without the message service. */
#define ZOLT_SELF IQelStoredImManager
ZOLT_INTERFACE_(IQelStoredImManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(RequestSummaries)(ZOLT_THIS_ int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(DeliverIms)(ZOLT_THIS_ VARIANT users, int32_t* id) ZOLT_PURE;
  ZOLT_METHOD(DeleteIms)(ZOLT_THIS_ VARIANT users, int32_t* id) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelImSummary: dual (IDispatch operations E_NOTIMPL). get_Property clears the
 * VARIANT first (E_POINTER for a null one; E_UNEXPECTED without a summary);
 * put_Property E_NOTIMPL. */
#define ZOLT_SELF IQelImSummary
ZOLT_INTERFACE_(IQelImSummary, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelImSummaryProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelImSummaryProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_STORED_IMS_H */
