// ZOLT::TSecNssHelper: static conversions between the system's types (IBuffer,
// IX509Certificate, UTF-16 text) and NSS's items and certificates, for the NSS engine
// and the NSS-backed components. Every NSS object handed out carries one reference or
// allocation for the caller (hold it in a QUIB::TCustomPtr); interfaces carry one
// reference. E_FAIL when NSS or the conversion fails.
//
// Threads: the owner thread of the host's message queue, like the engine.
#ifndef CORE_SECURITY_SEC_NSS_HELPER_H
#define CORE_SECURITY_SEC_NSS_HELPER_H

#include "core/security/nss_binding.h"
#include "interfaces/net_buffer.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_x509.h"

namespace ZOLT {

class TSecNssHelper {
 public:
  // The engine's IsInited (0 when initialised), or E_UNEXPECTED without an engine.
  static HRESULT IsInited();
  // Keeps a reference to the certificate in the engine's cache; E_UNEXPECTED without one.
  static HRESULT AddCertToCache(CERTCertificate* certificate);
  // NSS's usage for a CertificateUsage; -1 (no usage) for any other value.
  static SECCertUsage CertUsageFromType(CertificateUsage usage);

  // All of the buffer's bytes (its position is set to 0 first) in a new item.
  static HRESULT BufferToNssItem(IBuffer* buffer, SECItem** out);
  // A new buffer holding a copy of the item's bytes, position 0.
  static HRESULT NssItemToBuffer(const SECItem* item, IBuffer** out);
  // The text as big-endian UTF-16 with a two-byte terminator (PKCS#12 passwords).
  static HRESULT StringToNssItem(const char16_t* text, SECItem** out);
  // A temporary NSS certificate for the DER bytes (NSS's own when it knows them), or
  // null.
  static CERTCertificate* CreateNssCert(SECItem* der);
  // The certificate's DER bytes (through IBufferable::Dump), as an item or as an NSS
  // certificate; any IX509Certificate converts.
  static HRESULT CertToNssItem(IX509Certificate* certificate, SECItem** out);
  static HRESULT CertToNssCert(IX509Certificate* certificate, CERTCertificate** out);
  // A new certificate object (CLSID_X509Certificate) loaded from the DER bytes.
  static HRESULT NssItemToCert(const SECItem* der, IX509Certificate** out);
  static HRESULT NssCertToCert(const CERTCertificate* certificate, IX509Certificate** out);
  // The NSS key of an engine key object (its answer to the null GUID: a new reference);
  // the result is that of QueryInterface, E_POINTER for a null key or out.
  static HRESULT KeyToNssKey(ISymmetricKey* key, PK11SymKey** out);
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SEC_NSS_HELPER_H
