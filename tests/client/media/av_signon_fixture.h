// Client sessions that make calls: Alice, Bob and Carol sign on to the PELAN test server
// (channel 2 routed between them, each session bound to its own loopback address so
// that its media engine, an instance of the SIP library found in the folder the test
// names, has an address of its own), learn each other's capabilities from presence
// notices, and find one audio device: a WAV file of a tone, through the device
// manager's probe table. Host events go to each party's recording sink; preferences to
// its hook.
//
// Test's thread only.
#ifndef TESTS_CLIENT_MEDIA_AV_SIGNON_FIXTURE_H
#define TESTS_CLIENT_MEDIA_AV_SIGNON_FIXTURE_H

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/conversations/qel_user.h"
#include "client/io/qel_device_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/media_rtav.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/qel_av.h"
#include "interfaces/qel_talk.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_values.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/pelan_codec.h"
#include "tests/support/wav_writer.h"

namespace AvE2eTest {

using ImTest::SParty;
using ImTest::ParticipantNameOf;
using ImTest::TakeText;
using ImTest::Wide;

// Each party's session and media engine on an address of its own; no other suite uses
// these.
inline const char16_t* const kAvE2eAddresses[] = {u"127.76.0.1", u"127.76.0.2", u"127.76.0.3"};
inline constexpr double kAvE2eToneHz = 1000;
inline constexpr double kAvE2eRate = 8000;

// A capability as the 16 bytes of a user-information TLV (network order).
inline PelanTest::Bytes AvE2eCapability(const GUID& id) {
  PelanTest::Bytes out;
  PelanTest::PutU32(out, id.Data1);
  PelanTest::PutU16(out, id.Data2);
  PelanTest::PutU16(out, id.Data3);
  for (uint8_t byte : id.Data4) out.push_back(byte);
  return out;
}
inline PelanTest::Bytes AvE2eCapabilities(const std::vector<GUID>& ids) {
  PelanTest::Bytes out;
  for (const GUID& id : ids) PelanTest::PutBytes(out, AvE2eCapability(id));
  return out;
}


// The device probe: the tone file is the one audio device while it is present; there
// is no camera. The probe runs on the scan thread: the path is set before any scan,
// presence may change between scans.
inline std::string& AvE2eAudioPath() {
  static std::string path;
  return path;
}
inline std::atomic<bool>& AvE2eAudioPresent() {
  static std::atomic<bool> present{true};
  return present;
}
inline bool AvE2eProbe(const char* path) {
  return path && AvE2eAudioPresent() && AvE2eAudioPath() == path;
}

// The talk agent handed to the session being made (null: none).
inline ITalkAgent*& AvE2eTalkAgent() {
  static ITalkAgent* agent = nullptr;
  return agent;
}
inline HRESULT AvE2eTalkSource(QELOS::TQelSession*, ITalkAgent** out) {
  *out = AvE2eTalkAgent();
  if (!*out) return E_FAIL;
  (*out)->AddRef();
  return S_OK;
}

// Keeps the proposals reaching a session's rendezvous channel.
class TAvE2eProposalInbox : public IRendezvousChannelListener {
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_IRendezvousChannelListener, static_cast<IRendezvousChannelListener*>(this)})

 public:
  HRESULT OnProposalReceived(IRendezvousChannel*, IUser*, IProposal* proposal) override {
    GUID service{};
    proposal->GetServiceUuid(&service);
    services.push_back(service);
    return S_OK;
  }
  std::vector<GUID> services;
};

class AvSignOnFixture : public ImTest::ImConversationFixture {
 protected:
  // The engines load libsipXcall.so from the folder.
  explicit AvSignOnFixture(const char* sipLibraryFolder) : m_sipFolder(sipLibraryFolder) {}

  void SetUp() override {
    ImConversationFixture::SetUp();
    if (HasFatalFailure()) return;
    m_parties[2].name = "Carol";
    m_servers.m_host.SetSelfName(2, "Carol");
    m_servers.m_tolv.SetAccount(2, "Carol");
    AnnounceOnlineInstances();

    m_root = Wide(m_sipFolder);
    QuibSetDelayLoadRoot(m_root.c_str());
    m_folder = m_home.Path() + "/av";
    std::filesystem::create_directories(m_folder);
    m_tone = m_folder + "/tone.wav";
    ASSERT_TRUE(ZoltTest::WriteSineWav(m_tone, kAvE2eToneHz, 2, 12000));
    AvE2eAudioPath() = m_tone;
    AvE2eAudioPresent() = true;
    m_probeTable = {"/nonexistent/video", AvE2eAudioPath().c_str(), AvE2eProbe};
    QELOS::TQelDeviceManager::SetProbeTable(&m_probeTable);
  }
  void TearDown() override {
    for (IUnknown* object : m_kept) object->Release();
    m_kept.clear();
    for (size_t i = 0; i < 3; ++i) Inbox(m_parties[i], false);
    StopServers();
    ImConversationFixture::TearDown();
    QELOS::TQelDeviceManager::SetProbeTable(nullptr);
    QuibSetDelayLoadRoot(nullptr);
  }
  // Stops the peers of the test's own once the calls are released, before the sessions
  // sign off.
  virtual void StopServers() {}

  static QELOS::TQelSession* Qel(const SParty& party) {
    return static_cast<QELOS::TQelSession*>(party.session);
  }
  // Keeps a reference until TearDown.
  template <class T>
  T* Keep(T* object) {
    if (object) m_kept.push_back(object);
    return object;
  }

  // Signs the party (0 Alice, 1 Bob, 2 Carol) on from its own address and waits for
  // online.
  void AvSignOn(size_t index) {
    SParty& party = m_parties[index];
    m_connection[index] = m_nextConnection++;
    m_servers.m_host.SetSelfName(m_connection[index], party.name);
    m_servers.m_tolv.SetAccount(m_connection[index], party.name);
    m_servers.m_loginService.SetAccount(party.name, ImTest::kPassword);
    ASSERT_EQ(QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&party.session)), S_OK);
    ASSERT_EQ(Qel(party)->CoreSession()->SetNetworkInterface(kAvE2eAddresses[index]), S_OK);
    ASSERT_EQ(party.session->put_PrefsHook(&party.hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(party.session->get_ClientInfo(&info), S_OK);
    VARIANT description;
    DwemVarInit(&description);
    description.vt = VT_BSTR;
    description.bstrVal = QuibAllocString(u"AV Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, description), S_OK);
    DwemVarClear(&description);
    info->Release();
    Put(party, u"qelos.connect.host.address", u"127.0.0.1");
    Put(party, u"qelos.connect.host.port", Wide(std::to_string(m_servers.LoginPort())));
    Put(party, u"qelos.connect.useStowbin", u"1");
    // The identity makes the managers: the A/V manager takes the A/V agent (without
    // media the SIP library is not found then; an agent made earlier would have loaded
    // it already) and asks for a talk agent (the party's double is handed out).
    const std::u16string empty = Wide(m_folder);
    if (!m_media[index]) QuibSetDelayLoadRoot(empty.c_str());
    AvE2eTalkAgent() = m_talk[index];
    QELOS::TQelSecondarySessions::SetTalkAgentSource(m_talk[index] ? AvE2eTalkSource : nullptr);
    const HRESULT named = party.session->put_Identity(Wide(party.name).c_str());
    QELOS::TQelSecondarySessions::SetTalkAgentSource(nullptr);
    AvE2eTalkAgent() = nullptr;
    QuibSetDelayLoadRoot(m_root.c_str());
    ASSERT_EQ(named, S_OK);
    ASSERT_EQ(SetBstr(party.session, QelSessionProp_PrivateAuthorizer, u"vonkauthorizer"), S_OK);
    party.cookie = Advise(party);
    ASSERT_NE(party.cookie, 0u);
    ASSERT_EQ(party.session->SignOn(ImTest::kPassword16), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      for (const QelTest::SEvent* event : party.Events(QelEvent_OnStateChange))
        if (event->args[0].lVal == 500) return true;
      return false;
    })) << m_servers.m_main.FailureText();
    // The device manager's first scan runs on a thread of its own: calls need its lists.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return AudioInputs(party) > 0; }))
        << "the device scan found no audio device";
  }
  // The number of audio input devices the party's device manager lists now.
  static int32_t AudioInputs(const SParty& party) {
    QELOS::TQelPtr<QELOS::TQelDeviceManager> devices;
    VARIANT list;
    DwemVarInit(&list);
    if (Qel(party)->GetDeviceManager(devices.Out()) != S_OK ||
        devices->GetAudioDevices(QELOS::QelMediaDevice_AudioInput, &list) != S_OK)
      return -1;
    int32_t upper = -1;
    if (list.vt == (VT_ARRAY | VT_VARIANT)) DwemSafeArrayGetUBound(list.parray, 1, &upper);
    DwemVarClear(&list);
    return upper + 1;
  }
  // All three on (in the order given); each looks at the other two (as a host showing
  // them would) and learns their capabilities from presence notices (by default RTP
  // audio and server conferences).
  void AvSignOnAll(const std::vector<std::vector<GUID>>& capabilities = {},
                   const std::vector<size_t>& order = {0, 1, 2}) {
    for (size_t i : order) ASSERT_NO_FATAL_FAILURE(AvSignOn(i));
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 3; ++j) {
        IQelUser* user = nullptr;
        if (j == i) continue;
        EXPECT_TRUE(SUCCEEDED(
            m_parties[i].session->CreateUser(Wide(m_parties[j].name).c_str(), &user)));
        Keep(user);
      }
      std::vector<PelanTest::SPresenceUser> others;
      for (size_t j = 0; j < 3; ++j) {
        if (j == i) continue;
        PelanTest::SPresenceUser user;
        user.name = m_parties[j].name;
        user.capabilities = AvE2eCapabilities(
            j < capabilities.size() ? capabilities[j]
                                    : std::vector<GUID>{RVID_RtcAudio, RVID_MultiAudio});
        others.push_back(user);
      }
      ASSERT_TRUE(m_presence->SendNotices(m_connection[i], 0x000B, others, 2));
    }
    ASSERT_TRUE(QuibTest::RunUntil([&] {
      for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
          if (j != i && !Known(m_parties[i], m_parties[j].name)) return false;
      return true;
    })) << "the presence notices did not arrive";
  }
  // Whether the party's session has a record of the user with capabilities.
  static bool Known(const SParty& party, const std::string& name) {
    QELOS::TQelUser* user = nullptr;
    if (Qel(party)->GetUser(Wide(name).c_str(), &user) != S_OK || !user) return false;
    QELOS::TQelPtr<IUuidSet> caps;
    const bool known = user->Record() && user->Record()->GetCapabilities(caps.Out()) == S_OK;
    user->Release();
    return known;
  }

  // Whether the party's record of the user lists the capability (S_OK) or not.
  static HRESULT Capable(const SParty& party, const std::string& name, const GUID& capability) {
    QELOS::TQelUser* user = nullptr;
    if (Qel(party)->GetUser(Wide(name).c_str(), &user) != S_OK || !user) return E_FAIL;
    QELOS::TQelPtr<IUuidSet> caps;
    HRESULT hr = user->Record() ? user->Record()->GetCapabilities(caps.Out()) : E_FAIL;
    user->Release();
    return hr == S_OK ? caps->ContainsUuid(capability) : E_FAIL;
  }

  // The party's core A/V agent, as the message service makes it.
  static QELOS::TQelPtr<IRtavAgent> CoreAgent(const SParty& party) {
    QELOS::TQelPtr<IRtavAgent> agent;
    EXPECT_EQ(
        Qel(party)->SecondarySessions().GetAgent(RVID_RtcAudio, IID_IRtavAgent, agent.OutVoid()),
        S_OK);
    return agent;
  }
  // Registers (or removes) the party's proposal inbox on its rendezvous channel.
  void Inbox(SParty& party, bool on) {
    if (!party.session) return;
    TAvE2eProposalInbox& inbox = m_inboxes[&party - m_parties];
    QELOS::TQelPtr<ITolvManager> tolv;
    QELOS::TQelPtr<IRendezvousChannel> channel;
    QELOS::TQelPtr<IListenable> listenable;
    if (Qel(party)->GetTolvManager(tolv.Out()) != S_OK ||
        tolv->GetChannel(2, IID_IRendezvousChannel, channel.OutVoid()) != S_OK ||
        channel->QueryInterface(IID_IListenable, listenable.OutVoid()) != S_OK)
      return;
    if (on) {
      listenable->RegisterListener(GUID_NULL, &inbox);
    } else {
      listenable->UnregisterListener(GUID_NULL, &inbox);
    }
  }

  // One rendezvous message a party sent on channel 2: to whom, its kind (0 proposal, 1
  // cancel or rejection, 2 acceptance), its service and its TLVs.
  struct SSentRendezvous {
    std::string to;
    uint16_t kind = 0;
    GUID service{};
    PelanTest::TTlvList tlvs;
    // Whether a TLV of the tag is there, among the TLVs or inside one of them (the
    // service data is a TLV holding TLVs).
    bool Holds(uint16_t tag) const {
      if (PelanTest::FindTlv(tlvs, tag)) return true;
      for (const PelanTest::STlv& tlv : tlvs) {
        PelanTest::TTlvList inner;
        if (PelanTest::ParseTlvs(tlv.value.data(), tlv.value.size(), &inner) &&
            PelanTest::FindTlv(inner, tag))
          return true;
      }
      return false;
    }
  };
  // Every channel-2 message the party sent, read with the test's own codec: a channel
  // message (4/6) is cookie, U16 channel, U8-counted name, TLVs; its TLV 5 holds U16
  // kind, 8-byte cookie, 16-byte service and the rendezvous TLVs.
  std::vector<SSentRendezvous> SentRendezvous(size_t index) {
    std::vector<SSentRendezvous> out;
    for (const PelanTest::SKemo& kemo : m_servers.m_tolv.Commands(m_connection[index])) {
      if (kemo.type != 6) continue;
      PelanTest::TReader reader(kemo.body);
      PelanTest::Bytes cookie, name, rest;
      uint16_t channel = 0;
      uint8_t length = 0;
      if (!reader.Take(8, &cookie) || !reader.U16(&channel) || channel != 2 ||
          !reader.U8(&length) || !reader.Take(length, &name) ||
          !reader.Take(reader.Remaining(), &rest))
        continue;
      PelanTest::TTlvList outer;
      if (!PelanTest::ParseTlvs(rest.data(), rest.size(), &outer)) continue;
      const PelanTest::STlv* data = PelanTest::FindTlv(outer, 5);
      if (!data || data->value.size() < 26) continue;
      SSentRendezvous one;
      one.to.assign(name.begin(), name.end());
      one.kind = static_cast<uint16_t>(data->value[0] << 8 | data->value[1]);
      const uint8_t* id = data->value.data() + 10;
      one.service.Data1 = static_cast<uint32_t>(id[0]) << 24 | id[1] << 16 | id[2] << 8 | id[3];
      one.service.Data2 = static_cast<uint16_t>(id[4] << 8 | id[5]);
      one.service.Data3 = static_cast<uint16_t>(id[6] << 8 | id[7]);
      for (int i = 0; i < 8; ++i) one.service.Data4[i] = id[8 + i];
      if (!PelanTest::ParseTlvs(data->value.data() + 26, data->value.size() - 26, &one.tlvs))
        continue;
      out.push_back(one);
    }
    return out;
  }

  // The rejections the party sent on channel 2 (client errors of code 3: cookie, U16
  // channel, U8-counted name, U16 code, U16 length, U16 reason), as (to, reason).
  std::vector<std::pair<std::string, int32_t>> SentRejections(size_t index) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const PelanTest::SKemo& kemo : m_servers.m_tolv.Commands(m_connection[index])) {
      if (kemo.type != 11) continue;
      PelanTest::TReader reader(kemo.body);
      PelanTest::Bytes cookie, name;
      uint16_t channel = 0, code = 0, length = 0, reason = 0;
      uint8_t size = 0;
      if (reader.Take(8, &cookie) && reader.U16(&channel) && channel == 2 && reader.U8(&size) &&
          reader.Take(size, &name) && reader.U16(&code) && code == 3 && reader.U16(&length) &&
          reader.U16(&reason))
        out.emplace_back(std::string(name.begin(), name.end()), reason);
    }
    return out;
  }

  // For failure messages: every party's events from 500 on (numbers, names of
  // participants in brackets, texts quoted) and the channel-2 messages sent.
  std::string Trace() {
    std::string out;
    const auto narrow = [](const std::u16string& text) {
      return std::string(text.begin(), text.end());
    };
    for (const SParty& party : m_parties) {
      for (const QelTest::SEvent& event : party.sink.events) {
        if (event.id < QelEvent_OnNewSecondarySession) continue;
        out += "\n" + party.name + " " + std::to_string(event.id);
        for (size_t i = 1; i < event.args.size(); ++i) {
          const VARIANT& arg = event.args[i];
          if (arg.vt == VT_I4) out += " " + std::to_string(arg.lVal);
          if (arg.vt == VT_DISPATCH) out += " [" + narrow(ParticipantNameOf(arg)) + "]";
          if (arg.vt == VT_BSTR) out += " '" + narrow(Text(arg)) + "'";
        }
      }
    }
    for (size_t i = 0; i < 3; ++i) {
      for (const SSentRendezvous& sent : SentRendezvous(i))
        out += "\n" + m_parties[i].name + ">" + sent.to + " kind " + std::to_string(sent.kind);
      for (const auto& [to, reason] : SentRejections(i))
        out += "\n" + m_parties[i].name + ">" + to + " rejected " + std::to_string(reason);
    }
    return out;
  }

  // The party's A/V manager, fetched as a host does.
  static QELOS::TQelPtr<IQelAvManager> Manager(const SParty& party) {
    QELOS::TQelPtr<IQelAvManager> manager;
    IUnknown* raw = nullptr;
    EXPECT_EQ(party.session->GetSecondaryManager(QelSecondarySessionServiceId_Av, &raw), S_OK);
    if (raw) {
      raw->QueryInterface(IID_IQelAvManager, manager.OutVoid());
      raw->Release();
    }
    return manager;
  }
  // A call from the party to name (kept); null when CreateSession fails (its result in
  // *result).
  IQelAvSession* Call(const SParty& from, const char16_t* name, HRESULT* result = nullptr,
                      QelAvFlags flags = 0) {
    QELOS::TQelPtr<IQelAvManager> manager = Manager(from);
    IQelAvSession* call = nullptr;
    const HRESULT hr = manager ? manager->CreateSession(name, flags, &call) : E_FAIL;
    if (result) *result = hr;
    return Keep(call);
  }
  // The A/V session announced to the party by its newest event 500 (kept; null when
  // none).
  IQelAvSession* Announced(const SParty& party) {
    auto announced = party.Events(QelEvent_OnNewSecondarySession);
    if (announced.empty() || announced.back()->args[0].vt != VT_DISPATCH) return nullptr;
    IQelAvSession* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(IID_IQelAvSession,
                                                       reinterpret_cast<void**>(&session));
    return Keep(session);
  }
  // Waits for the party's next A/V session (after `seen` earlier announcements).
  IQelAvSession* WaitAnnounced(const SParty& party, size_t seen = 0) {
    if (!WaitFor(party, QelEvent_OnNewSecondarySession, seen + 1)) return nullptr;
    return Announced(party);
  }
  // The events of the party about one A/V session (its first argument).
  static std::vector<const QelTest::SEvent*> EventsOf(const SParty& party, DISPID id,
                                                      IQelAvSession* session) {
    std::vector<const QelTest::SEvent*> found;
    for (const QelTest::SEvent* event : party.Events(id))
      if (!event->args.empty() && event->args[0].vt == VT_DISPATCH &&
          event->args[0].pdispVal == static_cast<IDispatch*>(session))
        found.push_back(event);
    return found;
  }
  // The (state, result) of every event 501 of the session.
  static std::vector<std::pair<int32_t, HRESULT>> States(const SParty& party,
                                                         IQelAvSession* session) {
    std::vector<std::pair<int32_t, HRESULT>> found;
    for (const QelTest::SEvent* event :
         EventsOf(party, QelEvent_OnSecondarySessionStateChange, session))
      found.emplace_back(event->args[1].lVal, static_cast<HRESULT>(event->args[2].lVal));
    return found;
  }
  static bool Reached(const SParty& party, IQelAvSession* session, int32_t state) {
    for (const auto& [one, result] : States(party, session))
      if (one == state) return true;
    return false;
  }
  static int32_t StateOf(IQelAvSession* session) {
    return ImTest::IntPropertyOf(session, QelSecondarySessionProp_State);
  }
  // The text of a BSTR argument ("(none)" for another type).
  static std::u16string Text(const VARIANT& value) {
    if (value.vt != VT_BSTR) return u"(none)";
    return value.bstrVal ? std::u16string(value.bstrVal) : std::u16string();
  }
  // The screen name of the participant an argument holds ("(none)" when it holds none).
  // The names of the participants the session's events 503 reported.
  static std::vector<std::u16string> Joined(const SParty& party, IQelAvSession* session) {
    std::vector<std::u16string> names;
    for (const QelTest::SEvent* event : EventsOf(party, QelEvent_OnParticipantJoined, session))
      names.push_back(ParticipantNameOf(event->args[1]));
    return names;
  }
  // from calls to, who accepts: true once both sessions are connected (the sessions
  // are kept).
  bool Connect(IQelAvSession*& caller, IQelAvSession*& callee, SParty& from, SParty& to) {
    const size_t seen = to.Count(QelEvent_OnNewSecondarySession);
    caller = Call(from, Wide(to.name).c_str());
    callee = caller ? WaitAnnounced(to, seen) : nullptr;
    if (!callee || callee->Accept() != S_OK) return false;
    return QuibTest::RunUntil(
        [&] { return StateOf(caller) == 500 && StateOf(callee) == 500; }, 10000);
  }
  static HRESULT PutBool(IQelAvSession* session, int32_t id, bool on) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_BOOL;
    value.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    return session->put_Property(id, value);
  }
  // Both permission keys of the party for "audio" or "video" at value ("0" ask, "1"
  // refuse, "2" accept).
  static void PutAvPermission(SParty& party, const std::u16string& kind,
                              const std::u16string& value) {
    for (const char16_t* whom : {u"buddies", u"nonBuddies"})
      Put(party, (u"qelos.av." + kind + u".permissions." + whom).c_str(), value);
  }

  const char* m_sipFolder;
  std::u16string m_root;
  // Set before signing on: a party without the SIP library (it signs on first), or with
  // a talk agent.
  bool m_media[3] = {true, true, true};
  ITalkAgent* m_talk[3] = {nullptr, nullptr, nullptr};
  size_t m_connection[3] = {0, 1, 2};
  size_t m_nextConnection = 0;
  std::string m_folder;
  std::string m_tone;
  QELOS::TQelDeviceManager::SProbeTable m_probeTable{};
  TAvE2eProposalInbox m_inboxes[3];
  std::vector<IUnknown*> m_kept;
  SParty& m_carol = m_parties[2];
};

}  // namespace AvE2eTest

#endif  // TESTS_CLIENT_MEDIA_AV_SIGNON_FIXTURE_H
