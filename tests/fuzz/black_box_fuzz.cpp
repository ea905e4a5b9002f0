// libFuzzer target: what a login host sends inside the secure channel once it is
// established. The channel's record protection runs with keys derived from a fixed
// master secret; the input reaches it in one of two forms, chosen by its first byte:
//   bit 0 clear: the reassembled wrapped packet itself (BER tree, IV, salt, padding, MAC);
//   bit 0 set:   a plaintext record, which this target encrypts and MACs with the peer's
//                keys and wraps, so that the record parse after a good MAC is reached.
// Bit 1 chooses the DES suite with HMAC-MD5 instead of RC2 with HMAC-SHA-1.
//
// Any read outside the input, leak or crash is a finding.
#include <stdint.h>

#include <vector>

#include "tests/support/black_box_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > static_cast<size_t>(ZOLT::kBlackBoxMaxWrapped)) return 0;
  const ZOLT::SBlackBoxSuite& suite = *ZOLT::FindBlackBoxSuite((data[0] & 2) ? 4 : 7);
  ZOLT::TBlackBoxKeys keys;
  if (!SecTest::DeriveBoxKeys(suite, keys)) return 0;
  // A private copy of exactly the input, so that any over-read leaves it.
  std::vector<uint8_t> bytes(data + 1, data + size);
  ZOLT::TByteSink wrapped;
  if (data[0] & 1) {
    SecTest::PeerWrap(suite, bytes, wrapped);
  } else {
    wrapped.Put(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  std::vector<uint8_t> exact(wrapped.Data(), wrapped.Data() + wrapped.Size());
  const uint8_t* record = nullptr;
  int32_t recordSize = 0;
  uint32_t sequence = 0;
  if (keys.Unwrap(exact.data(), static_cast<int32_t>(exact.size()), &record, &recordSize, &sequence) == S_OK) {
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < recordSize; ++i) sink = static_cast<uint8_t>(sink ^ record[i]);
  }
  return 0;
}
