/* IImSegmentor: the segment limits by which a user's instant messages are split. A
 * user-information record carries one (TLV 0x0021) and compares it by identity. The
 * object also answers IBufferable (interfaces/net_buffer.h) for its wire form. Usable
 * from C.
 *
 * Threads: the owner's thread only.
 * Ownership: Clone hands out a new object with one reference for the caller. */
#ifndef INTERFACES_MESSAGING_SEGMENTOR_H
#define INTERFACES_MESSAGING_SEGMENTOR_H

#include "interfaces/unknown.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IImSegmentor, 0xEEF1E280, 0x79D7, 0x4B4B, 0x85, 0xA0, 0x7E, 0x86, 0x9F,
                 0xE6, 0xE9, 0xEB)

#ifdef __cplusplus
struct IImSegmentor;
#else
typedef struct IImSegmentor IImSegmentor;
#endif

/* IImSegmentor, in slot order.
 * - CountSegments(text, segments, remaining): the number of segments the text needs
 *   and the bytes left in the last one; both outs optional.
 * - Clone(out): a new segmentor with the same limits; E_POINTER for a null out. */
#define ZOLT_SELF IImSegmentor
ZOLT_INTERFACE_(IImSegmentor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(CountSegments)(ZOLT_THIS_ const char16_t* text, int32_t* segments,
                             int32_t* remaining) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IImSegmentor** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_SEGMENTOR_H */
