/* The MIME-typed data of user information (IMimeBlob; class CLSID_MimeBlob) and the
 * public-place record (IPublicPlace; class CLSID_PublicPlace, which also answers
 * IBufferable for its wire form). Usable from C.
 *
 * Threads: the owner's thread only.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) the caller
 * frees with QuibFreeString; interfaces handed out are AddRef'd for the caller. A blob
 * shares the buffer it is given and the buffer it hands out (no copy). */
#ifndef INTERFACES_CONTACTS_MIME_BLOB_H
#define INTERFACES_CONTACTS_MIME_BLOB_H

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IMimeBlob, 0xD27235F0, 0x1920, 0x11D3, 0x90, 0xCE, 0x00, 0x60, 0xB0, 0x88,
                 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IPublicPlace, 0x7592F301, 0xF45C, 0x470D, 0xA0, 0xCF, 0x1D, 0xCA, 0x02, 0xB1,
                 0x75, 0xEC)

/* The kind of a public place (a U16 on the wire). */
typedef uint16_t PublicPlaceType;

/* IMimeBlob, in slot order.
 * - GetDataAsString(text, type): the data decoded in the charset named by the MIME type's
 *   "; charset=" parameter; type (optional) receives the type without parameters. Null
 *   text: E_POINTER; a type not starting with "text" (any case): E_FAIL; no data: 1
 *   with a null text.
 * - GetDataAsBuffer(data, type): the shared buffer rewound to 0, and the full MIME type
 *   text; both outputs required (E_POINTER); no data: 1 with a null buffer.
 * - SetDataAsString(text, type): an empty type is "text/plain"; a type not starting with
 *   "text": E_INVALIDARG. The text is stored in the narrowest of "us-ascii", "iso-8859-1",
 *   "unicode-2-0", named in the type's charset parameter; other failures E_FAIL.
 * - SetDataAsBuffer(data, type): stores both as given (an empty type with data becomes
 *   "text/plain"); 0.
 * - Clone(out): a new blob with a copy of the type and the same buffer. */
#define ZOLT_SELF IMimeBlob
ZOLT_INTERFACE_(IMimeBlob, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetDataAsString)(ZOLT_THIS_ char16_t** text, char16_t** type) ZOLT_PURE;
  ZOLT_METHOD(GetDataAsBuffer)(ZOLT_THIS_ IBuffer** data, char16_t** type) ZOLT_PURE;
  ZOLT_METHOD(SetDataAsString)(ZOLT_THIS_ const char16_t* text, const char16_t* type) ZOLT_PURE;
  ZOLT_METHOD(SetDataAsBuffer)(ZOLT_THIS_ IBuffer* data, const char16_t* type) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IMimeBlob** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPublicPlace, in slot order. Null outputs give E_POINTER, failed copies E_OUTOFMEMORY.
 * - GetType(out), SetType(type).
 * - GetDescription(description, language): language is optional.
 * - SetDescription(description, language).
 * - GetUrl(out), SetUrl(url).
 * Its IBufferable (kind unused): U16 type, the description with its language as
 * IBuffer::PutStringWithInfo writes it, the URL as IBuffer::PutString, then a U16-counted
 * TLV block (written empty, read and ignored). */
#define ZOLT_SELF IPublicPlace
ZOLT_INTERFACE_(IPublicPlace, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetType)(ZOLT_THIS_ PublicPlaceType* out) ZOLT_PURE;
  ZOLT_METHOD(SetType)(ZOLT_THIS_ PublicPlaceType type) ZOLT_PURE;
  ZOLT_METHOD(GetDescription)(ZOLT_THIS_ char16_t** description, char16_t** language) ZOLT_PURE;
  ZOLT_METHOD(SetDescription)
  (ZOLT_THIS_ const char16_t* description, const char16_t* language) ZOLT_PURE;
  ZOLT_METHOD(GetUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUrl)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_MIME_BLOB_H */
