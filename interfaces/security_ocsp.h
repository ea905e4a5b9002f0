/* IOcspServices: OCSP requests and responses of the security engine, asked of the
 * object made with CLSID_SecurityServices. Usable from C.
 *
 * Threads: the thread that started the engine.
 * Ownership: buffers handed out carry one reference for the caller; arguments are
 * borrowed for the call. */
#ifndef INTERFACES_SECURITY_OCSP_H
#define INTERFACES_SECURITY_OCSP_H

#include "interfaces/security_x509.h"

ZOLT_DEFINE_GUID(IID_IOcspServices, 0x4CBC82C0, 0x6F60, 0x4369, 0xA5, 0x42, 0xC2, 0xCD, 0x3C,
                 0x8F, 0x82, 0x4B)

/* The status of one certificate in a response (error category 12). */
typedef enum OcspStatus {
  OcspStatus_Ok = 0,
  OcspStatus_Error = 1,
  OcspStatus_CertificateRevoked = 3,
  OcspStatus_RequestMalformed = 11,
  OcspStatus_ServerError = 12,
  OcspStatus_ServerBusy = 13,
  OcspStatus_RequestUnsigned = 15,
  OcspStatus_RequestUnauthorized = 16,
  OcspStatus_ResponseMalformed = 20,
  OcspStatus_ResponseBadSig = 21,
  OcspStatus_ResponseInFuture = 22,
  OcspStatus_ResponseInPast = 23
} OcspStatus;

/* IOcspServices, in slot order.
 * 1 CreateOcspRequest(count, certificates, out): one unsigned DER request for all of
 *   them (no nonce); E_FAIL on failure.
 * 2 ProcessOcspResponse(response, count, certificates, statuses): one status per
 *   certificate; 0 whenever the statuses were filled (also for a responder's error),
 *   E_FAIL when the response cannot be read. */
#define ZOLT_SELF IOcspServices
ZOLT_INTERFACE_(IOcspServices, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(CreateOcspRequest)(ZOLT_THIS_ int32_t count, IX509Certificate** certificates,
                                 IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(ProcessOcspResponse)(ZOLT_THIS_ IBuffer* response, int32_t count,
                                   IX509Certificate** certificates, OcspStatus* statuses)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_OCSP_H */
