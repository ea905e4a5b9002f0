// The in-process half of a hosted message session and the stream handshake of an
// authenticated rendezvous session, run once per allocation with that one allocation
// refused: the host links its own user, who joins, sends a public message to itself,
// asks for an eject of a stranger and is shut down; a wrapper answers a request and
// opens. Every run must neither crash nor leave a core object or a block behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/auth_rendezvous_session.h"
#include "core/peer/generic/ms_server.h"
#include "tests/support/core_stream_doubles.h"
#include "tests/support/core_alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"

namespace {

using KVET::CComPtr;
using QuibTest::TAllocationCounter;
using ZOLT::TMSConnection;

// The own user's side: counts what the host sends it.
class TCountingOwner : public ZOLT::TMSConnectionOwner {
 public:
  void OnStateChange(TMSConnection*, RendezvousState state, IError*) override {
    if (state == RendezvousState_Connected) ++online;
  }
  void OnKemoArrival(TMSConnection*, const ZOLT::TKemoHeader& header, IBuffer*, uint16_t,
                     IUnknown*) override {
    ++commands;
    if (header.type == 0x0006) ++messages;
  }
  int online = 0;
  int commands = 0;
  int messages = 0;
};

void HostedSession(bool complete) {
  CComPtr<TMSConnection> own;
  CComPtr<ZOLT::TMSServer> host;
  TCountingOwner owner;
  if (FAILED(TMSConnection::Create(false, nullptr, nullptr, nullptr, &own))) return;
  own->SetScreenName(u"Host");
  own->SetOwner(&owner);
  if (SUCCEEDED(ZOLT::TMSServer::Create(own, &host))) {
    QuibDispatchMessages(-1);
    CComPtr<IBuffer> payload;
    if (SUCCEEDED(CreateKemoPayload(&payload))) {
      const uint8_t cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      payload->PutBlock(8, cookie);
      payload->PutU16(3);
      KemoPutEmptyTlv(payload, 1);
      KemoPutEmptyTlv(payload, 6);
      own->SendKemo(TMSConnection::kSessionFamily, 0x0005, payload, nullptr);
    }
    payload.Release();
    if (SUCCEEDED(CreateKemoPayload(&payload)) && SUCCEEDED(payload->PutUtf8Name(u"Nobody")))
      own->SendKemo(TMSConnection::kSessionFamily, 0x0024, payload, nullptr);
    QuibDispatchMessages(-1);
    host->Shutdown();
    QuibDispatchMessages(-1);
  }
  if (complete) {
    EXPECT_EQ(owner.online, 1);
    EXPECT_EQ(owner.messages, 1);
    EXPECT_GE(owner.commands, 5);  // joined, information, message, two replies
  }
  own->SetOwner(nullptr);
}

void Handshake(bool complete) {
  ZoltTest::TFakeInputStream input;
  ZoltTest::TFakeOutputStream output;
  using TWrapper = KVET::CComObject<ZOLT::TAuthRendezvousSession::TStream>;
  TWrapper* made = nullptr;
  if (FAILED(TWrapper::CreateInstance(&made)) || !made) return;
  CComPtr<TWrapper> wrapper(made);
  ZOLT::TAuthRendezvousSession::TDigest digest{};
  wrapper->Init(nullptr, true, &input, &output, digest,
               ZOLT::TAuthRendezvousSession::kDefaultHandshakeLimitMs);
  std::vector<uint8_t> request = {5, 1, 0, 3, 20};
  request.resize(27, 0);
  input.Feed(request);
  input.Notify();
  if (complete) {
    EXPECT_EQ(wrapper->State(), ZOLT::TAuthRendezvousSession::TStream::kOpen);
    EXPECT_EQ(output.bytes.size(), 10u);
  }
  wrapper->Detach();
  CComPtr<IRendezvousSession> session;
  ZOLT::TAuthRendezvousSession::Create(&session);
}

long g_messageSessionAllocations = 0;

std::string RunMessageSessionOnce(long failAt) {
  TAllocationCounter::Reset();
  if (DwemInitialize(&TAllocationCounter::Host()) != S_OK) return "start-up failed";
  const long startup = TAllocationCounter::Allocations();
  if (failAt >= 0) TAllocationCounter::FailOnceAfter(failAt);
  HostedSession(failAt < 0);
  Handshake(failAt < 0);
  TAllocationCounter::FailAfter(-1);
  g_messageSessionAllocations = TAllocationCounter::Allocations() - startup;
  return QuibTest::EndSweepRun("");
}

TEST(MessageSessionAllocSweep, EveryRefusedAllocationEndsSoundly) {
  QuibTest::TTempHome home;
  QuibTest::SweepEveryAllocation(RunMessageSessionOnce, g_messageSessionAllocations, 20);
}

}  // namespace
