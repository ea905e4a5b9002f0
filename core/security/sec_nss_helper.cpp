/*
 * Converts certificates, buffers, text and keys between the system's interfaces and NSS
 * structures, mostly by way of plain byte items. A certificate on its way to NSS is dumped to a
 * buffer, copied into a SECItem and decoded from there; the way back wraps the DER bytes in a
 * buffer and loads a new object from it. The class keeps no state, and its engine calls look up
 * the current TNssImpl each time. Each conversion with an out parameter rejects a null one and
 * clears it before looking at its input.
 */
#include "core/security/sec_nss_helper.h"

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/security/nss_impl.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

HRESULT TSecNssHelper::IsInited() {
  TNssImpl* engine = TNssImpl::CurrentInstance();
  return engine ? engine->IsInited() : E_UNEXPECTED;
}

HRESULT TSecNssHelper::AddCertToCache(CERTCertificate* certificate) {
  TNssImpl* engine = TNssImpl::CurrentInstance();
  return engine ? engine->AddCertToCache(certificate) : E_UNEXPECTED;
}

SECCertUsage TSecNssHelper::CertUsageFromType(CertificateUsage usage) {
  switch (usage) {
    case CertificateUsage_SslClient: return certUsageSSLClient;
    case CertificateUsage_SslServer: return certUsageSSLServer;
    case CertificateUsage_EmailSigner: return certUsageEmailSigner;
    case CertificateUsage_EmailRecipient: return certUsageEmailRecipient;
    default: return static_cast<SECCertUsage>(-1);
  }
}

HRESULT TSecNssHelper::BufferToNssItem(IBuffer* buffer, SECItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!buffer) return E_POINTER;
  int32_t total = 0;
  HRESULT hr = buffer->SetPosition(0);
  if (SUCCEEDED(hr)) hr = buffer->GetTotalBytes(&total);
  if (FAILED(hr)) return hr;
  // The guard frees the item if GetBlock fails; Detach passes it to the caller only once it is
  // filled.
  QUIB::TCustomPtr<SECItem> item(SECITEM_AllocItem(nullptr, nullptr, static_cast<unsigned>(total)));
  if (!item) return E_FAIL;
  if (total > 0) {
    hr = buffer->GetBlock(total, item->data);
    if (FAILED(hr)) return hr;
  }
  *out = item.Detach();
  return S_OK;
}

HRESULT TSecNssHelper::NssItemToBuffer(const SECItem* item, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!item) return E_FAIL;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(item->len), item->data, &buffer)) || !buffer ||
      FAILED(buffer->SetPosition(0)))
    return E_FAIL;
  *out = buffer.Detach();
  return S_OK;
}

HRESULT TSecNssHelper::StringToNssItem(const char16_t* text, SECItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Null text counts as empty and gives just the two terminator bytes; u"ab" gives the six bytes
  // 00 61 00 62 00 00.
  size_t length = 0;
  while (text && text[length]) ++length;
  SECItem* item = SECITEM_AllocItem(nullptr, nullptr, static_cast<unsigned>((length + 1) * 2));
  if (!item) return E_FAIL;
  for (size_t i = 0; i < length; ++i) {
    item->data[2 * i] = static_cast<unsigned char>(text[i] >> 8);
    item->data[2 * i + 1] = static_cast<unsigned char>(text[i] & 0xFF);
  }
  item->data[2 * length] = 0;
  item->data[2 * length + 1] = 0;
  *out = item;
  return S_OK;
}

CERTCertificate* TSecNssHelper::CreateNssCert(SECItem* der) {
  if (!der) return nullptr;
  // PR_FALSE makes the certificate temporary and PR_TRUE has NSS copy the DER bytes. CertToNssCert
  // relies on the copy, as its own item is freed on return.
  return __CERT_NewTempCertificate(CERT_GetDefaultCertDB(), der, nullptr, PR_FALSE, PR_TRUE);
}

HRESULT TSecNssHelper::CertToNssItem(IX509Certificate* certificate, SECItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!certificate) return E_FAIL;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(KemoDumpObject(certificate, 0, &buffer)) || !buffer) return E_FAIL;
  return SUCCEEDED(BufferToNssItem(buffer, out)) ? S_OK : E_FAIL;
}

HRESULT TSecNssHelper::CertToNssCert(IX509Certificate* certificate, CERTCertificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SECItem* raw = nullptr;
  if (FAILED(CertToNssItem(certificate, &raw))) return E_FAIL;
  QUIB::TCustomPtr<SECItem> der(raw);
  *out = CreateNssCert(der.Get());
  return *out ? S_OK : E_FAIL;
}

HRESULT TSecNssHelper::NssItemToCert(const SECItem* der, IX509Certificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(NssItemToBuffer(der, &buffer))) return E_FAIL;
  HRESULT hr = KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                              reinterpret_cast<void**>(out));
  // Success with a null object still counts as a failure, so S_OK means that *out is set.
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TSecNssHelper::NssCertToCert(const CERTCertificate* certificate, IX509Certificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!certificate) return E_FAIL;
  // derCert is part of the NSS certificate, so it is only lent here and needs no freeing.
  return NssItemToCert(&certificate->derCert, out);
}

HRESULT TSecNssHelper::KeyToNssKey(ISymmetricKey* key, PK11SymKey** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!key) return E_POINTER;
  // What comes back is a PK11SymKey and not an interface, despite the call: the caller gives it
  // back to NSS and must not call Release on it.
  return key->QueryInterface(GUID_NULL, reinterpret_cast<void**>(out));
}

}  // namespace ZOLT
