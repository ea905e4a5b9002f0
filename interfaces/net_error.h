/* Error objects (IError): failures reported later than the call that caused them,
 * with the layer that failed (ErrorCategory), a code and subcode within it, an
 * optional URL and message, and the TLV block of a server error. Usable from C.
 *
 * Threads: an error object is used on the thread that handles it.
 * Ownership: strings returned are allocated strings the caller frees with
 * QuibFreeString; buffers returned carry a reference the caller releases; a TLV block
 * given to SetTlvBlock is kept with a reference of the error's own. */
#ifndef INTERFACES_NET_ERROR_H
#define INTERFACES_NET_ERROR_H

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IError, 0xEFD2EEC0, 0xBC44, 0x11D2, 0xA0, 0x0A, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)

/* The layer an error comes from; 0 while never set. */
typedef enum ErrorCategory {
  ErrorCategory_None = 0,
  ErrorCategory_Authorizer = 1,
  ErrorCategory_Disconnect = 2,
  ErrorCategory_Kemo = 3,
  ErrorCategory_Socket = 4,
  ErrorCategory_GirtStream = 5,
  ErrorCategory_Connection = 6,
  ErrorCategory_Service = 7,
  ErrorCategory_Session = 8,
  ErrorCategory_Http = 9,
  ErrorCategory_Rendezvous = 10,
  ErrorCategory_Security = 11,
  ErrorCategory_Ocsp = 12,
  ErrorCategory_WoxConnection = 13,
  ErrorCategory_ServiceTicket = 14,
  ErrorCategory_DSP = 15,
  ErrorCategory_RtavMp = 16,
  ErrorCategory_WoxSession = 17,
  ErrorCategory_RtavMpServer = 18, /* a server conference's end: 1 ejected, 2 shut down, 3 time expired */
  ErrorCategory_Max = 0x7FFFFFFF /* any 32-bit value may be stored */
} ErrorCategory;

/* IError.
 * - Setters: 0. Integer getters: 0; E_POINTER for a null out.
 * - GetUrl, GetMessage: an allocated copy (never null); 0 when the text is not empty,
 *   1 when it is; E_POINTER for a null out, E_OUTOFMEMORY when out of memory.
 * - SetTlvBlock: keeps the block (null clears it).
 * - GetErrorInfoData(kind, out): the extra error data of that kind (TLV 42 when the
 *   UUID in TLV 41 equals kind) as a buffer sharing the block's storage; E_UNEXPECTED
 *   without a block or for GUID_NULL, E_FAIL when TLV 41 is absent or differs. */
#define ZOLT_SELF IError
ZOLT_INTERFACE_(IError, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetCategory)(ZOLT_THIS_ ErrorCategory category) ZOLT_PURE;
  ZOLT_METHOD(GetCategory)(ZOLT_THIS_ ErrorCategory* out) ZOLT_PURE;
  ZOLT_METHOD(SetCode)(ZOLT_THIS_ int32_t code) ZOLT_PURE;
  ZOLT_METHOD(GetCode)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetSubcode)(ZOLT_THIS_ int32_t subcode) ZOLT_PURE;
  ZOLT_METHOD(GetSubcode)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetUrl)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;
  ZOLT_METHOD(GetUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetMessage)(ZOLT_THIS_ const char16_t* message) ZOLT_PURE;
  ZOLT_METHOD(GetMessage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetTlvBlock)(ZOLT_THIS_ ITlvBlock* block) ZOLT_PURE;
  ZOLT_METHOD(GetErrorInfoData)(ZOLT_THIS_ ZOLT_REF(GUID) kind, IBuffer** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_ERROR_H */
