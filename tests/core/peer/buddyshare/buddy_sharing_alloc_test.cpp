// A whole sharing exchange between two users of the message switch, run once per
// allocation with that one allocation refused (the counting allocator is the runtime's
// allocator from DwemInitialize on): Alice sends two groups with a friendly name, Bob
// reads them and accepts. Every run must neither crash nor tell a listener more than
// one end, and must leave no core object and no block behind once released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/core_alloc_sweep.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/message_fixture.h"
#include "tests/support/tolv_switch.h"

namespace {

using KVET::CComPtr;
using QuibTest::TAllocationCounter;

// Counts the connected and closed states a session reports, so that RunOnce can tell a second end
// from a first. It lives on the stack of a run, hence the fixed reference counts: Release never
// deletes it.
class TEnds : public IBuddySharingSessionListener {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<IBuddySharingSessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IBuddySharingSession*, RendezvousState state, IError*) override {
    if (state == RendezvousState_Closed) ++ends;
    if (state == RendezvousState_Connected) ++accepted;
    return S_OK;
  }
  int ends = 0;
  int accepted = 0;
};

// A session that fails to take the listener is left without one: the counts then stay 0, which the
// checks for a second end accept.
void Listen(IBuddySharingSession* session, TEnds* ends) {
  CComPtr<IListenable> listenable;
  if (SUCCEEDED(session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)))) {
    listenable->RegisterListener(GUID_NULL, ends);
  }
}

// Fills and sends Alice's session; false when a step fails.
bool SendGroups(IBuddySharingAgent* agent, IBuddySharingSession* session) {
  CComPtr<IStringList> names;
  CComPtr<IObjectList> buddies;
  CComPtr<IBuddyShareInfo> dave;
  // The chain stops at the first failure, so no call runs on a pointer that an earlier refused
  // allocation left null.
  if (FAILED(CreateStringList(&names)) || FAILED(names->AddString(u"ann")) ||
      FAILED(CreateObjectList(&buddies)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_BuddyShareInfo, IID_IBuddyShareInfo,
                                      reinterpret_cast<void**>(&dave))) ||
      FAILED(dave->SetUserName(u"dave")) || FAILED(dave->SetFriendlyName(u"Dave")) ||
      FAILED(buddies->AddObject(dave))) {
    return false;
  }
  // One group goes in by names alone and one with buddy records, so that the allocations of both
  // ways are swept.
  return SUCCEEDED(session->AddGroup(u"Friends", names)) &&
         SUCCEEDED(session->AddGroupWithInfo(u"Work", buddies)) &&
         SUCCEEDED(agent->SendGroups(session, u"Bob"));
}

// Discards what it reads; the getters run for the allocations they make. A failed count leaves 0
// and skips the loop, and a name is freed only when its getter succeeded.
void ReadGroups(IBuddySharingSession* session) {
  int32_t count = 0;
  session->GetGroupCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    char16_t* name = nullptr;
    CComPtr<IStringList> users;
    if (SUCCEEDED(session->GetGroup(i, &name, &users))) QuibFreeString(name);
  }
}

// Allocations of the latest run from start-up to the end of the scenario, written by RunOnce.
// Signing on is counted too, though no refusal is armed by then.
long g_scenarioAllocations = 0;

// One run; returns what went wrong (empty when sound).
std::string RunOnce(long failAt) {
  TAllocationCounter::Reset();
  if (DwemInitialize(&TAllocationCounter::Host()) != S_OK) return "start-up failed";
  const long startup = TAllocationCounter::Allocations();
  std::string failure;
  {
    ZoltTest::TTolvSwitch net;
    ZoltTest::TTolvEndpoint* alice = net.SignOn(u"Alice");
    ZoltTest::TTolvEndpoint* bob = net.SignOn(u"Bob");
    // Armed only once both users are signed on, so that the refusal falls into the exchange. A
    // negative failAt runs it with nothing refused.
    if (failAt >= 0) TAllocationCounter::FailOnceAfter(failAt);
    TEnds aliceEnds;
    TEnds bobEnds;
    PeerTest::TListenerRecorder proposals;
    CComPtr<IBuddySharingAgent> aliceAgent;
    CComPtr<IBuddySharingAgent> bobAgent;
    CComPtr<IRendezvousChannel> bobChannel;
    CComPtr<IListenable> bobListenable;
    CComPtr<IBuddySharingSession> sent;
    CComPtr<IBuddySharingSession> received;
    if (SUCCEEDED(alice->GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent,
                                  reinterpret_cast<void**>(&aliceAgent))) &&
        SUCCEEDED(bob->GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent,
                                reinterpret_cast<void**>(&bobAgent))) &&
        SUCCEEDED(
            bob->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&bobChannel))) &&
        SUCCEEDED(bobChannel->QueryInterface(IID_IListenable,
                                             reinterpret_cast<void**>(&bobListenable))) &&
        SUCCEEDED(bobListenable->RegisterListener(GUID_NULL, &proposals)) &&
        SUCCEEDED(aliceAgent->CreateSession(&sent))) {
      Listen(sent, &aliceEnds);
      const bool wasSent = SendGroups(aliceAgent, sent);
      net.Flush();
      if (!proposals.received.empty() &&
          SUCCEEDED(bobAgent->ReceiveProposal(proposals.received.back(), &received))) {
        Listen(received, &bobEnds);
        ReadGroups(received);
        received->Accept();
        net.Flush();
      }
      // Only the run without a refusal has to get through; otherwise a broken scenario would let
      // the whole sweep pass while exercising nothing.
      if (failAt < 0 && (!wasSent || aliceEnds.accepted != 1 || bobEnds.accepted != 1)) {
        failure = "the scenario did not run";
      }
    }
    if (aliceEnds.ends > 1 || bobEnds.ends > 1) failure = "a session ended twice";
    if (aliceEnds.accepted > 1 || bobEnds.accepted > 1) failure = "a session was accepted twice";
    // Disarmed before the clean-up, so that a refusal not yet used up cannot strike there.
    TAllocationCounter::FailAfter(-1);
    g_scenarioAllocations = TAllocationCounter::Allocations() - startup;
    // Sessions and proposals go while the switch still exists, and the last flush delivers what
    // their release may have queued.
    sent.Release();
    received.Release();
    proposals.Clear();
    if (bobListenable) bobListenable->UnregisterListener(GUID_NULL, &proposals);
    net.Flush();
  }
  // Called after the block, when the switch, the agents and the sessions are gone, so that
  // whatever remains counts as left behind.
  return QuibTest::EndSweepRun(failure);
}

TEST(BuddySharingAllocSweep, EveryRefusedAllocationEndsSoundly) {
  QuibTest::TTempHome home;
  QuibTest::SweepEveryAllocation(RunOnce, g_scenarioAllocations, 50);
}

}  // namespace
