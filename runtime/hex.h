// Hexadecimal text between bytes and UTF-16. Stateless: any thread.
#ifndef RUNTIME_HEX_H
#define RUNTIME_HEX_H

#include "interfaces/quib_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes two upper-case digits per byte, without a terminator; returns 2n, or 0 with
 * nothing written when outCount is below 2n. */
QUIB_API int QuibBinToHex(const unsigned char* data, int n, char16_t* out, int outCount);

/* Reads count characters (0-9, A-F, a-f; any other reads as 255) into ceil(count/2)
 * bytes and returns that number, or 0 with nothing written when outLen is smaller. An
 * odd count makes the first byte from the first character alone; each further pair
 * gives (high * 16) | low truncated to 8 bits. */
QUIB_API int QuibHexToBin(const char16_t* text, int count, unsigned char* out, int outLen);

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_HEX_H */
