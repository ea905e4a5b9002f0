// Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) between bytes and
// UTF-16 text. Stateless: any thread.
#ifndef RUNTIME_BASE64_H
#define RUNTIME_BASE64_H

#include "interfaces/quib_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the text of n bytes and a terminating 0 to out; returns the characters
 * written before the 0. Returns 0 and writes nothing when outCount is below
 * 4 * ceil(n / 3) + 1. */
QUIB_API int QuibBinToBase64(const unsigned char* data, int n, char16_t* out, int outCount);

/* Decodes the 0-terminated text into out; characters outside the alphabet ('=',
 * spaces, line breaks, ...) are skipped. Returns the bytes written, 0 when out is
 * too small for them. */
QUIB_API int QuibBase64ToBin(const char16_t* text, unsigned char* out, int outLen);

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_BASE64_H */
