// ZOLT::TNss (CLSID_SecurityServices): the rest of the system's way to the NSS engine.
// Answers ISecurityServices (store and certificates), ICmsServices (CMS messages and
// symmetric keys) and IOcspServices, each operation forwarded unchanged to the one
// process-wide TNssImpl, whose result it returns unchanged (nss_impl.h documents them).
//
// Every TNss holds the engine; the first Init starts it, the last TNss to go shuts NSS
// down, and a TNss made after that needs Init again.
//
// Threads: the reference count may change on any thread; the operations run on the
// engine's thread (the owner thread of the host's message queue). Ownership as in the
// interface headers.
#ifndef CORE_SECURITY_NSS_SERVICES_H
#define CORE_SECURITY_NSS_SERVICES_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/security/nss_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_ocsp.h"
#include "interfaces/security_services.h"

namespace ZOLT {

class TNss : public ISecurityServices,
             public ICmsServices,
             public IOcspServices,
             public KVET::CComObjectRootEx<KVET::CComMultiThreadModel>,
             public KVET::CComCoClass<TNss, &CLSID_SecurityServices> {
 public:
  KVET_BEGIN_COM_MAP(TNss)
  KVET_COM_INTERFACE_ENTRY(ISecurityServices)
  KVET_COM_INTERFACE_ENTRY(ICmsServices)
  KVET_COM_INTERFACE_ENTRY(IOcspServices)
  KVET_END_COM_MAP()

  TNss() = default;
  ~TNss();
  TNss(const TNss&) = delete;
  TNss& operator=(const TNss&) = delete;
  // Takes the engine (without starting it); E_UNEXPECTED when there is none.
  HRESULT FinalConstruct();

  // ISecurityServices
  HRESULT Init(const char16_t* folder) override;
  HRESULT Shutdown() override;
  HRESULT NeedPasswordInit() override;
  HRESULT InitPassword(const char16_t* password) override;
  HRESULT Authenticate(const char16_t* password) override;
  HRESULT ResetStore() override;
  HRESULT SeedRandom(const uint8_t* data, int32_t length) override;
  HRESULT GetCertificate(const char16_t* name, CertificateUsage usage, IX509Certificate** out) override;
  HRESULT GetAllCertificateNames(CertificateUsage usage, IStringList** out) override;
  HRESULT GetAllCertificates(CertificateUsage usage, bool validOnly, IObjectList** out) override;
  HRESULT GetCertificateChain(IX509Certificate* certificate, bool includeRoot, IObjectList** out) override;
  HRESULT VerifyCertificate(IX509Certificate* certificate, CertificateUsage usage) override;
  HRESULT CacheCertificate(IX509Certificate* certificate, IObjectList* list) override;
  HRESULT IsCertificateTrusted(IX509Certificate* certificate, uint32_t flags, bool* forSessionOnly) override;
  HRESULT TrustCertificateForSession(IX509Certificate* certificate, uint32_t flags) override;
  HRESULT TrustRootCertificate(IX509Certificate* certificate, uint32_t flags) override;
  HRESULT ImportCertificates(const char16_t* file, const char16_t* password, const char16_t* nickname,
                             IObjectList** out) override;
  HRESULT ImportSelfSignedCertificate(const char16_t* commonName, int32_t keyBits, int32_t validSeconds,
                                      const char16_t* password, IX509Certificate** out) override;
  HRESULT ExportCertificates(const char16_t* file, const char16_t* password, const char16_t* encryptionName,
                             const char16_t* signingName, const char16_t* storePassword) override;
  HRESULT ExportCertificates2(const char16_t* file, const char16_t* password, IObjectList* certificates,
                              const char16_t* storePassword) override;
  HRESULT CreateCertificateRequest(const char16_t* commonName, int32_t reserved, int32_t keyBits,
                                   IBuffer** out) override;
  HRESULT ImportCertificatePackage(IBuffer* package, const char16_t* nicknameTemplate) override;

  // ICmsServices
  HRESULT EncryptMessage(IBuffer* content, int32_t count, IX509Certificate** recipients, IBuffer** out) override;
  HRESULT DecryptMessage(IBuffer* message, IBuffer** out) override;
  HRESULT SymEncryptMessage(IBuffer* content, ISymmetricKey* key, IBuffer** out) override;
  HRESULT SymDecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out) override;
  HRESULT SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out) override;
  HRESULT VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate** signer) override;
  HRESULT CreateSignature(IBuffer* content, IX509Certificate* signer, IBuffer** out) override;
  HRESULT VerifySignature(IBuffer* signature, IBuffer* content, IX509Certificate** signer) override;
  HRESULT CreateSymmetricKey(ISymmetricKey** out) override;

  // IOcspServices
  HRESULT CreateOcspRequest(int32_t count, IX509Certificate** certificates, IBuffer** out) override;
  HRESULT ProcessOcspResponse(IBuffer* response, int32_t count, IX509Certificate** certificates,
                              OcspStatus* statuses) override;

 private:
  TNssImpl* m_engine = nullptr;  // one reference
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_NSS_SERVICES_H
