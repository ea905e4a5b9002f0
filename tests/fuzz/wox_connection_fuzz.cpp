// libFuzzer target: what a login host sends on the login-host connection. The real
// connection runs on recording GIRT streams and manual timers; the host's sign-on
// announces YIR mode (unless the options say not), and the input's packets reach the
// connection's stream-owner side as the stream would deliver them: control commands
// (configuration scan, session tokens, redirects, pause and resume) and packets for
// the owner. A lost link lets the retry run and the next stream sign on.
//
// Input: one options byte (bit 0 no retransmission, bit 1 a ticket is held, bit 2 the
// host announces no YIR mode), then packets, each a U16 big-endian length and bytes;
// length 0 loses the link and lets ten seconds of virtual time pass.
//
// Any read outside a buffer, leak or crash is a finding, and so is an object left alive
// once the connection is released.
#include <stdlib.h>

#include "core/component/core_module.h"
#include "core/net/error.h"
#include "interfaces/signon_wox.h"
#include "runtime/message_queue.h"
#include "tests/core/session/session_harness.h"
#include "tests/support/manual_timer.h"
#include "tests/support/component_doubles.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using SessionTest::TFakeStream;
using SessionTest::TFakeStreamFactory;

constexpr uint32_t kTimeStepMs = 10000;

// Takes what the connection reports and does nothing with it.
class TQuietOwner : public ZoltTest::TStackNoInterface<IWoxConnectionOwner> {
 public:
  HRESULT OnStateChange(IWoxConnection*, WoxState, IError*) override { return S_OK; }
  HRESULT ProcessPacket(unsigned short, IBuffer*) override { return S_OK; }
};

// Signs on every stream the connection made that has not signed on yet.
void SignOnNewStreams(TFakeStreamFactory& streams, size_t* signedOn, bool yir) {
  // U32 version, then the host's TLVs: TLV 2 announces YIR mode.
  const Bytes hostSignOn = yir ? Bytes{0, 0, 0, 1, 0, 2, 0, 0} : Bytes{0, 0, 0, 1};
  while (*signedOn < streams.made.size()) {
    TFakeStream* stream = streams.made[(*signedOn)++];
    if (!stream->owner) continue;
    CComPtr<IBuffer> signOn = SessionTest::MakeBuffer(hostSignOn);
    signOn->SetPosition(4);
    stream->owner->OnConnect(stream, signOn);
  }
}

void Run(uint8_t options, const uint8_t* data, size_t size, ZoltTest::TManualTimers& timers) {
  TFakeStreamFactory streams;
  if (DwemRegisterClassObject(CLSID_GirtStream, &streams) != S_OK) abort();
  TQuietOwner owner;
  {
    CComPtr<IWoxConnection> connection;
    if (DwemCreateSimpleInstance(CLSID_WoxConnection, IID_IWoxConnection,
                                 reinterpret_cast<void**>(&connection)) != S_OK)
      abort();
    connection->SetOwner(&owner);
    const uint32_t flags = (options & 1) ? WoxConnectionFlags_NoRetransmit : 0;
    if (connection->Connect(u"127.0.0.1", 5190, nullptr, flags) != S_OK) abort();
    if (options & 2) connection->SetTicket(SessionTest::MakeBuffer({1, 2, 3, 4}));
    const bool yir = !(options & 4);
    size_t signedOn = 0;
    SignOnNewStreams(streams, &signedOn, yir);
    for (size_t pos = 0; size - pos >= 2;) {
      const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      const size_t taken = length < size - pos ? length : size - pos;
      TFakeStream* stream = streams.last;
      if (!stream || !stream->owner) break;
      if (taken == 0) {
        CComPtr<IError> lost;
        KemoMakeError(ErrorCategory_Socket, 1, &lost);
        stream->owner->OnDisconnect(stream, nullptr, lost);
        timers.Advance(kTimeStepMs);
      } else {
        stream->owner->ProcessData(stream, SessionTest::MakeBuffer(Bytes(data + pos, data + pos + taken)));
      }
      pos += taken;
      QuibDispatchMessages(-1);
      SignOnNewStreams(streams, &signedOn, yir);
    }
    connection->SetOwner(nullptr);
    connection->Disconnect();
  }
  DwemUnregisterClassObject(CLSID_GirtStream);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the connection
}

ZoltTest::TManualTimers* g_timers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  if (DwemInitialize(nullptr) != S_OK) return 1;
  g_timers = new ZoltTest::TManualTimers();
  return g_timers->Registered() == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  Run(data[0], data + 1, size - 1, *g_timers);
  return 0;
}
