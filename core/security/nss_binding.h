// The NSS and NSPR libraries, loaded by name at run time. The core never links them:
// NssDLLoadAll opens the five libraries below the delay-load root (all or none, with a
// use count) and every function the core calls goes through a stub of the same name
// in namespace ZOLT, which binds its function on the first call (looked up in the
// libraries in table order) and then costs one test and one indirect call. A stub
// whose function cannot be bound calls nothing and returns the failure value of its
// result type: null, SECFailure, PR_FAILURE, SEC_OID_UNKNOWN, or the value its row in
// nss_functions.h gives; it stays unbound, so a later call tries again.
//
// The NSS headers are used for their types and signatures only. Code in namespace
// ZOLT calls the stubs by the documented names (the stubs are objects, so an
// unqualified call never reaches the platform's own declaration).
//
// Every NSS object the core owns is held in a QUIB::TCustomPtr<T>, whose Delete is
// specialised below with the matching release call. TCustomPtr<char> is NSS text
// (PORT_Free): the core's other texts use other owners.
//
// Threads: loading, unloading and binding take one process-wide re-entrant spin lock;
// a stub reads its bound address atomically without it. NSS itself is used from the
// owner thread of the host's message queue.
#ifndef CORE_SECURITY_NSS_BINDING_H
#define CORE_SECURITY_NSS_BINDING_H

#include <atomic>
#include <cstdint>
#include <type_traits>

// Types and declarations only; nothing here is linked.
#include <cert.h>
#include <certdb.h>
#include <cms.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <nss.h>
#include <ocsp.h>
#include <p12.h>
#include <p12plcy.h>
#include <pk11pub.h>
#include <plstr.h>
#include <prerror.h>
#include <prinit.h>
#include <prio.h>
#include <prlink.h>
#include <prmem.h>
#include <prnetdb.h>
#include <prtime.h>
#include <secasn1.h>
#include <secerr.h>
#include <secitem.h>
#include <secmod.h>
#include <secoid.h>
#include <secport.h>
#include <ssl.h>
#include <sslerr.h>
#include <sslproto.h>

#include "core/security/nss_functions.h"
#include "runtime/auto_ptr.h"

namespace ZOLT {

// True when all five libraries are loaded (now or by an earlier call); each true
// result is matched by one NssDLFreeAll. False, with nothing left open, when one of
// them cannot be loaded.
bool NssDLLoadAll();
// Gives up one use; the last one clears every binding and unloads the libraries (they
// stay mapped: NSPR's thread-private destructors may still run on host threads, and
// NSS's lasting state stays reachable).
// Nothing at a use count of 0.
void NssDLFreeAll();
// The current use count (for tests and diagnostics).
int32_t NssDLUseCount();

// One bound function: its export name, its address once bound, and the link of the
// list of bound entries (newest first).
struct TNssCallEntry {
  const char* name;
  std::atomic<void*> address;
  TNssCallEntry* next;
};

enum ENssFunction : int {
#define ZOLT_NSS_INDEX(name, like, failure) kNss_##name,
  ZOLT_NSS_FUNCTIONS(ZOLT_NSS_INDEX)
#undef ZOLT_NSS_INDEX
  kNssFunctionCount
};

extern TNssCallEntry g_nssCallEntries[kNssFunctionCount];
// Binds entry index under the lock; its address, or null when no loaded library
// exports it.
void* NssBindEntry(int index);
// The number of entries on the list of bound entries (for tests).
int NssBoundEntryCount();

// The failure value of a result type, or the one given in the function's row.
struct TNssByType {};
inline constexpr TNssByType kNssByType{};

template <class R>
R NssFailureValue(TNssByType) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, SECStatus>) {
    return SECFailure;
  } else if constexpr (std::is_same_v<R, PRStatus>) {
    return PR_FAILURE;
  } else if constexpr (std::is_same_v<R, SECOidTag>) {
    return SEC_OID_UNKNOWN;
  } else if constexpr (std::is_same_v<R, SECComparison>) {
    return SECLessThan;  // "not equal"
  } else if constexpr (std::is_same_v<R, SECCertTimeValidity>) {
    return secCertTimeUndetermined;
  } else if constexpr (std::is_same_v<R, SSLKEAType>) {
    return ssl_kea_null;
  } else {
    static_assert(!sizeof(R), "give the function's failure value in nss_functions.h");
    return R{};
  }
}
template <class R, class V>
R NssFailureValue(V value) {
  return static_cast<R>(value);
}

template <class TFunction>
struct TNssResultOf;
template <class R, class... A>
struct TNssResultOf<R (*)(A...)> {
  using Type = R;
};
template <class R, class... A>
struct TNssResultOf<R (*)(A..., ...)> {
  using Type = R;
};

// The stub of entry kIndex: the function's parameters and result, unchanged.
template <auto kFail, int kIndex, class TFunction>
struct TNssStub;
template <auto kFail, int kIndex, class R, class... A>
struct TNssStub<kFail, kIndex, R (*)(A...)> {
  R operator()(A... args) const {
    void* address = g_nssCallEntries[kIndex].address.load(std::memory_order_acquire);
    if (!address) address = NssBindEntry(kIndex);
    if (!address) return kFail();
    return reinterpret_cast<R (*)(A...)>(address)(args...);
  }
};
// A function with a variable argument list: the extra arguments are passed on as given.
template <auto kFail, int kIndex, class R, class... A>
struct TNssStub<kFail, kIndex, R (*)(A..., ...)> {
  template <class... TMore>
  R operator()(A... args, TMore... more) const {
    void* address = g_nssCallEntries[kIndex].address.load(std::memory_order_acquire);
    if (!address) address = NssBindEntry(kIndex);
    if (!address) return kFail();
    return reinterpret_cast<R (*)(A..., ...)>(address)(args..., more...);
  }
};

namespace NssFailures {
#define ZOLT_NSS_FAILURE(name, like, failure)                            \
  inline TNssResultOf<decltype(&::like)>::Type name() {                  \
    return NssFailureValue<TNssResultOf<decltype(&::like)>::Type>(failure); \
  }
ZOLT_NSS_FUNCTIONS(ZOLT_NSS_FAILURE)
#undef ZOLT_NSS_FAILURE
}  // namespace NssFailures

#define ZOLT_NSS_STUB(name, like, failure) \
  inline constexpr TNssStub<&NssFailures::name, kNss_##name, decltype(&::like)> name{};
ZOLT_NSS_FUNCTIONS(ZOLT_NSS_STUB)
#undef ZOLT_NSS_STUB

}  // namespace ZOLT

// The release call of each owned NSS type.
#define ZOLT_NSS_OWNER(T, call)                               \
  template <>                                                 \
  struct QUIB::TCustomPtrDeleter<T> {                         \
    static void Delete(T* object) {                           \
      if (object) call;                                       \
    }                                                         \
  };
ZOLT_NSS_OWNER(CERTCertList, ZOLT::CERT_DestroyCertList(object))
ZOLT_NSS_OWNER(CERTCertificate, ZOLT::CERT_DestroyCertificate(object))
ZOLT_NSS_OWNER(CERTCertificateList, ZOLT::CERT_DestroyCertificateList(object))
ZOLT_NSS_OWNER(CERTCertificateRequest, ZOLT::CERT_DestroyCertificateRequest(object))
ZOLT_NSS_OWNER(CERTName, ZOLT::CERT_DestroyName(object))
ZOLT_NSS_OWNER(CERTOCSPCertID, ZOLT::CERT_DestroyOCSPCertID(object))
ZOLT_NSS_OWNER(CERTOCSPRequest, ZOLT::CERT_DestroyOCSPRequest(object))
ZOLT_NSS_OWNER(CERTOCSPResponse, ZOLT::CERT_DestroyOCSPResponse(object))
ZOLT_NSS_OWNER(CERTSubjectPublicKeyInfo, ZOLT::SECKEY_DestroySubjectPublicKeyInfo(object))
ZOLT_NSS_OWNER(CERTValidity, ZOLT::CERT_DestroyValidity(object))
ZOLT_NSS_OWNER(NSSCMSMessage, ZOLT::NSS_CMSMessage_Destroy(object))
ZOLT_NSS_OWNER(NSSCMSEncoderContext, ZOLT::NSS_CMSEncoder_Finish(object))
ZOLT_NSS_OWNER(NSSCMSEncryptedData, ZOLT::NSS_CMSEncryptedData_Destroy(object))
ZOLT_NSS_OWNER(NSSCMSEnvelopedData, ZOLT::NSS_CMSEnvelopedData_Destroy(object))
ZOLT_NSS_OWNER(NSSCMSRecipientInfo, ZOLT::NSS_CMSRecipientInfo_Destroy(object))
ZOLT_NSS_OWNER(NSSCMSSignedData, ZOLT::NSS_CMSSignedData_Destroy(object))
ZOLT_NSS_OWNER(NSSCMSSignerInfo, ZOLT::NSS_CMSSignerInfo_Destroy(object))
ZOLT_NSS_OWNER(PK11SlotInfo, ZOLT::PK11_FreeSlot(object))
ZOLT_NSS_OWNER(PK11SlotList, ZOLT::PK11_FreeSlotList(object))
ZOLT_NSS_OWNER(PK11SymKey, ZOLT::PK11_FreeSymKey(object))
ZOLT_NSS_OWNER(SEC_PKCS12DecoderContext, ZOLT::SEC_PKCS12DecoderFinish(object))
ZOLT_NSS_OWNER(SEC_PKCS12ExportContext, ZOLT::SEC_PKCS12DestroyExportContext(object))
ZOLT_NSS_OWNER(SECKEYPrivateKey, ZOLT::SECKEY_DestroyPrivateKey(object))
ZOLT_NSS_OWNER(SECKEYPublicKey, ZOLT::SECKEY_DestroyPublicKey(object))
ZOLT_NSS_OWNER(PLArenaPool, ZOLT::PORT_FreeArena(object, PR_TRUE))
ZOLT_NSS_OWNER(SECItem, ZOLT::SECITEM_ZfreeItem(object, PR_TRUE))
ZOLT_NSS_OWNER(char, ZOLT::PORT_Free(object))
#undef ZOLT_NSS_OWNER

#endif  // CORE_SECURITY_NSS_BINDING_H
