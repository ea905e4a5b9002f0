// The secure operations of a chat room: the room key, the signed key blob that carries
// it (room identity, U16 length, the key wrapped for one recipient), and the signed and
// encrypted messages.
#include "core/component/dwem_api.h"
#include "core/messaging/chat_room.h"
#include "core/messaging/secure_im.h"
#include "core/net/kemo.h"

namespace ZOLT {

// Works on locals and stores the service and the key only at the end, so a failed call leaves the
// room unsecured and it can be tried again.
HRESULT TChatRoom::SecureInit(IBuffer* keyData) {
  if (m_cms) return E_UNEXPECTED;
  KVET::CComPtr<ICmsServices> cms;
  if (FAILED(DwemCreateSimpleInstance(CLSID_SecurityServices, IID_ICmsServices,
                                      reinterpret_cast<void**>(&cms))) ||
      !cms) {
    return E_FAIL;
  }
  KVET::CComPtr<ISymmetricKey> key;
  if (!keyData) {
    if (FAILED(cms->CreateSymmetricKey(&key)) || !key) return E_FAIL;
  } else {
    KVET::CComPtr<IBuffer> content;
    KVET::CComPtr<IX509Certificate> signer;
    KVET::CComPtr<IBuffer> wrapped;
    TChatRoomId id;
    uint16_t length = 0;
    keyData->SetPosition(0);
    // The order matters: the content exists only after VerifyMessage, and the identity must be
    // read before the key's length and bytes. A blob made for another room fails at the comparison
    // with m_id.
    if (FAILED(cms->VerifyMessage(keyData, &content, &signer)) || !content ||
        FAILED(DwemCreateSimpleInstance(CLSID_SymmetricKey, IID_ISymmetricKey,
                                        reinterpret_cast<void**>(&key))) ||
        !key || FAILED(content->SetPosition(0)) || FAILED(id.Load(content)) || !(id == m_id) ||
        FAILED(content->GetU16(&length)) || FAILED(content->GetBuffer(length, &wrapped)) ||
        !wrapped || FAILED(key->UnwrapAndLoad(wrapped))) {
      return E_FAIL;
    }
  }
  m_cms = cms;
  m_key = key;
  return S_OK;
}

// Signs the identity together with the wrapped key, which ties the key to this room.
HRESULT TChatRoom::MakeKeyBlob(IX509Certificate* signer, IX509Certificate* recipient,
                               IBuffer** out) {
  if (!m_key || !m_cms || !signer || !recipient) return E_FAIL;
  KVET::CComPtr<IBuffer> content;
  int32_t lengthAt = 0, total = 0;
  // The wrapped length is unknown until the key is written, so a zero U16 holds its place and is
  // patched afterwards. With a 10-byte cookie the identity takes 15 bytes and the length sits at
  // 15; a 128-byte wrapped key makes the total 145, and 145 - 15 - 2 = 128.
  if (FAILED(CreateBuffer(&content)) || FAILED(m_id.Dump(content)) ||
      FAILED(content->GetPosition(&lengthAt)) || FAILED(content->PutU16(0)) ||
      FAILED(m_key->WrapAndDump(content, recipient)) || FAILED(content->GetTotalBytes(&total)) ||
      FAILED(content->PutU16AtPosition(
          lengthAt, static_cast<uint16_t>(total - m_id.GetLength() - 2)))) {
    return E_FAIL;
  }
  content->SetPosition(0);
  KVET::CComPtr<IBuffer> signedBlob;
  if (FAILED(m_cms->SignMessage(content, signer, &signedBlob)) || !signedBlob) return E_FAIL;
  *out = signedBlob.Detach();
  return S_OK;
}

HRESULT TChatRoom::DumpPrefixedIdAndKey(IBuffer* buffer, IX509Certificate* signer,
                                        IX509Certificate* recipient) {
  if (!buffer || !m_key) return E_FAIL;
  KVET::CComPtr<IBuffer> blob;
  int32_t size = 0;
  // The size goes into a U16 prefix, so a blob above 65535 bytes is refused; 65536 would be
  // written as 0. These checks come before the first write to buffer.
  if (FAILED(MakeKeyBlob(signer, recipient, &blob)) || FAILED(blob->GetTotalBytes(&size)) ||
      size > 0xFFFF || FAILED(blob->SetPosition(0)) ||
      FAILED(buffer->PutU16(static_cast<uint16_t>(size))) || FAILED(buffer->PutBuffer(blob))) {
    return E_FAIL;
  }
  return S_OK;
}

// Signs the message's MIME form, puts the result back into im, then encrypts the MIME form of
// that, so the signature travels inside the encryption.
HRESULT TChatRoom::EncryptMessage(IIm* im, IX509Certificate* signer) {
  if (!im || !signer) return E_POINTER;
  if (!m_key || !m_cms) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> plain;
  HRESULT hr = DumpImToMime(im, &plain);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> signedContent;
  hr = m_cms->SignMessage(plain, signer, &signedContent);
  if (FAILED(hr)) return hr;
  // From here on im no longer holds the plain text, even if a later step fails.
  hr = SetSecureImContent(im, signedContent);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> signedForm;
  hr = DumpImToMime(im, &signedForm);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> encrypted;
  hr = m_cms->SymEncryptMessage(signedForm, m_key, &encrypted);
  if (FAILED(hr)) return hr;
  return SetSecureImContent(im, encrypted);
}

// Undoes EncryptMessage layer by layer, loading each result back into im.
HRESULT TChatRoom::DecryptMessage(IIm* im, IX509Certificate** signer, HRESULT* verification) {
  if (!im) return E_POINTER;
  if (signer) *signer = nullptr;
  if (!m_key || !m_cms) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> encrypted;
  KVET::CComPtr<IBuffer> signedForm;
  HRESULT hr = GetSecureImContent(im, &encrypted);
  if (SUCCEEDED(hr)) hr = m_cms->SymDecryptMessage(encrypted, m_key, &signedForm);
  if (SUCCEEDED(hr)) hr = LoadImFromMime(im, signedForm);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> signedContent;
  hr = GetSecureImContent(im, &signedContent);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> content;
  KVET::CComPtr<IX509Certificate> who;
  // Kept apart from hr because a failed verification may still yield readable content, which is
  // loaded and reported with S_FALSE.
  const HRESULT verified = m_cms->VerifyMessage(signedContent, &content, &who);
  // Written only once verification has run; the earlier returns leave it untouched.
  if (verification) *verification = verified;
  // Without content there is nothing to load, so even a successful verification ends in E_FAIL.
  if (!content) return FAILED(verified) ? verified : E_FAIL;
  content->SetPosition(0);
  hr = LoadImFromMime(im, content);
  // Handed over whatever the verification result, so a signer alone does not prove that the
  // signature held.
  if (signer) *signer = who.Detach();
  if (SUCCEEDED(hr) && FAILED(verified)) return S_FALSE;
  return hr;
}

}  // namespace ZOLT
