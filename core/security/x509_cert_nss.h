// ZOLT::TX509CertNss (CLSID_X509Certificate, the default class): a certificate held as
// a temporary NSS certificate made from its DER bytes (NSS hands back the one it
// already knows for the same bytes, with its nickname and trust from the key store).
// Answers IX509Certificate (interfaces/security_x509.h) and IBufferable: Load takes
// every byte after the buffer's position as the certificate; Dump writes its DER bytes.
//
// Creation fails with E_FAIL until the NSS engine is initialised (nss_impl.h); the
// object does not hold the engine and must be released before it shuts NSS down.
// Results: E_UNEXPECTED while nothing is loaded (GetUsage also for a null pointer);
// text results are allocated strings the caller frees, E_FAIL when NSS has none.
// One thread at a time per object.
#ifndef CORE_SECURITY_X509_CERT_NSS_H
#define CORE_SECURITY_X509_CERT_NSS_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/security/nss_binding.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/security_x509.h"

namespace ZOLT {

class TX509CertNss : public IX509Certificate,
                     public IBufferable,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TX509CertNss, &CLSID_X509Certificate> {
 public:
  KVET_BEGIN_COM_MAP(TX509CertNss)
  KVET_COM_INTERFACE_ENTRY(IX509Certificate)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TX509CertNss() = default;
  ~TX509CertNss();
  TX509CertNss(const TX509CertNss&) = delete;
  TX509CertNss& operator=(const TX509CertNss&) = delete;
  HRESULT FinalConstruct();

  HRESULT GetName(char16_t** name) override;
  HRESULT GetSerialNumber(char16_t** serial) override;
  HRESULT GetIssuerName(char16_t** name) override;
  // Parts 0-4; 5 and unknown parts: E_FAIL.
  HRESULT GetIssuerInfo(CertificateNamePart part, char16_t** text) override;
  HRESULT GetSubjectName(char16_t** name) override;
  // Parts 0-4; 5 (screen name): E_NOTIMPL.
  HRESULT GetSubjectInfo(CertificateNamePart part, char16_t** text) override;
  HRESULT GetSubjectPublicKeyInfo(IBuffer** info) override;
  HRESULT GetValidityTimes(int32_t* notBefore, int32_t* notAfter) override;
  HRESULT GetUsage(uint32_t* usage) override;
  HRESULT GetOcspAiaUrl(char16_t** url) override;
  // The issuers NSS finds above the certificate, in chain order (the root with
  // includeRoot); an empty list when it finds none.
  HRESULT GetChain(bool includeRoot, IObjectList** chain) override;
  // 0 valid; CERT_E_UNTRUSTED an issuer unknown or not trusted; CERT_E_EXPIRED expired;
  // CERT_E_USAGE unfit for the usage; E_FAIL any other fault.
  HRESULT Verify(CertificateUsage usage) override;
  HRESULT VerifySubjectName(const char16_t* name) override;
  // Keeps the certificate in the engine's cache and imports its chain as CA
  // certificates.
  HRESULT Cache() override;
  HRESULT IsEqual(IX509Certificate* other) override;

  // E_UNEXPECTED when already loaded; E_FAIL when NSS does not accept the bytes (the
  // object stays empty).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT NameInfo(const CERTName* name, CertificateNamePart part, char16_t** text);

  CERTCertificate* m_certificate = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_X509_CERT_NSS_H
