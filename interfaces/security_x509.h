/* IX509Certificate: a certificate as sign-on, the SSL engines, peer sessions and the
 * client API hold it. Made by class id (CLSID_X509Certificate, interfaces/class_ids.h)
 * and filled through IBufferable::Load from its DER bytes. Usable from C.
 *
 * Threads: one thread at a time per certificate object.
 * Ownership: strings returned through char16_t** are allocated strings the caller frees
 * with QuibFreeString; interfaces returned through out-pointers carry one reference
 * for the caller. E_POINTER for a null out-pointer. An operation an implementation
 * does not provide returns E_NOTIMPL and leaves its out-pointers untouched. */
#ifndef INTERFACES_SECURITY_X509_H
#define INTERFACES_SECURITY_X509_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IX509Certificate, 0x20B9BCFB, 0xEEFE, 0x4D72, 0x83, 0x99, 0xDB, 0xF0, 0xEC,
                 0x24, 0xFA, 0x70)

#ifdef __cplusplus
struct IBuffer;
struct IObjectList;
#else
typedef struct IBuffer IBuffer;
typedef struct IObjectList IObjectList;
#endif

/* The usages asked of Verify and reported (as bits) by GetUsage. */
typedef enum CertificateUsage {
  CertificateUsage_SslClient = 1,
  CertificateUsage_SslServer = 2,
  CertificateUsage_EmailSigner = 16,
  CertificateUsage_EmailRecipient = 32
} CertificateUsage;

/* The parts of a distinguished name asked of GetIssuerInfo and GetSubjectInfo. */
typedef enum CertificateNamePart {
  CertificateNamePart_CommonName = 0,
  CertificateNamePart_Organization = 1,
  CertificateNamePart_OrganizationalUnit = 2,
  CertificateNamePart_DomainComponents = 3, /* joined with "." */
  CertificateNamePart_Email = 4,
  CertificateNamePart_ScreenName = 5 /* subject only */
} CertificateNamePart;

/* Verification codes: results of Verify, and the verdicts ISslControl passes on. */
#define CERT_E_INVALID ((HRESULT)0x80040300)        /* a signature that does not verify */
#define CERT_E_EXPIRED ((HRESULT)0x80040310)        /* expired or not yet valid */
#define CERT_E_ISSUER_UNKNOWN ((HRESULT)0x80040311) /* the issuer is not known */
#define CERT_E_UNTRUSTED ((HRESULT)0x80040312)      /* no trusted root above it */
#define CERT_E_USAGE ((HRESULT)0x80040313)          /* not valid for the usage asked */
#define CERT_E_REVOKED ((HRESULT)0x80040314)

/* Results of the security engine's start and imports. */
#define ZOLT_E_NSS_NOT_LOADED ((HRESULT)0x80040301)  /* the NSS libraries could not be loaded */
#define ZOLT_E_PKCS12_PASSWORD ((HRESULT)0x80040222) /* a wrong PKCS#12 password */

/* IX509Certificate.
 * - GetName(name): the display name (the certificate store's nickname).
 * - GetSerialNumber(serial): hexadecimal with colons.
 * - GetIssuerName(name), GetSubjectName(name): the issuer's / subject's name.
 * - GetIssuerInfo(part, text), GetSubjectInfo(part, text): one part of the name.
 * - GetSubjectPublicKeyInfo(info): the DER SubjectPublicKeyInfo element.
 * - GetValidityTimes(notBefore, notAfter): seconds since 1970 (UTC); both required.
 * - GetUsage(usage): the CertificateUsage bits the certificate allows.
 * - GetOcspAiaUrl(url): the OCSP responder from the authority-information access.
 * - GetChain(includeRoot, chain): the issuers above this one (the root when asked).
 * - Verify(usage): a verification code for the usage.
 * - VerifySubjectName(name): 0 when issued to that host name, E_FAIL otherwise.
 * - Cache(): keeps the certificate and its chain in the engine's store.
 * - IsEqual(other): 0 the same certificate, 1 not, negative on error. */
#define ZOLT_SELF IX509Certificate
ZOLT_INTERFACE_(IX509Certificate, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** name) ZOLT_PURE;
  ZOLT_METHOD(GetSerialNumber)(ZOLT_THIS_ char16_t** serial) ZOLT_PURE;
  ZOLT_METHOD(GetIssuerName)(ZOLT_THIS_ char16_t** name) ZOLT_PURE;
  ZOLT_METHOD(GetIssuerInfo)(ZOLT_THIS_ CertificateNamePart part, char16_t** text) ZOLT_PURE;
  ZOLT_METHOD(GetSubjectName)(ZOLT_THIS_ char16_t** name) ZOLT_PURE;
  ZOLT_METHOD(GetSubjectInfo)(ZOLT_THIS_ CertificateNamePart part, char16_t** text) ZOLT_PURE;
  ZOLT_METHOD(GetSubjectPublicKeyInfo)(ZOLT_THIS_ IBuffer** info) ZOLT_PURE;
  ZOLT_METHOD(GetValidityTimes)(ZOLT_THIS_ int32_t* notBefore, int32_t* notAfter) ZOLT_PURE;
  ZOLT_METHOD(GetUsage)(ZOLT_THIS_ uint32_t* usage) ZOLT_PURE;
  ZOLT_METHOD(GetOcspAiaUrl)(ZOLT_THIS_ char16_t** url) ZOLT_PURE;
  ZOLT_METHOD(GetChain)(ZOLT_THIS_ bool includeRoot, IObjectList** chain) ZOLT_PURE;
  ZOLT_METHOD(Verify)(ZOLT_THIS_ CertificateUsage usage) ZOLT_PURE;
  ZOLT_METHOD(VerifySubjectName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(Cache)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(IsEqual)(ZOLT_THIS_ IX509Certificate* other) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_X509_H */
