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
// Publishing and reading (ILocateInfo, called by the user-information manager): the
// chains and the gateway certificate travel as buddy-art items. PreDump prepares the
// items (in the buddy-art cache) and asks the server which it lacks, uploading those;
// PostLoad downloads the items a read blob names and tells the manager once, with
// NotifyComplete, when the last answer is in. The managers are held only while a
// query or a download runs.
//
// Results: E_UNEXPECTED for a null out pointer, E_FAIL when a certificate is
// missing or a check fails. Objects handed out carry one reference. One thread: the
// session's.
#ifndef CORE_CONTACTS_CERTIFICATE_BLOB_H
#define CORE_CONTACTS_CERTIFICATE_BLOB_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_services.h"
#include "interfaces/session_listener.h"
#include "interfaces/session_session.h"
#include "interfaces/session_values.h"

namespace ZOLT {

class TCertificateBlob : public ICertificateBlob,
                         public IBufferable,
                         public ILocateInfo,
                         public IPixoDownloadRequestor,
                         public IPixoQueryRequestor,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TCertificateBlob, &CLSID_CertificateBlob> {
 public:
  KVET_BEGIN_COM_MAP(TCertificateBlob)
  KVET_COM_INTERFACE_ENTRY(ICertificateBlob)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_COM_INTERFACE_ENTRY(ILocateInfo)
  KVET_COM_INTERFACE_ENTRY(IPixoDownloadRequestor)
  // The session finds the query's requestor through QueryInterface on the context.
  KVET_COM_INTERFACE_ENTRY(IPixoQueryRequestor)
  KVET_END_COM_MAP()

  TCertificateBlob() = default;
  TCertificateBlob(const TCertificateBlob&) = delete;
  TCertificateBlob& operator=(const TCertificateBlob&) = delete;

  // Holds the certificates with their chains; with a gateway, signs its DER bytes with
  // the signing certificate (through CLSID_SecurityServices). E_FAIL when a chain
  // or the signature cannot be made.
  HRESULT Init(IX509Certificate* encryption, IX509Certificate* signing, IX509Certificate* gateway) override;
  HRESULT GetEncryptionCertificate(IX509Certificate** out, IObjectList** chain) override;
  HRESULT GetSigningCertificate(IX509Certificate** out, IObjectList** chain) override;
  // Handed out only once the gateway signature verifies and its signer is the blob's
  // signing certificate; the check is repeated until it succeeds.
  HRESULT GetGatewayCertificate(IX509Certificate** out) override;

  // kind is not used. Dump: E_FAIL at the first TLV that cannot be written. Load:
  // E_FAIL only when the rest of the buffer is no TLV block; absent or unreadable
  // tags leave their fields empty.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

  // Publishing: prepares the missing items from the chains and the gateway (E_FAIL
  // when one cannot be written or cached) and queries the server about them; the
  // query's failure is returned. 0 with or without a query.
  HRESULT PreDump(ILocateManagerInternal* manager, IUnknown* context) override;
  // Reading: downloads the named items for the user; 1 when downloads run (the manager
  // hears NotifyComplete(this, context, success) after the last), 0 when nothing is to
  // be fetched, E_FAIL without managers, else the download's failure.
  HRESULT PostLoad(ILocateManagerInternal* manager, const char16_t* screenName, IUnknown* context) override;

  // The query's answer: items marked 1 (the server lacks them) are uploaded from the
  // cache. E_POINTER for no records, E_UNEXPECTED when no query runs.
  HRESULT OnQueryComplete(IUnknown* context, int32_t count, const SPixoUpdate* records) override;
  HRESULT OnQueryError(IUnknown* context, IError* error) override;

  // A downloaded item of a read blob: the encryption chain (type 1026), the signing
  // chain (1027) or the gateway certificate (1028). E_POINTER for a null item or data;
  // E_FAIL for another type or data that does not load.
  HRESULT OnDownloadComplete(const char16_t* user, IPixoItem* requested, IUnknown* context, IBuffer* data,
                             IPixoItem* actual) override;
  // Either answer counts one download; the last tells the manager.
  HRESULT OnDownloadError(const char16_t* user, IPixoItem* requested, IUnknown* context, IError* error) override;

 private:
  HRESULT VerifyGateway();
  HRESULT InitManagers(ILocateManagerInternal* manager, IUnknown* context);
  void CleanupManagers();
  HRESULT PrepareItems();
  HRESULT PrepareItem(PixoItemType type, IBuffer* data, KVET::CComPtr<IPixoItem>& item);
  // The items that exist, in the order encryption chain, signing chain, gateway.
  static constexpr int kItemKinds = 3;
  int32_t HeldItems(IPixoItem* items[kItemKinds]) const;
  HRESULT TakeDownload(IPixoItem* requested, IBuffer* data);
  void CountReply(bool succeeded);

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
  // Held while a query or the downloads run.
  KVET::CComPtr<ILocateManagerInternal> m_manager;
  KVET::CComPtr<IUnknown> m_context;
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IPixoManager> m_pixo;
  int32_t m_pending = 0;
  bool m_success = true;  // cleared by the first failed download
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_CERTIFICATE_BLOB_H
