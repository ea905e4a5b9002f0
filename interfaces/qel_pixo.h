/* Host objects over buddy-art data: buddy-art items and the cache manager, an emoticon
 * set (the zip archive of a type-1024 item) and its emoticons, and an avtrack document
 * (type 15) with its image references. Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT and BSTR outputs are the
 * caller's (QelVarClear, QelStringFree); interface outputs carry a reference. The
 * IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_PIXO_H
#define INTERFACES_QEL_PIXO_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelEmoticonSet, 0x06235316, 0x0AFF, 0x4CBD, 0xB2, 0xF9, 0xD2, 0x68, 0xF3,
                0x03, 0xB1, 0x79)
QEL_DEFINE_GUID(IID_IQelEmoticon, 0x2961B21B, 0xFA76, 0x4187, 0x9B, 0x4E, 0x7A, 0x49, 0xD2,
                0xCA, 0x9F, 0xB7)

/* Other ids E_INVALIDARG. */
typedef enum QelEmoticonSetProp {
  QelEmoticonSetProp_Name = 0,               /* VT_BSTR: the set id; QEL_E_NOT_FOUND when empty */
  QelEmoticonSetProp_Description = 1,        /* VT_BSTR */
  QelEmoticonSetProp_PaletteIconData = 2,    /* VT_ARRAY|VT_UI1: the palette icon's bytes */
  QelEmoticonSetProp_PaletteIconStream = 3   /* a stream over property 2 */
} QelEmoticonSetProp;

/* Other ids E_INVALIDARG. */
typedef enum QelEmoticonProp {
  QelEmoticonProp_Data = 0,         /* VT_ARRAY|VT_UI1: the image's bytes */
  QelEmoticonProp_Text = 1,         /* VT_BSTR: the first key text */
  QelEmoticonProp_Description = 2,  /* VT_BSTR */
  QelEmoticonProp_DataStream = 3,   /* a stream over property 0 */
  QelEmoticonProp_PixoUrl = 4,      /* VT_BSTR: the emoticon's buddy-art link */
  QelEmoticonProp_Keys = 5          /* VT_ARRAY|VT_BSTR: every key text in order */
} QelEmoticonProp;

/* get_Data: E_POINTER for null, E_UNEXPECTED without an archive, E_FAIL when the
 * image cannot be read. get_Text: E_POINTER, E_UNEXPECTED without a key. */
#define ZOLT_SELF IQelEmoticon
ZOLT_INTERFACE_(IQelEmoticon, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Data)(ZOLT_THIS_ VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(get_Text)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelEmoticonProp id, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* get_Count: E_POINTER for null. GetEmoticonByIndex: E_POINTER, E_INVALIDARG outside
 * 0..count-1. GetEmoticonByText: the first emoticon with that key (case-sensitive);
 * E_POINTER for a null argument, E_FAIL when none has it. */
#define ZOLT_SELF IQelEmoticonSet
ZOLT_INTERFACE_(IQelEmoticonSet, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelEmoticonSetProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(get_Count)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetEmoticonByIndex)(ZOLT_THIS_ int32_t index, IQelEmoticon** out) ZOLT_PURE;
  ZOLT_METHOD(GetEmoticonByText)(ZOLT_THIS_ const char16_t* text, IQelEmoticon** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IID_IQelImageReference is in interfaces/qel_session.h (QelCreateObject makes one). */
QEL_DEFINE_GUID(IID_IQelAvTrack, 0x753DEDAC, 0xCFE8, 0x4236, 0xB8, 0xA2, 0x46, 0x99, 0xC2, 0x9C,
                0xCC, 0xEC)
/* The client library's own avtrack objects answer this identity (and no other class). */
QEL_DEFINE_GUID(IID_TQelAvTrack, 0xFF6F8EDA, 0xD2F2, 0x4A28, 0xA4, 0x8C, 0xB4, 0x2D, 0x94, 0xC7,
                0x44, 0xC7)

/* Other ids E_INVALIDARG on get and put. */
typedef enum QelAvTrackProp {
  QelAvTrackProp_Title = 0,  /* VT_BSTR */
  QelAvTrackProp_Uri = 1,    /* VT_BSTR */
  QelAvTrackProp_Images = 2  /* VT_ARRAY|VT_VARIANT, each VT_DISPATCH (IQelImageReference) */
} QelAvTrackProp;

/* Other ids E_INVALIDARG on get and put. */
typedef enum QelImageReferenceProp {
  QelImageReferenceProp_Source = 0,  /* VT_BSTR */
  QelImageReferenceProp_Height = 1,  /* VT_UI4 */
  QelImageReferenceProp_Width = 2,   /* VT_UI4 */
  QelImageReferenceProp_Labels = 3   /* VT_ARRAY|VT_VARIANT, each VT_BSTR */
} QelImageReferenceProp;

/* get_Property: E_POINTER for a null VARIANT, which is cleared first. put_Property of
 * an array: VT_ARRAY|VT_VARIANT only (E_INVALIDARG; a null array E_POINTER). */
#define ZOLT_SELF IQelImageReference
ZOLT_INTERFACE_(IQelImageReference, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelImageReferenceProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelImageReferenceProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IQelAvTrack
ZOLT_INTERFACE_(IQelAvTrack, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelAvTrackProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelAvTrackProp id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Buddy-art items (IQelPixoItem): one typed piece of presentation data a user publishes
 * (buddy icon, status text, location, avtrack, emoticon set, ...), from user
 * properties 10000 + t, IM properties 10000 + t, IQelSession::CreatePixoItem and the
 * cache manager. Data that is not yet local answers QEL_E_MUST_REQUEST on get_Property;
 * RequestProperty fetches it and answers with OnPixoItemRequestPropertyResult (120). */
QEL_DEFINE_GUID(IID_IQelPixoItem, 0xDABFF9B3, 0x3E7A, 0x4119, 0x9F, 0x20, 0xF4, 0x81, 0xB8, 0x8B,
                0x91, 0x6B)
QEL_DEFINE_GUID(IID_IQelPixoCacheManager, 0x23C3FBCF, 0xC5DF, 0x4B21, 0x82, 0x4B, 0x23, 0xDA,
                0xEC, 0x22, 0x3E, 0xE7)
/* The client library's own item objects answer this identity (and no other class). */
QEL_DEFINE_GUID(IID_TQelPixoItem, 0x961A4B5D, 0xB348, 0x4948, 0xBA, 0x84, 0x73, 0x45, 0xE2, 0x32,
                0x0B, 0x4F)

/* Item properties; other ids E_NOTIMPL. Ids 2, 3 and 8 need an id (QEL_E_NOT_FOUND for an
 * item carrying its data inline); 4 to 7 and 9 give QEL_E_MUST_REQUEST (4 to 7) or QEL_E_NOT_FOUND
 * (9) while the data is not local. */
typedef enum QelPixoItemProp {
  QelPixoItemProp_Type = 0,          /* VT_I4 */
  QelPixoItemProp_FlagBit1Clear = 1, /* VT_BOOL: flag bit 0x1 is clear */
  QelPixoItemProp_Id = 2,            /* VT_BSTR: the id in Base64 */
  QelPixoItemProp_IdHex = 3,         /* VT_BSTR: the id in upper-case hexadecimal */
  QelPixoItemProp_MimeType = 4,      /* VT_BSTR */
  QelPixoItemProp_Data = 5,          /* VT_ARRAY|VT_UI1 */
  QelPixoItemProp_DataObject = 6,    /* the typed value: text, a date, a location (types
                                        10, 11), avtrack (15) or emoticon-set (1024) object,
                                        the caller's; put: a location or avtrack object of
                                        this library, or VT_EMPTY to clear the id */
  QelPixoItemProp_DataStream = 7,    /* VT_DISPATCH: a stream over a copy of the data */
  QelPixoItemProp_Url = 8,           /* VT_BSTR: "zukpixo:/<type>/id/<hex id>[?sn=<owner>]" */
  QelPixoItemProp_Name = 9           /* VT_BSTR: the display name of the item's name item */
} QelPixoItemProp;

/* get_Property(id, out): E_POINTER for a null out, E_UNEXPECTED without an item.
 * put_Property(id, value): only id 6 (VT_EMPTY/VT_NULL clear the id; other ids
 *   E_UNEXPECTED).
 * RequestProperty(id, out transaction id): a value that is local is answered one
 *   dispatch later; otherwise it is fetched and answered when it arrives; event 120
 *   (session, item, property, transaction id, result, value) either way. */
#define ZOLT_SELF IQelPixoItem
ZOLT_INTERFACE_(IQelPixoItem, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelPixoItemProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelPixoItemProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(RequestProperty)(ZOLT_THIS_ QelPixoItemProp id, int32_t* transactionId) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelPixoCacheManager (session property 42): items the session's icon cache holds for
 * other users. GetItemByUserName(type, name, out): an item without owner; E_NOTIMPL
 * for a type other than 1, E_FAIL when none is cached, E_UNEXPECTED once the session
 * has gone. */
#define ZOLT_SELF IQelPixoCacheManager
ZOLT_INTERFACE_(IQelPixoCacheManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(GetItemByUserName)(ZOLT_THIS_ int32_t type, const char16_t* name,
                                 IQelPixoItem** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_PIXO_H */
