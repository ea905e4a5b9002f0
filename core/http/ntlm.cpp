/*
 * Builds NTLM messages 1 and 3, reads the challenge from message 2, and computes the 24-byte
 * response; messages travel as Base64 text. The encoders write a fixed head with zeros in place of
 * the security buffers, then append each payload and fill in its slot. For the response, the
 * password becomes an MD4 hash, the hash three DES keys, and each key encrypts the same challenge.
 * Nothing is kept between calls, so the caller carries the challenge from decoding to the
 * response.
 */
#include "core/http/ntlm.h"

#include <string.h>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/security/des_cipher.h"
#include "runtime/alloc_string.h"
#include "runtime/digest.h"

namespace ZOLT {

namespace {

const unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kType1Flags = 0xA000B207u;
constexpr uint32_t kType3Flags = 0x80808205u;
// 8 signature bytes, 4 for the type, six slots of 8 bytes and 4 for the flags make 64.
constexpr int32_t kType3HeadBytes = 64;

// The buffer writes the high byte first, so the value is swapped beforehand: 0x1234 goes out as 34
// 12.
HRESULT PutLe16(IBuffer* buffer, uint16_t value) {
  return buffer->PutU16(static_cast<uint16_t>((value >> 8) | (value << 8)));
}

HRESULT PutLe32(IBuffer* buffer, uint32_t value) {
  return buffer->PutU32(__builtin_bswap32(value));
}

HRESULT PutLe16At(IBuffer* buffer, int32_t pos, uint16_t value) {
  return buffer->PutU16AtPosition(pos, static_cast<uint16_t>((value >> 8) | (value << 8)));
}

HRESULT PutLe32At(IBuffer* buffer, int32_t pos, uint32_t value) {
  return buffer->PutU32AtPosition(pos, __builtin_bswap32(value));
}

// A security buffer at pos: length, maximum length and offset.
HRESULT PutSecurityBuffer(IBuffer* buffer, int32_t pos, int32_t length, int32_t offset) {
  // The length is cut to 16 bits, so a payload must stay below 65536 bytes. The offset counts from
  // the start of the message.
  if (FAILED(PutLe16At(buffer, pos, static_cast<uint16_t>(length))) ||
      FAILED(PutLe16At(buffer, pos + 2, static_cast<uint16_t>(length))) ||
      FAILED(PutLe32At(buffer, pos + 4, static_cast<uint32_t>(offset)))) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT PutZeros(IBuffer* buffer, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (FAILED(buffer->PutU08(0))) return E_FAIL;
  }
  return S_OK;
}

HRESULT ToBase64(IBuffer* buffer, QUIB::TBstr& out) {
  int32_t total = 0;
  char16_t* text = nullptr;
  buffer->GetTotalBytes(&total);
  buffer->SetPosition(0);
  if (FAILED(buffer->GetBase64(total, &text)) || !text) return E_FAIL;
  out.Attach(text);
  return S_OK;
}

// Text written at the end of the message, its security buffer at pos.
HRESULT PutText(IBuffer* buffer, int32_t pos, const QUIB::TBstr& text, bool unicode) {
  // The current end of the message becomes the payload's offset, so the whole fixed head must be
  // written before the first call.
  int32_t offset = 0;
  buffer->GetTotalBytes(&offset);
  buffer->SetPosition(offset);
  const int n = text.GetLength();
  if (unicode) {
    if (FAILED(PutLittleEndianUnicodeString(buffer, text))) return E_FAIL;
  } else {
    for (int i = 0; i < n; ++i) {
      // Only the low byte of each character is kept, so this form suits one-byte text.
      if (FAILED(buffer->PutU08(static_cast<uint8_t>(text.GetAt(i))))) return E_FAIL;
    }
  }
  // Lengths are in bytes: "user" counts 8 as Unicode and 4 otherwise.
  return PutSecurityBuffer(buffer, pos, unicode ? 2 * n : n, offset);
}

HRESULT PutBytes(IBuffer* buffer, int32_t pos, const unsigned char* bytes, int32_t n) {
  int32_t offset = 0;
  buffer->GetTotalBytes(&offset);
  buffer->SetPosition(offset);
  if (FAILED(buffer->PutBlock(n, bytes))) return E_FAIL;
  return PutSecurityBuffer(buffer, pos, n, offset);
}

void DesEncrypt(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8]) {
  unsigned char key[8];
  ExpandKey(key7, key);
  TDesCipher des(QUIB::TCipher::kEncrypt, key, 8);
  // ProcessBlock works in place, so the input is copied to keep the challenge intact for the next
  // key.
  memcpy(out, in, 8);
  des.ProcessBlock(out);
  ZoltWipe(key, sizeof key);
}

}  // namespace

// Spreads 56 key bits over 8 bytes, seven in the upper bits of each; DES ignores the lowest bit,
// so no parity is computed. With in[0] = 0xFF and in[1] = 0, out[1] is 0x80: the last bit of in[0]
// has moved to its top.
void ExpandKey(const unsigned char in[7], unsigned char out[8]) {
  out[0] = in[0];
  for (int i = 1; i <= 6; ++i) {
    out[i] = static_cast<unsigned char>((in[i - 1] << (8 - i)) | (in[i] >> i));
  }
  out[7] = static_cast<unsigned char>(in[6] << 1);
}

void CalculateResponse(const unsigned char hash[21], const unsigned char challenge[8],
                       unsigned char out[24]) {
  // The keys start at hash bytes 0, 7 and 14, and the results land at 0, 8 and 16.
  for (int k = 0; k < 3; ++k) DesEncrypt(hash + 7 * k, challenge, out + 8 * k);
}

void CalculateNtResponse(const QUIB::TBstr& password, const unsigned char challenge[8],
                         unsigned char out[24]) {
  QUIB::TMd4Digest md4;
  unsigned char unit[2];
  for (int i = 0; i < password.GetLength(); ++i) {
    // The password is hashed as little-endian UTF-16 without a terminator, so "A" contributes 41
    // 00.
    unit[0] = static_cast<unsigned char>(password.GetAt(i) & 0xFF);
    unit[1] = static_cast<unsigned char>(password.GetAt(i) >> 8);
    md4.Update(unit, 2);
  }
  ZoltWipe(unit, sizeof unit);
  // MD4 fills only 16 of the 21 bytes; the remaining five must be zero, as they complete the third
  // DES key.
  unsigned char hash[21] = {};
  md4.Finish(hash, 16);
  CalculateResponse(hash, challenge, out);
  ZoltWipe(hash, sizeof hash);
}

HRESULT PutLittleEndianUnicodeString(IBuffer* buffer, const QUIB::TBstr& text) {
  if (!buffer) return E_POINTER;
  for (int i = 0; i < text.GetLength(); ++i) {
    if (FAILED(PutLe16(buffer, text.GetAt(i)))) return E_FAIL;
  }
  return S_OK;
}

HRESULT EncodeType1Message(const QUIB::TBstr& domain, const QUIB::TBstr& workstation,
                           QUIB::TBstr& out) {
  KVET::CComPtr<IBuffer> buffer;
  // The head is 8 + 4 + 4 + 16 = 32 bytes. With an empty workstation and the domain "WORKGROUP",
  // the slot at 16 holds length 9 and offset 32.
  if (FAILED(CreateBuffer(&buffer)) || FAILED(buffer->PutBlock(8, kSignature)) ||
      FAILED(PutLe32(buffer, 1)) || FAILED(PutLe32(buffer, kType1Flags)) ||
      FAILED(PutZeros(buffer, 16)) || FAILED(PutText(buffer, 24, workstation, false)) ||
      FAILED(PutText(buffer, 16, domain, false))) {
    return E_FAIL;
  }
  return ToBase64(buffer, out);
}

HRESULT DecodeType2Message(const QUIB::TBstr& text, unsigned char challenge[8]) {
  KVET::CComPtr<IBuffer> buffer;
  int32_t bytes = 0;
  // The challenge occupies bytes 24 to 31 of the decoded message. Empty text, as left by a bare
  // "NTLM" demand, is refused.
  if (FAILED(CreateBuffer(&buffer)) || text.IsEmpty() ||
      FAILED(buffer->PutBase64(text.GetString(), &bytes)) || bytes < kNtlmMinType2Bytes ||
      FAILED(buffer->SetPosition(24)) || FAILED(buffer->GetBlock(8, challenge))) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT EncodeType3Message(const QUIB::TBstr& domain, const QUIB::TBstr& user,
                           const QUIB::TBstr& workstation, const unsigned char lm[24],
                           const unsigned char nt[24], QUIB::TBstr& out) {
  KVET::CComPtr<IBuffer> buffer;
  // With empty domain and workstation and the user "user", the name lies at 64, the LM response at
  // 72 and the NT response at 96, for a total of 120.
  if (FAILED(CreateBuffer(&buffer)) || FAILED(buffer->PutBlock(8, kSignature)) ||
      FAILED(PutLe32(buffer, 3)) || FAILED(PutZeros(buffer, 48)) ||
      FAILED(PutLe32(buffer, kType3Flags)) ||
      FAILED(PutText(buffer, 28, domain, true)) || FAILED(PutText(buffer, 36, user, true)) ||
      FAILED(PutText(buffer, 44, workstation, true)) ||
      FAILED(PutBytes(buffer, 12, lm, kNtlmResponseBytes)) ||
      FAILED(PutBytes(buffer, 20, nt, kNtlmResponseBytes))) {
    return E_FAIL;
  }
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  // The slot at 52 stays empty; its offset points to the end of the message, so it is filled in
  // last.
  if (total < kType3HeadBytes || FAILED(PutSecurityBuffer(buffer, 52, 0, total))) return E_FAIL;
  return ToBase64(buffer, out);
}

}  // namespace ZOLT
