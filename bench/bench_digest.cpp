// Digests, AES-CBC and the checksums at 1 KiB and 1 MiB, each beside its baseline:
// OpenSSL's libcrypto for the digests and AES, zlib's crc32 for the CRC-32 kind.
// The "vs_baseline" counter is our throughput over the baseline's on the same input
// (1.0 = as fast). OpenSSL uses assembly (AES-NI for AES): a gap is expected there.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/aes.h"
#include "runtime/checksum.h"
#include "runtime/digest.h"
#include "tests/support/openssl_providers.h"

namespace {

// The values index the name table and the cache in OpenSslDigest, so the order here and there must
// stay the same.
enum EKind { kMd4, kMd5, kSha1, kSha256 };

std::vector<unsigned char> Input(size_t n) {
  std::vector<unsigned char> data(n);
  // A fixed pattern, the same on every run; the cast keeps the low byte, so it begins 7, 138, 13
  // (269 - 256).
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

// Bytes per second of fn over bytes, timed for about 20 ms.
double RateOf(const std::function<void()>& fn, size_t bytes) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  size_t rounds = 0;
  std::chrono::duration<double> elapsed{};
  // Testing at the end guarantees at least one round, so the division below never sees zero
  // rounds, and an fn slower than 20 ms still gets measured.
  do {
    fn();
    ++rounds;
    // The clock is read after each round and counts toward the time, which weighs more on 1 KiB
    // inputs than on 1 MiB ones.
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.02);
  // For example, 40 rounds of 1 MiB in 0.02 s are 2,097,152,000 bytes per second.
  return static_cast<double>(rounds * bytes) / elapsed.count();
}

std::unique_ptr<QUIB::TMessageDigest> Ours(EKind kind) {
  switch (kind) {
    case kMd4: return std::unique_ptr<QUIB::TMessageDigest>(new QUIB::TMd4Digest);
    case kMd5: return std::unique_ptr<QUIB::TMessageDigest>(new QUIB::TMd5Digest);
    case kSha1: return std::unique_ptr<QUIB::TMessageDigest>(new QUIB::TShaDigest);
    case kSha256: return std::unique_ptr<QUIB::TMessageDigest>(new QUIB::TSha256Digest);
  }
  // Reached only for a value outside the enumeration.
  return nullptr;
}

// OpenSSL keeps MD4 in its legacy provider.
const EVP_MD* OpenSslDigest(EKind kind) {
  // Must come before the fetch, because MD4 cannot be found until the legacy provider is loaded.
  SecTest::LoadOpensslProviders();
  static const char* const kNames[] = {"MD4", "MD5", "SHA1", "SHA256"};
  static EVP_MD* fetched[4] = {};
  // Each digest is fetched once and kept for the life of the process. A failed fetch leaves the
  // slot null, so it is tried again on the next call, and callers have to test for null.
  if (fetched[kind] == nullptr) fetched[kind] = EVP_MD_fetch(nullptr, kNames[kind], nullptr);
  return fetched[kind];
}

// Owns one context for its lifetime and reuses it, so the baseline does not pay for an allocation
// per message.
struct SOpenSslHash {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~SOpenSslHash() { EVP_MD_CTX_free(ctx); }
  void Run(const EVP_MD* md, const std::vector<unsigned char>& data, unsigned char* out) {
    unsigned int size = 0;
    // Initializing again resets the context, so every Run hashes a complete message of its own.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &size);
  }
};

void BM_Digest(benchmark::State& state, EKind kind) {
  const auto data = Input(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  auto digest = Ours(kind);
  // More than enough for the longest digest used here, the 32 bytes of SHA-256.
  unsigned char out[64];
  // One complete message per call. The timed loop and the ratio below share this lambda, so both
  // measure the same work.
  const auto ours = [&] {
    digest->Update(data.data(), n);
    digest->Finish(out, 0);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);

  // Everything from here on runs after the timed loop, so the comparison does not affect the
  // reported time.
  const EVP_MD* md = OpenSslDigest(kind);
  if (md == nullptr) {
    state.SkipWithError("OpenSSL lacks this digest");
    return;
  }
  SOpenSslHash baseline;
  const auto theirs = [&] {
    baseline.Run(md, data, out);
    benchmark::DoNotOptimize(out);
  };
  // At 500 MB/s against 2000 MB/s, for instance, the counter shows 0.25.
  state.counters["vs_baseline"] = RateOf(ours, data.size()) / RateOf(theirs, data.size());
}

void BM_Digest_Baseline_OpenSsl(benchmark::State& state, EKind kind) {
  const auto data = Input(static_cast<size_t>(state.range(0)));
  const EVP_MD* md = OpenSslDigest(kind);
  if (md == nullptr) {
    state.SkipWithError("OpenSSL lacks this digest");
    return;
  }
  SOpenSslHash baseline;
  unsigned char out[64];
  for (auto _ : state) {
    baseline.Run(md, data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}

struct SOpenSslCipher {
  // The member initializer runs before the constructor body, so the context exists when the key
  // and IV are set on it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SOpenSslCipher(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                 bool encrypt) {
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block until a final call. With it off,
    // whole blocks in give the same number of bytes out, which fits the sizes used here, all
    // multiples of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~SOpenSslCipher() { EVP_CIPHER_CTX_free(ctx); }
  void Run(std::vector<unsigned char>& data) {
    int written = 0;
    // Input and output are the same memory, which the EVP interface allows. There is no final
    // call, so the chaining value carries on into the next Run.
    EVP_CipherUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size()));
  }
};

const EVP_CIPHER* OpenSslAes(int keyLen) {
  // Any length other than 16 selects AES-256; the registrations below pass only 16 or 32.
  return keyLen == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

// CBC over the whole buffer in place, chaining carried from call to call (not final).
void BM_AesCbc(benchmark::State& state, int keyLen, QUIB::TCipher::ECipherOp op) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  // Always 32 bytes; with a key length of 16 only the first half is used.
  const auto key = Input(32);
  const auto iv = Input(16);
  QUIB::TAesCipher aes(op, key.data(), keyLen);
  // Set once, before the first round; later rounds chain on from the previous one.
  aes.SetIv(iv.data());
  const auto ours = [&] {
    // Each round transforms the output of the round before, since the buffer is never restored;
    // its length stays n.
    aes.ProcessData(data.data(), n, false);
    benchmark::DoNotOptimize(data.data());
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);

  // Same key, IV and direction as ours. It starts from whatever bytes the earlier rounds left in
  // the buffer, so speeds are compared here, not results.
  SOpenSslCipher baseline(OpenSslAes(keyLen), key.data(), iv.data(), op == QUIB::TCipher::kEncrypt);
  const auto theirs = [&] {
    baseline.Run(data);
    benchmark::DoNotOptimize(data.data());
  };
  state.counters["vs_baseline"] = RateOf(ours, data.size()) / RateOf(theirs, data.size());
}

void BM_AesCbc_Baseline_OpenSsl(benchmark::State& state, int keyLen, QUIB::TCipher::ECipherOp op) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  const auto key = Input(32);
  const auto iv = Input(16);
  SOpenSslCipher baseline(OpenSslAes(keyLen), key.data(), iv.data(), op == QUIB::TCipher::kEncrypt);
  for (auto _ : state) {
    baseline.Run(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}

// The CRC-32 kind feeds only 4 bytes of every 64-byte block to zlib; Crc feeds all.
void BM_Crc32Kind(benchmark::State& state) {
  const auto data = Input(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  QUIB::TCrc32Digest crc;
  const auto ours = [&] {
    crc.Update(data.data(), n);
    benchmark::DoNotOptimize(crc.Finish());
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  // zlib reads all n bytes while the kind above reads one sixteenth of them, 64 of 1024. The ratio
  // therefore compares time per input, not per byte actually fed to the CRC.
  const auto theirs = [&] { benchmark::DoNotOptimize(crc32(0, data.data(), n)); };
  state.counters["vs_baseline"] = RateOf(ours, data.size()) / RateOf(theirs, data.size());
}

// Has no ratio counter; its own throughput is the one that covers every byte.
void BM_Crc32Full(benchmark::State& state) {
  const auto data = Input(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  QUIB::TCrc32Digest crc;
  for (auto _ : state) {
    crc.Crc(data.data(), n);
    benchmark::DoNotOptimize(crc.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_InetChecksum(benchmark::State& state) {
  const auto data = Input(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(data.size());
  for (auto _ : state) benchmark::DoNotOptimize(QuibComputeChecksum(data.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Starts without an arrow because each use supplies it: BENCHMARK(X)->SIZES becomes
// ->Arg(1024)->Arg(1 << 20). Any size added here must be a multiple of 16, since the AES runs work
// without padding.
#define SIZES Arg(1024)->Arg(1 << 20)
// The second argument only labels the run, as in BM_Digest/md4/1024; what follows it is passed to
// the function after the state.
BENCHMARK_CAPTURE(BM_Digest, md4, kMd4)->SIZES;
BENCHMARK_CAPTURE(BM_Digest_Baseline_OpenSsl, md4, kMd4)->SIZES;
BENCHMARK_CAPTURE(BM_Digest, md5, kMd5)->SIZES;
BENCHMARK_CAPTURE(BM_Digest_Baseline_OpenSsl, md5, kMd5)->SIZES;
BENCHMARK_CAPTURE(BM_Digest, sha1, kSha1)->SIZES;
BENCHMARK_CAPTURE(BM_Digest_Baseline_OpenSsl, sha1, kSha1)->SIZES;
BENCHMARK_CAPTURE(BM_Digest, sha256, kSha256)->SIZES;
BENCHMARK_CAPTURE(BM_Digest_Baseline_OpenSsl, sha256, kSha256)->SIZES;
// The number is the key length in bytes, so 16 goes with the aes128 labels and 32 with aes256.
BENCHMARK_CAPTURE(BM_AesCbc, aes128_encrypt, 16, QUIB::TCipher::kEncrypt)->SIZES;
BENCHMARK_CAPTURE(BM_AesCbc_Baseline_OpenSsl, aes128_encrypt, 16, QUIB::TCipher::kEncrypt)->SIZES;
BENCHMARK_CAPTURE(BM_AesCbc, aes128_decrypt, 16, QUIB::TCipher::kDecrypt)->SIZES;
BENCHMARK_CAPTURE(BM_AesCbc_Baseline_OpenSsl, aes128_decrypt, 16, QUIB::TCipher::kDecrypt)->SIZES;
BENCHMARK_CAPTURE(BM_AesCbc, aes256_encrypt, 32, QUIB::TCipher::kEncrypt)->SIZES;
BENCHMARK_CAPTURE(BM_AesCbc_Baseline_OpenSsl, aes256_encrypt, 32, QUIB::TCipher::kEncrypt)->SIZES;
BENCHMARK(BM_Crc32Kind)->SIZES;
BENCHMARK(BM_Crc32Full)->SIZES;
BENCHMARK(BM_InetChecksum)->SIZES;

}  // namespace
