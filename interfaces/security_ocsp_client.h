/* IOcspClient with its requestor IOcspRequestor: the revocation status of certificates
 * asked of the OCSP responders their authority-information access names, over an HTTP
 * client the user supplies (CLSID_OcspClient, interfaces/class_ids.h). Usable from C.
 *
 * Threads: the thread that created the client, which must also own its HTTP client;
 * every answer arrives there, later than the SendRequests call.
 * Ownership: the HTTP client, the requestor and the cookie are held with a reference;
 * arguments handed to the requestor are lent for the call. */
#ifndef INTERFACES_SECURITY_OCSP_CLIENT_H
#define INTERFACES_SECURITY_OCSP_CLIENT_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/http.h"
#include "interfaces/security_ocsp.h"

ZOLT_DEFINE_GUID(IID_IOcspClient, 0x0376ECA2, 0x82C3, 0x4A43, 0x85, 0xF8, 0x8F, 0xAB, 0x15, 0xCA,
                 0x0E, 0x0D)
ZOLT_DEFINE_GUID(IID_IOcspRequestor, 0x29994E8B, 0x8FB4, 0x4F60, 0xAF, 0x29, 0xE0, 0xA8, 0x8C,
                 0xF4, 0xA8, 0x4C)

#ifdef __cplusplus
struct IOcspClient;
#else
typedef struct IOcspClient IOcspClient;
#endif

/* Codes of error category 12 (Ocsp) beside the statuses of OcspStatus. */
typedef enum OcspClientError {
  OcspClientError_Error = 1,           /* the responder could not be asked or answered badly */
  OcspClientError_CertificateNoAia = 2 /* the certificate names no responder */
} OcspClientError;

/* IOcspRequestor.
 * - OnOcspResponse(client, certificate, error, moreToCome, cookie): the answer for one
 *   certificate: no error when its status is good; else an error of category 12 whose
 *   code is the status (OcspStatus or OcspClientError), or the HTTP client's error.
 *   One error object may serve every certificate of a response (copy what you keep).
 *   moreToCome is false for the last answer of the call; cookie is SendRequests'. */
#define ZOLT_SELF IOcspRequestor
ZOLT_INTERFACE_(IOcspRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnOcspResponse)(ZOLT_THIS_ IOcspClient* client, IX509Certificate* certificate,
                              IError* error, bool moreToCome, IUnknown* cookie) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IOcspClient.
 * - Init(client): holds the HTTP client (replacing one held before; null drops it); 0.
 * - SendRequests(requestor, count, certificates, cookie): one POST per responder with
 *   one request for all its certificates; the certificates naming none are answered one
 *   dispatch later with code 2. Each certificate is answered exactly once unless the
 *   call fails or the client goes first. 0 (also for a count of 0: no answers);
 *   E_UNEXPECTED before Init; E_INVALIDARG for a null requestor, a negative count, or a
 *   missing array or certificate; E_OUTOFMEMORY when memory fails; E_FAIL when a
 *   request cannot be made; else the HTTP client's failure. On failure nothing is
 *   answered. */
#define ZOLT_SELF IOcspClient
ZOLT_INTERFACE_(IOcspClient, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IHttpClient* client) ZOLT_PURE;
  ZOLT_METHOD(SendRequests)(ZOLT_THIS_ IOcspRequestor* requestor, int32_t count,
                            IX509Certificate** certificates, IUnknown* cookie) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_OCSP_CLIENT_H */
