// Processor instructions the digests and AES can use, probed once with cpuid. The
// portable code stays the fallback; a test seam forces it so that both paths are run.
#ifndef RUNTIME_CPU_FEATURES_H
#define RUNTIME_CPU_FEATURES_H

#include "runtime/memory.h"

namespace QUIB {

// True when SHA-1 and SHA-256 may use the SHA extensions (with SSSE3 and SSE4.1).
QUIB_API bool CpuHasSha();
// True when AES may use the AES instructions (with SSSE3 and SSE4.1).
QUIB_API bool CpuHasAes();

// Test seam: while on, both report false, so every digest and cipher takes the
// portable code. Off again restores what the processor offers.
QUIB_API void QuibForcePortableCrypto(bool on);

}  // namespace QUIB

#endif  // RUNTIME_CPU_FEATURES_H
