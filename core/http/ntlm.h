// NTLM version 1 messages for HTTP proxy authentication: the type 1 (negotiate) message,
// the server challenge of a type 2 message, the type 3 (authenticate) message with the NT
// response in both of its response fields (an LM response would expose the password to
// offline cracking). Byte layouts are little-endian; texts go out as Base64. Pure
// functions, any thread.
#ifndef CORE_HTTP_NTLM_H
#define CORE_HTTP_NTLM_H

#include <stdint.h>

#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT {

constexpr int kNtlmChallengeBytes = 8;
constexpr int kNtlmResponseBytes = 24;
// Shortest type 2 message whose challenge can be read.
constexpr int kNtlmMinType2Bytes = 32;

// The Base64 type 1 message naming domain and workstation (one byte per character).
HRESULT EncodeType1Message(const QUIB::TBstr& domain, const QUIB::TBstr& workstation,
                           QUIB::TBstr& out);
// The 8 challenge bytes at offset 24 of a Base64 type 2 message; E_FAIL when the text
// does not decode to at least kNtlmMinType2Bytes.
HRESULT DecodeType2Message(const QUIB::TBstr& text, unsigned char challenge[8]);
// The Base64 type 3 message; texts in UTF-16LE.
HRESULT EncodeType3Message(const QUIB::TBstr& domain, const QUIB::TBstr& user,
                           const QUIB::TBstr& workstation, const unsigned char lm[24],
                           const unsigned char nt[24], QUIB::TBstr& out);
void CalculateNtResponse(const QUIB::TBstr& password, const unsigned char challenge[8],
                         unsigned char out[24]);
// Three DES encryptions of the challenge under the 21-byte hash in 7-byte slices.
void CalculateResponse(const unsigned char hash[21], const unsigned char challenge[8],
                       unsigned char out[24]);
// A 56-bit key spread over 8 bytes (the low bit of each is the unused parity bit).
void ExpandKey(const unsigned char in[7], unsigned char out[8]);
// Each UTF-16 unit as two bytes, low byte first.
HRESULT PutLittleEndianUnicodeString(IBuffer* buffer, const QUIB::TBstr& text);

}  // namespace ZOLT

#endif  // CORE_HTTP_NTLM_H
