/* One message of the address-discovery protocol and of its relay extension
 * (IStunMessage, class CLSID_StunMessage, which also answers IBufferable: Dump writes
 * the message at a buffer's cursor, Load reads one there). Usable from C.
 *
 * Wire form: U16 type, U16 length of what follows the 20-byte header, 16-byte
 * transaction id (12 zero bytes, then the U32 request id), then attributes (U16 type,
 * U16 length, value), each type at most once. Integers are big-endian. Dump writes the
 * MAGIC-COOKIE attribute first for the relay methods and, with integrity enabled, a
 * MESSAGE-INTEGRITY attribute last (HMAC-SHA1 over the message zero-padded to a
 * multiple of 64 bytes). A loaded message is read-only.
 *
 * Threads: one thread at a time.
 * Ownership: strings returned through char16_t** are allocated strings the caller frees
 * with QuibFreeString; buffers returned carry one reference for the caller; arguments
 * are lent for the call. */
#ifndef INTERFACES_PEER_STUN_H
#define INTERFACES_PEER_STUN_H

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IStunMessage, 0x60741751, 0xD808, 0x48AA, 0xBB, 0xE7, 0x0C, 0x72, 0xF7,
                 0x35, 0x51, 0x21)

typedef enum StunMessageType {
  StunMessageType_BindingRequest = 0x0001,
  StunMessageType_BindingResponse = 0x0101,
  StunMessageType_AllocateRequest = 0x0003,
  StunMessageType_AllocateResponse = 0x0103,
  StunMessageType_AllocateErrorResponse = 0x0113,
  StunMessageType_SendRequest = 0x0004,
  StunMessageType_SendResponse = 0x0104,
  StunMessageType_SendErrorResponse = 0x0114,
  StunMessageType_DataIndication = 0x0115,
  StunMessageType_SetActiveDestinationRequest = 0x0006,
  StunMessageType_SetActiveDestinationResponse = 0x0106,
  StunMessageType_SetActiveDestinationErrorResponse = 0x0116,
  StunMessageType_ForceInt32 = 0x7FFFFFFF
} StunMessageType;

/* Attribute types; the form of each value: address (00, family 1, U16 port, IPv4),
 * integer (4 bytes written, any length up to 4 read), text (USERNAME only: one byte per
 * character, blank-padded to a multiple of 4 when set) or bytes. */
typedef enum StunAttribute {
  StunAttribute_MappedAddress = 0x0001,      /* address */
  StunAttribute_ChangeRequest = 0x0003,      /* integer */
  StunAttribute_ChangedAddress = 0x0005,     /* address */
  StunAttribute_Username = 0x0006,           /* text */
  StunAttribute_MessageIntegrity = 0x0008,   /* 20 bytes, written by Dump only */
  StunAttribute_ErrorCode = 0x0009,          /* integer: the error number (401, 439) */
  StunAttribute_Lifetime = 0x000D,           /* integer, seconds */
  StunAttribute_MagicCookie = 0x000F,        /* integer 0x72C64BC6, written by Dump only */
  StunAttribute_Bandwidth = 0x0010,          /* integer */
  StunAttribute_DestinationAddress = 0x0011, /* address */
  StunAttribute_RemoteAddress = 0x0012,      /* address */
  StunAttribute_Data = 0x0013,               /* bytes */
  StunAttribute_ForceInt32 = 0x7FFFFFFF
} StunAttribute;

#define STUN_MAGIC_COOKIE 0x72C64BC6u

#ifdef __cplusplus
struct IStunMessage;
#else
typedef struct IStunMessage IStunMessage;
#endif

/* IStunMessage. Setters and EnableIntegrity give E_FAIL on a loaded (read-only)
 * message; getters give E_POINTER for a null out and E_FAIL for an absent
 * attribute or a value of the wrong form.
 * - GetType, SetType; GetRequestId, SetRequestId (the last 4 transaction-id bytes).
 * - Get/SetIntegerAttribute: the value as a big-endian number (at most 4 bytes read).
 * - Get/SetStringAttribute: USERNAME only (other attributes E_INVALIDARG); a character
 *   above 255 gives E_INVALIDARG.
 * - Get/SetAddressAttribute: dotted IPv4 text and port; a family other than 1 gives
 *   E_FAIL on read; a host that is not dotted IPv4 gives E_INVALIDARG on write.
 * - Get/SetBufferAttribute: the raw value (a new buffer at position 0 on read).
 *   Setting MESSAGE-INTEGRITY or MAGIC-COOKIE gives E_INVALIDARG (Dump writes them).
 * - EnableIntegrity(key length, key): a negative length turns integrity off; 0 is the
 *   empty key. Dump of a signed message over 2048 bytes gives E_INVALIDARG.
 * - VerifyIntegrity(key length, key): loaded messages only (else E_UNEXPECTED); 0 when
 *   the received MESSAGE-INTEGRITY matches, E_FAIL when it differs or is absent. */
#define ZOLT_SELF IStunMessage
ZOLT_INTERFACE_(IStunMessage, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetType)(ZOLT_THIS_ StunMessageType* type) ZOLT_PURE;
  ZOLT_METHOD(SetType)(ZOLT_THIS_ StunMessageType type) ZOLT_PURE;
  ZOLT_METHOD(GetRequestId)(ZOLT_THIS_ uint32_t* id) ZOLT_PURE;
  ZOLT_METHOD(SetRequestId)(ZOLT_THIS_ uint32_t id) ZOLT_PURE;
  ZOLT_METHOD(GetIntegerAttribute)(ZOLT_THIS_ StunAttribute attribute, int32_t* value) ZOLT_PURE;
  ZOLT_METHOD(SetIntegerAttribute)(ZOLT_THIS_ StunAttribute attribute, int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetStringAttribute)(ZOLT_THIS_ StunAttribute attribute, char16_t** text) ZOLT_PURE;
  ZOLT_METHOD(SetStringAttribute)(ZOLT_THIS_ StunAttribute attribute, const char16_t* text)
      ZOLT_PURE;
  ZOLT_METHOD(GetAddressAttribute)(ZOLT_THIS_ StunAttribute attribute, char16_t** host,
                                   uint16_t* port) ZOLT_PURE;
  ZOLT_METHOD(SetAddressAttribute)(ZOLT_THIS_ StunAttribute attribute, const char16_t* host,
                                   uint16_t port) ZOLT_PURE;
  ZOLT_METHOD(GetBufferAttribute)(ZOLT_THIS_ StunAttribute attribute, IBuffer** value) ZOLT_PURE;
  ZOLT_METHOD(SetBufferAttribute)(ZOLT_THIS_ StunAttribute attribute, IBuffer* value) ZOLT_PURE;
  ZOLT_METHOD(VerifyIntegrity)(ZOLT_THIS_ int32_t keyLength, const uint8_t* key) ZOLT_PURE;
  ZOLT_METHOD(EnableIntegrity)(ZOLT_THIS_ int32_t keyLength, const uint8_t* key) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_STUN_H */
