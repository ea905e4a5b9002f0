// TNssImpl: CMS messages (enveloped, encrypted and signed data) and symmetric keys.
#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/security/nss_impl.h"
#include "core/security/sec_nss_helper.h"
#include "core/security/sym_key_nss.h"

namespace ZOLT {
namespace {

// The cipher and the key length go to NSS together and must change together, for example to
// SEC_OID_AES_256_CBC with 256. They apply to enveloped data only.
constexpr SECOidTag kContentCipher = SEC_OID_AES_128_CBC;
constexpr int kContentKeyBits = 128;
// CreateSignedData uses this algorithm for the signer info and for the digest it sets, and
// VerifyMessage uses it for the digest of detached content. The buffer size in CreateDigest
// depends on it too.
constexpr SECOidTag kDigest = SEC_OID_SHA1;
// SymEncryptMessage takes the content algorithm from the key's mechanism, so a change here also
// reaches messages encrypted with keys made afterwards. The length below counts bytes: 32 * 8 =
// 256 bits.
constexpr CK_MECHANISM_TYPE kRoomKeyMechanism = CKM_AES_CBC;
constexpr int kRoomKeyBytes = 32;

// Lives on the stack of EncodeCmsToBuffer for the whole encoding. The buffer is borrowed from that
// method, and failed stays set once it is set.
struct TEncodeState {
  IBuffer* out;
  bool failed;
};

// NSS calls this for each piece of encoded output and takes no result back, so a failed write can
// only be remembered in the state. Later pieces are then dropped, and EncodeCmsToBuffer reads the
// flag after the last one.
void AppendPiece(void* argument, const char* data, unsigned long length) {
  auto* state = static_cast<TEncodeState*>(argument);
  if (state->failed || length == 0) return;
  if (FAILED(state->out->PutBlock(static_cast<int32_t>(length), reinterpret_cast<const uint8_t*>(data))))
    state->failed = true;
}

// The bulk key NSS asks for: a new reference to the caller's key.
PK11SymKey* GiveKey(void* argument, SECAlgorithmID* /*algorithm*/) {
  // The calling method keeps its own reference, so its key stays valid whatever NSS does with the
  // one it gets here.
  return argument ? PK11_ReferenceSymKey(static_cast<PK11SymKey*>(argument)) : nullptr;
}

// The SHA-1 digest of all the buffer's bytes, or null.
SECItem* CreateDigest(IBuffer* buffer) {
  SECItem* raw = nullptr;
  if (FAILED(TSecNssHelper::BufferToNssItem(buffer, &raw))) return nullptr;
  QUIB::TCustomPtr<SECItem> content(raw);
  // A SHA-1 digest is 20 bytes. PK11_HashBuf writes the full digest without knowing the buffer's
  // size, so this number must follow kDigest: SHA-256 would need 32.
  QUIB::TCustomPtr<SECItem> digest(SECITEM_AllocItem(nullptr, nullptr, 20));
  if (!digest || PK11_HashBuf(kDigest, digest->data, content->data, static_cast<PRInt32>(content->len)) != SECSuccess)
    return nullptr;
  return digest.Detach();
}

// The decoded message, or null.
NSSCMSMessage* DecodeMessage(IBuffer* message, PK11SymKey* key) {
  SECItem* raw = nullptr;
  if (FAILED(TSecNssHelper::BufferToNssItem(message, &raw))) return nullptr;
  QUIB::TCustomPtr<SECItem> item(raw);
  // Without a key the decoder gets no bulk key callback, and enveloped data is opened with the
  // private keys of the store. With one, GiveKey supplies it for encrypted data.
  NSSCMSDecoderContext* decoder =
      NSS_CMSDecoder_Start(nullptr, nullptr, nullptr, nullptr, nullptr, key ? &GiveKey : nullptr, key);
  if (!decoder) return nullptr;
  // The result is not read here because a failed update makes Finish return null. Finish also
  // frees the decoder context, so it has to run once the decoder exists.
  NSS_CMSDecoder_Update(decoder, reinterpret_cast<const char*>(item->data), static_cast<unsigned long>(item->len));
  return NSS_CMSDecoder_Finish(decoder);
}

// The error code is the last one NSS set on this thread, so no other NSS call may come between the
// failing one and this. Only the two bad-signature codes become CERT_E_INVALID; an expired signer
// certificate, for example, gives E_FAIL.
HRESULT VerifyResult(SECStatus status) {
  if (status == SECSuccess) return S_OK;
  const int error = PORT_GetError();
  return error == SEC_ERROR_BAD_SIGNATURE || error == SEC_ERROR_PKCS7_BAD_SIGNATURE ? CERT_E_INVALID : E_FAIL;
}

}  // namespace

// The message must already have its content structure set by the caller. The plain content goes in
// through one update and the encoded bytes come back through AppendPiece into a new buffer. The
// key is null except for SymEncryptMessage.
HRESULT TNssImpl::EncodeCmsToBuffer(NSSCMSMessage* message, IBuffer* content, PK11SymKey* key, IBuffer** out) {
  KVET::CComPtr<IBuffer> buffer;
  SECItem* raw = nullptr;
  if (FAILED(CreateBuffer(&buffer)) || !buffer || FAILED(TSecNssHelper::BufferToNssItem(content, &raw)))
    return E_FAIL;
  QUIB::TCustomPtr<SECItem> item(raw);
  TEncodeState state{buffer.Get(), false};
  // The encoder keeps the address of the state and the key until it is finished, so both have to
  // outlive it.
  QUIB::TCustomPtr<NSSCMSEncoderContext> encoder(NSS_CMSEncoder_Start(message, &AppendPiece, &state, nullptr,
                                                                      nullptr, nullptr, nullptr,
                                                                      key ? &GiveKey : nullptr, key, nullptr,
                                                                      nullptr));
  // On failure up to here the owner disposes of the encoder. Finish destroys the context whatever
  // its result, which is why it is given a detached pointer: the owner would otherwise release it
  // a second time.
  if (!encoder ||
      NSS_CMSEncoder_Update(encoder.Get(), reinterpret_cast<const char*>(item->data),
                            static_cast<unsigned long>(item->len)) != SECSuccess)
    return E_FAIL;
  // A message whose end could not be written is a cut message: nothing goes out.
  if (NSS_CMSEncoder_Finish(encoder.Detach()) != SECSuccess || state.failed) return E_FAIL;
  *out = buffer.Detach();
  return S_OK;
}

HRESULT TNssImpl::CreateEnvelopedData(NSSCMSMessage* message, int count, IX509Certificate** recipients) {
  QUIB::TCustomPtr<NSSCMSEnvelopedData> enveloped(NSS_CMSEnvelopedData_Create(message, kContentCipher,
                                                                              kContentKeyBits));
  if (!enveloped) return E_FAIL;
  for (int i = 0; i < count; ++i) {
    CERTCertificate* raw = nullptr;
    if (FAILED(TSecNssHelper::CertToNssCert(recipients[i], &raw))) return E_FAIL;
    QUIB::TCustomPtr<CERTCertificate> certificate(raw);
    // A recipient is named by subject key identifier when the certificate has one. Otherwise the
    // call fails and the fallback names it by issuer and serial number, which a certificate always
    // has.
    QUIB::TCustomPtr<NSSCMSRecipientInfo> info(
        NSS_CMSRecipientInfo_CreateWithSubjKeyIDFromCert(message, certificate.Get()));
    if (!info) info.Attach(NSS_CMSRecipientInfo_Create(message, certificate.Get()));
    if (!info || NSS_CMSEnvelopedData_AddRecipient(enveloped.Get(), info.Get()) != SECSuccess) return E_FAIL;
    info.Detach();  // the enveloped data owns it now
  }
  // The inner layer is plain data with a null item, because the bytes arrive later through the
  // encoder update; PR_FALSE keeps them inside the message. The outer call then makes the
  // enveloped data the message's top content.
  if (NSS_CMSContentInfo_SetContent_Data(message, NSS_CMSEnvelopedData_GetContentInfo(enveloped.Get()), nullptr,
                                         PR_FALSE) != SECSuccess ||
      NSS_CMSContentInfo_SetContent_EnvelopedData(message, NSS_CMSMessage_GetContentInfo(message),
                                                  enveloped.Get()) != SECSuccess)
    return E_FAIL;
  enveloped.Detach();  // the message owns it now
  return S_OK;
}

// The out pointer is cleared before any check, so a failing call leaves null in it. The other
// public methods of this group do the same.
HRESULT TNssImpl::EncryptMessage(IBuffer* content, int count, IX509Certificate** recipients, IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!content || !recipients || !out || count < 0) return E_POINTER;
  QUIB::TCustomPtr<NSSCMSMessage> message(NSS_CMSMessage_Create(nullptr));
  if (!message || FAILED(CreateEnvelopedData(message.Get(), count, recipients))) return E_FAIL;
  return EncodeCmsToBuffer(message.Get(), content, nullptr, out);
}

HRESULT TNssImpl::SymEncryptMessage(IBuffer* content, ISymmetricKey* key, IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!content || !key || !out) return E_POINTER;
  PK11SymKey* rawKey = nullptr;
  if (FAILED(TSecNssHelper::KeyToNssKey(key, &rawKey)) || !rawKey) return E_FAIL;
  // Must live until EncodeCmsToBuffer returns, since GiveKey takes its references from this key.
  QUIB::TCustomPtr<PK11SymKey> nssKey(rawKey);
  QUIB::TCustomPtr<NSSCMSMessage> message(NSS_CMSMessage_Create(nullptr));
  if (!message) return E_FAIL;
  QUIB::TCustomPtr<NSSCMSEncryptedData> encrypted(NSS_CMSEncryptedData_Create(
      message.Get(), PK11_MechanismToAlgtag(PK11_GetMechanism(nssKey.Get())), PK11_GetKeyLength(nssKey.Get())));
  if (!encrypted ||
      NSS_CMSContentInfo_SetContent_Data(message.Get(), NSS_CMSEncryptedData_GetContentInfo(encrypted.Get()),
                                         nullptr, PR_FALSE) != SECSuccess ||
      NSS_CMSContentInfo_SetContent_EncryptedData(message.Get(), NSS_CMSMessage_GetContentInfo(message.Get()),
                                                  encrypted.Get()) != SECSuccess)
    return E_FAIL;
  encrypted.Detach();
  return EncodeCmsToBuffer(message.Get(), content, nssKey.Get(), out);
}

HRESULT TNssImpl::DecryptMessage(IBuffer* message, IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited || !message || !out) return E_UNEXPECTED;
  return DecryptMessage(message, nullptr, out);
}

// The key check matters beyond the null pointer itself: a null key passed on would make the
// private DecryptMessage try the store's private keys instead.
HRESULT TNssImpl::SymDecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited || !message || !key || !out) return E_UNEXPECTED;
  return DecryptMessage(message, key, out);
}

HRESULT TNssImpl::DecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out) {
  QUIB::TCustomPtr<PK11SymKey> nssKey;
  if (key) {
    PK11SymKey* rawKey = nullptr;
    if (FAILED(TSecNssHelper::KeyToNssKey(key, &rawKey)) || !rawKey) return E_FAIL;
    nssKey.Attach(rawKey);
  }
  QUIB::TCustomPtr<NSSCMSMessage> decoded(DecodeMessage(message, nssKey.Get()));
  if (!decoded) return E_FAIL;
  // The item belongs to the decoded message, so it gets no owner of its own and must be used
  // before that message is destroyed.
  const SECItem* content = NSS_CMSMessage_GetContent(decoded.Get());
  if (!content) return E_FAIL;
  return TSecNssHelper::NssItemToBuffer(content, out);
}

HRESULT TNssImpl::CreateSignedData(NSSCMSMessage* message, IX509Certificate* signer, IBuffer* content,
                                   bool detached) {
  NSSCMSContentInfo* top = NSS_CMSMessage_GetContentInfo(message);
  QUIB::TCustomPtr<NSSCMSSignedData> signedData(NSS_CMSSignedData_Create(message));
  // For a detached signature PR_TRUE leaves the content out of the encoded message; the verifier
  // then has to supply the same bytes, as VerifySignature does.
  if (!signedData ||
      NSS_CMSContentInfo_SetContent_Data(message, NSS_CMSSignedData_GetContentInfo(signedData.Get()), nullptr,
                                         detached ? PR_TRUE : PR_FALSE) != SECSuccess)
    return E_FAIL;
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(signer, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> certificate(raw);
  QUIB::TCustomPtr<NSSCMSSignerInfo> info(NSS_CMSSignerInfo_Create(message, certificate.Get(), kDigest));
  if (!info) return E_FAIL;
  // The time becomes a signed attribute, so it has to be added before the message is encoded and
  // signed.
  NSS_CMSSignerInfo_AddSigningTime(info.Get(), PR_Now());
  if (NSS_CMSSignedData_AddSignerInfo(signedData.Get(), info.Get()) != SECSuccess) return E_FAIL;
  info.Detach();  // the signed data owns it now
  // The content is read twice, here for the digest and again in EncodeCmsToBuffer for the encoder.
  // Both reads must see the same bytes, or the signature will not match the content.
  QUIB::TCustomPtr<SECItem> digest(CreateDigest(content));
  if (!digest) return E_FAIL;
  NSS_CMSSignedData_SetDigestValue(signedData.Get(), kDigest, digest.Get());
  if (NSS_CMSContentInfo_SetContent_SignedData(message, top, signedData.Get()) != SECSuccess) return E_FAIL;
  signedData.Detach();
  return S_OK;
}

HRESULT TNssImpl::SignMessage(IBuffer* content, IX509Certificate* signer, bool detached, IBuffer** out) {
  QUIB::TCustomPtr<NSSCMSMessage> message(NSS_CMSMessage_Create(nullptr));
  if (!message || FAILED(CreateSignedData(message.Get(), signer, content, detached))) return E_FAIL;
  return EncodeCmsToBuffer(message.Get(), content, nullptr, out);
}

HRESULT TNssImpl::SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!content || !out) return E_POINTER;
  return SignMessage(content, signer, false, out);
}

HRESULT TNssImpl::CreateSignature(IBuffer* content, IX509Certificate* signer, IBuffer** out) {
  if (out) *out = nullptr;
  if (!content || !out) return E_POINTER;
  if (!m_inited) return E_FAIL;  // no NSS to sign with
  return SignMessage(content, signer, true, out);
}

// Content and signer are gathered in locals and assigned together at the end, so a failure on the
// way hands out neither. A failing verdict does not stop the method; it is returned after both are
// handed out.
HRESULT TNssImpl::VerifyMessage(IBuffer* message, IBuffer* detached, IBuffer** content, IX509Certificate** signer) {
  QUIB::TCustomPtr<NSSCMSMessage> decoded(DecodeMessage(message, nullptr));
  if (!decoded) return E_FAIL;
  NSSCMSContentInfo* top = NSS_CMSMessage_GetContentInfo(decoded.Get());
  // NSS_CMSMessage_IsSigned looks through nested layers too. Signed data inside an envelope would
  // pass it, so the type of the top layer is checked as well before the cast below.
  if (!NSS_CMSMessage_IsSigned(decoded.Get()) || NSS_CMSContentInfo_GetContentTypeTag(top) != SEC_OID_PKCS7_SIGNED_DATA)
    return E_FAIL;
  auto* signedData = static_cast<NSSCMSSignedData*>(NSS_CMSContentInfo_GetContent(top));
  if (!signedData) return E_FAIL;
  // A detached message gave the decoder no content to hash, so the digest has to be set before the
  // signer is verified.
  if (detached) {
    QUIB::TCustomPtr<SECItem> digest(CreateDigest(detached));
    if (!digest || NSS_CMSSignedData_SetDigestValue(signedData, kDigest, digest.Get()) != SECSuccess) return E_FAIL;
  }
  // Signer 0 is used here and below, so the verdict and the certificate handed out concern the
  // same signer. The verdict is taken before further NSS calls, which could replace the error code
  // that VerifyResult reads. The certificate must also be valid for signing e-mail.
  const HRESULT verdict =
      VerifyResult(NSS_CMSSignedData_VerifySignerInfo(signedData, 0, CERT_GetDefaultCertDB(), certUsageEmailSigner));
  KVET::CComPtr<IBuffer> body;
  if (content) {
    const SECItem* item = NSS_CMSMessage_GetContent(decoded.Get());
    if (!item || FAILED(TSecNssHelper::NssItemToBuffer(item, &body))) return E_FAIL;
  }
  KVET::CComPtr<IX509Certificate> certificate;
  if (signer) {
    NSSCMSSignerInfo* info = NSS_CMSSignedData_GetSignerInfo(signedData, 0);
    // The certificate is borrowed from the signer info, so it is not released here.
    CERTCertificate* nss = info ? NSS_CMSSignerInfo_GetSigningCertificate(info, CERT_GetDefaultCertDB()) : nullptr;
    if (FAILED(TSecNssHelper::NssCertToCert(nss, &certificate))) return E_FAIL;
  }
  if (content) *content = body.Detach();
  if (signer) *signer = certificate.Detach();
  return verdict;
}

HRESULT TNssImpl::VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate** signer) {
  if (content) *content = nullptr;
  if (signer) *signer = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!message || !content) return E_POINTER;
  return VerifyMessage(message, nullptr, content, signer);
}

HRESULT TNssImpl::VerifySignature(IBuffer* signature, IBuffer* content, IX509Certificate** signer) {
  if (signer) *signer = nullptr;
  if (!signature) return E_POINTER;
  if (!m_inited) return E_FAIL;
  // The content out pointer is null because this method has no way to hand the content out; the
  // body is then not even converted.
  return VerifyMessage(signature, content, nullptr, signer);
}

HRESULT TNssImpl::CreateSymmetricKey(ISymmetricKey** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  // The key is not stored permanently in the token: it lasts as long as references to it.
  QUIB::TCustomPtr<PK11SymKey> key(PK11_KeyGen(slot.Get(), kRoomKeyMechanism, nullptr, kRoomKeyBytes, nullptr));
  if (!key) return E_FAIL;
  KVET::CComObject<TSymKeyNss>* object = nullptr;
  if (FAILED(KVET::CComObject<TSymKeyNss>::CreateInstance(&object)) || !object) return E_OUTOFMEMORY;
  KVET::CComPtr<ISymmetricKey> held(object);
  // The object takes over the key here; until now a failure left it to the local owner. The
  // reference in held becomes the caller's.
  object->Init(key.Detach());
  *out = held.Detach();
  return S_OK;
}

}  // namespace ZOLT
