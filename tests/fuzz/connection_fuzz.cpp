// libFuzzer target: what a host sends on a server connection. A real connection with its
// real services (group 1 handled by the connection itself, other groups by recording
// managers) runs on a recording GIRT stream and manual timers, in a test session whose
// self-information, warning and buddy-art handling is the session's own. The input's
// frames reach the connection's stream-owner side as the stream delivers them: each
// goes through the service's ProcessData (KEMO header, request contexts) to the
// group's handler.
//
// Input: one options byte (bit 0 primary connection, bit 1 client-side rate monitors,
// bit 2 automatic reconnect with every group willing, bit 3 no sign-on frame from the
// peer), then frames, each a U16 big-endian word and bytes:
// - 0x0000: ten seconds of virtual time pass (start-up limit, request time-outs, retries);
// - 0x8000 | n: the link signs off with an n-byte reason (n = 0: it is lost instead);
// - n: a KEMO command of n bytes. A request id whose upper half is 0x7FFF stands for
//   the id the client last sent with that group and lower half (the client's own ids
//   are random), so that answers can find their requests.
//
// Any read outside a buffer, leak or crash is a finding, and so is an object left alive
// once the connection and the session are released.
#include <stdlib.h>

#include "core/component/core_module.h"
#include "core/net/error.h"
#include "runtime/message_queue.h"
#include "tests/core/session/session_harness.h"
#include "tests/support/manual_timer.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using SessionTest::TFakeStream;
using SessionTest::TFakeStreamFactory;

constexpr uint8_t kOptionPrimary = 0x01;
constexpr uint8_t kOptionClientRateMonitors = 0x02;
constexpr uint8_t kOptionReconnect = 0x04;
constexpr uint8_t kOptionNoSignOn = 0x08;
constexpr uint16_t kSignOffBit = 0x8000;
constexpr uint16_t kStandInIdHalf = 0x7FFF;
constexpr uint32_t kTimeStepMs = 10000;

ZoltTest::TManualTimers* g_timers = nullptr;

// The test session with the session's own handling of what the host says about the user.
class TFuzzSession : public SessionTest::TTestSession {
 public:
  HRESULT CreateServiceAndManager(int32_t group, bool keep, IServiceInternal** service,
                                  IManager** manager) override {
    HRESULT hr = TTestSession::CreateServiceAndManager(group, keep, service, manager);
    if (SUCCEEDED(hr) && reconnect) (*service)->SetReconnect(true);
    return hr;
  }
  HRESULT UpdateUserInfo(IConnectionInternal* connection, IBuffer* data,
                         bool unsolicited) override {
    TTestSession::UpdateUserInfo(connection, data, unsolicited);
    return ZOLT::TSession::UpdateUserInfo(connection, data, unsolicited);
  }
  HRESULT OnWarning(int32_t percent, IUser* warner) override {
    TTestSession::OnWarning(percent, warner);
    return ZOLT::TSession::OnWarning(percent, warner);
  }
  HRESULT OnPixoUpdate(int32_t count, const SPixoUpdate* records, IUnknown* context) override {
    TTestSession::OnPixoUpdate(count, records, context);
    return ZOLT::TSession::OnPixoUpdate(count, records, context);
  }
  bool reconnect = false;
};

uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The last request id the client sent with group and lower half (0 when none).
uint32_t SentId(const TFakeStream& stream, uint16_t group, uint16_t lower) {
  uint32_t id = 0;
  for (const Bytes& sent : stream.sent) {
    if (sent.size() < 10 || U16At(sent.data()) != group || U16At(sent.data() + 8) != lower)
      continue;
    id = (uint32_t{U16At(sent.data() + 6)} << 16) | lower;
  }
  return id;
}

void Deliver(IGirtStreamOwner* owner, TFakeStream& stream, Bytes command) {
  if (command.size() >= 10 && U16At(&command[6]) == kStandInIdHalf) {
    const uint32_t id = SentId(stream, U16At(&command[0]), U16At(&command[8]));
    for (int i = 0; i < 4; ++i) command[6 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  }
  owner->ProcessData(&stream, SessionTest::MakeBuffer(command));
}

void SignOff(IGirtStreamOwner* owner, TFakeStream& stream, const Bytes& reason) {
  if (!reason.empty()) {
    owner->OnDisconnect(&stream, SessionTest::MakeBuffer(reason), nullptr);
    return;
  }
  CComPtr<IError> lost;
  KemoMakeError(ErrorCategory_Socket, 1, &lost);
  owner->OnDisconnect(&stream, nullptr, lost);
}

void Run(uint8_t options, const uint8_t* data, size_t size) {
  TFakeStreamFactory streams;
  if (DwemRegisterClassObject(CLSID_GirtStream, &streams) != S_OK) abort();
  KVET::CComObject<TFuzzSession>* session = nullptr;
  if (FAILED(KVET::CComObject<TFuzzSession>::CreateInstance(&session))) abort();
  CComPtr<ISessionInternal> sessionRef = static_cast<ISessionInternal*>(session);
  session->reconnect = (options & kOptionReconnect) != 0;
  session->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0);
  session->SetFlags((options & kOptionClientRateMonitors ? SessionFlags_ClientRateMonitors : 0) |
                    (options & kOptionReconnect ? SessionFlags_AutoReconnect : 0));
  {
    CComPtr<IConnectionInternal> connection;
    if (DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                 reinterpret_cast<void**>(&connection)) != S_OK ||
        connection->Init(sessionRef, false, false) != S_OK)
      abort();
    if (options & kOptionPrimary) session->primary = connection;
    CComPtr<ITicket> ticket;
    const uint8_t cookie[4] = {1, 2, 3, 4};
    if (DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)) !=
            S_OK ||
        ticket->Init(u"127.0.0.1", 5190, 4, cookie) != S_OK ||
        connection->Connect(ticket, nullptr, nullptr) != S_OK || !streams.last)
      abort();
    KVET::CComQIPtr<IGirtStreamOwner, &IID_IGirtStreamOwner> owner(
        static_cast<IUnknown*>(connection.Get()));
    if (!owner) abort();
    if (!(options & kOptionNoSignOn)) owner->OnConnect(streams.last, SessionTest::MakeBuffer({0, 0, 0, 1}));
    for (size_t pos = 0; size - pos >= 2;) {
      const uint16_t word = U16At(data + pos);
      pos += 2;
      const size_t length = word & ~kSignOffBit;
      const size_t taken = length < size - pos ? length : size - pos;
      const Bytes bytes(data + pos, data + pos + taken);
      pos += taken;
      // The stream of the link now, if it still tells the connection.
      TFakeStream* stream = streams.last;
      if (word == 0) {
        g_timers->Advance(kTimeStepMs);
      } else if (stream->owner && (word & kSignOffBit)) {
        SignOff(owner, *stream, bytes);
      } else if (stream->owner) {
        Deliver(owner, *stream, bytes);
      }
      QuibDispatchMessages(-1);
    }
    connection->Disconnect();
    session->primary = nullptr;
  }
  session->ReleaseAll();
  sessionRef.Release();
  QuibDispatchMessages(-1);
  DwemUnregisterClassObject(CLSID_GirtStream);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the session
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  if (DwemInitialize(nullptr) != S_OK) return 1;
  g_timers = new ZoltTest::TManualTimers();
  return g_timers->Registered() == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  Run(data[0], data + 1, size - 1);
  return 0;
}
