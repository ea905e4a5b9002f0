/*
 * Wraps a symmetric NSS key for one certificate holder and recovers it with the matching private
 * key from the NSS store. The ASN.1 templates map the NSS CMS recipient structures to DER, and
 * kWrappedKey at their top serves both the encoder and the decoder. WrapAndDump has NSS build the
 * recipient info and streams the encoding through WritePiece into the buffer. UnwrapAndLoad
 * decodes into an arena, lets FindRecipient look up certificate and key, and passes the unwrapped
 * key to Init. The held key is the object's only state, and it owns one reference to it.
 */
#include "core/security/sym_key_nss.h"

#include <cstddef>

#include "core/component/object_map.h"
#include "core/security/sec_nss_helper.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSymKeyNss)

namespace {

// NSS publishes its sub-templates through chooser functions only; these choosers reach
// them through the bound stubs.
const SEC_ASN1Template* ChooseAlgorithmId(void* /*thing*/, PRBool encoding) {
  return NSS_Get_SECOID_AlgorithmIDTemplate(nullptr, encoding);
}
const SEC_ASN1Template* ChooseIssuerAndSn(void* /*thing*/, PRBool encoding) {
  return NSS_Get_CERT_IssuerAndSNTemplate(nullptr, encoding);
}
const SEC_ASN1Template* ChoosePointerToOctetString(void* /*thing*/, PRBool encoding) {
  return NSS_Get_SEC_PointerToOctetStringTemplate(nullptr, encoding);
}
const SEC_ASN1Template* ChooseOctetString(void* /*thing*/, PRBool encoding) {
  return NSS_Get_SEC_OctetStringTemplate(nullptr, encoding);
}
const SEC_ASN1Template* ChooseBitString(void* /*thing*/, PRBool encoding) {
  return NSS_Get_SEC_BitStringTemplate(nullptr, encoding);
}
// A SEC_ASN1_DYNAMIC entry makes NSS read its sub field as the address of a chooser pointer, not
// as a template. The templates therefore take the addresses of these variables, which must live as
// long as the templates do.
const SEC_ASN1TemplateChooserPtr kAlgorithmId = &ChooseAlgorithmId;
const SEC_ASN1TemplateChooserPtr kIssuerAndSn = &ChooseIssuerAndSn;
const SEC_ASN1TemplateChooserPtr kPointerToOctetString = &ChoosePointerToOctetString;
const SEC_ASN1TemplateChooserPtr kOctetString = &ChooseOctetString;
const SEC_ASN1TemplateChooserPtr kBitString = &ChooseBitString;

// The tag number is OR-ed in by each user: kContext | 1 is an explicit [1], whose tag byte is 0x80
// + 0x20 + 1 = 0xA1, wrapped around the inner type's own tag.
constexpr unsigned long kContext = SEC_ASN1_EXPLICIT | SEC_ASN1_CONSTRUCTED | SEC_ASN1_CONTEXT_SPECIFIC;
constexpr unsigned long kSub = SEC_ASN1_DYNAMIC;

// In a SEC_ASN1_CHOICE the first entry gives the offset of the selector, and the last value of
// each arm is the selector's value for that arm. Decoding a [0] thus sets identifierType to
// NSSCMSRecipientID_SubjectKeyID, and encoding picks the arm by the same field. FindRecipient
// relies on it to know which union member is valid.
const SEC_ASN1Template kRecipientIdentifier[] = {
    {SEC_ASN1_CHOICE, offsetof(NSSCMSRecipientIdentifier, identifierType), nullptr,
     sizeof(NSSCMSRecipientIdentifier)},
    {kContext | 0 | kSub, offsetof(NSSCMSRecipientIdentifier, id.subjectKeyID), &kPointerToOctetString,
     NSSCMSRecipientID_SubjectKeyID},
    {SEC_ASN1_POINTER | kSub, offsetof(NSSCMSRecipientIdentifier, id.issuerAndSN), &kIssuerAndSn,
     NSSCMSRecipientID_IssuerSN},
    {0, 0, nullptr, 0}};

// The algorithm parameters and the encrypted key are decoded as they stand; whether they suit the
// recipient's private key shows only when UnwrapAndLoad unwraps.
const SEC_ASN1Template kKeyTransRecipient[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSKeyTransRecipientInfo)},
    {SEC_ASN1_INTEGER, offsetof(NSSCMSKeyTransRecipientInfo, version), nullptr, 0},
    {SEC_ASN1_INLINE, offsetof(NSSCMSKeyTransRecipientInfo, recipientIdentifier), kRecipientIdentifier, 0},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSKeyTransRecipientInfo, keyEncAlg), &kAlgorithmId, 0},
    {SEC_ASN1_OCTET_STRING, offsetof(NSSCMSKeyTransRecipientInfo, encKey), nullptr, 0},
    {0, 0, nullptr, 0}};

// Key agreement ([1]) and key-encryption keys ([2]) are part of the structure so that
// their encodings decode; they are refused afterwards.
const SEC_ASN1Template kOriginatorPublicKey[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSOriginatorPublicKey)},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSOriginatorPublicKey, algorithmIdentifier), &kAlgorithmId, 0},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSOriginatorPublicKey, publicKey), &kBitString, 0},
    {0, 0, nullptr, 0}};

// The issuer-and-serial arm carries no context tag and is recognised by its plain SEQUENCE tag,
// which keeps it distinct from [1] and [2].
const SEC_ASN1Template kOriginatorIdentifier[] = {
    {SEC_ASN1_CHOICE, offsetof(NSSCMSOriginatorIdentifierOrKey, identifierType), nullptr,
     sizeof(NSSCMSOriginatorIdentifierOrKey)},
    {SEC_ASN1_POINTER | kSub, offsetof(NSSCMSOriginatorIdentifierOrKey, id.issuerAndSN), &kIssuerAndSn,
     NSSCMSOriginatorIDOrKey_IssuerSN},
    {kContext | 1 | kSub, offsetof(NSSCMSOriginatorIdentifierOrKey, id.subjectKeyID), &kPointerToOctetString,
     NSSCMSOriginatorIDOrKey_SubjectKeyID},
    {kContext | 2, offsetof(NSSCMSOriginatorIdentifierOrKey, id.originatorPublicKey), kOriginatorPublicKey,
     NSSCMSOriginatorIDOrKey_OriginatorPublicKey},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template kKeyIdentifier[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSRecipientKeyIdentifier)},
    {SEC_ASN1_OCTET_STRING, offsetof(NSSCMSRecipientKeyIdentifier, subjectKeyIdentifier), nullptr, 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_GENERALIZED_TIME, offsetof(NSSCMSRecipientKeyIdentifier, date), nullptr, 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_OCTET_STRING, offsetof(NSSCMSRecipientKeyIdentifier, other), nullptr, 0},
    {0, 0, nullptr, 0}};

// The [0] arm leaves out SEC_ASN1_EXPLICIT, so its tag 0xA0 replaces the SEQUENCE tag of
// kKeyIdentifier instead of enclosing it. Using kContext here would change the encoding.
const SEC_ASN1Template kKeyAgreeRecipientIdentifier[] = {
    {SEC_ASN1_CHOICE, offsetof(NSSCMSKeyAgreeRecipientIdentifier, identifierType), nullptr,
     sizeof(NSSCMSKeyAgreeRecipientIdentifier)},
    {SEC_ASN1_POINTER | SEC_ASN1_CONTEXT_SPECIFIC | SEC_ASN1_CONSTRUCTED | 0,
     offsetof(NSSCMSKeyAgreeRecipientIdentifier, id.recipientKeyIdentifier), kKeyIdentifier,
     NSSCMSKeyAgreeRecipientID_RKeyID},
    {SEC_ASN1_POINTER | kSub, offsetof(NSSCMSKeyAgreeRecipientIdentifier, id.issuerAndSN), &kIssuerAndSn,
     NSSCMSKeyAgreeRecipientID_IssuerSN},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template kEncryptedKey[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSRecipientEncryptedKey)},
    {SEC_ASN1_INLINE, offsetof(NSSCMSRecipientEncryptedKey, recipientIdentifier), kKeyAgreeRecipientIdentifier,
     0},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSRecipientEncryptedKey, encKey), &kBitString, 0},
    {0, 0, nullptr, 0}};

// Tags [0] and [1] are explicit, and the second is optional, so the decoder can go straight from
// the originator to the algorithm. The SEQUENCE_OF fills a null-terminated array of pointers to
// encrypted keys.
const SEC_ASN1Template kKeyAgreeRecipient[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSKeyAgreeRecipientInfo)},
    {SEC_ASN1_INTEGER, offsetof(NSSCMSKeyAgreeRecipientInfo, version), nullptr, 0},
    {kContext | 0, offsetof(NSSCMSKeyAgreeRecipientInfo, originatorIdentifierOrKey), kOriginatorIdentifier, 0},
    {kContext | 1 | SEC_ASN1_OPTIONAL | kSub, offsetof(NSSCMSKeyAgreeRecipientInfo, ukm), &kOctetString, 0},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSKeyAgreeRecipientInfo, keyEncAlg), &kAlgorithmId, 0},
    {SEC_ASN1_SEQUENCE_OF, offsetof(NSSCMSKeyAgreeRecipientInfo, recipientEncryptedKeys), kEncryptedKey, 0},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template kKekIdentifier[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSKEKIdentifier)},
    {SEC_ASN1_OCTET_STRING, offsetof(NSSCMSKEKIdentifier, keyIdentifier), nullptr, 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_GENERALIZED_TIME, offsetof(NSSCMSKEKIdentifier, date), nullptr, 0},
    {SEC_ASN1_OPTIONAL | SEC_ASN1_OCTET_STRING, offsetof(NSSCMSKEKIdentifier, other), nullptr, 0},
    {0, 0, nullptr, 0}};

const SEC_ASN1Template kKekRecipient[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(NSSCMSKEKRecipientInfo)},
    {SEC_ASN1_INTEGER, offsetof(NSSCMSKEKRecipientInfo, version), nullptr, 0},
    {SEC_ASN1_INLINE, offsetof(NSSCMSKEKRecipientInfo, kekIdentifier), kKekIdentifier, 0},
    {SEC_ASN1_INLINE | kSub, offsetof(NSSCMSKEKRecipientInfo, keyEncAlg), &kAlgorithmId, 0},
    {SEC_ASN1_OCTET_STRING, offsetof(NSSCMSKEKRecipientInfo, encKey), nullptr, 0},
    {0, 0, nullptr, 0}};

// The key-transport arm has no tag of its own, while the other two are told apart by [1] and [2].
// The arm that matches is recorded in recipientInfoType, which must be checked before any member
// of the ri union is read.
const SEC_ASN1Template kRecipientInfo[] = {
    {SEC_ASN1_CHOICE, offsetof(NSSCMSRecipientInfo, recipientInfoType), nullptr, sizeof(NSSCMSRecipientInfo)},
    {kContext | 1, offsetof(NSSCMSRecipientInfo, ri.keyAgreeRecipientInfo), kKeyAgreeRecipient,
     NSSCMSRecipientInfoID_KeyAgree},
    {kContext | 2, offsetof(NSSCMSRecipientInfo, ri.kekRecipientInfo), kKekRecipient, NSSCMSRecipientInfoID_KEK},
    {SEC_ASN1_INLINE, offsetof(NSSCMSRecipientInfo, ri.keyTransRecipientInfo), kKeyTransRecipient,
     NSSCMSRecipientInfoID_KeyTrans},
    {0, 0, nullptr, 0}};

// The wrapped key: the recipient info and the key's algorithm.
struct TWrappedKey {
  // Held by value so that the template can reach it inline. When writing it is a shallow copy of
  // the info NSS made; when reading its pointers lead into the decoding arena.
  NSSCMSRecipientInfo recipient;
  // Only the OID, without parameters: enough for the reader to turn it back into the NSS tag the
  // unwrapped key is made for.
  SECItem algorithm;
};

const SEC_ASN1Template kWrappedKey[] = {
    {SEC_ASN1_SEQUENCE, 0, nullptr, sizeof(TWrappedKey)},
    {SEC_ASN1_INLINE, offsetof(TWrappedKey, recipient), kRecipientInfo, 0},
    {SEC_ASN1_OBJECT_ID, offsetof(TWrappedKey, algorithm), nullptr, 0},
    {0, 0, nullptr, 0}};

// The encoder's write callback returns nothing, so a failed buffer write is remembered here for
// WrapAndDump to see.
struct TWriteState {
  IBuffer* out;
  bool failed;
};

// NSS calls this many times for one encoding, with tag, length and content bytes in separate
// pieces, so the order of the calls is the order of the output.
void WritePiece(void* argument, const char* data, unsigned long length, int /*depth*/,
                SEC_ASN1EncodingPart /*part*/) {
  auto* state = static_cast<TWriteState*>(argument);
  // After the first failure the later pieces are dropped, because bytes written behind a gap would
  // no longer form one encoding.
  if (state->failed || length == 0) return;
  if (FAILED(state->out->PutBlock(static_cast<int32_t>(length), reinterpret_cast<const uint8_t*>(data))))
    state->failed = true;
}

// The store's certificate and private key for the decoded key-transport recipient.
struct TFoundRecipient {
  // The three members own what the lookup returned and release it when the caller's
  // TFoundRecipient goes out of scope, so it must outlive the unwrapping.
  QUIB::TCustomPtr<CERTCertificate> certificate;
  QUIB::TCustomPtr<SECKEYPrivateKey> key;
  QUIB::TCustomPtr<PK11SlotInfo> slot;
};

// Asks NSS for a certificate that matches the identifier and has its private key in one of the
// available tokens. It returns true only when both were found.
bool FindRecipient(const NSSCMSKeyTransRecipientInfo& info, TFoundRecipient* found) {
  NSSCMSRecipient entry{};
  // The list stands for a message with a single recipient info, index 0. The sub-index counts
  // encrypted keys inside a key-agreement recipient; -1 says there is none.
  entry.riIndex = 0;
  entry.subIndex = -1;
  if (info.recipientIdentifier.identifierType == NSSCMSRecipientID_SubjectKeyID) {
    entry.kind = NSSCMSRecipient::RLSubjKeyID;
    entry.id.subjectKeyID = info.recipientIdentifier.id.subjectKeyID;
  } else {
    entry.kind = NSSCMSRecipient::RLIssuerSN;
    entry.id.issuerAndSN = info.recipientIdentifier.id.issuerAndSN;
  }
  // Both union members are pointers in the same storage, so this one test also catches a missing
  // subject key identifier.
  if (!entry.id.issuerAndSN) return false;
  // NSS walks the list up to the null entry and stores its findings in the matching entry.
  NSSCMSRecipient* list[] = {&entry, nullptr};
  const int index = PK11_FindCertAndKeyByRecipientListNew(list, nullptr);
  // Ownership is taken before the result is judged, so that a partial match is released as well.
  found->certificate.Attach(entry.cert);
  found->key.Attach(entry.privkey);
  found->slot.Attach(entry.slot);
  return index >= 0 && entry.cert && entry.privkey;
}

}  // namespace

TSymKeyNss::~TSymKeyNss() { QUIB::TCustomPtr<PK11SymKey> release(m_key); }

// NSS is asked for at creation only; the methods here do not ask again.
HRESULT TSymKeyNss::FinalConstruct() { return TSecNssHelper::IsInited() == S_OK ? S_OK : E_FAIL; }

// The old key is released when previous goes out of scope, after the new one is in place. A null
// key simply empties the object, which UnwrapAndLoad makes use of. Passing the pointer already
// held needs a second reference, since one is dropped on return.
HRESULT TSymKeyNss::Init(PK11SymKey* key) {
  QUIB::TCustomPtr<PK11SymKey> previous(m_key);
  m_key = key;
  return S_OK;
}

// The cast comes straight from void*, so self must be the address of the TSymKeyNss object itself
// and not of one of its base interfaces.
HRESULT TSymKeyNss::Convert(void* self, const GUID& /*iid*/, void** out, uint32_t /*value*/) {
  auto* object = static_cast<TSymKeyNss*>(self);
  if (!object->m_key) return E_FAIL;
  *out = PK11_ReferenceSymKey(object->m_key);
  return *out ? S_OK : E_FAIL;
}

HRESULT TSymKeyNss::WrapAndDump(IBuffer* out, IX509Certificate* recipient) {
  if (!m_key || !out) return E_FAIL;
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(recipient, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> certificate(raw);
  // The key's mechanism determines the algorithm that is recorded: a CKM_DES3_CBC key, for
  // instance, gives the tag SEC_OID_DES_EDE3_CBC.
  const SECOidTag tag = PK11_MechanismToAlgtag(PK11_GetMechanism(m_key));
  const SECOidData* oid = SECOID_FindOIDByTag(tag);
  if (!oid) return E_FAIL;
  // The message is never encoded; it supplies the memory pool the recipient info is made in. It
  // must be declared before info so that it is destroyed after it.
  QUIB::TCustomPtr<NSSCMSMessage> message(NSS_CMSMessage_Create(nullptr));
  if (!message) return E_FAIL;
  QUIB::TCustomPtr<NSSCMSRecipientInfo> info(NSS_CMSRecipientInfo_Create(message.Get(), certificate.Get()));
  if (!info || NSS_CMSRecipientInfo_WrapBulkKey(info.Get(), m_key, tag) != SECSuccess) return E_FAIL;
  // The copy shares its pointers with info and the message, so both have to stay alive until the
  // encoding is done.
  TWrappedKey wrapped{*info.Get(), oid->oid};
  TWriteState state{out, false};
  // The encoder does not learn of a failed buffer write, hence the second test. Pieces written
  // before a failure stay in the buffer.
  if (SEC_ASN1Encode(&wrapped, kWrappedKey, &WritePiece, &state) != SECSuccess || state.failed) return E_FAIL;
  return S_OK;
}

HRESULT TSymKeyNss::UnwrapAndLoad(IBuffer* wrapped) {
  SECItem* rawItem = nullptr;
  if (FAILED(TSecNssHelper::BufferToNssItem(wrapped, &rawItem))) return E_FAIL;
  QUIB::TCustomPtr<SECItem> item(rawItem);
  // Everything the decoder allocates comes from this arena and is freed with it; 2048 is the chunk
  // size by which it grows, not a limit.
  QUIB::TCustomPtr<PLArenaPool> arena(PORT_NewArena(2048));
  if (!arena) return E_FAIL;
  TWrappedKey decoded{};
  // The type test guards the union access below: key-agreement and KEK recipients decode properly
  // but have no keyTransRecipientInfo.
  if (SEC_ASN1DecodeItem(arena.Get(), &decoded, kWrappedKey, item.Get()) != SECSuccess ||
      decoded.recipient.recipientInfoType != NSSCMSRecipientInfoID_KeyTrans)
    return E_FAIL;
  TFoundRecipient found;
  if (!FindRecipient(decoded.recipient.ri.keyTransRecipientInfo, &found)) return E_FAIL;
  // The tag found for the decoded OID tells NSS what kind of key the decrypted bytes are to
  // become.
  PK11SymKey* key = NSS_CMSRecipientInfo_UnwrapBulkKey(&decoded.recipient, 0, found.certificate.Get(),
                                                       found.key.Get(), SECOID_FindOIDTag(&decoded.algorithm));
  // NSS keeps a reference to the certificate in the recipient info, which lives in
  // our arena: give it back.
  QUIB::TCustomPtr<CERTCertificate> kept(decoded.recipient.cert);
  // Called even when key is null: the earlier key is then dropped, so that the m_key test reports
  // this attempt and not the result of a previous one.
  Init(key);
  return m_key ? S_OK : E_FAIL;
}

}  // namespace ZOLT
