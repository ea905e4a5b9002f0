/* Error information handed to hosts: the error object's two interfaces and the
 * per-interface support query. Usable from C. The operations are listed in
 * alphabetical order (not the order other implementations use). Error information is
 * set and read on the host's thread; the current object is one slot per process. */
#ifndef INTERFACES_ERROR_INFO_H
#define INTERFACES_ERROR_INFO_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B,
                 0xD1, 0x19)
ZOLT_DEFINE_GUID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B,
                 0x2B, 0xD1, 0x19)
ZOLT_DEFINE_GUID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B,
                 0x2B, 0xD1, 0x19)

/* Result of KvetSetErrorInfo when it is given 0. */
#define DISP_E_EXCEPTION QUIB_HR(0x80020009u)

/* IErrorInfo: the getters give 0, or E_POINTER for a null out. Text getters hand out
 * a new allocated string (QuibAllocString form; empty or null for a field never set)
 * that the caller frees with QuibFreeString. */
#define ZOLT_SELF IErrorInfo
ZOLT_INTERFACE_(IErrorInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetDescription)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetGUID)(ZOLT_THIS_ GUID* out) ZOLT_PURE;
  ZOLT_METHOD(GetHelpContext)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetHelpFile)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetSource)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ICreateErrorInfo: the setters store a copy (the caller keeps its text) and give 0,
 * or E_OUTOFMEMORY when the copy cannot be made. */
#define ZOLT_SELF ICreateErrorInfo
ZOLT_INTERFACE_(ICreateErrorInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetDescription)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(SetGUID)(ZOLT_THIS_ ZOLT_REF(GUID) iid) ZOLT_PURE;
  ZOLT_METHOD(SetHelpContext)(ZOLT_THIS_ uint32_t context) ZOLT_PURE;
  ZOLT_METHOD(SetHelpFile)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(SetSource)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISupportErrorInfo: InterfaceSupportsErrorInfo(iid) is 0 when failures of that
 * interface record error information, 1 when they do not. */
#define ZOLT_SELF ISupportErrorInfo
ZOLT_INTERFACE_(ISupportErrorInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(InterfaceSupportsErrorInfo)(ZOLT_THIS_ ZOLT_REF(GUID) iid) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_ERROR_INFO_H */
