// The built-in ciphers at 16 KiB and the record protection (MAC, then cipher) of the
// SSL 3.0 engine, each beside libcrypto's EVP (legacy provider for RC4, DES and RC2),
// and the 2048-bit RSA public operation beside libcrypto's. "vs_baseline" is our rate
// over the baseline's on the same input (1.0 = as fast); "allocs" counts runtime
// allocations per operation (counting_allocator.h).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/security/des_cipher.h"
#include "core/security/rc2_cipher.h"
#include "core/security/rc4_cipher.h"
#include "core/security/rsa_public_cipher.h"
#include "core/security/ssl_mac.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/openssl_providers.h"

namespace {

// Compares the library's own ciphers, record protection and RSA public operation with reference
// rates. Each benchmark runs its timed loop and then derives a ratio with RateOf, a short separate
// measurement applied alike to both sides. Make and the two name tables share one index, so a
// benchmark argument picks the cipher, its libcrypto counterpart and the label together. The
// symmetric ciphers work in place on a buffer that is reused from pass to pass.
constexpr size_t kRecord = 16384;
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

// Runs fn at least once and until 20 ms have passed, so the divisor is never zero. For example,
// 100 rounds of 16384 bytes in 0.02 s give 81,920,000 bytes per second; with bytes = 1 the result
// is operations per second.
double RateOf(const std::function<void()>& fn, size_t bytes) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  size_t rounds = 0;
  std::chrono::duration<double> elapsed{};
  do {
    fn();
    ++rounds;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.02);
  return static_cast<double>(rounds * bytes) / elapsed.count();
}

// libcrypto's rate for the same cipher over 16 KiB.
double OpenSslRate(const char* name) {
  SecTest::LoadOpensslProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  // A zero rate means that the cipher could not be fetched; BM_Cipher16K then reports 0 instead of
  // dividing by it.
  if (!cipher) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kIv);
  // 16384 is a multiple of the 8-byte block, so no padding is needed and the context can run on
  // without a final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<unsigned char> data(kRecord, 0x5A);
  int n = 0;
  const double rate =
      RateOf([&] { EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), kRecord); }, kRecord);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return rate;
}

std::unique_ptr<QUIB::TCipher> Make(int kind) {
  switch (kind) {
    case 0: return std::make_unique<ZOLT::TRc4Cipher>(QUIB::TCipher::kEncrypt, kKey, 16);
    case 1: {
      auto des = std::make_unique<ZOLT::TDesCipher>(QUIB::TCipher::kEncrypt, kKey, 8);
      des->SetIv(kIv);
      return des;
    }
    // Any kind other than 0 or 1 lands here, so a new cipher needs its own case as well as entries
    // in both tables below.
    default: {
      auto rc2 = std::make_unique<ZOLT::TRc2Cipher>(QUIB::TCipher::kEncrypt, kKey, 16, 128);
      rc2->SetIv(kIv);
      return rc2;
    }
  }
}
const char* kBaselines[] = {"RC4", "DES-CBC", "RC2-CBC"};
const char* kNames[] = {"rc4", "des-cbc", "rc2-cbc"};

void BM_Cipher16K(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto cipher = Make(kind);
  std::vector<unsigned char> data(kRecord, 0x5A);
  for (auto _ : state) {
    cipher->ProcessData(data.data(), kRecord, false);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
  const double ours = RateOf([&] { cipher->ProcessData(data.data(), kRecord, false); }, kRecord);
  const double theirs = OpenSslRate(kBaselines[kind]);
  state.counters["vs_baseline"] = theirs > 0 ? ours / theirs : 0;
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_Cipher16K)->DenseRange(0, 2);

// One 16 KiB record as the engine protects it: MAC over header and fragment, then the
// cipher over fragment and MAC (RC4-SHA and DES-SHA).
void BM_RecordProtect16K(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  QuibTest::TCountingAllocator counting;
  auto cipher = Make(kind);
  const unsigned char secret[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ZOLT::TSslMac* mac = ZOLT::TSslMac::Create(ZOLT::TSslMac::kSha1, secret);
  std::vector<unsigned char> record(kRecord + 20 + 8, 0x33);
  uint32_t sequence = 0;
  auto protect = [&] {
    int length = static_cast<int>(kRecord);
    // Compute writes the MAC right behind the fragment, and its return value extends the length,
    // by 20 bytes for SHA-1.
    length += mac->Compute(sequence++, 23, record.data(), length, record.data() + length);
    if (kind == 1) {
      // Counts the length byte too: 16384 + 20 + 1 = 16405 leaves 5 over a multiple of 8, so 3
      // padding bytes and the length byte bring the record to 16408. SSL 3.0 leaves the padding
      // content open, so those bytes keep what they held.
      const int padding = 8 - ((length + 1) % 8);
      length += padding;
      record[length++] = static_cast<unsigned char>(padding);
    }
    cipher->ProcessData(record.data(), length, false);
  };
  // Read after the cipher and the MAC exist, so that their own set-up is not counted.
  const long before = QuibTest::TCountingAllocator::Allocations();
  for (auto _ : state) protect();
  state.counters["allocs"] = static_cast<double>(QuibTest::TCountingAllocator::Allocations() - before) /
                             static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
  const double ours = RateOf(protect, kRecord);
  const double raw = RateOf([&] { cipher->ProcessData(record.data(), kRecord, false); }, kRecord);
  state.counters["vs_raw_cipher"] = ours / raw;
  state.SetLabel(kind == 0 ? "rc4-sha" : "des-sha");
  delete mac;
}
BENCHMARK(BM_RecordProtect16K)->Arg(0)->Arg(1);

// The public operation (e = 65537) of a 2048-bit key made by libcrypto, beside its own.
void BM_Rsa2048Public(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) {
    state.SkipWithError("libcrypto made no key");
    return;
  }
  unsigned char* der = nullptr;
  // With a null der, i2d_PUBKEY allocates the buffer itself, which is why both ways out below free
  // it with OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  ZOLT::TRsaPublicCipher rsa(QUIB::TCipher::kEncrypt);
  std::vector<unsigned char> block(256, 0x11);
  // One trial run before timing: 48 bytes go in and a full block of 256 (2048 bits) must come out,
  // in the same buffer.
  if (!rsa.BerInit(der, size) || rsa.ProcessData(block.data(), 48, true) != 256) {
    state.SkipWithError("the key was not taken");
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return;
  }
  for (auto _ : state) {
    rsa.ProcessData(block.data(), 48, true);
    benchmark::DoNotOptimize(block.data());
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::vector<unsigned char> out(256);
  const double ours = RateOf([&] { rsa.ProcessData(block.data(), 48, true); }, 1);
  const double theirs = RateOf(
      [&] {
        // n is the buffer size going in and the output length coming back, so it is set again for
        // each call.
        size_t n = out.size();
        EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), 48);
      },
      1);
  state.counters["vs_baseline"] = ours / theirs;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Rsa2048Public)->Unit(benchmark::kMicrosecond);

}  // namespace
