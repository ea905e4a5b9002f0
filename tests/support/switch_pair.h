// Two users of the tests' message switch on loopback, for benchmarks and fuzz targets
// that run real peer agents between them: Alice and Bob signed on, their rendezvous
// channels, and the proposals Bob's channel is told of. Test thread only.
#ifndef TESTS_SUPPORT_SWITCH_PAIR_H
#define TESTS_SUPPORT_SWITCH_PAIR_H

#include "core/component/com_ptr.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/tolv_switch.h"

namespace ZoltTest {

// Registers (on) or removes listener on the listener list of source (a session).
inline void ListenOn(IUnknown* source, IUnknown* listener, bool on) {
  KVET::CComPtr<IListenable> listenable;
  source->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (on) {
    listenable->RegisterListener(GUID_NULL, listener);
  } else {
    listenable->UnregisterListener(GUID_NULL, listener);
  }
}

// Alice and Bob on one switch whose verified address is loopback; `proposals` records
// what Bob's channel is told of until StopRecording. On exit the channels go and the
// switch is flushed.
class TSwitchPair {
 public:
  TSwitchPair() {
    hub.verifiedAddress = "127.0.0.1";
    alice = hub.SignOn(u"Alice");
    bob = hub.SignOn(u"Bob");
    alice->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&aliceChannel));
    bob->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&bobChannel));
    bobChannel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&m_bobListenable));
    m_bobListenable->RegisterListener(GUID_NULL, &proposals);
  }
  ~TSwitchPair() {
    StopRecording();
    aliceChannel.Release();
    bobChannel.Release();
    hub.Flush();
  }
  TSwitchPair(const TSwitchPair&) = delete;
  TSwitchPair& operator=(const TSwitchPair&) = delete;

  // Both users' own address set to loopback (the agents configure their sessions from it).
  void UseLoopbackAddresses() {
    for (TTolvEndpoint* user : {alice, bob})
      user->Session()->User()->SetRealIpAddress(u"127.0.0.1", 0);
  }
  // Stops recording Bob's proposals and lets go of those recorded.
  void StopRecording() {
    if (!m_bobListenable) return;
    m_bobListenable->UnregisterListener(GUID_NULL, &proposals);
    m_bobListenable.Release();
    proposals.Clear();
  }

  TTolvSwitch hub;
  TTolvEndpoint* alice = nullptr;
  TTolvEndpoint* bob = nullptr;
  KVET::CComPtr<IRendezvousChannel> aliceChannel;
  KVET::CComPtr<IRendezvousChannel> bobChannel;
  PeerTest::TListenerRecorder proposals;

 private:
  KVET::CComPtr<IListenable> m_bobListenable;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_SWITCH_PAIR_H
