// ZOLT::TNssImpl: the one process-wide owner of the use of NSS. Init loads the NSS
// libraries (nss_binding.h) and, when NSS is not yet running in the process, starts it
// read-write on a certificate and key store folder, installs the built-in root
// certificates module and marks that this engine started NSS, so that its shut-down
// stops it again. Beyond that: the key store's password, random seeding, certificate
// look-up by nickname and usage, lists of the store's user certificates, trust
// settings and a cache that keeps temporary certificates known to NSS.
//
// No password is kept or logged: a key-store operation has it only for its own call;
// private-key operations that pass none need the store unlocked by Authenticate.
//
// Results: E_UNEXPECTED when the engine is not initialised, E_FAIL when NSS refuses
// or finds nothing, E_POINTER for a null out pointer. Objects handed out carry one
// reference for the caller.
//
// Threads: GetInstance may be called from any thread; everything else runs on the
// owner thread of the host's message queue. The reference count is not atomic.
#ifndef CORE_SECURITY_NSS_IMPL_H
#define CORE_SECURITY_NSS_IMPL_H

#include "core/component/com_object.h"
#include "core/security/nss_binding.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_ocsp.h"
#include "interfaces/security_x509.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TNssImpl : public KVET::TUnknown {
 public:
  // The instance, created (count 0, not initialised) on the first call; the caller
  // that keeps it takes a reference.
  static TNssImpl* GetInstance();
  // The instance if one exists, without creating it.
  static TNssImpl* CurrentInstance();

  // 0 when initialised, 1 otherwise.
  HRESULT IsInited() const { return m_inited ? S_OK : S_FALSE; }
  // 0 on success; 1 when already initialised; ZOLT_E_NSS_NOT_LOADED when the NSS libraries cannot
  // be loaded; E_FAIL when NSS does not start on the folder. A null or empty folder
  // uses NSS as it is (started by the host or not at all).
  HRESULT Init(const char16_t* folder);
  // 1: NSS is stopped only when the engine is destroyed.
  HRESULT Shutdown() { return S_FALSE; }

  // 0 when the key store still needs its password, 1 when it has one.
  HRESULT NeedPasswordInit();
  // 0 after setting the first password; 1 when the store already has one.
  HRESULT InitPassword(const char16_t* password);
  HRESULT Authenticate(const char16_t* password);
  HRESULT ResetStore();
  HRESULT SeedRandom(const unsigned char* data, int length);

  // The user certificate (its key in the store) of that nickname valid now for the
  // usage: the first in NSS's order.
  HRESULT GetCertificate(const char16_t* nickname, CertificateUsage usage, IX509Certificate** out);
  // The nicknames of the store's user certificates valid now for the usage;
  // E_FAIL when the store has none for it.
  HRESULT GetAllCertificateNames(CertificateUsage usage, IStringList** out);
  // The store's user certificates for the usage (with validOnly: only those valid now).
  HRESULT GetAllCertificates(CertificateUsage usage, bool validOnly, IObjectList** out);
  // The certificate's own GetChain, Verify and Cache.
  HRESULT GetCertificateChain(IX509Certificate* certificate, bool includeRoot, IObjectList** out);
  HRESULT VerifyCertificate(IX509Certificate* certificate, CertificateUsage usage);
  HRESULT CacheCertificate(IX509Certificate* certificate, IObjectList* list);

  // 0 when trusted as an e-mail peer, 1 when not; forSessionOnly (optional) tells
  // whether the trust was given for this session only. flags are not read.
  HRESULT IsCertificateTrusted(IX509Certificate* certificate, uint32_t flags, bool* forSessionOnly);
  // Trusts the certificate as an e-mail peer in memory, for this session.
  HRESULT TrustCertificateForSession(IX509Certificate* certificate, uint32_t flags);
  // Stores CA trust for the store's copy of the certificate: flags bit 0 SSL, bit 1
  // e-mail, bit 2 object signing.
  HRESULT TrustRootCertificate(IX509Certificate* certificate, uint32_t flags);

  // CMS messages (DER ContentInfo). Buffers handed out carry one reference: those of
  // the encoding operations are positioned at their end, those of decryption and
  // verification at 0. Nothing is handed out on failure, except that verification
  // hands out the content and signer whenever the message decoded.
  // Enveloped data (AES-128-CBC) for count recipients.
  HRESULT EncryptMessage(IBuffer* content, int count, IX509Certificate** recipients, IBuffer** out);
  // Opens a message with the store's private keys (the store must be unlocked).
  HRESULT DecryptMessage(IBuffer* message, IBuffer** out);
  // Encrypted data under an engine key (TSymKeyNss), and its opening.
  HRESULT SymEncryptMessage(IBuffer* content, ISymmetricKey* key, IBuffer** out);
  HRESULT SymDecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out);
  // Signed data (SHA-1, signing time) carrying the content, or detached.
  HRESULT SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out);
  HRESULT CreateSignature(IBuffer* content, IX509Certificate* signer, IBuffer** out);
  // 0 valid; CERT_E_INVALID the signature does not match; E_FAIL any other failure
  // (an untrusted signer too). A null content makes VerifySignature read the message's
  // own content.
  HRESULT VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate** signer);
  HRESULT VerifySignature(IBuffer* signature, IBuffer* content, IX509Certificate** signer);
  // A new random AES-256 key; E_OUTOFMEMORY when the key object cannot be made.
  HRESULT CreateSymmetricKey(ISymmetricKey** out);

  // PKCS#12 files, certificate packages and requests. ZOLT_E_PKCS12_PASSWORD for a wrong PKCS#12
  // password. Imports hand out (optional out) the imported user certificates; exports
  // write the file, mode 0600, to a temporary file renamed over it only when whole.
  HRESULT ImportCertificates(const char16_t* file, const char16_t* password, const char16_t* nickname,
                             IObjectList** out);
  // Not provided: E_NOTIMPL, out untouched, nothing generated.
  HRESULT ImportSelfSignedCertificate(const char16_t* commonName, int keyBits, int validSeconds,
                                      const char16_t* password, IX509Certificate** out);
  HRESULT ExportCertificates(const char16_t* file, const char16_t* password, const char16_t* encryptionNickname,
                             const char16_t* signingNickname, const char16_t* storePassword);
  // E_INVALIDARG when an entry is not a certificate or cannot be converted.
  HRESULT ExportCertificates2(const char16_t* file, const char16_t* password, IObjectList* certificates,
                              const char16_t* storePassword);
  // A new permanent key pair and a signed PKCS#10 request for "CN=<commonName>".
  HRESULT CreateCertificateRequest(const char16_t* commonName, int reserved, int keyBits, IBuffer** out);
  // The first certificate of the package for a key in the store, the others as CA
  // certificates. The template's first two "%s" take the subject's common name and the
  // issuer's organisation; nothing else in it is interpreted.
  HRESULT ImportCertificatePackage(IBuffer* package, const char16_t* nicknameTemplate);

  // OCSP: one unsigned request (no nonce) for all the certificates; one status per
  // certificate from a response (0 whenever the statuses were filled).
  HRESULT CreateOcspRequest(int count, IX509Certificate** certificates, IBuffer** out);
  HRESULT ProcessOcspResponse(IBuffer* response, int count, IX509Certificate** certificates,
                              OcspStatus* statuses);

  // Keeps one more reference to the certificate until shut-down (once per certificate).
  HRESULT AddCertToCache(CERTCertificate* certificate);

  // The user certificate of the nickname for the NSS usage, with its own reference.
  CERTCertificate* FindCertificate(const char16_t* nickname, SECCertUsage usage);

 protected:
  ~TNssImpl() override;

 private:
  TNssImpl() = default;
  HRESULT InstallLoadableRoots();
  HRESULT ExportNssCertificates(const char16_t* file, const char16_t* password, CERTCertificate* const* certificates,
                                int count, const char16_t* storePassword);
  HRESULT EncodeCmsToBuffer(NSSCMSMessage* message, IBuffer* content, PK11SymKey* key, IBuffer** out);
  HRESULT CreateEnvelopedData(NSSCMSMessage* message, int count, IX509Certificate** recipients);
  HRESULT CreateSignedData(NSSCMSMessage* message, IX509Certificate* signer, IBuffer* content, bool detached);
  HRESULT SignMessage(IBuffer* content, IX509Certificate* signer, bool detached, IBuffer** out);
  HRESULT DecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out);
  HRESULT VerifyMessage(IBuffer* message, IBuffer* detached, IBuffer** content, IX509Certificate** signer);
  HRESULT InternalShutDown();
  HRESULT StartNss(const char* folder);
  void ReleaseCache();
  static char* PK11PasswordCallback(PK11SlotInfo* slot, PRBool retry, void* argument);
  static PRBool PORTConvertCallback(PRBool toUnicode, unsigned char* input, unsigned int inputLength,
                                    unsigned char* output, unsigned int outputCapacity,
                                    unsigned int* outputLength, PRBool swapBytes);

  bool m_inited = false;
  bool m_startedHere = false;
  QUIB::TTypedPtrList<CERTCertificate*> m_cache{10};
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_NSS_IMPL_H
