// libFuzzer target: what a peer sends a direct-IM session. Alice's real agent and
// session run on the in-process message switch; Bob's rendezvous session connects to
// her over loopback and, after one valid keep-alive that proves the rendezvous cookie,
// sends the input as raw bytes on the stream. Alice's listener takes every message and
// reads every binary part it is given, in small reads. Input: byte 0 bit 0 sets
// Alice's local flag; the rest is the stream. Any read outside a buffer, leak, crash or
// object left alive at the end is a finding.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_direct_im.h"
#include "runtime/message_queue.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_object.h"
#include "tests/support/pdc2_peer.h"
#include "tests/support/switch_pair.h"

namespace {

using KVET::CComPtr;

class TOwner
    : public ZoltTest::TStackUnknown<IRendezvousSessionOwner, &IID_IRendezvousSessionOwner> {
 public:
  HRESULT OnStateChange(IRendezvousSession*, RendezvousState state, IError*) override {
    if (state == 500) connected = true;
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState, IError*) override {
    return S_OK;
  }
  HRESULT OnDataProposal(IRendezvousSession*, IBuffer*) override { return S_OK; }
  bool connected = false;
};

class TListener : public IDirectImSessionListener, public IInputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_IDirectImSessionListener, static_cast<IDirectImSessionListener*>(this)},
      {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)})
  HRESULT OnStateChange(IDirectImSession*, RendezvousState state, IError*) override {
    if (state == 500) connected = true;
    if (state == 0) ended = true;
    return S_OK;
  }
  HRESULT OnMessageReceived(IDirectImSession*, IIm* im, int64_t, IInputStream* stream) override {
    char16_t* text = nullptr;
    im->GetText(&text);
    QuibFreeString(text);
    if (stream) stream->SetOwner(this, nullptr);
    return S_OK;
  }
  HRESULT OnInputStateChange(IDirectImSession*, InputState) override { return S_OK; }
  HRESULT OnSessionFlagsChange(IDirectImSession*, uint32_t, uint32_t) override { return S_OK; }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    uint8_t block[700];
    int32_t n = 0;
    stream->Read(sizeof block, block, &n);
    return S_OK;
  }
  HRESULT OnClosed(IInputStream* stream, IUnknown*) override {
    stream->SetOwner(nullptr, nullptr);
    return S_OK;
  }
  bool connected = false;
  bool ended = false;
};

// Dispatches until done() holds or the time is up.
template <class F>
bool RunFor(F&& done, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    uint32_t id = 0;
    void* p1 = nullptr;
    void* p2 = nullptr;
    if (QuibGetMessage(&id, &p1, &p2)) {
      QuibGiveMessage(id, p1, p2);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

void Listen(IDirectImSession* session, TListener* listener, bool on) {
  ZoltTest::ListenOn(session, static_cast<IDirectImSessionListener*>(listener), on);
}

void Run(const uint8_t* data, size_t size) {
  ZoltTest::TSwitchPair users;
  users.UseLoopbackAddresses();
  const auto& proposals = users.proposals.received;
  CComPtr<IDirectImAgent> agent;
  CComPtr<IDirectImSession> session;
  TListener listener;
  TOwner owner;
  CComPtr<IRendezvousSession> peerSession;
  std::unique_ptr<Pdc2Test::TPdc2Peer> peer;
  if (FAILED(users.alice->GetAgent(RVID_DirectIm, IID_IDirectImAgent, reinterpret_cast<void**>(&agent))) ||
      FAILED(agent->StartSession(u"Bob", 0, &session, 0, data[0] & 1)))
    abort();
  Listen(session, &listener, true);
  if (!RunFor([&] { return !proposals.empty(); }, 3000) ||
      FAILED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                      reinterpret_cast<void**>(&peerSession))))
    abort();
  peerSession->SetOwner(&owner);
  peerSession->Init(proposals[0], u"");
  peerSession->SetConfiguration(RendezvousMode_Direct, u"127.0.0.1", u"127.0.0.1", 0, u"", 0,
                                u"Bob", nullptr);
  peerSession->Accept(nullptr);
  if (!RunFor([&] { return listener.connected && owner.connected; }, 5000)) abort();
  peer = std::make_unique<Pdc2Test::TPdc2Peer>(peerSession);
  peer->Send(peer->Frame());
  peer->Send(Pdc2Test::Bytes(data + 1, data + size));
  // Until Alice ends, or everything went out and she has had a while to read it.
  RunFor([&] { return listener.ended || peer->AllSent(); }, 3000);
  RunFor([&] { return listener.ended; }, 100);
  peer->Detach();
  peer.reset();
  Listen(session, &listener, false);
  session->Close();
  session.Release();
  agent.Release();
  peerSession->SetOwner(nullptr);
  peerSession->Close();
  peerSession.Release();
  users.StopRecording();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x40000) return 0;
  Run(data, size);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the sessions
  return 0;
}
