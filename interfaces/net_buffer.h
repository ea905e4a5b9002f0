/* Wire data: the byte buffer IBuffer, the TLV block ITlvBlock and IBufferable, the
 * load/dump interface of objects kept in buffers. Usable from C.
 *
 * Wire forms: integers are big-endian; a name is a U8 byte count and the bytes, a
 * string a U16 byte count and the bytes (Latin-1 unless the operation names UTF-8,
 * UCS-2 big-endian or a charset); a TLV is U16 tag, U16 length, value; a GUID is U32,
 * U16, U16 and 8 bytes.
 *
 * Threads: buffers and blocks are used on one thread only; buffers that share storage
 * (sub-buffers, clones, TLV values) must all stay on that thread.
 *
 * Ownership: strings returned through char16_t** are allocated strings
 * (runtime/alloc_string.h) that the caller frees with QuibFreeString; interfaces
 * returned through ** carry one reference that the caller releases; pointers handed
 * in stay the caller's. Results: 0 success, 1 success meaning no/false, E_OUTOFMEMORY,
 * E_INVALIDARG, E_POINTER, E_FAIL a
 * read past the end (or another failure of the operation). */
#ifndef INTERFACES_NET_BUFFER_H
#define INTERFACES_NET_BUFFER_H

#include "interfaces/net_stream.h"

ZOLT_DEFINE_GUID(IID_IBuffer, 0xBCFCDCB0, 0x50CB, 0x11D2, 0x9F, 0xE4, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ITlvBlock, 0x24B9F740, 0x5331, 0x11D2, 0x9F, 0xF7, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IBufferable, 0x9B66FA40, 0x80DC, 0x11D3, 0x91, 0x21, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)

#ifdef __cplusplus
struct IBuffer;
struct ITlvBlock;
#else
typedef struct IBuffer IBuffer;
typedef struct ITlvBlock ITlvBlock;
#endif

/* Yes/no predicates of these interfaces (AtEndOfBuffer, IsTagPresent, IsEqual,
 * IsEqualBlock) return 0 for yes and 1 for no. */
#ifndef ZOLT_YES
#define ZOLT_YES 0
#define ZOLT_NO 1
#endif

/* IBuffer: a growable byte array with one read-write cursor. Reads that need more
 * bytes than remain fail with E_FAIL and leave the cursor where it was; writes
 * overwrite at the cursor, move it past what they wrote and extend the end as needed;
 * the "AtPosition" forms and the Append forms leave the cursor where it was. Storage
 * shared with sub-buffers and clones is copied before this buffer first writes. */
#define ZOLT_SELF IBuffer
ZOLT_INTERFACE_(IBuffer, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  /* Cursor and size. GetPointer lends the n bytes at the cursor (valid until the buffer
   * next changes) and moves past them. AtEndOfBuffer: 0 when no byte remains. */
  ZOLT_METHOD(GetPosition)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetPosition)(ZOLT_THIS_ int32_t pos) ZOLT_PURE;
  ZOLT_METHOD(SkipBytes)(ZOLT_THIS_ int32_t n) ZOLT_PURE;
  ZOLT_METHOD(GetTotalBytes)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetTotalBytes)(ZOLT_THIS_ int32_t total, int32_t growStep) ZOLT_PURE;
  ZOLT_METHOD(InsertBytes)(ZOLT_THIS_ int32_t n) ZOLT_PURE;
  ZOLT_METHOD(RemoveBytes)(ZOLT_THIS_ int32_t n) ZOLT_PURE;
  ZOLT_METHOD(GetRemainingBytes)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(AtEndOfBuffer)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetPointer)(ZOLT_THIS_ int32_t n, uint8_t** out) ZOLT_PURE;
  /* Typed reads and writes at the cursor, big-endian. */
  ZOLT_METHOD(GetU08)(ZOLT_THIS_ uint8_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU16)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU32)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU64)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS08)(ZOLT_THIS_ int8_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS16)(ZOLT_THIS_ int16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS32)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS64)(ZOLT_THIS_ int64_t* out) ZOLT_PURE;
  ZOLT_METHOD(PutU08)(ZOLT_THIS_ uint8_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU16)(ZOLT_THIS_ uint16_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU32)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU64)(ZOLT_THIS_ uint64_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS08)(ZOLT_THIS_ int8_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS16)(ZOLT_THIS_ int16_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS32)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS64)(ZOLT_THIS_ int64_t value) ZOLT_PURE;
  /* The same at a position (0 to total bytes, else E_INVALIDARG). */
  ZOLT_METHOD(GetU08AtPosition)(ZOLT_THIS_ int32_t pos, uint8_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU16AtPosition)(ZOLT_THIS_ int32_t pos, uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU32AtPosition)(ZOLT_THIS_ int32_t pos, uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU64AtPosition)(ZOLT_THIS_ int32_t pos, uint64_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS08AtPosition)(ZOLT_THIS_ int32_t pos, int8_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS16AtPosition)(ZOLT_THIS_ int32_t pos, int16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS32AtPosition)(ZOLT_THIS_ int32_t pos, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetS64AtPosition)(ZOLT_THIS_ int32_t pos, int64_t* out) ZOLT_PURE;
  ZOLT_METHOD(PutU08AtPosition)(ZOLT_THIS_ int32_t pos, uint8_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU16AtPosition)(ZOLT_THIS_ int32_t pos, uint16_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU32AtPosition)(ZOLT_THIS_ int32_t pos, uint32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutU64AtPosition)(ZOLT_THIS_ int32_t pos, uint64_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS08AtPosition)(ZOLT_THIS_ int32_t pos, int8_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS16AtPosition)(ZOLT_THIS_ int32_t pos, int16_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS32AtPosition)(ZOLT_THIS_ int32_t pos, int32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutS64AtPosition)(ZOLT_THIS_ int32_t pos, int64_t value) ZOLT_PURE;
  /* Doubles (IEEE 754, big-endian byte order) and blocks of bytes or integers. */
  ZOLT_METHOD(GetDouble)(ZOLT_THIS_ double* out) ZOLT_PURE;
  ZOLT_METHOD(PutDouble)(ZOLT_THIS_ double value) ZOLT_PURE;
  ZOLT_METHOD(GetBlock)(ZOLT_THIS_ int32_t n, uint8_t* data) ZOLT_PURE;
  ZOLT_METHOD(GetU16Block)(ZOLT_THIS_ int32_t count, uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetU32Block)(ZOLT_THIS_ int32_t count, uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(PutBlock)(ZOLT_THIS_ int32_t n, const uint8_t* data) ZOLT_PURE;
  ZOLT_METHOD(PutU16Block)(ZOLT_THIS_ int32_t count, const uint16_t* data) ZOLT_PURE;
  ZOLT_METHOD(PutU32Block)(ZOLT_THIS_ int32_t count, const uint32_t* data) ZOLT_PURE;
  ZOLT_METHOD(AppendBlock)(ZOLT_THIS_ int32_t n, const uint8_t* data) ZOLT_PURE;
  /* Base64 text of the n bytes at the cursor; decoding text into bytes at the cursor
   * (optional out: the bytes written). */
  ZOLT_METHOD(GetBase64)(ZOLT_THIS_ int32_t n, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(PutBase64)(ZOLT_THIS_ const char16_t* text, int32_t* bytesOut) ZOLT_PURE;
  /* Integers of 0 to 4 bytes; a width of -1 on writes means the minimal width. */
  ZOLT_METHOD(GetUnsignedInteger)(ZOLT_THIS_ int32_t width, uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetInteger)(ZOLT_THIS_ int32_t width, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(PutUnsignedInteger)(ZOLT_THIS_ int32_t width, uint32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutInteger)(ZOLT_THIS_ int32_t width, int32_t value) ZOLT_PURE;
  /* String data without a prefix, n bytes. Latin-1 and UCS-2 texts end at the first 0,
   * all n bytes are consumed. Charsets: "", "us-ascii", "iso-8859-1" (Latin-1),
   * "utf-8", "unicode-2-0" (UCS-2 big-endian); others E_INVALIDARG. The writers write no
   * terminator; their optional out gets the bytes written. */
  ZOLT_METHOD(GetStringData)(ZOLT_THIS_ int32_t n, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUtf8StringData)(ZOLT_THIS_ int32_t n, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUnicodeStringData)(ZOLT_THIS_ int32_t n, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetEncodedStringData)(ZOLT_THIS_ int32_t n, const char16_t* charset,
                                    char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(PutStringData)(ZOLT_THIS_ const char16_t* text, int32_t* bytesOut) ZOLT_PURE;
  ZOLT_METHOD(PutUtf8StringData)(ZOLT_THIS_ const char16_t* text, int32_t* bytesOut) ZOLT_PURE;
  ZOLT_METHOD(PutUnicodeStringData)(ZOLT_THIS_ const char16_t* text, int32_t* bytesOut)
      ZOLT_PURE;
  ZOLT_METHOD(PutEncodedStringData)(ZOLT_THIS_ const char16_t* charset, const char16_t* text,
                                    int32_t* bytesOut) ZOLT_PURE;
  /* A U16 width, then an integer of that width. */
  ZOLT_METHOD(GetPrefixedUnsignedInteger)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetPrefixedInteger)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(PutPrefixedUnsignedInteger)(ZOLT_THIS_ int32_t width, uint32_t value) ZOLT_PURE;
  ZOLT_METHOD(PutPrefixedInteger)(ZOLT_THIS_ int32_t width, int32_t value) ZOLT_PURE;
  /* Names (U8 byte count) and strings (U16 byte count). A text too long for its count
   * is refused with E_INVALIDARG and nothing is written. The language out of
   * GetStringWithInfo may be null. */
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUtf8Name)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetString)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUtf8String)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUnicodeString)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetEncodedString)(ZOLT_THIS_ const char16_t* charset, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetStringWithInfo)(ZOLT_THIS_ char16_t** text, char16_t** language) ZOLT_PURE;
  ZOLT_METHOD(PutName)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(PutUtf8Name)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(PutString)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(PutUtf8String)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(PutUnicodeString)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(PutEncodedString)(ZOLT_THIS_ const char16_t* charset, const char16_t* text)
      ZOLT_PURE;
  ZOLT_METHOD(PutStringWithInfo)(ZOLT_THIS_ const char16_t* text, const char16_t* language)
      ZOLT_PURE;
  /* UUIDs: U32, U16, U16, 8 bytes. */
  ZOLT_METHOD(GetUuid)(ZOLT_THIS_ GUID* out) ZOLT_PURE;
  ZOLT_METHOD(PutUuid)(ZOLT_THIS_ ZOLT_REF(GUID) uuid) ZOLT_PURE;
  /* TLV blocks loaded from the cursor (the block shares this buffer's storage): up to
   * the end; bounded by count and byte length; after a U16 count; after a U8 count;
   * after a U16 byte length. */
  ZOLT_METHOD(GetTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
  ZOLT_METHOD(GetTlvBlockEx)(ZOLT_THIS_ int32_t maxCount, int32_t maxLength, ITlvBlock** out)
      ZOLT_PURE;
  ZOLT_METHOD(GetCountPrefixedTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
  ZOLT_METHOD(GetSmallCountPrefixedTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
  ZOLT_METHOD(GetLengthPrefixedTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE;
  /* The 10-byte KEMO header at the front of a payload: group, type, flags (U16 at 0, 2,
   * 4) and request id (U32 at 6); the accessors leave the cursor where it was. */
  ZOLT_METHOD(InitKemo)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetKemoPosition)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetKemoPosition)(ZOLT_THIS_ int32_t pos) ZOLT_PURE;
  ZOLT_METHOD(GetKemoGroup)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetKemoGroup)(ZOLT_THIS_ uint16_t value) ZOLT_PURE;
  ZOLT_METHOD(GetKemoType)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetKemoType)(ZOLT_THIS_ uint16_t value) ZOLT_PURE;
  ZOLT_METHOD(GetKemoFlags)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetKemoFlags)(ZOLT_THIS_ uint16_t value) ZOLT_PURE;
  ZOLT_METHOD(GetKemoRequestId)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetKemoRequestId)(ZOLT_THIS_ uint32_t value) ZOLT_PURE;
  /* Buffers. GetBuffer: a buffer viewing the n bytes at the cursor (shared storage, its
   * cursor at 0). PutBuffer/AppendBuffer: the whole content of other (null: 1, nothing
   * written). Clone: a buffer sharing the whole content, cursor 0. IsEqual (null other
   * counts as empty) and IsEqualBlock compare the whole content: 0 equal, 1 not. */
  ZOLT_METHOD(GetBuffer)(ZOLT_THIS_ int32_t n, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(PutBuffer)(ZOLT_THIS_ IBuffer* other) ZOLT_PURE;
  ZOLT_METHOD(AppendBuffer)(ZOLT_THIS_ IBuffer* other) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(IsEqual)(ZOLT_THIS_ IBuffer* other) ZOLT_PURE;
  ZOLT_METHOD(IsEqualBlock)(ZOLT_THIS_ int32_t n, const uint8_t* data) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITlvBlock: a set of TLVs, each tag at most once, read from the backing bytes when
 * asked for. An absent tag gives E_FAIL. Setters append a new TLV and point the
 * tag at it; a setter that fails leaves the block as it was. Values longer than 65535
 * bytes are refused. Kinds of the nested-block operations: 0 no prefix, 1 a U16 TLV
 * count first, 2 a U16 byte length first. */
#define ZOLT_SELF ITlvBlock
ZOLT_INTERFACE_(ITlvBlock, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  /* Loads TLVs from the source's cursor, sharing its storage; the source's cursor ends
   * after the last TLV taken. A truncated TLV fails the load (the source's cursor is
   * then at its end). */
  ZOLT_METHOD(Init)(ZOLT_THIS_ IBuffer* source, int32_t maxCount, int32_t maxLength) ZOLT_PURE;
  ZOLT_METHOD(GetSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(IsTagPresent)(ZOLT_THIS_ int32_t tag) ZOLT_PURE;
  ZOLT_METHOD(RemoveTag)(ZOLT_THIS_ int32_t tag) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsInteger)(ZOLT_THIS_ int32_t tag, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsInteger)(ZOLT_THIS_ int32_t tag, int32_t value, int32_t width) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsUnsignedInteger)(ZOLT_THIS_ int32_t tag, uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsUnsignedInteger)(ZOLT_THIS_ int32_t tag, uint32_t value, int32_t width)
      ZOLT_PURE;
  ZOLT_METHOD(GetValueAsDouble)(ZOLT_THIS_ int32_t tag, double* out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsDouble)(ZOLT_THIS_ int32_t tag, double value) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsString)(ZOLT_THIS_ int32_t tag, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsString)(ZOLT_THIS_ int32_t tag, const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsCharArray)(ZOLT_THIS_ int32_t tag, const char16_t* charset,
                                   char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsCharArray)(ZOLT_THIS_ int32_t tag, const char16_t* charset,
                                   const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsEncodedString)(ZOLT_THIS_ int32_t tag, const char16_t* charset,
                                       char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsEncodedString)(ZOLT_THIS_ int32_t tag, const char16_t* charset,
                                       const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsStringWithInfo)(ZOLT_THIS_ int32_t tag, char16_t** text,
                                        char16_t** language) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsStringWithInfo)(ZOLT_THIS_ int32_t tag, const char16_t* text,
                                        const char16_t* language) ZOLT_PURE;
  /* A buffer viewing the value (shared storage, cursor 0). */
  ZOLT_METHOD(GetValueAsBuffer)(ZOLT_THIS_ int32_t tag, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetValueAsBuffer)(ZOLT_THIS_ int32_t tag, IBuffer* value) ZOLT_PURE;
  ZOLT_METHOD(GetValueAsTlvBlock)(ZOLT_THIS_ int32_t tag, int32_t kind, ITlvBlock** out)
      ZOLT_PURE;
  ZOLT_METHOD(SetValueAsTlvBlock)(ZOLT_THIS_ int32_t tag, int32_t kind, ITlvBlock* block)
      ZOLT_PURE;
  ZOLT_METHOD(GetValueSize)(ZOLT_THIS_ int32_t tag, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetValueData)(ZOLT_THIS_ int32_t tag, int32_t offset, int32_t count,
                            uint8_t* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBufferable: an object that loads itself from a buffer's cursor and dumps itself at
 * a buffer's cursor, in a form chosen by kind. */
#define ZOLT_SELF IBufferable
ZOLT_INTERFACE_(IBufferable, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer, int32_t kind) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer, int32_t kind) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_BUFFER_H */
