/* The host's alert objects, handed out with event 110 (OnAlertReceived): a
 * notification of the alert service (IQelAlert: new mail, new pictures, a pre-rendered
 * notice or another kind) and an interactive alert that invites an answer
 * (IQelCallAlert). Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT outputs are the caller's to
 * clear (QelVarClear) and are cleared first (E_POINTER for a null one); inputs stay
 * the caller's. The four IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_ALERTS_H
#define INTERFACES_QEL_ALERTS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelAlert, 0xC809D1C9, 0x266F, 0x4D79, 0x8D, 0xCB, 0x86, 0x12, 0xE5, 0xEB, 0x0B,
                0x3C)
QEL_DEFINE_GUID(IID_IQelCallAlert, 0xB1BBA61D, 0x57A5, 0x4BB9, 0x93, 0x31, 0x0C, 0x65, 0x51, 0x21,
                0x72, 0x5E)
/* The host's call-alert control hook: an object answering this id (and IUnknown) that
 * a session keeps through its private property 0x7000000A. The library calls none of
 * its operations. The identifier is this system's own. */
QEL_DEFINE_GUID(IID_IQelCallAlertControlHook, 0xE0B09A4F, 0xC6ED, 0x4707, 0x9F, 0x67, 0x72, 0x8B,
                0xC7, 0xC6, 0x2B, 0xD7)

/* The kind of a notification (get_Type); other kinds answer -1 with E_FAIL. */
typedef int32_t QelAlertType;
enum { QelAlertType_Mail = 0, QelAlertType_Pictures = 1, QelAlertType_Rendered = 2 };

/* Notification properties. Ids 0 and 1 answer E_NOTIMPL; a value id of another kind
 * than the alert's, and every other id, E_INVALIDARG. */
typedef enum QelAlertProp {
  QelAlertProp_Time = 2,             /* VT_DATE; empty when the notification had none */
  QelAlertProp_MailFlag = 1000,      /* VT_BOOL */
  QelAlertProp_MailNumber1 = 1001,   /* VT_I4; QEL_E_NOT_FOUND when the server sent none */
  QelAlertProp_MailNumber2 = 1002,   /* VT_I4; QEL_E_NOT_FOUND when the server sent none */
  QelAlertProp_MailAddress = 1003,   /* VT_BSTR "a@b"; empty unless both parts came */
  QelAlertProp_MailText = 1004,      /* VT_BSTR */
  QelAlertProp_PicturesFlag = 1100,  /* VT_BOOL */
  QelAlertProp_RenderedText = 1200,  /* VT_BSTR; 1201 the second text; 1202 to 1207 empty */
  QelAlertProp_RenderedLast = 1207
} QelAlertProp;

/* Interactive-alert properties; other ids E_INVALIDARG. */
typedef enum QelCallAlertProp {
  QelCallAlertProp_Data = 0,       /* VT_BSTR: the alert's data read as text */
  QelCallAlertProp_Unused = 1,     /* always QEL_E_NOT_FOUND */
  QelCallAlertProp_Text2004 = 2,   /* VT_BSTR (UTF-8 TLVs); QEL_E_NOT_FOUND when missing */
  QelCallAlertProp_Text2005 = 3,
  QelCallAlertProp_Id = 4,         /* VT_BSTR: the first 16 bytes of TLV 2006 in upper-case
                                      hexadecimal; QEL_E_NOT_FOUND when missing */
  QelCallAlertProp_Value2008 = 5,  /* VT_UI4; 0 when missing */
  QelCallAlertProp_Value2007 = 6,  /* VT_UI4; 0 when missing */
  QelCallAlertProp_Value16 = 7,    /* VT_I4: the alert's 16-bit value */
  QelCallAlertProp_Text2010 = 8,   /* VT_BSTR; QEL_E_NOT_FOUND when missing */
  QelCallAlertProp_Text2020 = 9,   /* VT_BSTR; QEL_E_NOT_FOUND when missing */
  QelCallAlertProp_Tail = 10,      /* VT_ARRAY|VT_UI1: the bytes after the alert's block */
  QelCallAlertProp_TailStream = 11 /* VT_DISPATCH: a stream object over property 10 */
} QelCallAlertProp;

/* IQelAlert: get_Type(out), get_Property(id, out). */
#define ZOLT_IQELALERT_METHODS                                              \
  ZOLT_IDISPATCH_METHODS                                                    \
  ZOLT_METHOD(get_Type)(ZOLT_THIS_ QelAlertType* out) ZOLT_PURE;            \
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ int32_t id, VARIANT* out) ZOLT_PURE;
#define ZOLT_SELF IQelAlert
ZOLT_INTERFACE_(IQelAlert, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Type)(ZOLT_THIS_ QelAlertType* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ int32_t id, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelCallAlert: an interactive alert. Its IQelAlert operations answer E_NOTIMPL; its
 * own properties come through the second get_Property (get_CallProperty in C), which
 * answers E_UNEXPECTED once the session is gone.
 * - SendReply(value32, a, b, tail): answers the alert through the session with its
 *   data, a and b (cut to 16 bits) and the 32-bit value; tail is VT_EMPTY or an array
 *   of VARIANTs giving one byte each (VT_ARRAY|VT_VARIANT); another type E_INVALIDARG. A
 *   value that does not convert gives its conversion failure; E_UNEXPECTED without a
 *   session; otherwise the send's result. */
#define ZOLT_SELF IQelCallAlert
ZOLT_INTERFACE_(IQelCallAlert, IQelAlert) {
  ZOLT_INHERIT(ZOLT_IQELALERT_METHODS)
#ifdef __cplusplus
  using IQelAlert::get_Property;
  virtual HRESULT get_Property(QelCallAlertProp id, VARIANT* out) = 0;
#else
  HRESULT (*get_CallProperty)(IQelCallAlert* self, QelCallAlertProp id, VARIANT* out);
#endif
  ZOLT_METHOD(SendReply)(ZOLT_THIS_ VARIANT value32, VARIANT a, VARIANT b, VARIANT tail) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_ALERTS_H */
