// AES with the processor's AES instructions, over the key schedules TAesCipher builds
// (big-endian words, four per round; the decryption schedule in the equivalent inverse
// cipher's form). Call only when CpuHasAes() (runtime/cpu_features.h) is true.
#ifndef RUNTIME_AES_INSTRUCTIONS_H
#define RUNTIME_AES_INSTRUCTIONS_H

#include <stdint.h>

namespace QUIB {

// Each of the blocks 16-byte blocks on its own (ECB), in place.
void AesEncryptBlocksAesNi(const uint32_t* keys, int rounds, unsigned char* data, int blocks);
void AesDecryptBlocksAesNi(const uint32_t* keys, int rounds, unsigned char* data, int blocks);
// CBC over blocks 16-byte blocks in place; vector holds the chaining block before the
// call and the last cipher block after it.
void AesCbcEncryptAesNi(const uint32_t* keys, int rounds, unsigned char* vector,
                        unsigned char* data, int blocks);
void AesCbcDecryptAesNi(const uint32_t* keys, int rounds, unsigned char* vector,
                        unsigned char* data, int blocks);

}  // namespace QUIB

#endif  // RUNTIME_AES_INSTRUCTIONS_H
