// libFuzzer target: reads arbitrary bytes with the built-in certificate's DER reader
// and, when they parse, checks the certificate's signature with its own key and
// verifies it against an empty root set. Any read outside the input, leak or crash
// is a finding.
#include <stdint.h>

#include <vector>

#include "core/security/der_certificate.h"
#include "core/security/trusted_roots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy of exactly the input, so that any over-read leaves it.
  std::vector<uint8_t> bytes(data, data + size);
  ZOLT::SDerCertificate parsed;
  if (SUCCEEDED(ZOLT::ParseDerCertificate(bytes.data(), static_cast<int32_t>(bytes.size()), &parsed))) {
    ZOLT::CheckCertificateSignature(parsed, parsed);
    ZOLT::BuiltinTrustVerify(parsed);
  }
  return 0;
}
