/*
 * Keeps two process-wide settings, the root certificate bytes and the strict-checks switch, and
 * builds the channel's object identifiers. The setter swaps in its own copy under the root's lock
 * and the getter fills its buffer under the same lock, so a reader cannot meet bytes that are
 * being freed. The switch is a lone atomic and needs no lock.
 */
#include "core/signon/black_box_settings.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "core/net/kemo.h"
#include "runtime/memory.h"

namespace ZOLT {

namespace {

struct SRootSetting {
  std::mutex lock;
  uint8_t* der = nullptr;
  int32_t size = 0;
};

SRootSetting& Root() {
  static SRootSetting root;
  return root;
}

std::atomic<bool>& Strict() {
  static std::atomic<bool> strict{true};
  return strict;
}

}  // namespace

void BlackBoxObjectId(uint8_t a, uint8_t b, uint8_t out[9]) {
  const uint8_t prefix[5] = {0x2B, 0x06, 0x01, 0x04, 0x01};  // 1.3.6.1.4.1
  memcpy(out, prefix, sizeof prefix);
  // Base-128 arc, high seven bits first with the continuation bit set: 9001 is 70 × 128 + 41,
  // giving 0xC6 0x29.
  out[5] = static_cast<uint8_t>(0x80 | (kBlackBoxEnterpriseNumber >> 7));
  out[6] = static_cast<uint8_t>(kBlackBoxEnterpriseNumber & 0x7F);
  out[7] = a;
  out[8] = b;
}

HRESULT BlackBoxSetRootCertificate(const uint8_t* der, int32_t size) {
  if (size < 0) return E_INVALIDARG;
  uint8_t* copy = nullptr;
  if (der && size > 0) {
    // Allocated before the old root is touched, so running out of memory leaves that root in
    // force.
    copy = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(size)));
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, der, static_cast<size_t>(size));
  } else {
    size = 0;
  }
  SRootSetting& root = Root();
  std::lock_guard<std::mutex> hold(root.lock);
  QuibMemFree(root.der);
  root.der = copy;
  root.size = size;
  return S_OK;
}

HRESULT BlackBoxGetRootCertificate(IBuffer** der) {
  *der = nullptr;
  SRootSetting& root = Root();
  std::lock_guard<std::mutex> hold(root.lock);
  if (!root.der) return S_FALSE;
  return CreateBuffer(root.size, root.der, der);
}

void BlackBoxSetStrictChecks(bool on) { Strict().store(on); }

bool BlackBoxStrictChecks() { return Strict().load(); }

}  // namespace ZOLT
