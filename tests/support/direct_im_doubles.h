// Doubles of the core direct-IM agent and its peer sessions. The agent is registered
// over CLSID_DirectImAgent (with ZoltTest::TClassOverride) so that a session's message
// service manager hands it out; each session it makes records what the conversation
// asks of it and plays the peer's side on the test's call (state changes, messages,
// typing, flag changes) to its registered listeners.
//
// Threads: the test's thread only. The agent owns its sessions; both live until the
// agent goes (after the client sessions that used them).
#ifndef TESTS_SUPPORT_DIRECT_IM_DOUBLES_H
#define TESTS_SUPPORT_DIRECT_IM_DOUBLES_H

#include <memory>
#include <string>
#include <vector>

#include "interfaces/peer_direct_im.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/support/fake_object.h"
#include "tests/support/quiet_agent.h"

namespace ZoltTest {

class TFakeDimSession : public IDirectImSession, public IListenable {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IDirectImSession, static_cast<IDirectImSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

 public:
  explicit TFakeDimSession(std::u16string peer) : peer(std::move(peer)) {}
  virtual ~TFakeDimSession() { DropKept(); }
  // Gives back the IMs kept with keepSent.
  void DropKept() {
    for (IIm* im : kept) im->Release();
    kept.clear();
  }

  HRESULT IsSecure() override { return secure ? S_OK : S_FALSE; }
  HRESULT Accept() override {
    ++accepted;
    return S_OK;
  }
  HRESULT Reject(RejectReason reason) override {
    rejected.push_back(reason);
    return S_OK;
  }
  HRESULT GetRendezvousMode(RendezvousMode*) override { return E_NOTIMPL; }
  HRESULT CreateMessage(const char16_t*, const char16_t*, ImFlags, IIm**) override {
    return E_NOTIMPL;
  }
  HRESULT EncryptMessage(IIm*, IX509Certificate*, IX509Certificate*) override {
    return E_NOTIMPL;
  }
  HRESULT DecryptMessage(IIm*, IX509Certificate**, int32_t*) override { return E_NOTIMPL; }
  HRESULT SendMessage(const char16_t*, const char16_t*, ImFlags, int64_t,
                      IOutputStream**) override {
    return E_NOTIMPL;
  }
  HRESULT SetStats(IBuffer*) override { return S_OK; }
  HRESULT SendMessageEx(IIm* im, int64_t length, IOutputStream** out) override {
    if (!im || !out) return E_POINTER;
    *out = nullptr;
    sentLengths.push_back(length);
    if (keepSent) {
      im->AddRef();
      kept.push_back(im);
    }
    if (length > 0 && stream) {
      stream->AddRef();
      *out = stream;
    }
    return S_OK;
  }
  HRESULT SetInputState(InputState state) override {
    inputStates.push_back(state);
    return S_OK;
  }
  HRESULT CanStop() override { return canStop; }
  HRESULT StopRecv() override {
    ++stopRecvs;
    return stopResult;
  }
  HRESULT StopSend() override {
    ++stopSends;
    return stopResult;
  }
  HRESULT Close() override {
    ++closed;
    return S_OK;
  }
  HRESULT GetRemoteName(char16_t** out) override {
    *out = QuibAllocString(peer.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetSessionFlags(uint32_t* out) override {
    *out = flags;
    return S_OK;
  }
  HRESULT SetSessionFlags(uint32_t value) override {
    flagsSet.push_back(value);
    return S_OK;
  }
  HRESULT RegisterListener(const GUID&, IUnknown* listener) override {
    listeners.push_back(listener);
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown* listener) override {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if (*it != listener) continue;
      listeners.erase(it);
      return S_OK;
    }
    return S_FALSE;
  }

  // The peer's side: the result of the last listener.
  HRESULT State(RendezvousState state, IError* error = nullptr) {
    return ForEach([&](IDirectImSessionListener* l) { return l->OnStateChange(this, state, error); });
  }
  HRESULT Message(IIm* im, int64_t length = 0, IInputStream* input = nullptr) {
    return ForEach(
        [&](IDirectImSessionListener* l) { return l->OnMessageReceived(this, im, length, input); });
  }
  HRESULT Typing(InputState state) {
    return ForEach([&](IDirectImSessionListener* l) { return l->OnInputStateChange(this, state); });
  }
  HRESULT Flags(uint32_t before, uint32_t after) {
    flags = after;
    return ForEach(
        [&](IDirectImSessionListener* l) { return l->OnSessionFlagsChange(this, before, after); });
  }

  std::u16string peer;
  bool secure = false;
  HRESULT canStop = S_FALSE;
  HRESULT stopResult = S_OK;
  uint32_t flags = 0;
  IOutputStream* stream = nullptr;  // handed out for a message with objects
  int accepted = 0, closed = 0, stopRecvs = 0, stopSends = 0;
  std::vector<RejectReason> rejected;
  std::vector<int64_t> sentLengths;
  bool keepSent = false;  // keep each sent IM (with a reference) in kept
  std::vector<IIm*> kept;
  std::vector<InputState> inputStates;
  std::vector<uint32_t> flagsSet;
  std::vector<IUnknown*> listeners;

 private:
  template <class F>
  HRESULT ForEach(F call) {
    HRESULT hr = S_FALSE;
    std::vector<IUnknown*> now = listeners;
    for (IUnknown* listener : now) {
      IDirectImSessionListener* face = nullptr;
      if (FAILED(listener->QueryInterface(IID_IDirectImSessionListener,
                                          reinterpret_cast<void**>(&face))))
        continue;
      hr = call(face);
      face->Release();
    }
    return hr;
  }
};

class TFakeDimAgent : public ZoltTest::TQuietAgent<IDirectImAgent> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IDirectImAgent, static_cast<IDirectImAgent*>(this)},
                         {&IID_IAgent, static_cast<IDirectImAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

 public:
  virtual ~TFakeDimAgent() = default;

  HRESULT ReceiveProposal(IProposal* proposal, IDirectImSession** out) override {
    if (!proposal || !out) return E_POINTER;
    return Make(u"", out);
  }
  HRESULT StartSession(const char16_t* peer, RendezvousSecurity security, IDirectImSession** out,
                       int32_t timeout, uint32_t flags) override {
    if (!out) return E_POINTER;
    started.push_back({peer ? peer : u"", security, timeout, flags});
    return Make(peer ? peer : u"", out);
  }

  struct SStart {
    std::u16string peer;
    RendezvousSecurity security;
    int32_t timeout;
    uint32_t flags;
  };
  TFakeDimSession* Last() const { return sessions.empty() ? nullptr : sessions.back().get(); }

  std::u16string proposer = u"Bob";  // the remote name of sessions made from proposals
  std::vector<SStart> started;
  std::vector<std::unique_ptr<TFakeDimSession>> sessions;

 private:
  HRESULT Make(const char16_t* peer, IDirectImSession** out) {
    sessions.push_back(std::make_unique<TFakeDimSession>(*peer ? peer : proposer));
    *out = sessions.back().get();
    (*out)->AddRef();
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_DIRECT_IM_DOUBLES_H
