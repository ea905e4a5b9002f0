// The process-wide cache of SSL 3.0 sessions for resumption: session id and master
// secret under a session key (compared exactly). At most kCapacity entries; a new key
// beyond that replaces the oldest. Any thread (a mutex guards it); secrets are wiped
// when an entry goes or the cache is cleared.
#ifndef CORE_SECURITY_SSL_SESSION_CACHE_H
#define CORE_SECURITY_SSL_SESSION_CACHE_H

#include <stdint.h>

namespace ZOLT {

struct SSslSessionInfo {
  int idLength = 0;
  uint8_t id[32] = {};
  uint8_t masterSecret[48] = {};
};

class TSslSessionCache {
 public:
  static constexpr int kCapacity = 64;

  // Copies the entry of the key into out; false when there is none.
  static bool Lookup(const char16_t* key, SSslSessionInfo* out);
  // Adds or overwrites the entry of the key.
  static void Add(const char16_t* key, const SSslSessionInfo& info);
  static void Clear();
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_SESSION_CACHE_H
