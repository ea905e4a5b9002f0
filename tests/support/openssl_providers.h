// libcrypto's legacy provider (RC4, DES, RC2) beside its default one, for test code that
// compares with or computes through libcrypto. Both are loaded once and kept until the
// process ends: loading "default" by hand turns off libcrypto's automatic loading, so
// unloading it again would leave the rest of the process without any provider.
#ifndef TESTS_SUPPORT_OPENSSL_PROVIDERS_H
#define TESTS_SUPPORT_OPENSSL_PROVIDERS_H

#include <openssl/provider.h>

namespace SecTest {

// Loads both providers on the first call; true when both are loaded. Any thread.
inline bool LoadOpensslProviders() {
  static const struct SProviders {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    ~SProviders() {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (base) OSSL_PROVIDER_unload(base);
    }
  } providers;
  return providers.legacy && providers.base;
}

}  // namespace SecTest

#endif  // TESTS_SUPPORT_OPENSSL_PROVIDERS_H
