/* The host's view of the certificate store and of certificates: the session's security
 * manager (IQelSecurityManager, from IQelSession::get_SecurityManager) and a
 * certificate (IQelCertificate). Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: out-pointers receive a new reference
 * or a VARIANT the caller clears (QelVarClear); inputs stay the caller's. Both are dual
 * interfaces whose four IDispatch operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_SECURITY_H
#define INTERFACES_QEL_SECURITY_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelSecurityManager, 0x6CF2EA6A, 0x7AA3, 0x41ED, 0xA5, 0x05, 0x4D, 0xAD, 0x63,
                0xBE, 0xAC, 0xB6)
QEL_DEFINE_GUID(IID_IQelCertificate, 0x3289F565, 0x367A, 0x4025, 0xB2, 0x24, 0x77, 0x9F, 0x85,
                0xDF, 0x17, 0x23)

typedef enum QelSecurityManagerProp {
  QelSecurityManagerProp_PasswordInitialized = 0 /* VT_BOOL: the store has a password */
} QelSecurityManagerProp;

/* Certificate usages: 1 SSL client, 2 SSL server (a gateway), 16 e-mail signing,
 * 32 e-mail encryption; 0 in Verify tries them all. */
typedef enum QelCertificateProp {
  QelCertificateProp_Name = 0,          /* VT_BSTR */
  QelCertificateProp_SerialNumber = 1,  /* VT_BSTR */
  QelCertificateProp_ValidFrom = 2,     /* VT_DATE */
  QelCertificateProp_ValidTo = 3,       /* VT_DATE */
  QelCertificateProp_Usage = 4,         /* VT_UI4, usage bits */
  QelCertificateProp_SubjectCommonName = 10,
  QelCertificateProp_SubjectOrganization = 11,
  QelCertificateProp_SubjectOrganizationalUnit = 12,
  QelCertificateProp_SubjectDomainComponents = 13,
  QelCertificateProp_SubjectEmail = 14,
  QelCertificateProp_IssuerCommonName = 20,
  QelCertificateProp_IssuerOrganization = 21,
  QelCertificateProp_IssuerOrganizationalUnit = 22,
  QelCertificateProp_IssuerDomainComponents = 23,
  QelCertificateProp_Trusted = 30 /* VT_BOOL */
} QelCertificateProp;

/* IQelSecurityManager. Every operation first answers the store's start-up failure
 * while the store could not be opened, and E_UNEXPECTED before the session's managers
 * exist or after they are gone.
 * - get_Property(id, out): id 0 above; other ids E_INVALIDARG; E_POINTER for null.
 * - InitPassword(password): 0, or 1 when the store has a password already.
 * - Authenticate(password): unlocks the store.
 * - GetCertificates(usage, out): the store's certificates for the usage as an array of
 *   IQelCertificate (VT_ARRAY | VT_VARIANT).
 * - ImportCertificates(path, password, out or null): imports a PKCS#12 file; the first
 *   imported certificate good for encryption (signing) becomes the session's own
 *   ("qelos.security.encrCert", "qelos.security.signCert"); out gets the imported ones.
 * - ExportCertificates(path, password, store password, certificates): an array of
 *   IQelCertificate objects or certificate names; another element E_INVALIDARG.
 * - ResetStore(): empties the store and resets the two certificate preferences. */
#define ZOLT_SELF IQelSecurityManager
ZOLT_INTERFACE_(IQelSecurityManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelSecurityManagerProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(InitPassword)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(Authenticate)(ZOLT_THIS_ const char16_t* password) ZOLT_PURE;
  ZOLT_METHOD(GetCertificates)(ZOLT_THIS_ int32_t usage, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(ImportCertificates)(ZOLT_THIS_ const char16_t* path, const char16_t* password,
                                  VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(ExportCertificates)(ZOLT_THIS_ const char16_t* path, const char16_t* password,
                                  const char16_t* storePassword, VARIANT certificates) ZOLT_PURE;
  ZOLT_METHOD(ResetStore)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelCertificate. E_UNEXPECTED when the certificate or the session is gone.
 * - get_Property(id, out): the table above; other ids E_INVALIDARG.
 * - GetChain(includeRoot, out): the issuers as an array of IQelCertificate.
 * - Verify(usage): 0 when usable so; QEL_E_CODE_0313 when not usable for that usage.
 * - Trust(usage, asRoot): asRoot must say whether the certificate is a root (else
 *   E_FAIL); trusts it as a root or for this session. */
#define ZOLT_SELF IQelCertificate
ZOLT_INTERFACE_(IQelCertificate, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelCertificateProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(GetChain)(ZOLT_THIS_ VARIANT_BOOL includeRoot, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(Verify)(ZOLT_THIS_ int32_t usage) ZOLT_PURE;
  ZOLT_METHOD(Trust)(ZOLT_THIS_ int32_t usage, VARIANT_BOOL asRoot) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_SECURITY_H */
