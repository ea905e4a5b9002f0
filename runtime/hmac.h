// HMAC (RFC 2104, block size 64) over any of the runtime's digests, and HMAC-SHA1.
// One thread at a time per object; no process-wide state.
#ifndef RUNTIME_HMAC_H
#define RUNTIME_HMAC_H

#include "runtime/digest.h"

namespace QUIB {

class QUIB_API THmac : public TQuibAllocated {
 public:
  // The digest is the caller's, used for both passes; it must outlive this object and
  // must not be used for anything else meanwhile. A key longer than 64 bytes is
  // replaced by its digest first. A null key or keyLen <= 0 is the empty key.
  THmac(TMessageDigest& digest, const unsigned char* key, int keyLen);

  void Update(const unsigned char* data, int n);
  // Writes the MAC (the digest's size) to out and readies the object for a new message
  // with the same key; returns the size. outLen as for TMessageDigest::Finish: a
  // positive outLen below the digest size writes nothing and returns 0.
  int Finish(unsigned char* out, int outLen);
  // Forgets a message begun with Update (nothing to do after Finish).
  void Reset();

 private:
  enum { kPadSize = TMessageDigest::kBlockSize };
  void Start();

  TMessageDigest& m_digest;
  bool m_started = false;
  unsigned char m_innerPad[kPadSize];
  unsigned char m_outerPad[kPadSize];
};

// HMAC-SHA1 with its own digest.
class QUIB_API TShaHmac : public TQuibAllocated {
 public:
  enum { kMacSize = 20 };
  // keyLen may be 0 (the empty key).
  TShaHmac(const unsigned char* key, int keyLen) : m_hmac(m_digest, key, keyLen) {}
  TShaHmac(const TShaHmac&) = delete;
  TShaHmac& operator=(const TShaHmac&) = delete;

  void Update(const unsigned char* data, int n) { m_hmac.Update(data, n); }
  // Writes the 20-byte MAC to out; returns 20. Ready for a new message afterwards.
  int Finish(unsigned char* out) { return m_hmac.Finish(out, kMacSize); }
  void Reset() { m_hmac.Reset(); }

 private:
  TShaDigest m_digest;  // declared before m_hmac, which refers to it
  THmac m_hmac;
};

}  // namespace QUIB

#endif  // RUNTIME_HMAC_H
