// libFuzzer target: runs one stream wrapper of the authenticated rendezvous session
// against a peer that sends arbitrary bytes in chunks, on either side of the handshake,
// while the outgoing stream takes a few bytes at a time. The wrapper must never read
// past the handshake message, never write more than its own message, and pass bytes
// only once open. Any read outside a buffer, leak or crash is a finding.
//
// Input: byte 0 bit 0 the role (1: the originator, which waits for the request), bits
// 1-4 the chunk size less one; byte 1 the outgoing room per call less one; the rest the
// peer's bytes.
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "core/component/dwem_api.h"
#include "core/peer/auth_rendezvous_session.h"
#include "tests/support/core_stream_doubles.h"

namespace {

using ZOLT::TAuthRendezvousSession;
using TWrapper = KVET::CComObject<TAuthRendezvousSession::TStream>;

void Check(bool holds) {
  if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const bool originator = (data[0] & 1) != 0;
  const size_t chunk = static_cast<size_t>((data[0] >> 1) & 0x0F) + 1;
  ZoltTest::TFakeInputStream input;
  ZoltTest::TFakeOutputStream output;
  output.perCall = static_cast<size_t>(data[1] % 32) + 1;
  TAuthRendezvousSession::TDigest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);

  TWrapper* made = nullptr;
  if (FAILED(TWrapper::CreateInstance(&made)) || !made) abort();
  KVET::CComPtr<TWrapper> wrapper(made);
  wrapper->Init(nullptr, originator, &input, &output, digest, 0);
  const size_t own = originator ? TAuthRendezvousSession::kReplySize
                                : TAuthRendezvousSession::kRequestSize;
  const size_t expected = originator ? TAuthRendezvousSession::kRequestSize
                                     : TAuthRendezvousSession::kReplySize;
  size_t fed = 0;
  for (size_t at = 2; at < size; at += chunk) {
    const size_t n = std::min(chunk, size - at);
    input.Feed(std::vector<uint8_t>(data + at, data + at + n));
    fed += n;
    input.Notify();
    for (int i = 0; i < 4; ++i) output.Ready();
    Check(output.bytes.size() <= own);
    Check(fed - input.Unread() <= expected);
  }
  // Whatever state it reached, application bytes pass only through an open wrapper.
  const uint8_t probe[4] = {1, 2, 3, 4};
  int32_t written = -1;
  const size_t before = output.bytes.size();
  Check(SUCCEEDED(static_cast<IOutputStream*>(wrapper.Get())->Write(4, probe, &written)));
  const bool open = wrapper->State() == TAuthRendezvousSession::TStream::kOpen;
  Check(open ? written >= 0 : written == 0);
  Check(open || output.bytes.size() == before);
  wrapper->Detach();
  Check(input.owner == nullptr && output.owner == nullptr);
  return 0;
}
