// ZOLT::TCertificateBlob (CLSID_CertificateBlob): the certificates a user publishes in
// the service's user information: an encryption and a signing certificate (often the
// same) with their chains, and a gateway certificate vouched for by a detached
// signature made with the signing certificate.
//
// Blob form (IBufferable; TLVs with 16-bit tags and lengths, in this order): 4 U16 1
// when signing equals encryption, else 2; 1 encryption certificate; 2 signing
// certificate (only with 4 = 2); 5, 6, 7 the buddy-art items of the encryption chain,
// signing chain and gateway certificate; 8 the gateway signature (with 7). Reading also
// takes tag 3, one certificate list serving as both chains (then 5 and 6 are not read).
//
// Results: 0x8000FFFF for a null out pointer, 0x80000008 when a certificate is
// missing or a check fails. Objects handed out carry one reference. One thread.
#ifndef CORE_CONTACTS_CERTIFICATE_BLOB_H
#define CORE_CONTACTS_CERTIFICATE_BLOB_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_services.h"
#include "interfaces/session_values.h"

namespace ZOLT {

class TCertificateBlob : public ICertificateBlob,
                         public IBufferable,
                         public IPixoDownloadRequestor,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TCertificateBlob, &CLSID_CertificateBlob> {
 public:
  KVET_BEGIN_COM_MAP(TCertificateBlob)
  KVET_COM_INTERFACE_ENTRY(ICertificateBlob)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_COM_INTERFACE_ENTRY(IPixoDownloadRequestor)
  KVET_END_COM_MAP()

  TCertificateBlob() = default;
  TCertificateBlob(const TCertificateBlob&) = delete;
  TCertificateBlob& operator=(const TCertificateBlob&) = delete;

  // Holds the certificates with their chains; with a gateway, signs its DER bytes with
  // the signing certificate (through CLSID_SecurityServices). 0x80000008 when a chain
  // or the signature cannot be made.
  HRESULT Init(IX509Certificate* encryption, IX509Certificate* signing, IX509Certificate* gateway) override;
  HRESULT GetEncryptionCertificate(IX509Certificate** out, IObjectList** chain) override;
  HRESULT GetSigningCertificate(IX509Certificate** out, IObjectList** chain) override;
  // Handed out only once the gateway signature verifies and its signer is the blob's
  // signing certificate; the check is repeated until it succeeds.
  HRESULT GetGatewayCertificate(IX509Certificate** out) override;

  // kind is not used. Dump: 0x80000008 at the first TLV that cannot be written. Load:
  // 0x80000008 only when the rest of the buffer is no TLV block; absent or unreadable
  // tags leave their fields empty.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

  // A downloaded item of a read blob: the encryption chain (type 1026), the signing
  // chain (1027) or the gateway certificate (1028). 0x80000005 for a null item or data;
  // 0x80000008 for another type or data that does not load.
  HRESULT OnDownloadComplete(const char16_t* user, IPixoItem* requested, IUnknown* context, IBuffer* data,
                             IPixoItem* actual) override;
  HRESULT OnDownloadError(const char16_t* user, IPixoItem* requested, IUnknown* context, IError* error) override;

 private:
  HRESULT VerifyGateway();

  KVET::CComPtr<IX509Certificate> m_encryption;
  KVET::CComPtr<IObjectList> m_encryptionChain;
  KVET::CComPtr<IPixoItem> m_encryptionItem;
  KVET::CComPtr<IX509Certificate> m_signing;
  KVET::CComPtr<IObjectList> m_signingChain;
  KVET::CComPtr<IPixoItem> m_signingItem;
  KVET::CComPtr<IX509Certificate> m_gateway;
  KVET::CComPtr<IPixoItem> m_gatewayItem;
  KVET::CComPtr<IBuffer> m_gatewaySignature;
  bool m_gatewayVerified = false;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_CERTIFICATE_BLOB_H
