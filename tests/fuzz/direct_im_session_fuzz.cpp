// libFuzzer target: what a peer sends a direct-IM session. Alice's real agent runs on
// the in-process message switch; her session is made over an in-memory rendezvous
// session (no sockets, no waiting) whose stream 0 takes the input. The session is told
// it is connected, then the input arrives in pieces, each announced to it, and Alice's
// listener takes every message and reads every binary part it is given, in small reads.
// Frames must carry the rendezvous cookie 01..08 (or none: all zero) to pass.
//
// Input: byte 0 bit 0 is the peer's local flag in the proposal's service data, bits 1-7
// choose the piece size (1 + value * 61 bytes); the rest is the stream. Any read
// outside a buffer, leak, crash or object left alive at the end is a finding.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/directim/direct_im_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_direct_im.h"
#include "runtime/message_queue.h"
#include "tests/fuzz/memory_peer.h"
#include "tests/support/fake_object.h"
#include "tests/support/generic_agent_doubles.h"
#include "tests/support/switch_pair.h"

namespace {

using KVET::CComPtr;

class TListener : public IDirectImSessionListener, public IInputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_IDirectImSessionListener, static_cast<IDirectImSessionListener*>(this)},
      {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)})
  HRESULT OnStateChange(IDirectImSession*, RendezvousState state, IError*) override {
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
  bool ended = false;
};

// The proposal's service data: the session flags TLV with the peer's local flag.
CComPtr<IBuffer> ServiceData(bool peerLocal) {
  CComPtr<IBuffer> data;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data))) ||
      FAILED(KemoPutU32Tlv(data, ZOLT::TDirectImSession::kTagSessionFlags, peerLocal ? 1 : 0)))
    abort();
  return data;
}

void Run(const uint8_t* data, size_t size) {
  ZoltTest::TSwitchPair users;
  CComPtr<IDirectImAgent> agent;
  if (FAILED(users.alice->GetAgent(RVID_DirectIm, IID_IDirectImAgent,
                                   reinterpret_cast<void**>(&agent))))
    abort();
  KVET::CComObject<ZOLT::TDirectImSession>* made = nullptr;
  if (FAILED(KVET::CComObject<ZOLT::TDirectImSession>::CreateInstance(&made)) || !made) abort();
  CComPtr<IDirectImSessionInternal> session(made);
  FuzzPeer::TMemoryRendezvous peer({0, true, true});
  peer.peer = u"Bob";
  TListener listener;
  auto* internal = static_cast<IDirectImAgentInternal*>(agent.Get());
  if (FAILED(session->InitRecv(internal, &peer, ServiceData(data[0] & 1)))) abort();
  ZoltTest::ListenOn(session, static_cast<IDirectImSessionListener*>(&listener), true);
  session->Accept();
  if (peer.owner) peer.owner->OnStateChange(&peer, RendezvousState_Connected, nullptr);
  QuibDispatchMessages(-1);
  const size_t piece = 1 + static_cast<size_t>(data[0] >> 1) * 61;
  FuzzPeer::FeedInPieces(peer, listener.ended, data, size, piece, [] { QuibDispatchMessages(-1); });
  // What the host still has to read, and the peer going away.
  peer.input.Notify();
  QuibDispatchMessages(-1);
  FuzzPeer::EndRun(peer, session, static_cast<IDirectImSessionListener*>(&listener), listener.ended);
  agent.Release();
  QuibDispatchMessages(-1);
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
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the session
  return 0;
}
