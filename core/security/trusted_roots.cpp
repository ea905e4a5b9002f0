/*
 * Keeps the trusted roots as DER copies in one process-wide list and checks certificates against
 * them. Parsing and copying a new root happen before the lock is taken; the list itself is only
 * touched under it. Verification holds the lock for the whole walk, so no root can be freed while
 * its bytes are in use.
 */
#include "core/security/trusted_roots.h"

#include <string.h>

#include <mutex>

#include "interfaces/security_x509.h"
#include "runtime/memory.h"
#include "runtime/typed_containers.h"

namespace ZOLT {
namespace {

struct SRoot : QUIB::TQuibAllocated {
  uint8_t* der = nullptr;
  int32_t size = 0;
};

// A local static is built on first use, so the lock works even when called during another file's
// static initialisation.
std::mutex& RootsLock() {
  static std::mutex lock;
  return lock;
}

QUIB::TTypedPtrList<SRoot*>& Roots() {
  static QUIB::TTypedPtrList<SRoot*> roots;
  return roots;
}

void FreeRoot(SRoot* root) {
  QuibMemFree(root->der);
  delete root;
}

}  // namespace

HRESULT BuiltinTrustAddRoot(const uint8_t* der, int32_t size) {
  SDerCertificate parsed;
  if (!der || size <= 0 || FAILED(ParseDerCertificate(der, size, &parsed))) return E_FAIL;
  auto* root = new SRoot();
  if (!root) return E_OUTOFMEMORY;
  // The parsed length counts, not the caller's: bytes beyond the certificate are not copied.
  root->size = parsed.whole.size;
  root->der = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(root->size)));
  if (!root->der) {
    delete root;
    return E_OUTOFMEMORY;
  }
  memcpy(root->der, der, static_cast<size_t>(root->size));
  std::lock_guard<std::mutex> hold(RootsLock());
  if (!Roots().AddTail(root)) {
    FreeRoot(root);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void BuiltinTrustClear() {
  std::lock_guard<std::mutex> hold(RootsLock());
  while (!Roots().IsEmpty()) FreeRoot(Roots().RemoveHead());
}

HRESULT BuiltinTrustVerify(const SDerCertificate& certificate) {
  std::lock_guard<std::mutex> hold(RootsLock());
  HRESULT result = CERT_E_UNTRUSTED;
  for (QUIB::POSITION p = Roots().GetHeadPosition(); p;) {
    const SRoot* root = Roots().GetNext(p);
    SDerCertificate parsed;
    if (FAILED(ParseDerCertificate(root->der, root->size, &parsed))) continue;
    if (parsed.whole.size == certificate.whole.size &&
        memcmp(parsed.whole.data, certificate.whole.data, static_cast<size_t>(parsed.whole.size)) == 0)
      return S_OK;
    const HRESULT checked = CheckCertificateSignature(certificate, parsed);
    if (checked == S_OK) return S_OK;
    // Two roots may share a name, so a mismatch is only remembered. If the first fails with E_FAIL
    // and the second verifies, the result is still S_OK.
    if (parsed.subjectName.Compare(certificate.issuerName.GetString()) == 0) result = checked;
  }
  return result;
}

}  // namespace ZOLT
