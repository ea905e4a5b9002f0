// MIT Kerberos 5, loaded by name at run time and never linked: krb5DLLoadAll opens the
// library below the delay-load root ("libkrb5.so", or "libkrb5.so.3" where only the
// versioned file is installed), with a use count, and each Kerberos function the core
// calls goes through a stub of the same name in namespace ZOLT that binds it on its
// first call. A stub whose function cannot be bound calls nothing and returns
// KRB5_PLUGIN_NO_HANDLE (a non-zero Kerberos result), or nothing for a void function.
// <krb5.h> gives the types and signatures only.
//
// Threads: loading, unloading and binding take one process-wide re-entrant spin lock;
// a stub reads its bound address atomically without it.
#ifndef CORE_SIGNON_KRB_BINDING_H
#define CORE_SIGNON_KRB_BINDING_H

#include <krb5.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace ZOLT {

// True when the library is loaded (now or by an earlier call); each true result is
// matched by one krb5DLFreeAll. False, with nothing left open, when it cannot be loaded.
bool krb5DLLoadAll();
// Gives up one use; the last one clears every binding and unloads the library. Nothing
// at a use count of 0.
void krb5DLFreeAll();
// The current use count and the number of bound entries (for tests).
int32_t krb5DLUseCount();
int32_t krb5DLBoundCount();

// krb5_build_principal's declaration carries a sentinel attribute, which a template
// argument cannot keep; its stub takes the plain signature.
using TKrbBuildPrincipal = krb5_error_code (*)(krb5_context, krb5_principal*, unsigned int,
                                               const char*, ...);

// The functions called, in the order of their entries: X(name, signature).
#define ZOLT_KRB_FUNCTIONS(X)                                          \
  X(krb5_init_context, decltype(&::krb5_init_context))                 \
  X(krb5_free_context, decltype(&::krb5_free_context))                 \
  X(krb5_build_principal, TKrbBuildPrincipal)                          \
  X(krb5_copy_keyblock_contents, decltype(&::krb5_copy_keyblock_contents)) \
  X(krb5_copy_data, decltype(&::krb5_copy_data))                       \
  X(krb5_free_data, decltype(&::krb5_free_data))                       \
  X(krb5_set_real_time, decltype(&::krb5_set_real_time))               \
  X(krb5_mk_req_extended, decltype(&::krb5_mk_req_extended))           \
  X(krb5_free_data_contents, decltype(&::krb5_free_data_contents))     \
  X(krb5_auth_con_free, decltype(&::krb5_auth_con_free))               \
  X(krb5_free_cred_contents, decltype(&::krb5_free_cred_contents))

enum EKrbFunction : int {
#define ZOLT_KRB_INDEX(name, type) kKrb_##name,
  ZOLT_KRB_FUNCTIONS(ZOLT_KRB_INDEX)
#undef ZOLT_KRB_INDEX
  kKrbFunctionCount
};

// One lazily bound function: its export name, its address once bound, and the link of
// the list of bound entries.
struct TKrbCallEntry {
  const char* name;
  std::atomic<void*> address;
  TKrbCallEntry* next;
};
extern TKrbCallEntry g_krbCallEntries[kKrbFunctionCount];
// Binds entry index under the lock; its address, or null when the library lacks it.
void* KrbBindEntry(int index);

// Holds the binding's re-entrant lock for a scope (the Kerberos objects count their
// instances under it too).
void KrbLock();
void KrbUnlock();
class TKrbLockGuard {
 public:
  TKrbLockGuard() { KrbLock(); }
  ~TKrbLockGuard() { KrbUnlock(); }
  TKrbLockGuard(const TKrbLockGuard&) = delete;
  TKrbLockGuard& operator=(const TKrbLockGuard&) = delete;
};

template <int kIndex, class TFunction>
struct TKrbStub;
template <int kIndex, class R, class... A>
struct TKrbStub<kIndex, R (*)(A...)> {
  R operator()(A... args) const {
    void* address = g_krbCallEntries[kIndex].address.load(std::memory_order_acquire);
    if (!address) address = KrbBindEntry(kIndex);
    if (!address) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return static_cast<R>(KRB5_PLUGIN_NO_HANDLE);
      }
    }
    return reinterpret_cast<R (*)(A...)>(address)(args...);
  }
};
// A function with a variable argument list: the extra arguments are passed on as given.
template <int kIndex, class R, class... A>
struct TKrbStub<kIndex, R (*)(A..., ...)> {
  template <class... TMore>
  R operator()(A... args, TMore... more) const {
    void* address = g_krbCallEntries[kIndex].address.load(std::memory_order_acquire);
    if (!address) address = KrbBindEntry(kIndex);
    if (!address) return static_cast<R>(KRB5_PLUGIN_NO_HANDLE);
    return reinterpret_cast<R (*)(A..., ...)>(address)(args..., more...);
  }
};

#define ZOLT_KRB_STUB(name, type) inline constexpr TKrbStub<kKrb_##name, type> name{};
ZOLT_KRB_FUNCTIONS(ZOLT_KRB_STUB)
#undef ZOLT_KRB_STUB

}  // namespace ZOLT

#endif  // CORE_SIGNON_KRB_BINDING_H
