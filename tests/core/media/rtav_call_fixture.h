// Calls between users of the in-process message switch, each running the real
// audio/video agent (made by class id, as the message service makes it) over the SIP
// library stand-in, with its engine on its own loopback address (127.0.0.1, .2, .3):
// recorders for the calls' listeners and for proposals reaching a user, and the
// fixture that signs the users on and takes everything down again.
#ifndef TESTS_CORE_MEDIA_RTAV_CALL_FIXTURE_H
#define TESTS_CORE_MEDIA_RTAV_CALL_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/support/sipx_engine_fixture.h"
#include "tests/support/tolv_switch.h"

namespace RtavTest {

using CallPtr = KVET::CComPtr<IRtavSession>;
using AgentPtr = KVET::CComPtr<IRtavAgent>;

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// " category/code/subcode" of an error; "" without one.
inline std::string ErrorText(IError* error) {
  if (!error) return "";
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0, subcode = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  error->GetSubcode(&subcode);
  return " " + std::to_string(category) + "/" + std::to_string(code) + "/" +
         std::to_string(subcode);
}

// Registers (on) or removes listener on the listener list of source.
inline HRESULT ListenOn(IUnknown* source, IUnknown* listener, bool on) {
  KVET::CComPtr<IListenable> listenable;
  const HRESULT hr =
      source->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (FAILED(hr)) return hr;
  return on ? listenable->RegisterListener(GUID_NULL, listener)
            : listenable->UnregisterListener(GUID_NULL, listener);
}

inline std::string NameOf(IParticipant* participant) {
  char16_t* raw = nullptr;
  participant->GetScreenName(&raw);
  std::string name = Narrow(raw);
  QuibFreeString(raw);
  return name;
}

// One event per text: "state 500", "state 0 10/4/5" (category/code/subcode), "joined
// Alice owner", "left Carol", "invite Carol ok" or "invite Carol 10/4/5", "effect
// Alice url".
class TCallRecorder : public IRtavSessionListener {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRtavSessionListener))
      return E_NOINTERFACE;
    *out = static_cast<IRtavSessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT OnStateChange(IRtavSession*, RendezvousState state, IError* error) override {
    events.push_back("state " + std::to_string(state) + ErrorText(error));
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRtavSession*, RtavStreamKindValue stream, RendezvousState state,
                              RtavStreamReasonValue reason) override {
    events.push_back("stream " + std::to_string(stream) + " " + std::to_string(state) + " " +
                     std::to_string(reason));
    return S_OK;
  }
  HRESULT OnAudioLevelChange(IRtavSession*, const char16_t*, int32_t) override { return S_OK; }
  HRESULT OnPropertyChange(IRtavSession*, int32_t) override { return S_OK; }
  HRESULT OnUserJoined(IRtavSession*, IParticipant* participant) override {
    events.push_back("joined " + NameOf(participant) +
                     (participant->IsOwner() == S_OK ? " owner" : ""));
    return S_OK;
  }
  HRESULT OnUserLeft(IRtavSession*, IParticipant* participant) override {
    events.push_back("left " + NameOf(participant));
    return S_OK;
  }
  HRESULT OnInviteReply(IRtavSession*, const char16_t* name, IUnknown*, IError* error) override {
    events.push_back("invite " + Narrow(name) + (error ? ErrorText(error) : std::string(" ok")));
    return S_OK;
  }
  HRESULT OnEjectReply(IRtavSession*, const char16_t*, IUnknown*, IError*) override {
    return S_OK;
  }
  HRESULT OnSoundEffectReceived(IRtavSession*, const char16_t* name,
                                const char16_t* url) override {
    events.push_back("effect " + Narrow(name) + " " + Narrow(url));
    return S_OK;
  }

  bool Heard(const std::string& text) const {
    for (const std::string& one : events)
      if (one == text) return true;
    return false;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& one : events) n += one.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> events;
};

// Keeps the proposals that reach a user's rendezvous channel.
class TProposalInbox : public IRendezvousChannelListener {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRendezvousChannelListener))
      return E_NOINTERFACE;
    *out = static_cast<IRendezvousChannelListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnProposalReceived(IRendezvousChannel*, IUser*, IProposal* proposal) override {
    received.emplace_back(proposal);
    return S_OK;
  }
  std::vector<KVET::CComPtr<IProposal>> received;
};

// A signed-on user: endpoint, agent, inbox, and the calls with their recorders.
struct SUser {
  ZoltTest::TTolvEndpoint* endpoint = nullptr;
  KVET::CComPtr<IRendezvousChannel> channel;
  TProposalInbox inbox;
  AgentPtr agent;
  CallPtr call;
  TCallRecorder recorder;
};

class RtavCallFixture : public ZoltTest::TSipxEngineFixture {
 protected:
  void SetUp() override {
    TSipxEngineFixture::SetUp();
    m_switch = std::make_unique<ZoltTest::TTolvSwitch>();
    m_switch->verifiedAddress = "127.0.0.1";
  }
  void TearDown() override {
    for (auto& [name, user] : m_users) {
      user->endpoint->Session()->ticketRequests.clear();
      if (user->call) {
        Unlisten(*user);
        user->call->Close();
        user->call.Release();
      }
    }
    m_switch->Flush();
    for (auto& [name, user] : m_users) {
      user->inbox.received.clear();
      Inbox(*user, false);
      user->channel.Release();
      user->agent.Release();
    }
    QuibDispatchMessages(-1);
    m_users.clear();
    m_switch.reset();
    TSipxEngineFixture::TearDown();
  }

  // Signs a user on with its engine on address, and makes its agent.
  SUser& SignOn(const std::u16string& name, const char16_t* address) {
    auto user = std::make_unique<SUser>();
    user->endpoint = m_switch->SignOn(name);
    user->endpoint->Session()->localAddress = address;
    user->endpoint->Session()->User()->SetRealIpAddress(address, 0);
    EXPECT_EQ(user->endpoint->GetChannel(2, IID_IRendezvousChannel,
                                         reinterpret_cast<void**>(&user->channel)),
              S_OK);
    Inbox(*user, true);
    EXPECT_EQ(user->endpoint->GetAgent(RVID_RtcAudio, IID_IRtavAgent,
                                       reinterpret_cast<void**>(&user->agent)),
              S_OK);
    SUser& kept = *user;
    m_users[name] = std::move(user);
    return kept;
  }
  static void Inbox(SUser& user, bool on) {
    if (user.channel) ListenOn(user.channel, &user.inbox, on);
  }
  static void Listen(IRtavSession* call, TCallRecorder* recorder) {
    EXPECT_EQ(ListenOn(call, recorder, true), S_OK);
  }
  static void Unlisten(SUser& user) { ListenOn(user.call, &user.recorder, false); }
  // from places a call to the name; its recorder listens.
  HRESULT Place(SUser& from, const char16_t* name, bool video = false, int32_t timeout = 0) {
    const HRESULT hr = from.agent->PlaceCall(name, video, nullptr, &from.call, timeout);
    if (from.call) Listen(from.call, &from.recorder);
    return hr;
  }
  // The user takes the call it was offered (waiting for the offer first).
  void Receive(SUser& user) {
    ASSERT_TRUE(WaitFor([&] { return !user.inbox.received.empty(); }));
    ASSERT_EQ(user.agent->ReceiveProposal(user.inbox.received.back(), &user.call), S_OK);
    Listen(user.call, &user.recorder);
  }
  // from calls to (or invites it into from's call), to accepts; both connected.
  void Connect(SUser& from, SUser& to, const char16_t* name) {
    to.inbox.received.clear();
    if (from.call) {
      ASSERT_EQ(from.call->Invite(name, nullptr, nullptr, nullptr, 0), S_OK);
    } else {
      ASSERT_EQ(Place(from, name), S_OK);
    }
    Receive(to);
    ASSERT_EQ(to.call->Accept(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return to.recorder.Heard("state 500"); }))
        << ::testing::PrintToString(from.recorder.events)
        << ::testing::PrintToString(to.recorder.events);
    ASSERT_TRUE(WaitFor([&] { return from.recorder.Heard("state 500"); }));
  }
  // The proposal messages on the rendezvous channel, as "from>to kind seq".
  std::vector<std::string> Proposals() const {
    std::vector<std::string> out;
    for (const ZoltTest::SSwitchMessage& m : m_switch->Messages()) {
      if (m.channel != 2 || m.errorCode != -1) continue;
      auto data = RendezvousTest::ParseChannelData(m.data);
      if (!data) continue;
      const RendezvousTest::STlv* sequence = data->Find(10);
      out.push_back(Narrow(m.from.c_str()) + ">" + Narrow(m.to.c_str()) + " " +
                    std::to_string(data->kind) + " " +
                    (sequence ? std::to_string(RendezvousTest::ReadNumber(sequence->value))
                              : std::string("-")));
    }
    return out;
  }
  size_t ChannelMessages(int32_t channel) const {
    size_t n = 0;
    for (const ZoltTest::SSwitchMessage& m : m_switch->Messages()) n += m.channel == channel;
    return n;
  }
  bool Connected(const SUser& a, const SUser& b) const {
    return a.recorder.Heard("state 500") && b.recorder.Heard("state 500");
  }
  // The first connect the stand-in recorded for any call, or "".
  std::string FirstConnect() const {
    for (uintptr_t handle = 1; handle < 64; ++handle) {
      const std::string text = m_controls.Recorded(handle, "sipxCallConnect");
      if (!text.empty()) return text;
    }
    return "";
  }

  std::unique_ptr<ZoltTest::TTolvSwitch> m_switch;
  std::map<std::u16string, std::unique_ptr<SUser>> m_users;
};

}  // namespace RtavTest

#endif  // TESTS_CORE_MEDIA_RTAV_CALL_FIXTURE_H
