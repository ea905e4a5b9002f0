// libFuzzer target: the relay client socket (a relayed rendezvous socket in mode 3) fed
// its server's datagrams. The target plays the server on a loopback UDP socket: the
// socket allocates, and the input is a series of steps, each one byte of kind and then
// its bytes:
//   0 raw datagram: 2-byte length, the bytes (a 20-byte header gets the last request's
//     transaction id when bit 3 of the kind is set);
//   1 built message: 2-byte type, then attributes until the step's length runs out
//     (1 byte kind: 0 LIFETIME, 1 BANDWIDTH, 2 ERROR-CODE with 4 bytes; 3 MAPPED-ADDRESS,
//     4 REMOTE-ADDRESS with 4 address and 2 port bytes; 5 DATA with 1 length byte),
//     answering the request numbered by the next byte (from the latest back) and signed
//     with the empty key when bit 3 of the kind is set; 2-byte step length first;
//   2 the reader connects to the peer 127.0.0.2:4000 (once allocated) and writes 8 bytes;
//   3 the clock moves by (next byte + 1) x 100 ms.
// After each step the socket reads what arrived and the clock moves 1 ms (a request's
// first attempt). Any read outside a buffer, leak or
// crash is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/peer/proxied_rendezvous_socket.h"
#include "core/peer/turn_socket.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_socket.h"
#include "interfaces/peer_stun.h"
#include "runtime/alloc_string.h"
#include "tests/support/manual_timer.h"

namespace {

const GUID kService = {0x09461345, 0x4C7F, 0x11D1, {0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

int g_server = -1;
uint16_t g_serverPort = 0;

struct TReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Left(size_t n) const { return size - at >= n; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
};

// Reads every datagram the socket sent to the server; their transaction ids, latest last.
void Drain(std::vector<std::vector<uint8_t>>* ids, sockaddr_in* client) {
  for (;;) {
    uint8_t datagram[2048];
    socklen_t length = sizeof *client;
    const ssize_t got = recvfrom(g_server, datagram, sizeof datagram, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(client), &length);
    if (got < 0) return;
    if (got >= 20) ids->emplace_back(datagram + 4, datagram + 20);
  }
}

ZOLT::TTurnSocket* TurnOf(IRendezvousSocket* socket) {
  KVET::CComQIPtr<IProxiedRendezvousSocket, &IID_IProxiedRendezvousSocket> proxied(socket);
  return proxied ? static_cast<ZOLT::TProxiedRendezvousSocket*>(proxied.Get())->Turn() : nullptr;
}

// The socket takes what arrived, as its reader would.
void ReadArrived(IRendezvousSocket* socket) {
  ZoltTest::TManualTimers::DispatchAll();
  ZOLT::TTurnSocket* turn = TurnOf(socket);
  if (!turn) return;
  KVET::CComPtr<ISocket> hold(static_cast<ISocket*>(turn));
  for (int i = 0; i < 8; ++i) {
    uint8_t data[2048];
    int32_t count = 0;
    if (FAILED(turn->Recv(sizeof data, data, &count)) || count <= 0) break;
  }
  ZoltTest::TManualTimers::DispatchAll();
}

bool Build(TReader& in, size_t length, const std::vector<std::vector<uint8_t>>& ids,
           bool sign, std::vector<uint8_t>* out) {
  KVET::CComPtr<IStunMessage> message;
  if (FAILED(DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                      reinterpret_cast<void**>(&message))))
    abort();
  const size_t end = in.at + length;
  message->SetType(static_cast<StunMessageType>(in.Word()));
  const uint8_t back = in.Byte();
  if (!ids.empty()) {
    const std::vector<uint8_t>& id = ids[ids.size() - 1 - back % ids.size()];
    message->SetRequestId((uint32_t{id[12]} << 24) | (uint32_t{id[13]} << 16) |
                          (uint32_t{id[14]} << 8) | id[15]);
  }
  static const StunAttribute kIntegers[] = {StunAttribute_Lifetime, StunAttribute_Bandwidth,
                                            StunAttribute_ErrorCode};
  while (in.at < end && in.Left(1)) {
    const uint8_t kind = in.Byte() % 6;
    if (kind < 3) {
      const uint32_t value = (uint32_t{in.Word()} << 16) | in.Word();
      message->SetIntegerAttribute(kIntegers[kind], static_cast<int32_t>(value));
    } else if (kind < 5) {
      char16_t host[16];
      char narrow[16];
      const uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte(), d = in.Byte();
      snprintf(narrow, sizeof narrow, "%u.%u.%u.%u", a, b, c, d);
      size_t i = 0;
      for (; narrow[i]; ++i) host[i] = static_cast<char16_t>(narrow[i]);
      host[i] = 0;
      message->SetAddressAttribute(kind == 3 ? StunAttribute_MappedAddress : StunAttribute_RemoteAddress,
                                   host, in.Word());
    } else {
      size_t n = in.Byte();
      if (!in.Left(n)) n = in.size - in.at;
      KVET::CComPtr<IBuffer> bytes;
      if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&bytes))))
        abort();
      if (n > 0) bytes->PutBlock(static_cast<int32_t>(n), in.data + in.at);
      in.at += n;
      message->SetBufferAttribute(StunAttribute_Data, bytes);
    }
  }
  if (sign) message->EnableIntegrity(0, nullptr);
  KVET::CComPtr<IBuffer> wire;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&wire))))
    abort();
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> dumper(message.Get());
  if (!dumper || FAILED(dumper->Dump(wire, 0))) return false;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  wire->GetTotalBytes(&total);
  wire->SetPosition(0);
  if (total <= 0 || FAILED(wire->GetPointer(total, &bytes))) return false;
  out->assign(bytes, bytes + total);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  if (DwemInitialize(nullptr) != S_OK) return 1;
  g_server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (g_server < 0 || bind(g_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(g_server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 1;
  g_serverPort = ntohs(address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto timers = std::make_unique<ZoltTest::TManualTimers>();
  {
    KVET::CComPtr<IRendezvousSocket> socket;
    if (FAILED(DwemCreateSimpleInstance(CLSID_ProxiedRendezvousSocket, IID_IRendezvousSocket,
                                        reinterpret_cast<void**>(&socket))) ||
        FAILED(socket->Init(u"127.0.0.1", g_serverPort, u"abc", kService, RendezvousRelayMode_Turn)))
      abort();
    tagKemoCookie cookie{};
    for (int i = 0; i < 8; ++i) cookie.bytes[i] = static_cast<uint8_t>(1 + i);
    std::vector<std::vector<uint8_t>> ids;
    sockaddr_in client{};
    Drain(&ids, &client);  // what an earlier input's socket left behind
    ids.clear();
    if (FAILED(socket->Listen(0, cookie, u"127.0.0.1", false))) abort();
    timers->Advance(1);  // the allocation's first attempt
    Drain(&ids, &client);
    TReader in{data, size};
    bool connected = false;
    for (int steps = 0; in.Left(1) && steps < 64; ++steps) {
      const uint8_t kind = in.Byte();
      std::vector<uint8_t> datagram;
      switch (kind & 3) {
        case 0: {
          size_t n = in.Word() % 1600;
          if (!in.Left(n)) n = in.size - in.at;
          datagram.assign(in.data + in.at, in.data + in.at + n);
          in.at += n;
          if ((kind & 8) && datagram.size() >= 20 && !ids.empty())
            memcpy(datagram.data() + 4, ids.back().data(), 16);
          break;
        }
        case 1: {
          const size_t n = in.Word() % 1600;
          if (!Build(in, n, ids, (kind & 8) != 0, &datagram)) datagram.clear();
          break;
        }
        case 2: {
          if (!connected) {
            connected = true;
            socket->Connect(u"127.0.0.2", 4000, cookie, nullptr, 0);
          }
          KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket.Get());
          int32_t written = 0;
          if (output) output->Write(8, reinterpret_cast<const uint8_t*>("to peer!"), &written);
          break;
        }
        default:
          timers->Advance((in.Byte() + 1u) * 100u);
          break;
      }
      if (!datagram.empty() && client.sin_port != 0)
        sendto(g_server, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof client);
      ReadArrived(socket);
      timers->Advance(1);  // the first attempt of a request the step made
      Drain(&ids, &client);
    }
    socket->Close();
    socket.Release();
    timers->DispatchAll();
  }
  timers.reset();
  sockaddr_in ignored{};
  std::vector<std::vector<uint8_t>> leftovers;
  Drain(&leftovers, &ignored);
  return 0;
}
