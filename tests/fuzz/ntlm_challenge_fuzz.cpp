// libFuzzer target: the NTLM challenge decoder, with the input as the Base64 text of a
// proxy's type 2 message (one character per byte). A challenge it accepts is answered
// as the proxy authentication does: the NT response in both fields of the type 3 message. Any read
// outside a buffer, leak or crash is a finding, and so is an accepted challenge from
// a text too short to hold one.
#include <stdlib.h>

#include "core/component/dwem_api.h"
#include "core/http/ntlm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  QUIB::TBstr text;
  for (size_t i = 0; i < size; ++i)
    if (!text.TryAppend(static_cast<char16_t>(data[i]))) return 0;
  unsigned char challenge[ZOLT::kNtlmChallengeBytes] = {};
  if (ZOLT::DecodeType2Message(text, challenge) != S_OK) return 0;
  // Base64 gives at most 3 bytes per 4 characters: 32 bytes need 43 characters.
  if (size < 43) abort();
  unsigned char nt[ZOLT::kNtlmResponseBytes];
  const QUIB::TBstr password(u"fuzz-password");
  ZOLT::CalculateNtResponse(password, challenge, nt);
  QUIB::TBstr answer;
  if (FAILED(ZOLT::EncodeType3Message(QUIB::TBstr(u"DOMAIN"), QUIB::TBstr(u"user"),
                                      QUIB::TBstr(u"HOST"), nt, nt, answer)) ||
      answer.IsEmpty())
    abort();
  return 0;
}
