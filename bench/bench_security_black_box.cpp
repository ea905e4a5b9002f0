// The login-host secure channel's packet path at 1 and 16 KiB: wrap (MAC, pad, encrypt,
// BER framing) and cutting into 1019-byte fragments; gathering the fragments and
// unwrapping. Beside each, the bare work on the same bytes: RC2-CBC and HMAC-SHA-1 of
// the runtime ("vs_bare" is our rate over the bare rate; 1.0 = no framing cost) and
// "allocs", runtime allocations per packet once the reused buffers have grown.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "tests/support/black_box_peer.h"
#include "tests/support/counting_allocator.h"

namespace {

// Payload bytes per fragment, not counting the two header bytes the send loop puts in front, so a
// full fragment is 1021 bytes long.
constexpr int32_t kFragment = 1019;
constexpr uint16_t kToken = 0x4142;

// Bytes per second of fn, where one call handles the given number of bytes. Calls repeat until at
// least 20 ms have passed; the body runs before the test, so even a slow fn is counted once and
// the divisor is never zero.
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

// RC2-CBC encryption (or decryption) and HMAC-SHA-1 of the same bytes.
struct SBare {
  explicit SBare(QUIB::TCipher::ECipherOp op) : rc2(op, key, 16, 128), hmac(key, 16) {}
  void Run(std::vector<uint8_t>& data) {
    // Setting the IV again makes each run start a fresh CBC chain instead of continuing the last
    // one.
    rc2.SetIv(key);
    rc2.ProcessData(data.data(), static_cast<int>(data.size()), false);
    uint8_t mac[20];
    hmac.Update(data.data(), static_cast<int>(data.size()));
    hmac.Finish(mac);
  }
  // Must stay declared above rc2 and hmac: members are initialised in declaration order, and both
  // constructors read the key.
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ZOLT::TRc2Cipher rc2;
  QUIB::TShaHmac hmac;
};

void Report(benchmark::State& state, size_t size, long allocations, double ours, double bare) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["vs_bare"] = ours / bare;
}

void BM_BlackBoxWrapAndFragment(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  QuibTest::TCountingAllocator counting;
  ZOLT::TBlackBoxKeys keys;
  SecTest::DeriveBoxKeys(*ZOLT::FindBlackBoxSuite(7), keys);
  const std::vector<uint8_t> data(size, 0x5A);
  ZOLT::TByteSink wrapped;
  ZOLT::TByteSink fragment;
  uint32_t sequence = 0;
  auto send = [&] {
    keys.Wrap(kToken, data.data(), static_cast<int32_t>(size), ++sequence, wrapped);
    // The last fragment takes what is left: 2500 wrapped bytes would go out as 1019, 1019 and 462.
    for (int32_t at = 0; at < wrapped.Size(); at += kFragment) {
      const int32_t n = wrapped.Size() - at < kFragment ? wrapped.Size() - at : kFragment;
      fragment.Clear();
      const uint8_t header[2] = {0x80, 0x00};
      fragment.Put(header, 2);
      fragment.Put(wrapped.Data() + at, n);
    }
    benchmark::DoNotOptimize(fragment.Data());
  };
  send();  // the buffers grow once
  const long before = QuibTest::TCountingAllocator::Allocations();
  for (auto _ : state) send();
  // Taken before the bare objects and the rate runs below, whose own allocations would otherwise
  // be charged to the packets.
  const long allocations = QuibTest::TCountingAllocator::Allocations() - before;
  SBare bare(QUIB::TCipher::kEncrypt);
  std::vector<uint8_t> copy(data);
  Report(state, size, allocations, RateOf(send, size), RateOf([&] { bare.Run(copy); }, size));
}
BENCHMARK(BM_BlackBoxWrapAndFragment)->Arg(1024)->Arg(16384);

void BM_BlackBoxReassembleAndUnwrap(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  QuibTest::TCountingAllocator counting;
  const ZOLT::SBlackBoxSuite& suite = *ZOLT::FindBlackBoxSuite(7);
  ZOLT::TBlackBoxKeys keys;
  SecTest::DeriveBoxKeys(suite, keys);
  ZOLT::TByteSink record;
  const std::vector<uint8_t> data(size, 0x5A);
  // High byte first: 0x4142 becomes 0x41, 0x42.
  const uint8_t token[2] = {kToken >> 8, kToken & 0xFF};
  ZOLT::PutDerBlockTlv(record, 0x30, ZOLT::kDerIndefinite, nullptr);
  ZOLT::PutDerIntegerTlv(record, 1);
  ZOLT::PutDerBlockTlv(record, 0x30, ZOLT::kDerIndefinite, nullptr);
  // Writes the header alone; the token and data put next are its content, hence the two extra
  // bytes (1026 for 1024 of data). The two end markers then close the inner and outer
  // indefinite-length sequences.
  ZOLT::PutDerBlockTlv(record, 0x04, static_cast<int32_t>(size + 2), nullptr);
  record.Put(token, 2);
  record.Put(data.data(), static_cast<int32_t>(size));
  ZOLT::PutDerEnd(record);
  ZOLT::PutDerEnd(record);
  ZOLT::TByteSink wrapped;
  // Wrapped once, outside the timing, with the suite the keys were derived for; every receive then
  // gathers this same packet again.
  SecTest::PeerWrap(suite, std::vector<uint8_t>(record.Data(), record.Data() + record.Size()), wrapped);
  ZOLT::TByteSink gathered;
  bool ok = true;
  auto receive = [&] {
    gathered.Clear();
    for (int32_t at = 0; at < wrapped.Size(); at += kFragment) {
      const int32_t n = wrapped.Size() - at < kFragment ? wrapped.Size() - at : kFragment;
      gathered.Put(wrapped.Data() + at, n);
    }
    const uint8_t* out = nullptr;
    int32_t outSize = 0;
    uint32_t number = 0;
    // Unwrap stands left of the && so that it runs even after a failure, while one failure keeps
    // ok false for good.
    ok = keys.Unwrap(gathered.Data(), gathered.Size(), &out, &outSize, &number) == S_OK && ok;
    benchmark::DoNotOptimize(out);
  };
  receive();
  const long before = QuibTest::TCountingAllocator::Allocations();
  for (auto _ : state) receive();
  const long allocations = QuibTest::TCountingAllocator::Allocations() - before;
  if (!ok) state.SkipWithError("the packet did not unwrap");
  SBare bare(QUIB::TCipher::kDecrypt);
  // Plain filler rather than real ciphertext: the bare run measures only speed and its output is
  // never checked.
  std::vector<uint8_t> copy(data);
  Report(state, size, allocations, RateOf(receive, size), RateOf([&] { bare.Run(copy); }, size));
}
BENCHMARK(BM_BlackBoxReassembleAndUnwrap)->Arg(1024)->Arg(16384);

}  // namespace
