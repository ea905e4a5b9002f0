/*
 * Passes each call on a TNss object to the one engine that all such objects share, and hands the
 * engine's result back. FinalConstruct fetches the engine and takes a reference, and the
 * destructor gives it back; between the two the pointer does not change. The forwarding methods
 * use it without a null check, so they may be called only after FinalConstruct has succeeded. No
 * argument is checked or converted here and no state is kept besides the pointer, so a change in
 * behaviour belongs in TNssImpl.
 */
#include "core/security/nss_services.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TNss)

TNss::~TNss() {
  // The pointer is still null if FinalConstruct found no engine or never ran, and then there is no
  // reference to give back.
  if (m_engine) m_engine->Release();
}

HRESULT TNss::FinalConstruct() {
  m_engine = TNssImpl::GetInstance();
  if (!m_engine) return E_UNEXPECTED;
  // This reference pairs with the Release in the destructor. It keeps the engine alive for as long
  // as this object may forward to it.
  m_engine->AddRef();
  return S_OK;
}

HRESULT TNss::Init(const char16_t* folder) {
  return m_engine->Init(folder);
}

HRESULT TNss::Shutdown() {
  // Acts on the shared engine, so other TNss objects feel it too. This object keeps its reference
  // afterwards, and the destructor still releases it.
  return m_engine->Shutdown();
}

HRESULT TNss::NeedPasswordInit() {
  return m_engine->NeedPasswordInit();
}

HRESULT TNss::InitPassword(const char16_t* password) {
  return m_engine->InitPassword(password);
}

HRESULT TNss::Authenticate(const char16_t* password) {
  return m_engine->Authenticate(password);
}

HRESULT TNss::ResetStore() {
  return m_engine->ResetStore();
}

HRESULT TNss::SeedRandom(const uint8_t* data, int32_t length) {
  return m_engine->SeedRandom(data, length);
}

HRESULT TNss::GetCertificate(const char16_t* name, CertificateUsage usage, IX509Certificate** out) {
  // The caller's out pointer goes straight to the engine, here and in the other methods that
  // return objects. An AddRef or Release added at this level would upset the reference count.
  return m_engine->GetCertificate(name, usage, out);
}

HRESULT TNss::GetAllCertificateNames(CertificateUsage usage, IStringList** out) {
  return m_engine->GetAllCertificateNames(usage, out);
}

HRESULT TNss::GetAllCertificates(CertificateUsage usage, bool validOnly, IObjectList** out) {
  return m_engine->GetAllCertificates(usage, validOnly, out);
}

HRESULT TNss::GetCertificateChain(IX509Certificate* certificate, bool includeRoot, IObjectList** out) {
  return m_engine->GetCertificateChain(certificate, includeRoot, out);
}

HRESULT TNss::VerifyCertificate(IX509Certificate* certificate, CertificateUsage usage) {
  return m_engine->VerifyCertificate(certificate, usage);
}

HRESULT TNss::CacheCertificate(IX509Certificate* certificate, IObjectList* list) {
  return m_engine->CacheCertificate(certificate, list);
}

HRESULT TNss::IsCertificateTrusted(IX509Certificate* certificate, uint32_t flags, bool* forSessionOnly) {
  return m_engine->IsCertificateTrusted(certificate, flags, forSessionOnly);
}

HRESULT TNss::TrustCertificateForSession(IX509Certificate* certificate, uint32_t flags) {
  return m_engine->TrustCertificateForSession(certificate, flags);
}

HRESULT TNss::TrustRootCertificate(IX509Certificate* certificate, uint32_t flags) {
  return m_engine->TrustRootCertificate(certificate, flags);
}

HRESULT TNss::ImportCertificates(const char16_t* file, const char16_t* password, const char16_t* nickname, IObjectList** out) {
  return m_engine->ImportCertificates(file, password, nickname, out);
}

HRESULT TNss::ImportSelfSignedCertificate(const char16_t* commonName, int32_t keyBits, int32_t validSeconds, const char16_t* password, IX509Certificate** out) {
  // The two int32_t values stand side by side, so swapping key size and validity would still
  // compile. Keep the order when editing.
  return m_engine->ImportSelfSignedCertificate(commonName, keyBits, validSeconds, password, out);
}

HRESULT TNss::ExportCertificates(const char16_t* file, const char16_t* password, const char16_t* encryptionName, const char16_t* signingName, const char16_t* storePassword) {
  // All five arguments have the same type, so the compiler cannot catch a mix-up between the file
  // password and the store password.
  return m_engine->ExportCertificates(file, password, encryptionName, signingName, storePassword);
}

HRESULT TNss::ExportCertificates2(const char16_t* file, const char16_t* password, IObjectList* certificates, const char16_t* storePassword) {
  // Takes the certificates as a list of objects where ExportCertificates takes an encryption and a
  // signing name.
  return m_engine->ExportCertificates2(file, password, certificates, storePassword);
}

HRESULT TNss::CreateCertificateRequest(const char16_t* commonName, int32_t reserved, int32_t keyBits, IBuffer** out) {
  return m_engine->CreateCertificateRequest(commonName, reserved, keyBits, out);
}

HRESULT TNss::ImportCertificatePackage(IBuffer* package, const char16_t* nicknameTemplate) {
  return m_engine->ImportCertificatePackage(package, nicknameTemplate);
}

HRESULT TNss::EncryptMessage(IBuffer* content, int32_t count, IX509Certificate** recipients, IBuffer** out) {
  return m_engine->EncryptMessage(content, count, recipients, out);
}

HRESULT TNss::DecryptMessage(IBuffer* message, IBuffer** out) {
  return m_engine->DecryptMessage(message, out);
}

HRESULT TNss::SymEncryptMessage(IBuffer* content, ISymmetricKey* key, IBuffer** out) {
  return m_engine->SymEncryptMessage(content, key, out);
}

HRESULT TNss::SymDecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out) {
  return m_engine->SymDecryptMessage(message, key, out);
}

HRESULT TNss::SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out) {
  return m_engine->SignMessage(content, signer, out);
}

HRESULT TNss::VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate** signer) {
  // Here the content is an output, taken from the message. In VerifySignature the caller supplies
  // it, because the signature comes as a separate buffer.
  return m_engine->VerifyMessage(message, content, signer);
}

HRESULT TNss::CreateSignature(IBuffer* content, IX509Certificate* signer, IBuffer** out) {
  return m_engine->CreateSignature(content, signer, out);
}

HRESULT TNss::VerifySignature(IBuffer* signature, IBuffer* content, IX509Certificate** signer) {
  return m_engine->VerifySignature(signature, content, signer);
}

HRESULT TNss::CreateSymmetricKey(ISymmetricKey** out) {
  return m_engine->CreateSymmetricKey(out);
}

HRESULT TNss::CreateOcspRequest(int32_t count, IX509Certificate** certificates, IBuffer** out) {
  return m_engine->CreateOcspRequest(count, certificates, out);
}

HRESULT TNss::ProcessOcspResponse(IBuffer* response, int32_t count, IX509Certificate** certificates, OcspStatus* statuses) {
  // The engine returns S_OK even for a malformed response or a responder's refusal, so callers
  // must read the statuses as well as the result.
  return m_engine->ProcessOcspResponse(response, count, certificates, statuses);
}

}  // namespace ZOLT
