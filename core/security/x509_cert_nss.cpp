/*
 * Presents one NSS certificate through IX509Certificate: its names, validity, usage, issuers and
 * verification. Load reads it from DER bytes, and until a certificate is held the queries fail
 * with E_UNEXPECTED. Texts leave through AllocString when NSS keeps the original and through
 * AllocOwnedString when it has to be freed. Verify and Cache work with the certificate store NSS
 * holds for the process, so their outcome also depends on what is in there.
 */
#include "core/security/x509_cert_nss.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/security/sec_nss_helper.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TX509CertNss)

namespace {

constexpr HRESULT kNotLoaded = E_UNEXPECTED;

// An NSS text as an allocated string; the NSS text stays the caller's.
HRESULT AllocString(const char* text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // NSS reports an absent field as a null text, so a missing name part ends as E_FAIL with a null
  // result.
  if (!text) return E_FAIL;
  const QUIB::TBstr decoded(text, u"utf-8");
  *out = QuibAllocString(decoded.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The same for a text NSS allocated for us, which is freed.
HRESULT AllocOwnedString(char* text, char16_t** out) {
  // The NSS text is freed on return whatever AllocString reports, a null out included.
  QUIB::TCustomPtr<char> owned(text);
  return AllocString(owned.Get(), out);
}

// The domain components of a name, the last one first, joined with '.'.
QUIB::TBstr DomainComponents(const CERTName* name) {
  // Each component is put in front of what has been joined so far. DC=com followed by DC=example
  // gives "com.", then "example.com.", and the loop at the end trims it to "example.com".
  QUIB::TBstr joined;
  for (CERTRDN** rdn = name->rdns; rdn && *rdn; ++rdn) {
    for (CERTAVA** ava = (*rdn)->avas; ava && *ava; ++ava) {
      if (CERT_GetAVATag(*ava) != SEC_OID_AVA_DC) continue;
      QUIB::TCustomPtr<SECItem> value(CERT_DecodeAVAValue(&(*ava)->value));
      if (!value) continue;
      QUIB::TBstr part(reinterpret_cast<const char*>(value->data), static_cast<int>(value->len),
                       QUIB::kSystemEncoding);
      // When memory runs out the whole name is given up, since a partly joined one would read as a
      // different domain.
      if (!part.TryAppend(u".")) return QUIB::TBstr();
      if (!part.TryAppend(joined.GetString())) return QUIB::TBstr();
      joined = part;
    }
  }
  while (joined.GetLength() > 0 && joined.GetAt(joined.GetLength() - 1) == u'.') {
    joined = joined.Left(joined.GetLength() - 1);
  }
  return joined;
}

// NSS keeps the log ordered by depth, with the checked certificate at 0 and its issuers above, so
// the head describes the problem nearest to the certificate. An expired certificate under an
// expired CA gives CERT_E_EXPIRED; if only the CA has expired, the head has depth 1 and the result
// is CERT_E_UNTRUSTED.
HRESULT VerifyLogResult(const CERTVerifyLog& log) {
  const CERTVerifyLogNode* first = log.head;
  if (!first) return S_OK;
  if (first->depth > 0) return CERT_E_UNTRUSTED;
  switch (first->error) {
    case SEC_ERROR_UNKNOWN_ISSUER:
    case SEC_ERROR_CA_CERT_INVALID: return CERT_E_UNTRUSTED;
    case SEC_ERROR_EXPIRED_CERTIFICATE: return CERT_E_EXPIRED;
    case SEC_ERROR_INADEQUATE_KEY_USAGE:
    case SEC_ERROR_INADEQUATE_CERT_TYPE: return CERT_E_USAGE;
    default: return E_FAIL;
  }
}

}  // namespace

TX509CertNss::~TX509CertNss() { QUIB::TCustomPtr<CERTCertificate> release(m_certificate); }

HRESULT TX509CertNss::FinalConstruct() { return TSecNssHelper::IsInited() == S_OK ? S_OK : E_FAIL; }

HRESULT TX509CertNss::GetName(char16_t** name) {
  if (!m_certificate) return kNotLoaded;
  return AllocString(m_certificate->nickname, name);
}

HRESULT TX509CertNss::GetSerialNumber(char16_t** serial) {
  if (!m_certificate) return kNotLoaded;
  if (!serial) return E_POINTER;
  // The 1 asks for colons between the bytes: a serial of 0x0A 0x1F becomes "0A:1F".
  return AllocOwnedString(CERT_Hexify(&m_certificate->serialNumber, 1), serial);
}

HRESULT TX509CertNss::GetIssuerName(char16_t** name) {
  if (!m_certificate) return kNotLoaded;
  return AllocString(m_certificate->issuerName, name);
}

HRESULT TX509CertNss::GetSubjectName(char16_t** name) {
  if (!m_certificate) return kNotLoaded;
  return AllocString(m_certificate->subjectName, name);
}

HRESULT TX509CertNss::GetIssuerInfo(CertificateNamePart part, char16_t** text) {
  if (!m_certificate) return kNotLoaded;
  return NameInfo(&m_certificate->issuer, part, text);
}

HRESULT TX509CertNss::GetSubjectInfo(CertificateNamePart part, char16_t** text) {
  if (!m_certificate) return kNotLoaded;
  // Refused for the subject with E_NOTIMPL; for the issuer the same part ends in NameInfo's
  // default, E_FAIL.
  if (part == CertificateNamePart_ScreenName) return E_NOTIMPL;
  return NameInfo(&m_certificate->subject, part, text);
}

HRESULT TX509CertNss::NameInfo(const CERTName* name, CertificateNamePart part, char16_t** text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  switch (part) {
    case CertificateNamePart_CommonName: return AllocOwnedString(CERT_GetCommonName(name), text);
    case CertificateNamePart_Organization: return AllocOwnedString(CERT_GetOrgName(name), text);
    case CertificateNamePart_OrganizationalUnit: return AllocOwnedString(CERT_GetOrgUnitName(name), text);
    // Looks at the attributes of the name only, so an address given in the subjectAltName
    // extension is not found here.
    case CertificateNamePart_Email: return AllocOwnedString(CERT_GetCertEmailAddress(name), text);
    case CertificateNamePart_DomainComponents: {
      *text = QuibAllocString(DomainComponents(name).GetString());
      return *text ? S_OK : E_OUTOFMEMORY;
    }
    default: return E_FAIL;
  }
}

HRESULT TX509CertNss::GetSubjectPublicKeyInfo(IBuffer** info) {
  if (!m_certificate) return kNotLoaded;
  if (!info) return E_POINTER;
  *info = nullptr;
  // Encodes the complete SubjectPublicKeyInfo, algorithm identifier included, so the buffer
  // receives a self-describing DER key and not the bare key bits.
  QUIB::TCustomPtr<SECItem> encoded(SEC_ASN1EncodeItem(nullptr, nullptr, &m_certificate->subjectPublicKeyInfo,
                                                       NSS_Get_CERT_SubjectPublicKeyInfoTemplate(nullptr, PR_TRUE)));
  if (!encoded) return E_FAIL;
  return TSecNssHelper::NssItemToBuffer(encoded.Get(), info);
}

HRESULT TX509CertNss::GetValidityTimes(int32_t* notBefore, int32_t* notAfter) {
  if (!m_certificate) return kNotLoaded;
  if (!notBefore || !notAfter) return E_POINTER;
  PRTime before = 0;
  PRTime after = 0;
  // PRTime counts microseconds since 1970 and the results are seconds: 1500000000000000 becomes
  // 1500000000.
  if (CERT_GetCertTimes(m_certificate, &before, &after) != SECSuccess) return E_FAIL;
  *notBefore = static_cast<int32_t>(before / PR_USEC_PER_SEC);
  *notAfter = static_cast<int32_t>(after / PR_USEC_PER_SEC);
  return S_OK;
}

HRESULT TX509CertNss::GetUsage(uint32_t* usage) {
  if (!m_certificate || !usage) return kNotLoaded;
  const unsigned keyUsage = m_certificate->keyUsage;
  const unsigned type = m_certificate->nsCertType;
  uint32_t bits = 0;
  // Each usage needs both the key usage bit and the matching certificate type. A server-type
  // certificate that allows only digital signatures therefore gets no SslServer bit, while one
  // with both key usages and both SSL types gets SslClient and SslServer.
  if ((keyUsage & KU_DIGITAL_SIGNATURE) && (type & NS_CERT_TYPE_SSL_CLIENT)) bits |= CertificateUsage_SslClient;
  if ((keyUsage & KU_KEY_ENCIPHERMENT) && (type & NS_CERT_TYPE_SSL_SERVER)) bits |= CertificateUsage_SslServer;
  if ((keyUsage & KU_DIGITAL_SIGNATURE) && (type & NS_CERT_TYPE_EMAIL)) bits |= CertificateUsage_EmailSigner;
  if ((keyUsage & KU_KEY_ENCIPHERMENT) && (type & NS_CERT_TYPE_EMAIL)) bits |= CertificateUsage_EmailRecipient;
  *usage = bits;
  return S_OK;
}

HRESULT TX509CertNss::GetOcspAiaUrl(char16_t** url) {
  if (!m_certificate) return kNotLoaded;
  if (!url) return E_POINTER;
  return AllocOwnedString(CERT_GetOCSPAuthorityInfoAccessLocation(m_certificate), url);
}

HRESULT TX509CertNss::GetChain(bool includeRoot, IObjectList** chain) {
  if (!m_certificate) return kNotLoaded;
  if (!chain) return E_POINTER;
  *chain = nullptr;
  KVET::CComPtr<IObjectList> list;
  if (FAILED(CreateObjectList(&list)) || !list) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificateList> certificates(
      CERT_CertChainFromCert(m_certificate, certUsageSSLClient, includeRoot ? PR_TRUE : PR_FALSE));
  // Entry 0 is this certificate itself, so the list holds issuers only. For a leaf, an
  // intermediate and a root it gets two objects with includeRoot and one without. If NSS builds no
  // chain the list stays empty and the call still succeeds; an issuer that cannot be converted is
  // left out.
  for (int i = 1; certificates && i < certificates->len; ++i) {
    KVET::CComPtr<IX509Certificate> issuer;
    if (SUCCEEDED(TSecNssHelper::NssItemToCert(&certificates->certs[i], &issuer))) list->AddObject(issuer);
  }
  *chain = list.Detach();
  return S_OK;
}

HRESULT TX509CertNss::Verify(CertificateUsage usage) {
  if (!m_certificate) return kNotLoaded;
  const SECCertUsage nssUsage = TSecNssHelper::CertUsageFromType(usage);
  // A usage without an NSS counterpart comes back as a negative value; the cast keeps the test
  // valid should the enum be unsigned.
  if (static_cast<int>(nssUsage) < 0) return E_FAIL;
  QUIB::TCustomPtr<PLArenaPool> arena(PORT_NewArena(2048));
  if (!arena) return E_FAIL;
  // The log's nodes are allocated from the arena, which must therefore live until the last loop
  // over them has finished.
  CERTVerifyLog log{};
  log.arena = arena.Get();
  // With a log given, NSS does not stop at the first problem but records each one with its depth,
  // and VerifyLogResult sorts out which of them counts.
  CERT_VerifyCert(CERT_GetDefaultCertDB(), m_certificate, PR_TRUE, nssUsage, PR_Now(), nullptr, &log);
  const HRESULT result = VerifyLogResult(log);
  // Each node holds its own certificate reference. Freeing the arena would reclaim the node's
  // memory but not that reference, so it is released here first.
  for (CERTVerifyLogNode* node = log.head; node; node = node->next) {
    QUIB::TCustomPtr<CERTCertificate> release(node->cert);
  }
  return result;
}

HRESULT TX509CertNss::VerifySubjectName(const char16_t* name) {
  if (!m_certificate) return kNotLoaded;
  // A null name is turned into an empty one, so that NSS is always given a string.
  const QUIB::TBstr host(name ? name : u"");
  return CERT_VerifyCertName(m_certificate, host.GetEncodedString(QUIB::kSystemEncoding)) == SECSuccess ? S_OK
                                                                                                          : E_FAIL;
}

HRESULT TX509CertNss::Cache() {
  if (!m_certificate) return kNotLoaded;
  TSecNssHelper::AddCertToCache(m_certificate);
  QUIB::TCustomPtr<CERTCertificateList> chain(CERT_CertChainFromCert(m_certificate, certUsageSSLClient, PR_FALSE));
  // Having no chain is no failure: the certificate itself was already added to the cache above.
  if (!chain) return S_OK;
  return CERT_ImportCAChain(chain->certs, chain->len, certUsageAnyCA) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TX509CertNss::IsEqual(IX509Certificate* other) {
  if (!m_certificate) return kNotLoaded;
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(other, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> theirs(raw);
  // Compares the full DER encodings. S_FALSE is a success code, so callers must test for S_OK and
  // not use SUCCEEDED.
  return SECITEM_CompareItem(&m_certificate->derCert, &theirs->derCert) == SECEqual ? S_OK : S_FALSE;
}

HRESULT TX509CertNss::Load(IBuffer* buffer, int32_t /*kind*/) {
  // An object takes one certificate in its lifetime; loading again is refused with the same
  // E_UNEXPECTED that an empty object gives elsewhere.
  if (m_certificate) return kNotLoaded;
  if (!buffer) return E_POINTER;
  int32_t start = 0;
  int32_t remaining = 0;
  // Everything from the current position to the end is taken as the certificate, and the start is
  // remembered for stepping back.
  if (FAILED(buffer->GetPosition(&start)) || FAILED(buffer->GetRemainingBytes(&remaining)) || remaining <= 0)
    return E_FAIL;
  QUIB::TCustomPtr<SECItem> der(SECITEM_AllocItem(nullptr, nullptr, static_cast<unsigned>(remaining)));
  if (!der) return E_FAIL;
  HRESULT hr = buffer->GetBlock(remaining, der->data);
  if (FAILED(hr)) return hr;
  m_certificate = TSecNssHelper::CreateNssCert(der.Get());
  if (m_certificate) return S_OK;
  buffer->SetPosition(start);  // not a certificate: the bytes stay unread
  return E_FAIL;
}

HRESULT TX509CertNss::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  if (!m_certificate) return kNotLoaded;
  // Writes the DER bytes NSS holds without encoding them anew, so the signature still matches and
  // Load can read them back.
  return buffer->PutBlock(static_cast<int32_t>(m_certificate->derCert.len), m_certificate->derCert.data);
}

}  // namespace ZOLT
