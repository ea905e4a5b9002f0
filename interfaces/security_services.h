/* ISecurityServices: the certificate and key store of the security engine, asked of
 * the object made with CLSID_SecurityServices; ICertificateBlob (CLSID_CertificateBlob):
 * the set of certificates a user publishes. Usable from C.
 *
 * Threads: the store may be used from any thread that holds the object; a blob belongs
 * to the thread that made it.
 * Ownership: strings given are borrowed; interfaces and lists handed out carry one
 * reference for the caller. Results: 0 success, 1 success meaning already so,
 * negative failure; E_POINTER for a null out. */
#ifndef INTERFACES_SECURITY_SERVICES_H
#define INTERFACES_SECURITY_SERVICES_H

#include "interfaces/security_x509.h"

ZOLT_DEFINE_GUID(IID_ISecurityServices, 0x8B3B684F, 0x512E, 0x4C1F, 0x94, 0x76, 0xC8, 0x46, 0x40,
                 0xBE, 0xD7, 0xDA)
ZOLT_DEFINE_GUID(IID_ICertificateBlob, 0xE9462059, 0xFD24, 0x401C, 0xBC, 0x7E, 0x87, 0xA0, 0xD4,
                 0x5A, 0x28, 0x9F)

#ifdef __cplusplus
struct IStringList;
#else
typedef struct IStringList IStringList;
#endif

/* ISecurityServices, in slot order.
 *  1 Init(folder): opens the store in the folder; 1 when already open.
 *  2 Shutdown(). 3 NeedPasswordInit(): 0 the store still needs a password, 1 it has one.
 *  4 InitPassword(password): 1 when a password exists already. 5 Authenticate(password).
 *  6 ResetStore(). 7 SeedRandom(data, length).
 *  8 GetCertificate(name, usage, out). 9 GetAllCertificateNames(usage, out).
 * 10 GetAllCertificates(usage, validOnly, out). 11 GetCertificateChain(certificate,
 *    includeRoot, out). 12 VerifyCertificate(certificate, usage).
 * 13 CacheCertificate(certificate, list). 14 IsCertificateTrusted(certificate, flags,
 *    forSessionOnly out or null). 15 TrustCertificateForSession(certificate, flags).
 * 16 TrustRootCertificate(certificate, flags).
 * 17 ImportCertificates(file, password, nickname or null, out list).
 * 18 ImportSelfSignedCertificate(common name, key bits, valid seconds, password, out).
 * 19 ExportCertificates(file, password, encryption name, signing name, store password).
 * 20 ExportCertificates2(file, password, certificates, store password).
 * 21 CreateCertificateRequest(common name, reserved, key bits, out).
 * 22 ImportCertificatePackage(package, nickname template). */
#define ZOLT_SELF ISecurityServices
ZOLT_INTERFACE_(ISecurityServices, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* folder) ZOLT_PURE;
  ZOLT_METHOD(Shutdown)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(NeedPasswordInit)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(InitPassword)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(Authenticate)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(ResetStore)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SeedRandom)(ZOLT_THIS_ const uint8_t* data, int32_t length) ZOLT_PURE;
  ZOLT_METHOD(GetCertificate)(ZOLT_THIS_ const char16_t* name, CertificateUsage usage,
                              IX509Certificate** out) ZOLT_PURE;
  ZOLT_METHOD(GetAllCertificateNames)(ZOLT_THIS_ CertificateUsage usage, IStringList** out)
      ZOLT_PURE;
  ZOLT_METHOD(GetAllCertificates)(ZOLT_THIS_ CertificateUsage usage, bool validOnly,
                                  IObjectList** out) ZOLT_PURE;
  ZOLT_METHOD(GetCertificateChain)(ZOLT_THIS_ IX509Certificate* certificate, bool includeRoot,
                                   IObjectList** out) ZOLT_PURE;
  ZOLT_METHOD(VerifyCertificate)(ZOLT_THIS_ IX509Certificate* certificate, CertificateUsage usage)
      ZOLT_PURE;
  ZOLT_METHOD(CacheCertificate)(ZOLT_THIS_ IX509Certificate* certificate, IObjectList* list)
      ZOLT_PURE;
  ZOLT_METHOD(IsCertificateTrusted)(ZOLT_THIS_ IX509Certificate* certificate, uint32_t flags,
                                    bool* forSessionOnly) ZOLT_PURE;
  ZOLT_METHOD(TrustCertificateForSession)(ZOLT_THIS_ IX509Certificate* certificate,
                                          uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(TrustRootCertificate)(ZOLT_THIS_ IX509Certificate* certificate, uint32_t flags)
      ZOLT_PURE;
  ZOLT_METHOD(ImportCertificates)(ZOLT_THIS_ const char16_t* file, const char16_t* password,
                                  const char16_t* nickname, IObjectList** out) ZOLT_PURE;
  ZOLT_METHOD(ImportSelfSignedCertificate)(ZOLT_THIS_ const char16_t* commonName, int32_t keyBits,
                                           int32_t validSeconds, const char16_t* password,
                                           IX509Certificate** out) ZOLT_PURE;
  ZOLT_METHOD(ExportCertificates)(ZOLT_THIS_ const char16_t* file, const char16_t* password,
                                  const char16_t* encryptionName, const char16_t* signingName,
                                  const char16_t* storePassword) ZOLT_PURE;
  ZOLT_METHOD(ExportCertificates2)(ZOLT_THIS_ const char16_t* file, const char16_t* password,
                                   IObjectList* certificates, const char16_t* storePassword)
      ZOLT_PURE;
  ZOLT_METHOD(CreateCertificateRequest)(ZOLT_THIS_ const char16_t* commonName, int32_t reserved,
                                        int32_t keyBits, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(ImportCertificatePackage)(ZOLT_THIS_ IBuffer* package,
                                        const char16_t* nicknameTemplate) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ICertificateBlob, in slot order.
 * 1 Init(encryption, signing, gateway): any may be null.
 * 2 GetEncryptionCertificate(out, chain out or null), 3 GetSigningCertificate(out, chain
 *   out or null), 4 GetGatewayCertificate(out): E_UNEXPECTED for a null out, E_FAIL
 *   when there is none. */
#define ZOLT_SELF ICertificateBlob
ZOLT_INTERFACE_(ICertificateBlob, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IX509Certificate* encryption, IX509Certificate* signing,
                    IX509Certificate* gateway) ZOLT_PURE;
  ZOLT_METHOD(GetEncryptionCertificate)(ZOLT_THIS_ IX509Certificate** out, IObjectList** chain)
      ZOLT_PURE;
  ZOLT_METHOD(GetSigningCertificate)(ZOLT_THIS_ IX509Certificate** out, IObjectList** chain)
      ZOLT_PURE;
  ZOLT_METHOD(GetGatewayCertificate)(ZOLT_THIS_ IX509Certificate** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_SERVICES_H */
