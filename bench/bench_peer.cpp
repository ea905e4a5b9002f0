// The STUN codec and the TURN client socket through the core library: a 1000-byte Send
// Request encoded with MESSAGE-INTEGRITY and loaded and verified again, beside HMAC-SHA1
// alone over the same bytes (libcrypto); and datagram round trips through a relay
// socket in TURN mode, via the tests' scripted relay server to a peer that echoes, beside
// the same round trip of a plain UDP socket through the same relay (its active
// destination set once), and a plain UDP echo thread as the floor.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/bench_dispatch.h"
#include "bench/bench_runtime.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/peer_socket.h"
#include "interfaces/peer_stun.h"
#include "tests/core/peer/peer_socket_recorder.h"
#include "tests/support/turn_server.h"

namespace {

using PeerTest::TBytes;

constexpr int32_t kPayload = 1000;
constexpr int32_t kDatagram = 512;
const uint8_t kKey[] = {'k', 'e', 'y', '-', '1', '6', '-', 'b', 'y', 't', 'e', 's', '.', '.', '.', '.'};

using ZoltBench::RunUntil;
using ZoltBench::TRuntime;

// One signed Send Request with USERNAME, DESTINATION-ADDRESS and kPayload bytes of DATA.
HRESULT EncodeSigned(IBuffer* payload, IBuffer** out) {
  KVET::CComPtr<IStunMessage> message;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                        reinterpret_cast<void**>(&message));
  if (SUCCEEDED(hr)) hr = message->SetType(StunMessageType_SendRequest);
  if (SUCCEEDED(hr)) hr = message->SetRequestId(0x01020304);
  if (SUCCEEDED(hr)) hr = message->SetStringAttribute(StunAttribute_Username, u"someone ");
  if (SUCCEEDED(hr)) hr = message->SetAddressAttribute(StunAttribute_DestinationAddress, u"127.0.0.1", 4000);
  if (SUCCEEDED(hr)) hr = message->SetBufferAttribute(StunAttribute_Data, payload);
  if (SUCCEEDED(hr)) hr = message->EnableIntegrity(sizeof kKey, kKey);
  return SUCCEEDED(hr) ? KemoDumpObject(message, 0, out) : hr;
}

TBytes Payload() {
  TBytes bytes(kPayload);
  for (int32_t i = 0; i < kPayload; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

void BM_Stun_EncodeWithIntegrity(benchmark::State& state) {
  TRuntime runtime;
  const TBytes data = Payload();
  KVET::CComPtr<IBuffer> payload;
  if (!runtime.ok || FAILED(CreateBuffer(kPayload, data.data(), &payload))) {
    state.SkipWithError("no runtime");
    return;
  }
  int32_t size = 0;
  for (auto _ : state) {
    KVET::CComPtr<IBuffer> bytes;
    if (FAILED(EncodeSigned(payload, &bytes))) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes->GetTotalBytes(&size);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Stun_EncodeWithIntegrity);

void BM_Stun_LoadAndVerify(benchmark::State& state) {
  TRuntime runtime;
  const TBytes data = Payload();
  KVET::CComPtr<IBuffer> payload, encoded;
  if (!runtime.ok || FAILED(CreateBuffer(kPayload, data.data(), &payload)) ||
      FAILED(EncodeSigned(payload, &encoded))) {
    state.SkipWithError("no message");
    return;
  }
  int32_t size = 0;
  encoded->GetTotalBytes(&size);
  for (auto _ : state) {
    KVET::CComPtr<IStunMessage> message;
    encoded->SetPosition(0);
    if (FAILED(KemoMakeObject(CLSID_StunMessage, encoded, 0, IID_IStunMessage,
                              reinterpret_cast<void**>(&message))) ||
        FAILED(message->VerifyIntegrity(sizeof kKey, kKey))) {
      state.SkipWithError("load or verify failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Stun_LoadAndVerify);

// The baseline: the MAC alone over the bytes a signed 1000-byte Send Request covers,
// keyed afresh each time on a context fetched once (libcrypto's fast path).
void BM_Stun_Baseline_HmacSha1(benchmark::State& state) {
  const TBytes data(kPayload + 44, 0x5A);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  for (auto _ : state) {
    if (!context || !EVP_MAC_init(context, kKey, sizeof kKey, params) ||
        !EVP_MAC_update(context, data.data(), data.size()) ||
        !EVP_MAC_final(context, mac, &length, sizeof mac)) {
      state.SkipWithError("no HMAC");
      break;
    }
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(hmac);
}
BENCHMARK(BM_Stun_Baseline_HmacSha1);

// Round trips of one datagram: the relay socket writes it, the server relays it to the
// peer, the peer sends it back to the relay port and the socket reads it.
void BM_TurnRoundTrip(benchmark::State& state) {
  TRuntime runtime;
  if (!runtime.StartedFor(state)) return;
  {
    PeerTest::TTurnServer server;
    const int peer = PeerTest::BindUdp("127.0.0.1");
    PeerTest::TPeerSocketRecorder recorder;
    PeerTest::RendezvousPtr socket;
    const GUID service{};
    bool ready = SUCCEEDED(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IRendezvousSocket,
                                                    reinterpret_cast<void**>(&socket))) &&
                 SUCCEEDED(socket->Init(u"127.0.0.1", server.Port(), u"abc", service,
                                        RendezvousRelayMode_Turn));
    if (ready) {
      recorder.Attach(socket);
      ready = SUCCEEDED(socket->Listen(0, PeerTest::CookieOf(1), u"127.0.0.1", false)) &&
              RunUntil([&] { return recorder.Saw("listening"); }, 5) &&
              SUCCEEDED(socket->Connect(u"127.0.0.1", PeerTest::UdpPort(peer), PeerTest::CookieOf(1),
                                        nullptr, 0)) &&
              SUCCEEDED(PeerTest::WriteText(socket, "first"));
      // The first Send Response sets the active destination; its 3000 ms lock passes.
      const auto unlocked = std::chrono::steady_clock::now() + std::chrono::milliseconds(3300);
      ready = ready && RunUntil([&] {
                PeerTest::ReadAll(socket);
                return std::chrono::steady_clock::now() > unlocked;
              }, 5);
      TBytes drop;
      sockaddr_in from{};
      while (PeerTest::ReceiveUdp(peer, &drop, &from, 0)) {
      }
    }
    const std::string datagram(kDatagram, 'd');
    const sockaddr_in relay = PeerTest::AddressOf("127.0.0.1", server.RelayPort());
    for (auto _ : state) {
      if (!ready) break;
      TBytes got;
      sockaddr_in from{};
      if (FAILED(PeerTest::WriteText(socket, datagram)) ||
          !PeerTest::ReceiveUdp(peer, &got, &from, 2000)) {
        ready = false;
        break;
      }
      PeerTest::SendUdp(peer, got, relay);
      size_t back = 0;
      if (!RunUntil([&] { return (back += PeerTest::ReadAll(socket).size()) >= kDatagram; }, 2)) {
        ready = false;
        break;
      }
    }
    if (!ready) state.SkipWithError("the relay path failed");
    state.SetItemsProcessed(state.iterations());
    if (socket) {
      recorder.Detach(socket);
      socket->Close();
    }
    close(peer);
  }
}
BENCHMARK(BM_TurnRoundTrip)->UseRealTime();

// The baseline: a plain UDP socket makes the peer its active destination at the same
// relay, then each datagram goes the same way: to the relay, on to the peer, back to
// the relay port and to the socket.
void BM_TurnRoundTrip_Baseline_UdpThroughTheRelay(benchmark::State& state) {
  PeerTest::TTurnServer server;
  const int peer = PeerTest::BindUdp("127.0.0.1");
  const int client = PeerTest::BindUdp("127.0.0.1");
  const sockaddr_in to = PeerTest::AddressOf("127.0.0.1", server.Port());
  const sockaddr_in relay = PeerTest::AddressOf("127.0.0.1", server.RelayPort());
  PeerTest::TStunWire destination;
  destination.type = 0x0006;  // Set Active Destination
  destination.id = 1;
  destination.AddAddress(0x0011, "127.0.0.1", static_cast<uint16_t>(PeerTest::UdpPort(peer)));
  PeerTest::SendUdp(client, destination.Encode(true, true), to);
  TBytes answer;
  sockaddr_in from{};
  bool ready = PeerTest::ReceiveUdp(client, &answer, &from, 2000);
  const TBytes datagram(kDatagram, 'd');
  for (auto _ : state) {
    TBytes got;
    if (!ready) break;
    PeerTest::SendUdp(client, datagram, to);
    ready = PeerTest::ReceiveUdp(peer, &got, &from, 2000);
    if (ready) PeerTest::SendUdp(peer, got, relay);
    ready = ready && PeerTest::ReceiveUdp(client, &got, &from, 2000);
  }
  if (!ready) state.SkipWithError("the relay path failed");
  state.SetItemsProcessed(state.iterations());
  close(peer);
  close(client);
}
BENCHMARK(BM_TurnRoundTrip_Baseline_UdpThroughTheRelay)->UseRealTime();

// The floor: the same datagram to a thread that echoes it back, no relay between.
void BM_TurnRoundTrip_Baseline_FloorUdpEcho(benchmark::State& state) {
  const int echo = PeerTest::BindUdp("127.0.0.1");
  const int client = PeerTest::BindUdp("127.0.0.1");
  std::atomic<bool> stopping{false};
  std::thread echoer([&] {
    while (!stopping) {
      TBytes data;
      sockaddr_in from{};
      if (PeerTest::ReceiveUdp(echo, &data, &from, 20)) PeerTest::SendUdp(echo, data, from);
    }
  });
  const TBytes datagram(kDatagram, 'd');
  const sockaddr_in to = PeerTest::AddressOf("127.0.0.1", PeerTest::UdpPort(echo));
  for (auto _ : state) {
    PeerTest::SendUdp(client, datagram, to);
    TBytes got;
    sockaddr_in from{};
    if (!PeerTest::ReceiveUdp(client, &got, &from, 2000)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  stopping = true;
  echoer.join();
  close(echo);
  close(client);
}
BENCHMARK(BM_TurnRoundTrip_Baseline_FloorUdpEcho)->UseRealTime();

}  // namespace
