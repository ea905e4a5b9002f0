// SHA-1 and SHA-256 compression with the processor's SHA extensions. Call only when
// CpuHasSha() (runtime/cpu_features.h) is true; the portable transforms in digest.cpp
// give the same results everywhere else.
#ifndef RUNTIME_SHA_EXTENSIONS_H
#define RUNTIME_SHA_EXTENSIONS_H

#include <stdint.h>

namespace QUIB {

// One 64-byte block into the five SHA-1 state words.
void Sha1TransformShaExt(uint32_t* state, const unsigned char* block);
// One 64-byte block into the eight SHA-256 state words; k holds the 64 round constants.
void Sha256TransformShaExt(uint32_t* state, const unsigned char* block, const uint32_t* k);

}  // namespace QUIB

#endif  // RUNTIME_SHA_EXTENSIONS_H
