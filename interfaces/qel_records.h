/* Read-only host objects over core records: a signed-on instance of the account
 * (IQelInstance), a service ticket (IQelServiceTicket, from
 * event 108) and a client-upgrade notice (IQelUpgradeInfo). Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT outputs are the caller's to
 * clear (QelVarClear); each get_Property clears the VARIANT first (E_POINTER for a
 * null one) and answers E_UNEXPECTED when the object holds no record. */
#ifndef INTERFACES_QEL_RECORDS_H
#define INTERFACES_QEL_RECORDS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelServiceTicket, 0x9A493F50, 0x58D9, 0x47D9, 0x96, 0x83, 0xF8, 0x6E, 0xDE,
                0x72, 0x86, 0x6D)
QEL_DEFINE_GUID(IID_IQelUpgradeInfo, 0x475B863F, 0xF76E, 0x4B18, 0xBC, 0x5F, 0x81, 0x24, 0xCF,
                0x95, 0x04, 0xA8)

QEL_DEFINE_GUID(IID_IQelInstance, 0xD6138788, 0xDB54, 0x42D4, 0xA8, 0x47, 0xC3, 0x6F, 0x20, 0xE2,
                0x6B, 0x6B)

/* Other ids E_INVALIDARG. */
typedef enum QelInstanceProp {
  QelInstanceProp_Id = 0,                  /* VT_I4: the instance number (-1 when none) */
  QelInstanceProp_State = 1,               /* VT_I4: -1 unknown, 0 offline, 1 online, 2 idle, 3 away */
  QelInstanceProp_OnlineTime = 2,          /* VT_I4: seconds online */
  QelInstanceProp_RealIpAddress = 3,       /* VT_BSTR: the address text */
  QelInstanceProp_RealIpAddressValue = 4,  /* VT_I4: the address as a number */
  QelInstanceProp_Flags = 5                /* VT_UI4 */
} QelInstanceProp;

/* Ticket data: S16 value, U16 length, then that many bytes. Other ids E_NOTIMPL. */
typedef enum QelServiceTicketProp {
  QelServiceTicketProp_ScreenName = 0,     /* VT_BSTR */
  QelServiceTicketProp_ServiceName = 1,    /* VT_BSTR */
  QelServiceTicketProp_Realm = 2,          /* VT_BSTR */
  QelServiceTicketProp_Value = 3,          /* VT_I2: the data's value field */
  QelServiceTicketProp_EncodedTicket = 4,  /* VT_BSTR: all ticket bytes, base64, URL-encoded */
  QelServiceTicketProp_Data = 100,         /* VT_ARRAY|VT_UI1: the bytes after the header */
  QelServiceTicketProp_DataStream = 101,   /* a stream over property 100 (not built: E_NOTIMPL) */
  QelServiceTicketProp_DataBase64 = 102    /* VT_BSTR: the bytes after the header, base64 */
} QelServiceTicketProp;

/* Other ids E_NOTIMPL. */
typedef enum QelUpgradeInfoProp {
  QelUpgradeInfoProp_BuildNumber = 0,  /* VT_I4 */
  QelUpgradeInfoProp_DownloadUrl = 1,  /* VT_BSTR */
  QelUpgradeInfoProp_InfoUrl = 2,      /* VT_BSTR */
  QelUpgradeInfoProp_Version = 3       /* VT_BSTR */
} QelUpgradeInfoProp;

/* IQelInstance: dual (IDispatch operations E_NOTIMPL). get_Id(out): property 0;
 * E_UNEXPECTED without a record. */
#define ZOLT_SELF IQelInstance
ZOLT_INTERFACE_(IQelInstance, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Id)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelInstanceProp id, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelServiceTicket: dual (IDispatch operations E_NOTIMPL); put_Property always
 * answers E_UNEXPECTED (read only); a ticket whose length field disagrees with its data
 * answers E_UNEXPECTED for properties 3, 100 and 102. */
#define ZOLT_SELF IQelServiceTicket
ZOLT_INTERFACE_(IQelServiceTicket, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelServiceTicketProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelServiceTicketProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelUpgradeInfo: dual (IDispatch operations E_NOTIMPL); put_Property always
 * answers E_NOTIMPL (read only). */
#define ZOLT_SELF IQelUpgradeInfo
ZOLT_INTERFACE_(IQelUpgradeInfo, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelUpgradeInfoProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelUpgradeInfoProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_RECORDS_H */
