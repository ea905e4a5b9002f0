/* The host's instant message (IQelIm): a text under a MIME type, converted on request
 * between plain text, HTML, the rich-text markup "text/x-zukrtf", XHTML and an XHTML
 * fragment; properties by number; named byte streams for embedded objects. Made by
 * IQelSession::CreateIm and by conversations. Usable from C and C++.
 *
 * A received IM's get_Text is the peer's raw markup, unchecked: show it only through
 * GetConvertedText, whose conversions keep the allowed tags and links only.
 *
 * Threads: the session's thread only. Ownership: BSTR outputs are new strings the
 * caller frees (QelStringFree); VARIANT outputs are the caller's to clear (QelVarClear),
 * cleared first; interface outputs carry a reference for the caller; inputs stay the
 * caller's. The four IDispatch operations answer E_NOTIMPL. Without a core message
 * every operation answers E_UNEXPECTED; a null output E_POINTER. */
#ifndef INTERFACES_QEL_IM_H
#define INTERFACES_QEL_IM_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_stream.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelIm, 0xCEFF8905, 0x6F4A, 0x4E35, 0x9F, 0xDC, 0xD1, 0xB5, 0xB7, 0x75,
                0x93, 0x94)
/* Only the client library's own IM objects answer this identity. */
QEL_DEFINE_GUID(IID_TQelIm, 0x1D4BBBFB, 0x8329, 0x4BD6, 0xAD, 0xFC, 0x3D, 0xAA, 0x9F, 0x79,
                0xFC, 0x0F)

/* Dispositions a host may set while an IM is being sent (600) or received (603). */
#define QEL_E_IM_DISCARDED QUIB_HR(0x80040400u)
#define QEL_E_IM_HANDLED QUIB_HR(0x80040401u)

/* Property 1. */
typedef enum QelImFlags {
  QelImFlag_AutoResponse = 0x1,
  QelImFlag_Core04 = 0x2,
  QelImFlag_NotOnChannel = 0x4 /* not sent on the IM channel; needs no text */
} QelImFlags;

/* Content found in a text (property 15) and content an IM allows (property 14). */
typedef enum QelImContentFlags {
  QelImContent_Images = 0x1,          /* "<img "; allowed: img tags kept */
  QelImContent_Objects = 0x2,         /* "<embed ", "<object ", "<param " */
  QelImContent_FileUris = 0x4,        /* allowed only: "file:" in src and movie */
  QelImContent_BinaryImages = 0x10000000, /* an image and "<binary" */
  QelImContent_LinkedImages = 0x20000000  /* an image and no "<binary" */
} QelImContentFlags;

/* Properties. get: all; put: 0, 1, 8, 9, 11, 12, 13, 14 (others E_INVALIDARG).
 * 10000 + t (t up to 256): the buddy-art item of type t (VT_DISPATCH, IQelPixoItem;
 * E_FAIL when the IM has none); put takes a library item object of that type. */
typedef enum QelImProp {
  QelImProp_MimeType = 0,         /* VT_BSTR; put relabels, no conversion */
  QelImProp_Flags = 1,            /* VT_UI4 QelImFlags */
  QelImProp_Timestamp = 2,        /* VT_DATE */
  QelImProp_Verified = 3,         /* VT_BOOL */
  QelImProp_SegmentCount = 4,     /* VT_I4; E_UNEXPECTED (and -1) before segmenting */
  QelImProp_SegmentBytesLeft = 5, /* VT_I4; as 4 */
  QelImProp_Cookie = 6,           /* VT_BSTR, 16 upper-case hex digits */
  QelImProp_HasImages = 7,        /* VT_BOOL */
  QelImProp_AllowImages = 8,      /* VT_BOOL, allowed-content bit 0x1 */
  QelImProp_Subject = 9,          /* VT_BSTR */
  QelImProp_StreamCount = 10,     /* VT_I4 */
  QelImProp_Disposition = 11,     /* VT_I4: 0, QEL_E_IM_DISCARDED or QEL_E_IM_HANDLED */
  QelImProp_Serialized = 12,      /* VT_BSTR: the serialised form */
  QelImProp_DoNotSend = 13,       /* VT_BOOL */
  QelImProp_AllowedContent = 14,  /* VT_UI4 QelImContentFlags */
  QelImProp_ContentFlags = 15,    /* VT_UI4 QelImContentFlags */
  QelImProp_PixoItemBase = 10000
} QelImProp;

/* IQelIm, in slot order.
 * - get_Text(out): the text as stored. put_Text(text): stored unchanged (the type is
 *   kept); E_FAIL once a conversation has segmented and sent the IM.
 * - get_Property, put_Property: the QelImProp table; a put converts its VARIANT first
 *   and returns the conversion failure unchanged.
 * - GetConvertedText(type, out): the text in that type, the IM unchanged; E_INVALIDARG
 *   for a conversion not offered, QEL_E_UNSUPPORTED_CONVERSION for a source type none
 *   is offered from.
 * - ConvertToMimeType(type): converts the stored text and relabels the IM.
 * - GetStream(id, out): a clone of the stream stored under id, at its start;
 *   E_INVALIDARG for an unknown id. SetStream(id, stream): stores (null removes). */
#define ZOLT_SELF IQelIm
ZOLT_INTERFACE_(IQelIm, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Text)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(put_Text)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelImProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelImProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(GetConvertedText)(ZOLT_THIS_ const char16_t* mimeType, BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(ConvertToMimeType)(ZOLT_THIS_ const char16_t* mimeType) ZOLT_PURE;
  ZOLT_METHOD(GetStream)(ZOLT_THIS_ const char16_t* id, IQelStream** out) ZOLT_PURE;
  ZOLT_METHOD(SetStream)(ZOLT_THIS_ const char16_t* id, IQelStream* stream) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_IM_H */
