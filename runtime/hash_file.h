// Digesting a whole file. Any thread; the digest object is the caller's and is used
// by this call alone while it runs.
#ifndef RUNTIME_HASH_FILE_H
#define RUNTIME_HASH_FILE_H

#include "runtime/digest.h"

// Reads the file at path to its end through digest, then finishes the digest into out
// (outLen as for TMessageDigest::Finish) and returns Finish's result; 0 when the file
// cannot be opened or the read buffer cannot be allocated (the digest is untouched).
QUIB_API int QuibHashFile(QUIB::TMessageDigest& digest, const char16_t* path, unsigned char* out,
                          int outLen);

#endif  // RUNTIME_HASH_FILE_H
