// The HTTP header's Load of a 500-byte response head beside a plain CR LF and colon
// splitter, and the HTTP receiver on a 1 MiB chunked body in 4 KiB pieces beside memcpy
// of the same bytes. Bytes per second are the figures to compare.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "tests/support/memory_byte_stream.h"

namespace {

// Times header parsing and chunked-body decoding on messages built in memory before the timed
// loops, so no socket is involved. The two benchmarks that create runtime objects call
// EnsureRuntime first; the baselines use the standard library alone. In the receiver run, an input
// stream delivers the message to the receiver, which asks TNullOwner for a stream to put the body
// in. That sink is shared by all iterations, while the input and the receiver are made anew for
// each.
struct SRuntime {
  SRuntime() { DwemInitialize(nullptr); }
  ~SRuntime() { DwemUninitialize(); }
};

// The static is constructed on the first call and destroyed at process exit, so the benchmarks may
// run in any order or alone.
void EnsureRuntime() { static SRuntime runtime; }

std::string ResponseHead() {
  std::string head =
      "HTTP/1.1 200 OK\r\nDate: Thu, 17 Dec 2026 04:00:00 GMT\r\nServer: bench/1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Length: 1024\r\n"
      "Cache-Control: no-cache, no-store\r\nConnection: keep-alive\r\n";
  // The fixed lines take 194 bytes; X-Pad-0 to X-Pad-15 bring the head to 488, and the closing
  // blank line makes it 490.
  for (int i = 0; head.size() < 480; ++i) head += "X-Pad-" + std::to_string(i) + ": padding\r\n";
  return head + "\r\n";
}

void BM_HeaderLoad(benchmark::State& state) {
  EnsureRuntime();
  const std::string head = ResponseHead();
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(head.size()), reinterpret_cast<const uint8_t*>(head.data()),
               &buffer);
  for (auto _ : state) {
    // The same buffer serves every iteration, so it is rewound for the parse to start at the first
    // byte.
    buffer->SetPosition(0);
    KVET::CComPtr<IHttpHeader> header;
    KemoMakeObject(CLSID_HttpHeader, buffer, 0, IID_IHttpHeader, reinterpret_cast<void**>(&header));
    benchmark::DoNotOptimize(header.Get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_HeaderLoad);

// Baseline: split the same head into lines and name/value pairs, nothing else.
void BM_HeaderLoad_Baseline_Splitter(benchmark::State& state) {
  const std::string head = ResponseHead();
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Skips the status line: its CR is at 15, so the first field name starts at 17.
    size_t pos = head.find("\r\n") + 2;
    // An empty line, where end equals pos, closes the head and stops the loop.
    for (size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end != pos;
         pos = end + 2) {
      size_t colon = head.find(':', pos);
      // Relies on each line having a colon and exactly one space, as ResponseHead writes them. In
      // "Server: bench/1.0" the colon is at 6 and the end at 17, so the value starts at 8 and has
      // 17 - 6 - 2 = 9 characters.
      fields.emplace_back(head.substr(pos, colon - pos), head.substr(colon + 2, end - colon - 2));
    }
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_HeaderLoad_Baseline_Splitter);

class TNullOwner : public IHttpReceiverOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpReceiverOwner, static_cast<IHttpReceiverOwner*>(this)})
 public:
  HRESULT OnHeaderReceived(IHttpReceiver*, IHttpHeader*, IOutputStream** body) override {
    // Drops the previous iteration's body but keeps the reserved capacity.
    sink.m_written.clear();
    // The caller receives its own reference through the out parameter, as COM expects. The sink is
    // a member, so the owner must outlive its users.
    sink.AddRef();
    *body = &sink;
    return S_OK;
  }
  HRESULT OnPayloadReceived(IHttpReceiver*) override { return S_OK; }
  HRESULT OnError(IHttpReceiver*, HttpError) override { return S_OK; }
  ZoltTest::TMemoryByteStream sink;
};

constexpr size_t kBody = 1 << 20;
constexpr size_t kChunk = 4096;

std::string ChunkedMessage() {
  std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(kChunk, 'b');
  // 1000 is hexadecimal for 4096 and must change together with kChunk. kBody must stay a multiple
  // of kChunk; here it makes 256 chunks, ended by the zero-size chunk below.
  for (size_t sent = 0; sent < kBody; sent += kChunk) message += "1000\r\n" + piece + "\r\n";
  return message + "0\r\n\r\n";
}

void BM_ReceiverChunkedBody(benchmark::State& state) {
  EnsureRuntime();
  const std::string message = ChunkedMessage();
  TNullOwner owner;
  // Reserved before timing, so that growing the sink is not measured.
  owner.sink.m_written.reserve(kBody);
  for (auto _ : state) {
    ZoltTest::TMemoryByteStream input;
    KVET::CComPtr<IHttpReceiver> receiver;
    DwemCreateSimpleInstance(CLSID_HttpReceiver, IID_IHttpReceiver,
                             reinterpret_cast<void**>(&receiver));
    receiver->Init(&input);
    receiver->SetOwner(&owner);
    input.Feed(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    input.Deliver();
    // The input is a local about to be destroyed, so the receiver is given null in its place
    // first.
    receiver->Init(nullptr);
    benchmark::DoNotOptimize(owner.sink.m_written.data());
  }
  // Counts the payload alone, leaving out the head and chunk framing, so the rate compares
  // directly with the memcpy baseline.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ReceiverChunkedBody);

void BM_ReceiverChunkedBody_Baseline_FloorMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kBody, 'b');
  std::vector<uint8_t> to(kBody);
  for (auto _ : state) {
    // Stays within both vectors because kBody is a whole number of chunks.
    for (size_t at = 0; at < kBody; at += kChunk) memcpy(to.data() + at, from.data() + at, kChunk);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ReceiverChunkedBody_Baseline_FloorMemcpy);

}  // namespace
