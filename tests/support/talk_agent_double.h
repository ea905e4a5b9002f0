// Doubles of the voice-talk agent and its calls (interfaces/qel_talk.h), for tests
// that hand a client session a talk agent: every call and setting is written down as
// text, each placed or received call is a TTalkSessionDouble the test drives (states
// and talk messages to its listeners).
//
// Threads: the test's thread. Both live in the test (the count never deletes).
#ifndef TESTS_SUPPORT_TALK_AGENT_DOUBLE_H
#define TESTS_SUPPORT_TALK_AGENT_DOUBLE_H

#include <memory>
#include <string>
#include <vector>

#include "interfaces/qel_talk.h"
#include "interfaces/session_listenable.h"
#include "tests/support/fake_object.h"
#include "tests/support/quiet_agent.h"

namespace ZoltTest {

// One talk call: "accept", "reject 3", "active 0", "close" in `calls`.
class TTalkSessionDouble : public ITalkSession, public IListenable {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITalkSession, static_cast<ITalkSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

 public:
  explicit TTalkSessionDouble(std::u16string name) : peer(std::move(name)) {}

  HRESULT Accept() override { return Note("accept"); }
  HRESULT Reject(RejectReason reason) override { return Note("reject " + std::to_string(reason)); }
  HRESULT SetActive(bool active) override { return Note(active ? "active 1" : "active 0"); }
  HRESULT Close() override { return Note("close"); }
  HRESULT RegisterListener(const GUID&, IUnknown* listener) override {
    ITalkSessionListener* typed = nullptr;
    if (!listener || listener->QueryInterface(IID_ITalkSessionListener,
                                              reinterpret_cast<void**>(&typed)) != S_OK)
      return E_NOINTERFACE;
    typed->Release();  // held raw, as the interface says
    listeners.push_back(typed);
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID&, IUnknown* listener) override {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      IUnknown* known = nullptr;
      (*it)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&known));
      if (known) known->Release();
      if (known == listener || static_cast<IUnknown*>(*it) == listener) {
        listeners.erase(it);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  // Tells the listeners of a state (error may be null) or a talk message.
  void Say(RendezvousState state, IError* error = nullptr) {
    for (ITalkSessionListener* listener : std::vector<ITalkSessionListener*>(listeners))
      listener->OnStateChange(this, state, error);
  }
  void Message(TalkMessageType type, uint32_t value) {
    for (ITalkSessionListener* listener : std::vector<ITalkSessionListener*>(listeners))
      listener->OnTalkMessage(this, type, value, 0);
  }

  std::u16string peer;
  std::vector<std::string> calls;
  std::vector<ITalkSessionListener*> listeners;

 private:
  HRESULT Note(const std::string& text) {
    calls.push_back(text);
    return S_OK;
  }
};

// The agent: "place Bob", "receive", "mute 1", "device x", "param 4 2", "in 50",
// "out 50" in `calls`; placed and received calls in `sessions`.
class TTalkAgentDouble : public TQuietAgent<ITalkAgent> {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITalkAgent, static_cast<ITalkAgent*>(this)})

 public:
  HRESULT ReceiveProposal(IProposal*, ITalkSession** out) override {
    calls.push_back("receive");
    return Make(u"", out);
  }
  HRESULT PlaceCall(const char16_t* name, ITalkSession** out, int32_t) override {
    calls.push_back("place " + Narrow(name));
    if (placeResult < 0) return placeResult;
    return Make(name ? name : u"", out);
  }
  HRESULT GetOutputVolume(int32_t* out) override { return Volume(out); }
  HRESULT SetOutputVolume(int32_t level) override { return Note("out " + std::to_string(level)); }
  HRESULT GetInputVolume(int32_t* out) override { return Volume(out); }
  HRESULT SetInputVolume(int32_t level) override { return Note("in " + std::to_string(level)); }
  HRESULT Mute(bool on) override { return Note(on ? "mute 1" : "mute 0"); }
  HRESULT SetAudioDevice(const char16_t* name) override { return Note("device " + Narrow(name)); }
  HRESULT SetIntConfigParam(int32_t id, int32_t value) override {
    return Note("param " + std::to_string(id) + " " + std::to_string(value));
  }

  std::vector<std::string> calls;
  std::vector<std::unique_ptr<TTalkSessionDouble>> sessions;
  HRESULT placeResult = S_OK;

 private:
  static std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
  }
  HRESULT Note(const std::string& text) {
    calls.push_back(text);
    return S_OK;
  }
  static HRESULT Volume(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 50;
    return S_OK;
  }
  HRESULT Make(const char16_t* name, ITalkSession** out) {
    if (!out) return E_POINTER;
    sessions.push_back(std::make_unique<TTalkSessionDouble>(name));
    *out = sessions.back().get();
    (*out)->AddRef();
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_TALK_AGENT_DOUBLE_H
