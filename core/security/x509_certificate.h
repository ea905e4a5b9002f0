// ZOLT::TX509Certificate (CLSID_X509Certificate, the built-in class behind the "ZoltSec"
// switch): a certificate read by the built-in DER reader (der_certificate.h). Answers
// IX509Certificate (interfaces/security_x509.h) and IBufferable: Load reads one DER
// certificate at the buffer's cursor and moves past it. It gives the issuer's common
// name, the public key, the validity times and the checks (Verify against the
// built-in trusted roots, trusted_roots.h; VerifySubjectName on the subject's common
// name, without regard to case); every other operation answers E_NOTIMPL.
// One thread at a time per object.
#ifndef CORE_SECURITY_X509_CERTIFICATE_H
#define CORE_SECURITY_X509_CERTIFICATE_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/security/der_certificate.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/security_x509.h"

namespace ZOLT {

class TX509Certificate : public IX509Certificate,
                         public IBufferable,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TX509Certificate, &CLSID_X509Certificate> {
 public:
  KVET_BEGIN_COM_MAP(TX509Certificate)
  KVET_COM_INTERFACE_ENTRY(IX509Certificate)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TX509Certificate() = default;
  ~TX509Certificate();
  TX509Certificate(const TX509Certificate&) = delete;
  TX509Certificate& operator=(const TX509Certificate&) = delete;

  HRESULT GetName(char16_t** name) override;
  HRESULT GetSerialNumber(char16_t** serial) override;
  HRESULT GetIssuerName(char16_t** name) override;
  HRESULT GetIssuerInfo(CertificateNamePart part, char16_t** text) override;
  HRESULT GetSubjectName(char16_t** name) override;
  HRESULT GetSubjectInfo(CertificateNamePart part, char16_t** text) override;
  HRESULT GetSubjectPublicKeyInfo(IBuffer** info) override;
  // Clamped to the 32-bit range; both 0 before Load.
  HRESULT GetValidityTimes(int32_t* notBefore, int32_t* notAfter) override;
  HRESULT GetUsage(uint32_t* usage) override;
  HRESULT GetOcspAiaUrl(char16_t** url) override;
  HRESULT GetChain(bool includeRoot, IObjectList** chain) override;
  // CERT_E_EXPIRED outside the validity period, else the trusted-root check; the usage is
  // not read. E_FAIL before Load.
  HRESULT Verify(CertificateUsage usage) override;
  HRESULT VerifySubjectName(const char16_t* name) override;
  HRESULT Cache() override;
  HRESULT IsEqual(IX509Certificate* other) override;

  // E_POINTER for a null buffer, E_FAIL when no certificate can be read (the
  // cursor then stays).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

  // Module end drops the trusted roots.
  static void ObjectMain(bool starting);

 private:
  void Clear();

  uint8_t* m_der = nullptr;  // a copy of the certificate; m_parts points into it
  SDerCertificate m_parts;
  KVET::CComPtr<IBuffer> m_publicKeyInfo;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_X509_CERTIFICATE_H
