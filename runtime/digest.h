// Message digests: MD4, MD5, SHA-1, SHA-256 and the CRC-32 kind.
// A digest object is used by one thread at a time; the classes keep no process-wide
// state. Objects are reusable: Finish resets them for the next message.
#ifndef RUNTIME_DIGEST_H
#define RUNTIME_DIGEST_H

#include <stdint.h>

#include "runtime/memory.h"

namespace QUIB {

// Base of the digests that work on 64-byte blocks. It counts the bits fed, buffers a
// partial block and hands each complete block to Transform.
class QUIB_API TMessageDigest : public TQuibAllocated {
 public:
  enum { kBlockSize = 64, kMaxDigestSize = 32 };

  // Feeds n bytes (nothing when n <= 0 or data is null).
  void Update(const unsigned char* data, int n);

  // Completes the digest, writes GetDigestSize() bytes to out, resets the object and
  // returns the size. An outLen of 0 or less means "out holds the digest"; a positive
  // outLen smaller than the digest size writes nothing, changes nothing and returns 0.
  virtual int Finish(unsigned char* out, int outLen) = 0;
  virtual int GetDigestSize() const = 0;
  // The compression function over one 64-byte block.
  virtual void Transform(uint32_t* state, const unsigned char* block) = 0;
  // Owners may delete a digest through this base.
  virtual ~TMessageDigest() = default;

 protected:
  TMessageDigest() = default;
  TMessageDigest(const TMessageDigest&) = default;
  TMessageDigest& operator=(const TMessageDigest&) = default;

  void ResetCount();
  // Bytes waiting in the block buffer.
  int BufferedCount() const { return static_cast<int>((m_countLow >> 3) & 63); }
  // False when a positive outLen cannot hold the digest.
  bool OutputFits(int outLen) const { return outLen <= 0 || outLen >= GetDigestSize(); }
  // Appends the 0x80 byte, zeros to 56 mod 64, then the 8 count bytes (in the given
  // order), as MD4/MD5 and SHA-1/SHA-256 pad alike.
  void Pad(const unsigned char lengthBytes[8]);

  uint32_t m_countLow = 0;   // bits fed, low word
  uint32_t m_countHigh = 0;  // bits fed, high word
  unsigned char m_buffer[kBlockSize] = {};
  // Chaining state of the derived kind (4, 5, 8 or 1 words are used).
  uint32_t m_state[8] = {};
};

// Base of MD4 and MD5: the length is appended and the result written little-endian.
class QUIB_API TMdXDigest : public TMessageDigest {
 public:
  int Finish(unsigned char* out, int outLen) override;
  int GetDigestSize() const override { return 16; }
  // Both algorithms start from the same four words.
  void Reset();

 protected:
  TMdXDigest() { Reset(); }
};

class QUIB_API TMd4Digest final : public TMdXDigest {
 public:
  explicit TMd4Digest(int unused = 0) { (void)unused; }
  void Transform(uint32_t* state, const unsigned char* block) override;
};

class QUIB_API TMd5Digest final : public TMdXDigest {
 public:
  explicit TMd5Digest(int unused = 0) { (void)unused; }
  void Transform(uint32_t* state, const unsigned char* block) override;
};

// Base of SHA-1 and SHA-256: the length is appended and the result written big-endian.
class QUIB_API TShaXDigest : public TMessageDigest {
 protected:
  TShaXDigest() = default;
  // Pads, then writes the first words state words big-endian to out.
  void InternalFinish(unsigned char* out, int words);
};

class QUIB_API TShaDigest final : public TShaXDigest {
 public:
  TShaDigest() { Reset(); }
  void Reset();
  int Finish(unsigned char* out, int outLen) override;
  int GetDigestSize() const override { return 20; }
  void Transform(uint32_t* state, const unsigned char* block) override;
};

class QUIB_API TSha256Digest final : public TShaXDigest {
 public:
  TSha256Digest() { Reset(); }
  void Reset();
  int Finish(unsigned char* out, int outLen) override;
  int GetDigestSize() const override { return 32; }
  void Transform(uint32_t* state, const unsigned char* block) override;
};

// The CRC-32 of zlib as a digest. Through Update, only the first 4 bytes of each
// complete 64-byte block reach the CRC, followed at Finish by the bytes of the last
// partial block: a message shorter than 64 bytes gets its standard CRC-32, a longer
// one the value peers exchange in file transfer. Crc feeds bytes to the CRC directly.
class QUIB_API TCrc32Digest final : public TMessageDigest {
 public:
  TCrc32Digest() = default;
  void Reset();
  // Continues the standard CRC-32 over n bytes; returns the running value.
  unsigned Crc(const unsigned char* data, int n);
  // The final value; then resets.
  unsigned Finish();
  // Writes the final value as 4 big-endian bytes; returns 4.
  int Finish(unsigned char* out, int outLen) override;
  int GetDigestSize() const override { return 4; }
  void Transform(uint32_t* state, const unsigned char* block) override;
};

}  // namespace QUIB

#endif  // RUNTIME_DIGEST_H
