/*
 * Turns a set of certificates into a TLV blob and back, and moves the parts too bulky for the blob
 * as buddy-art items. To publish, the order is Init, PreDump, Dump: PreDump makes the chain and
 * gateway items that Dump then names, so a Dump straight after Init on a new object carries the
 * certificates alone. To read, the order is Load, PostLoad and one reply for each download, and
 * the replies fill in the chains and the gateway that the getters hand out. The query and the
 * downloads share one set of manager pointers, taken by InitManagers and dropped by
 * CleanupManagers.
 */
#include "core/contacts/certificate_blob.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/security/cert_chain.h"
#include "interfaces/security_cms.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TCertificateBlob)

namespace {

enum : uint16_t {
  kTagEncryption = 1,
  kTagSigning = 2,
  kTagBothChains = 3,
  kTagSameCertificate = 4,
  kTagEncryptionChainItem = 5,
  kTagSigningChainItem = 6,
  kTagGatewayItem = 7,
  kTagGatewaySignature = 8,
};
constexpr PixoItemType kEncryptionCertChain = 1026;
constexpr PixoItemType kSigningCertChain = 1027;
constexpr PixoItemType kGatewayCert = 1028;
constexpr uint16_t kSame = 1;
constexpr uint16_t kDistinct = 2;
constexpr int32_t kPixoGroup = 0x10;
constexpr int32_t kStatusLacking = 1;  // the server lacks the item: upload it
// The largest length that fits the 16-bit field WriteChain puts before a certificate.
constexpr int32_t kMaxCertificateBytes = 0xFFFF;

KVET::CComPtr<ICmsServices> CreateCms() {
  KVET::CComPtr<ICmsServices> cms;
  DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ICmsServices, reinterpret_cast<void**>(&cms));
  return cms;
}

// A success code without a buffer counts as failure, so after S_OK callers use the result without
// a null test.
HRESULT DumpCertificate(IX509Certificate* certificate, IBuffer** out) {
  if (FAILED(KemoDumpObject(certificate, 0, out)) || !*out) return E_FAIL;
  return S_OK;
}

// Both out pointers are cleared before the certificate is tested, so a failed call leaves no stale
// pointer behind. S_OK with a null chain is possible: the certificate is held but its chain is
// not, for example before its download has arrived.
HRESULT HandOut(IX509Certificate* certificate, IObjectList* list, IX509Certificate** out, IObjectList** chain) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  if (chain) *chain = nullptr;
  if (!certificate) return E_FAIL;
  certificate->AddRef();
  *out = certificate;
  if (chain && list) {
    list->AddRef();
    *chain = list;
  }
  return S_OK;
}

// Each certificate as a 16-bit length and its DER bytes, in chain order. A certificate
// that cannot be written fails the list: a zero length in its place would break the
// chain for every reader.
HRESULT WriteChain(IObjectList* chain, IBuffer* data) {
  int32_t count = 0;
  if (FAILED(chain->GetCount(&count))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IUnknown> certificate;
    int32_t at = 0, written = 0;
    // The length is known only after the certificate is written, so a zero holds its place and is
    // then overwritten. A 700-byte certificate starting at position 0 gets 700 in bytes 0 and 1
    // and its DER in bytes 2 to 701.
    if (FAILED(chain->GetObject(i, &certificate)) || !certificate || FAILED(data->GetPosition(&at)) ||
        FAILED(data->PutU16(0)) || FAILED(KemoDumpObject(certificate, data, 0, &written)) || written <= 0 ||
        written > kMaxCertificateBytes || FAILED(data->PutU16AtPosition(at, static_cast<uint16_t>(written))))
      return E_FAIL;
  }
  return S_OK;
}

template <class T>
KVET::CComPtr<T> MakeFromTag(ITlvBlock* block, uint16_t tag, const GUID& clsid, const GUID& iid) {
  KVET::CComPtr<T> object;
  // An absent tag and an object that does not load both give null, which lets Load treat either as
  // an empty field.
  if (FAILED(KemoMakeObject(clsid, block, tag, 0, iid, reinterpret_cast<void**>(&object)))) return nullptr;
  return object;
}

}  // namespace

// All results are gathered in locals and the members are assigned only at the end, so a failure
// leaves the previous certificates untouched.
HRESULT TCertificateBlob::Init(IX509Certificate* encryption, IX509Certificate* signing, IX509Certificate* gateway) {
  KVET::CComPtr<IObjectList> encryptionChain, signingChain;
  if (encryption && FAILED(encryption->GetChain(false, &encryptionChain))) return E_FAIL;
  if (signing && FAILED(signing->GetChain(false, &signingChain))) return E_FAIL;
  KVET::CComPtr<IBuffer> signature;
  if (gateway) {
    KVET::CComPtr<ICmsServices> cms = CreateCms();
    KVET::CComPtr<IBuffer> der;
    // A gateway without a signing certificate is refused, since nothing could vouch for it. The
    // signature covers the dumped bytes, and VerifyGateway dumps the gateway the same way to
    // compare.
    if (!cms || !signing || FAILED(DumpCertificate(gateway, &der)) ||
        FAILED(cms->CreateSignature(der, signing, &signature)) || !signature)
      return E_FAIL;
  }
  m_encryption = encryption;
  m_encryptionChain = encryptionChain;
  m_signing = signing;
  m_signingChain = signingChain;
  m_gateway = gateway;
  m_gatewaySignature = signature;
  // The signature was made just above with the held signing certificate, so GetGatewayCertificate
  // need not check it again.
  m_gatewayVerified = gateway != nullptr;
  return S_OK;
}

HRESULT TCertificateBlob::GetEncryptionCertificate(IX509Certificate** out, IObjectList** chain) {
  return HandOut(m_encryption, m_encryptionChain, out, chain);
}

HRESULT TCertificateBlob::GetSigningCertificate(IX509Certificate** out, IObjectList** chain) {
  return HandOut(m_signing, m_signingChain, out, chain);
}

HRESULT TCertificateBlob::GetGatewayCertificate(IX509Certificate** out) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  // On a newly read blob the signature is there after Load, but the gateway itself is missing
  // until its download has been taken.
  if (!m_gateway || !m_gatewaySignature) return E_FAIL;
  if (!m_gatewayVerified && FAILED(VerifyGateway())) return E_FAIL;
  m_gateway->AddRef();
  *out = m_gateway;
  return S_OK;
}

// The signature must verify and be the signing certificate's own: any other signer the
// store trusts for e-mail could otherwise vouch for a gateway.
HRESULT TCertificateBlob::VerifyGateway() {
  KVET::CComPtr<ICmsServices> cms = CreateCms();
  KVET::CComPtr<IBuffer> der;
  KVET::CComPtr<IX509Certificate> signer;
  // Both checks compare with S_OK instead of using FAILED, because S_FALSE is a success code and
  // would otherwise pass as a match.
  if (!cms || !m_signing || FAILED(DumpCertificate(m_gateway, &der)) ||
      cms->VerifySignature(m_gatewaySignature, der, &signer) != S_OK || !signer || signer->IsEqual(m_signing) != S_OK)
    return E_FAIL;
  m_gatewayVerified = true;
  return S_OK;
}

HRESULT TCertificateBlob::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  // Two certificates must be present to count as the same. With only an encryption certificate,
  // tag 4 is 2 and tag 2 is left out, so a reader ends up with no signing certificate instead of a
  // copy of the encryption one.
  const bool same = m_encryption && m_signing && m_encryption->IsEqual(m_signing) == S_OK;
  bool ok = SUCCEEDED(KemoPutU16Tlv(buffer, kTagSameCertificate, same ? kSame : kDistinct));
  if (ok && m_encryption) ok = SUCCEEDED(KemoPutObjectTlv(buffer, kTagEncryption, m_encryption, 0));
  if (ok && m_signing && !same) ok = SUCCEEDED(KemoPutObjectTlv(buffer, kTagSigning, m_signing, 0));
  if (ok && m_encryptionItem) ok = SUCCEEDED(KemoPutObjectTlv(buffer, kTagEncryptionChainItem, m_encryptionItem, 0));
  if (ok && m_signingItem) ok = SUCCEEDED(KemoPutObjectTlv(buffer, kTagSigningChainItem, m_signingItem, 0));
  if (ok && m_gatewayItem) {
    ok = SUCCEEDED(KemoPutObjectTlv(buffer, kTagGatewayItem, m_gatewayItem, 0)) &&
         (!m_gatewaySignature || SUCCEEDED(KemoPutBufferTlv(buffer, kTagGatewaySignature, m_gatewaySignature)));
  }
  return ok ? S_OK : E_FAIL;
}

HRESULT TCertificateBlob::Load(IBuffer* buffer, int32_t /*kind*/) {
  KVET::CComPtr<ITlvBlock> block;
  if (!buffer || FAILED(buffer->GetTlvBlock(&block)) || !block) return E_FAIL;
  int32_t same = 0;
  // Without tag 4 the value 0 is not kSame, so the signing certificate is looked for under its own
  // tag.
  if (FAILED(block->GetValueAsInteger(kTagSameCertificate, &same))) same = 0;
  m_encryption = MakeFromTag<IX509Certificate>(block, kTagEncryption, CLSID_X509Certificate, IID_IX509Certificate);
  m_signing = same == kSame ? m_encryption
                            : MakeFromTag<IX509Certificate>(block, kTagSigning, CLSID_X509Certificate,
                                                            IID_IX509Certificate);
  KVET::CComPtr<IObjectList> both;
  // Both members then share one list object. On a new object no chain items exist in this case, so
  // PostLoad has at most the gateway to fetch.
  if (SUCCEEDED(MakeCertChain(block, kTagBothChains, &both)) && both) {
    m_encryptionChain = both;
    m_signingChain = both;
  } else {
    m_encryptionItem = MakeFromTag<IPixoItem>(block, kTagEncryptionChainItem, CLSID_PixoItem, IID_IPixoItem);
    m_signingItem = MakeFromTag<IPixoItem>(block, kTagSigningChainItem, CLSID_PixoItem, IID_IPixoItem);
  }
  m_gatewayItem = MakeFromTag<IPixoItem>(block, kTagGatewayItem, CLSID_PixoItem, IID_IPixoItem);
  // Cleared first so that a blob without tag 8 does not keep the signature of an earlier one.
  m_gatewaySignature = nullptr;
  block->GetValueAsBuffer(kTagGatewaySignature, &m_gatewaySignature);
  m_gatewayVerified = false;
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Publishing and reading through user information and buddy art.

HRESULT TCertificateBlob::InitManagers(ILocateManagerInternal* manager, IUnknown* context) {
  if (!manager) return E_FAIL;
  m_manager = manager;
  m_context = context;
  // Cleared so that the null tests below judge what these calls return, not pointers left from an
  // earlier run.
  m_session = nullptr;
  m_pixo = nullptr;
  if (FAILED(manager->GetSession(&m_session)) || !m_session ||
      FAILED(m_session->GetManager(kPixoGroup, nullptr, IID_IPixoManager, reinterpret_cast<void**>(&m_pixo))) ||
      !m_pixo) {
    CleanupManagers();
    return E_FAIL;
  }
  return S_OK;
}

// All four go together, so a non-null m_pixo implies a session and a manager; OnQueryComplete
// relies on this when it tests m_pixo alone.
void TCertificateBlob::CleanupManagers() {
  m_pixo = nullptr;
  m_session = nullptr;
  m_context = nullptr;
  m_manager = nullptr;
}

// Needs m_pixo, so InitManagers must have succeeded. The item's id is a digest of the data, and
// the member is set only once the data is cached; after a failure it stays empty and the next
// PrepareItems tries again.
HRESULT TCertificateBlob::PrepareItem(PixoItemType type, IBuffer* data, KVET::CComPtr<IPixoItem>& item) {
  KVET::CComPtr<IPixoItem> made;
  if (FAILED(DwemCreateInstance(CLSID_PixoItem, nullptr, 1, IID_IPixoItem, reinterpret_cast<void**>(&made))) ||
      !made || FAILED(made->SetType(type)) || FAILED(made->SetIdFromComputedDigest(data)) ||
      FAILED(m_pixo->AddCachedItem(made, data)))
    return E_FAIL;
  item = made;
  return S_OK;
}

HRESULT TCertificateBlob::PrepareItems() {
  struct SChainItem {
    IObjectList* chain;
    PixoItemType type;
    KVET::CComPtr<IPixoItem>& item;
  } chains[] = {{m_encryptionChain, kEncryptionCertChain, m_encryptionItem},
                {m_signingChain, kSigningCertChain, m_signingItem}};
  for (SChainItem& c : chains) {
    // An item already held, whether prepared earlier or read by Load, is kept and not built again.
    if (c.item || !c.chain) continue;
    KVET::CComPtr<IBuffer> data;
    if (FAILED(CreateBuffer(&data)) || FAILED(WriteChain(c.chain, data)) || FAILED(PrepareItem(c.type, data, c.item)))
      return E_FAIL;
  }
  if (m_gatewayItem || !m_gateway) return S_OK;
  KVET::CComPtr<IBuffer> der;
  if (FAILED(DumpCertificate(m_gateway, &der))) return E_FAIL;
  return PrepareItem(kGatewayCert, der, m_gatewayItem);
}

// Packs the held items without gaps: with an encryption chain and a gateway only, they land in
// slots 0 and 1, the count is 2 and slot 2 is not written. The pointers carry no reference of
// their own; the members keep the items alive.
int32_t TCertificateBlob::HeldItems(IPixoItem* items[kItemKinds]) const {
  int32_t count = 0;
  for (IPixoItem* item : {m_encryptionItem.Get(), m_signingItem.Get(), m_gatewayItem.Get()}) {
    if (item) items[count++] = item;
  }
  return count;
}

HRESULT TCertificateBlob::PreDump(ILocateManagerInternal* manager, IUnknown* context) {
  if (FAILED(InitManagers(manager, context))) return E_FAIL;
  if (FAILED(PrepareItems())) {
    CleanupManagers();
    return E_FAIL;
  }
  IPixoItem* items[kItemKinds];
  const int32_t count = HeldItems(items);
  if (count == 0) {
    CleanupManagers();  // no answer will come to let them go
    return S_OK;
  }
  const HRESULT hr = m_session->QueryPixoItems(this, count, items, nullptr);
  // A query that did not start brings no answer, so the managers are released here; otherwise
  // OnQueryComplete or OnQueryError does it.
  if (FAILED(hr)) CleanupManagers();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TCertificateBlob::OnQueryComplete(IUnknown* /*context*/, int32_t count, const SPixoUpdate* records) {
  if (!records || count <= 0) {
    CleanupManagers();  // the query is answered once
    return E_POINTER;
  }
  if (!m_pixo) return E_UNEXPECTED;
  for (int32_t i = 0; i < count; ++i) {
    if (records[i].status == kStatusLacking && records[i].item)
      m_pixo->UploadCachedItem(nullptr, records[i].item, nullptr);
  }
  CleanupManagers();
  return S_OK;
}

HRESULT TCertificateBlob::OnQueryError(IUnknown* /*context*/, IError* /*error*/) {
  CleanupManagers();
  return S_OK;
}

HRESULT TCertificateBlob::PostLoad(ILocateManagerInternal* manager, const char16_t* screenName, IUnknown* context) {
  IPixoItem* items[kItemKinds];
  const int32_t count = HeldItems(items);
  if (count == 0) return S_OK;  // nothing to fetch: no buddy art needed
  if (FAILED(InitManagers(manager, context))) return E_FAIL;
  // Set to the full count before the first download starts, so a reply that arrives during the
  // loop is counted against the total.
  m_pending = count;
  for (int32_t i = 0; i < count; ++i) {
    const HRESULT hr = m_pixo->DownloadItem(this, screenName, items[i], nullptr);
    if (FAILED(hr)) {
      m_pending = 0;  // answers to the downloads already started are not counted
      CleanupManagers();
      return hr;
    }
  }
  return S_FALSE;
}

// A failure does not end the read early. With three downloads of which the second fails, m_pending
// goes 3, 2, 1, 0 and the manager is told once, with false.
void TCertificateBlob::CountReply(bool succeeded) {
  if (m_pending <= 0) return;  // no read runs
  if (!succeeded) m_success = false;
  if (--m_pending > 0 || !m_manager) return;
  // Local references outlive CleanupManagers, which runs before the call so that a read started
  // from inside NotifyComplete does not have its managers cleared afterwards.
  KVET::CComPtr<ILocateManagerInternal> manager = m_manager;
  KVET::CComPtr<IUnknown> context = m_context;
  CleanupManagers();
  manager->NotifyComplete(this, context, m_success);
}

HRESULT TCertificateBlob::OnDownloadComplete(const char16_t* /*user*/, IPixoItem* requested, IUnknown* /*context*/,
                                             IBuffer* data, IPixoItem* /*actual*/) {
  // The data is stored before the reply is counted, because counting the last one notifies the
  // manager, which may ask for the certificates at once.
  const HRESULT hr = TakeDownload(requested, data);
  CountReply(SUCCEEDED(hr));
  return hr;
}

HRESULT TCertificateBlob::TakeDownload(IPixoItem* requested, IBuffer* data) {
  if (!requested || !data) return E_POINTER;
  PixoItemType type = 0;
  if (FAILED(requested->GetType(&type))) return E_FAIL;
  data->SetPosition(0);
  // The requested item's type decides where the data goes: 1026 fills the encryption chain, 1027
  // the signing chain.
  if (type == kEncryptionCertChain || type == kSigningCertChain) {
    KVET::CComPtr<IObjectList> chain;
    if (FAILED(MakeCertChain(data, &chain))) return E_FAIL;
    (type == kEncryptionCertChain ? m_encryptionChain : m_signingChain) = chain;
    return S_OK;
  }
  if (type != kGatewayCert) return E_FAIL;
  KVET::CComPtr<IX509Certificate> gateway;
  if (FAILED(KemoMakeObject(CLSID_X509Certificate, data, 0, IID_IX509Certificate, reinterpret_cast<void**>(&gateway))))
    return E_FAIL;
  m_gateway = gateway;
  // A new gateway has not been matched with the signature yet; GetGatewayCertificate does that on
  // first use.
  m_gatewayVerified = false;
  return S_OK;
}

HRESULT TCertificateBlob::OnDownloadError(const char16_t* /*user*/, IPixoItem* /*requested*/, IUnknown* /*context*/,
                                          IError* /*error*/) {
  // Failures must count too, or m_pending would never reach zero and the manager would wait for
  // good.
  CountReply(false);
  return S_OK;
}

}  // namespace ZOLT
