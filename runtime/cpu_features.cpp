/*
 * Reports SHA and AES support by combining a cpuid probe, made once and cached, with a switch that
 * can hide the result. On processors other than x86 both answers are false.
 */
#include "runtime/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace QUIB {
namespace {

struct SProbe {
  bool sha = false;
  bool aes = false;
};

SProbe Probe() {
  SProbe probe;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return probe;
  const bool vector = (c & bit_SSSE3) && (c & bit_SSE4_1);
  probe.aes = vector && (c & bit_AES);
  // This call overwrites c, so vector and the AES answer must be worked out before it.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) probe.sha = vector && (b & bit_SHA);
#endif
  return probe;
}

const SProbe& Probed() {
  static const SProbe probe = Probe();
  return probe;
}

std::atomic<bool> g_forcePortable{false};

}  // namespace

bool CpuHasSha() { return Probed().sha && !g_forcePortable.load(std::memory_order_relaxed); }

bool CpuHasAes() { return Probed().aes && !g_forcePortable.load(std::memory_order_relaxed); }

void QuibForcePortableCrypto(bool on) { g_forcePortable.store(on, std::memory_order_relaxed); }

}  // namespace QUIB
