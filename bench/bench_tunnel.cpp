// HTTP tunnel receive path: a 1 MB long-poll answer of data frames (4 KB each) parsed by
// the tunnel into a tunneled socket and read out in 64 KB reads, beside memcpy of the
// same megabyte in the same reads. The HTTP client is a stand-in that hands the tunnel
// its answers directly (white-box, with the core's objects).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_tunnel.h"
#include "runtime/message_queue.h"

namespace {

constexpr size_t kBody = 1 << 20;
// Data bytes per frame, without the two-byte stream number and the 12-byte frame header.
constexpr size_t kPiece = 4096;
constexpr int32_t kRead = 64 * 1024;

// Serves as its own class factory: registered under CLSID_HttpClient, it hands out itself, so the
// tunnel talks to the very object the benchmark holds. SendRequest stores the outstanding request
// and Answer completes it synchronously, without a network.
class TBenchClient : public IHttpClient, public IClassFactory {
 public:
  // No reference is added, in keeping with the constant counts of this stack object. The casts
  // matter because the two bases sit at different addresses within it.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IHttpClient)) *out = static_cast<IHttpClient*>(this);
    if (IsEqualGUID(iid, IID_IClassFactory)) *out = static_cast<IClassFactory*>(this);
    if (!*out) return E_NOINTERFACE;
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    return QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }
  HRESULT SetProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetProxy(IProxyDescriptor** out) override { return Null(out); }
  HRESULT SetSslProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetSslProxy(IProxyDescriptor** out) override { return Null(out); }
  HRESULT SetSslControl(ISslControl*) override { return S_OK; }
  HRESULT GetSslControl(ISslControl** out) override { return Null(out); }
  HRESULT SetNetworkInterface(const char16_t*) override { return S_OK; }
  HRESULT GetNetworkInterface(char16_t** out) override { return Null(out); }
  HRESULT SetUserAgent(const char16_t*) override { return S_OK; }
  HRESULT GetUserAgent(char16_t** out) override { return Null(out); }
  HRESULT SetRequestTimeoutPeriod(int32_t) override { return S_OK; }
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override { return Zero(out); }
  HRESULT SetMaxConnections(int32_t) override { return S_OK; }
  HRESULT GetMaxConnections(int32_t* out) override { return Zero(out); }
  HRESULT SetMaxBodyBytes(int32_t) override { return S_OK; }
  HRESULT GetMaxBodyBytes(int32_t* out) override { return Zero(out); }
  HRESULT SendRequest(IHttpRequestor* r, IHttpHeader* header, IBuffer*, IUnknown* context,
                      uint32_t) override {
    requestor = r;
    QUIB::TBstr path;
    header->GetUrlPath(path.GetBstrPtr());
    // Returning before the assignment keeps a data post from replacing the context of the hello or
    // long poll, which is the one Answer has to complete.
    if (path.Compare(u"/data") == 0) return S_OK;  // connect frames need no answer here
    pending = context;
    return S_OK;
  }
  HRESULT CancelRequests(IHttpRequestor*) override {
    pending.Release();
    return S_OK;
  }
  HRESULT SendGetRequest(IHttpRequestor*, const char16_t*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT SendPostRequest(IHttpRequestor*, const char16_t*, IBuffer*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
  // Answers the pending hello or long poll with 200 and body.
  void Answer(IBuffer* body) {
    // The context is moved out before the callback, because the tunnel may send its next request
    // from inside OnResponse. Clearing pending afterwards would throw that new request away.
    KVET::CComPtr<IUnknown> context;
    context.Attach(pending.Detach());
    // The benchmark passes the same buffer on every iteration, so it has to be rewound each time.
    body->SetPosition(0);
    requestor->OnResponse(this, ok, body, context);
  }

  IHttpRequestor* requestor = nullptr;
  KVET::CComPtr<IUnknown> pending;
  KVET::CComPtr<IHttpHeader> ok;

 private:
  template <class T>
  static HRESULT Null(T** out) {
    *out = nullptr;
    return S_OK;
  }
  static HRESULT Zero(int32_t* out) {
    *out = 0;
    return S_OK;
  }
};

// The length field counts what follows it: ten header bytes plus the payload. A 4,098-byte payload
// gives 4,108, stored as 0x10 0x0C, in a frame of 4,110 bytes. Only the low byte of type is
// written, and the payload may not exceed 65,525 bytes.
std::vector<uint8_t> Frame(uint16_t type, const std::vector<uint8_t>& payload) {
  const size_t length = 10 + payload.size();
  const uint8_t head[12] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            0x04, 0x43, 0, static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> f(sizeof head + payload.size());
  std::copy(head, head + sizeof head, f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + sizeof head);
  return f;
}

KVET::CComPtr<IBuffer> MakeBuffer(const std::vector<uint8_t>& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  return buffer;
}

void BM_TunnelMonitorBody(benchmark::State& state) {
  DwemInitialize(nullptr);
  TBenchClient client;
  // Must come before the tunnel is created, so that its request for an HTTP client finds this
  // factory.
  DwemRegisterClassObject(CLSID_HttpClient, static_cast<IClassFactory*>(&client));
  DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader, reinterpret_cast<void**>(&client.ok));
  client.ok->SetStatusCode(200);
  {
    // The inner scope lets the socket and the tunnel go while the client, its header and the
    // registration still exist.
    KVET::CComPtr<IHttpTunnel> tunnel;
    KVET::CComPtr<ISocket> socket;
    DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IHttpTunnel, reinterpret_cast<void**>(&tunnel));
    tunnel->Init(u"t", 1, nullptr, nullptr, nullptr, 0);
    tunnel->CreateSocket(&socket);
    socket->Connect(u"d", 1, nullptr, 0);
    const uint8_t tail[5] = {0, 1, 'h', 0, 1};
    // A 21-byte payload: sixteen bytes of value 7, then the five of tail. This answer has to be
    // delivered before the data frames.
    std::vector<uint8_t> hello(16 + sizeof tail, 7);
    std::copy(tail, tail + sizeof tail, hello.begin() + 16);
    client.Answer(MakeBuffer(Frame(2, hello)));
    std::vector<uint8_t> body;
    std::vector<uint8_t> piece(2 + kPiece, 0x5A);
    piece[0] = 0;
    piece[1] = 1;  // stream 1
    // A frame is 4,110 bytes, so 255 of them give 1,048,050, just short of kBody, and the loop
    // stops at 256. They carry 256 * 4,096 = 1,048,576 data bytes, the same amount the baseline
    // copies.
    while (body.size() < kBody) {
      std::vector<uint8_t> f = Frame(5, piece);
      body.insert(body.end(), f.begin(), f.end());
    }
    KVET::CComPtr<IBuffer> answer = MakeBuffer(body);
    KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket.Get());
    std::vector<uint8_t> out(kRead);
    for (auto _ : state) {
      // Answer uses up the stored request, so each pass relies on the tunnel having sent its next
      // poll since the one before.
      client.Answer(answer);
      int32_t got = 0;
      // Drains the socket until a read fails or brings nothing, so that no data carries over into
      // the next pass.
      while (SUCCEEDED(input->Read(kRead, out.data(), &got)) && got > 0) {
        benchmark::DoNotOptimize(out.data());
      }
      QuibDispatchMessages(-1);
    }
    // Counts the whole body, 1,052,160 bytes with the frame headers and stream numbers, slightly
    // more than the baseline's 1,048,576.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
    socket.Release();
    tunnel.Release();
  }
  // The client outlives the runtime in this function, so its two smart pointers are emptied by
  // hand before DwemUninitialize.
  client.pending.Release();
  client.ok.Release();
  DwemUnregisterClassObject(CLSID_HttpClient);
  DwemUninitialize();
}
BENCHMARK(BM_TunnelMonitorBody);

void BM_TunnelMonitorBody_Baseline_FloorMemcpy(benchmark::State& state) {
  std::vector<uint8_t> source(kBody, 0x5A), out(kRead);
  for (auto _ : state) {
    // Sixteen copies of 64 KB; kBody is a multiple of kRead, so the last one ends exactly at the
    // end of source.
    for (size_t at = 0; at < source.size(); at += kRead) {
      memcpy(out.data(), source.data() + at, kRead);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody));
}
BENCHMARK(BM_TunnelMonitorBody_Baseline_FloorMemcpy);

}  // namespace
