// IMs through one conversation, end to end over the scripted PELAN test servers on
// loopback: two client sessions (through the client library's C entry points) signed on
// as Alice and Bob, Alice sending through her IM conversation until Bob's host has the
// IM (event 604); beside it the same trip with two core sessions, the core IM channel's
// SendMessageEx and the receiving channel's listener alone. The difference is the
// client library's share (two clones, rich-text conversion, events 600, 601, 603, 604).
// Items per second are IMs per second.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/messaging_tolv.h"
#include "bench/qel_bench_support.h"
#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_im.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_listener.h"
#include "tests/support/im_channel_counter.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

const char kPassword[] = "bench-im-password";
const char16_t kPassword16[] = u"bench-im-password";
// Main-server connections: the client sessions first, then the core sessions.
const char* const kNames[] = {"Client Alice", "Client Bob", "Core Alice", "Core Bob"};

using QelBench::RunUntil;

// Widens byte by byte, which is right only for ASCII text such as the names used here.
std::u16string Wide(const char* text) { return std::u16string(text, text + strlen(text)); }

// A host event sink counting the states, delivered IMs and sent-IM results.
class TCountingSink : public QelBench::TEventSink {
 public:
  int64_t received = 0;
  IDispatch* incoming = nullptr;

 protected:
  void OnEvent(DISPID id, DISPPARAMS* params) override {
    if (id == QelEvent_OnImReceived) ++received;
    // Only the first incoming conversation is kept; the null check stops later ones from replacing
    // it and losing its reference. DISPPARAMS holds the arguments in reverse order, so index 1 is
    // the last but one.
    if (id == QelEvent_OnNewSecondarySession && !incoming) {
      // Keep the incoming conversation: the session holds it only raw.
      incoming = params->rgvarg[1].pdispVal;
      incoming->AddRef();
    }
  }
};

// One signed-on client session with its sink.
struct TClientParty {
  IQelSession* session = nullptr;
  IConnectionPoint* point = nullptr;
  uint32_t cookie = 0;
  TCountingSink sink;
  QelTest::TMemoryPrefsHook hook{true};
};

// One signed-on core session with its IM channel, counting what it receives.
struct TCoreParty : public ISessionListenerImpl {
  virtual ~TCoreParty() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid != IID_ISessionListener && iid != IID_IUnknown) return E_NOINTERFACE;
    *out = static_cast<ISessionListener*>(this);
    return S_OK;
  }
  // Constant counts: the party is a member of the world, and no Release may delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ISession*, ConnectionState now, IError*) override {
    state = now;
    return S_OK;
  }

  ZoltTest::TImChannelCounter im;
  ISession* session = nullptr;
  IImChannel* channel = nullptr;
  // Starts at -1 so that no wait for a connection state is met before the first change is
  // reported.
  int32_t state = -1;
};

// The servers, the library's start and the four signed-on sessions, for the whole
// process.
struct TWorld {
  // Any failed step leaves ok false, and both benchmarks then skip with an error. The servers must
  // be running before the first sign-on, which asks them for their port.
  TWorld() {
    if (QelInitialize() < 0 || !servers.Start(kNames[0], kPassword)) return;
    // The slots are numbered by order of connection, so the sign-ons below have to follow the
    // order of kNames. The chain evaluates from left to right and stops at the first failure, so a
    // later party never takes an earlier one's slot.
    for (size_t i = 0; i < 4; ++i) {
      servers.m_host.SetSelfName(i, kNames[i]);
      servers.m_tolv.SetAccount(i, kNames[i]);
    }
    ok = SignOnClient(alice, kNames[0]) && SignOnClient(bob, kNames[1]) &&
         SignOnCore(coreAlice, kNames[2]) && SignOnCore(coreBob, kNames[3]) &&
         alice.session->CreateImSession(Wide(kNames[1]).c_str(), QelImSessionType_Standard,
                                        &conversation) == S_OK;
    // Runs what the sign-ons and the new conversation left posted, so that it does not fall into
    // the first timed iteration.
    QelDispatchMessages(-1);
  }
  // Configures the session fully, then advises the sink, and only then signs on. Returns true once
  // the sink has seen state 500.
  bool SignOnClient(TClientParty& party, const char* name) {
    servers.m_loginService.SetAccount(name, kPassword);
    const std::string port = std::to_string(servers.LoginPort());
    party.hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    party.hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    party.hook.values[u"qelos.im.standard.permissions.nonbuddies"] = u"2";
    if (QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&party.session)) != S_OK)
      return false;
    IQelClientInfo* info = nullptr;
    VARIANT text;
    QelVarInit(&text);
    text.vt = VT_BSTR;
    QelStringAllocUtf8("Bench Client", &text.bstrVal);
    // The chain stops at the first step that fails, so info may still be null afterwards and is
    // checked before its release.
    bool set = party.session->put_PrefsHook(&party.hook) == S_OK &&
               party.session->get_ClientInfo(&info) == S_OK &&
               SUCCEEDED(info->put_Property(QelClientInfoProp_Description, text)) &&
               party.session->put_Identity(Wide(name).c_str()) == S_OK;
    if (info) info->Release();
    // The variant is used twice. Clearing it frees the first string, and the type has to be set
    // again for the second, since a cleared variant is empty.
    QelVarClear(&text);
    QelStringAllocUtf8("VonkAuthorizer", &text.bstrVal);
    text.vt = VT_BSTR;
    set = set && party.session->put_Property(QelSessionProp_PrivateAuthorizer, text) == S_OK;
    QelVarClear(&text);
    IConnectionPointContainer* container = nullptr;
    if (!set || party.session->QueryInterface(IID_IConnectionPointContainer,
                                              reinterpret_cast<void**>(&container)) != S_OK)
      return false;
    // The sink has to be connected before SignOn, or the state events that the wait below depends
    // on could pass unseen.
    set = container->FindConnectionPoint(DIID_DQelEvents, &party.point) == S_OK &&
          party.point->Advise(&party.sink, &party.cookie) == S_OK;
    container->Release();
    return set && party.session->SignOn(kPassword16) == S_OK &&
           RunUntil([&] { return party.sink.state == 500; });
  }
  // Follows the same course for a core session: listener, identity and server address first, then
  // sign-on. The manager and the IM channel are asked for only after the listener has seen the
  // session online.
  bool SignOnCore(TCoreParty& party, const char* name) {
    servers.m_loginService.SetAccount(name, kPassword);
    IListenable* listenable = nullptr;
    ITolvManager* tolv = nullptr;
    bool online =
        SUCCEEDED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                           reinterpret_cast<void**>(&party.session))) &&
        SUCCEEDED(party.session->QueryInterface(IID_IListenable,
                                                reinterpret_cast<void**>(&listenable))) &&
        SUCCEEDED(
            listenable->RegisterListener(GUID_NULL, static_cast<ISessionListener*>(&party))) &&
        SUCCEEDED(party.session->SetClientIdentity(u"Bench", 0, 1, 0, 0, 0, 0)) &&
        SUCCEEDED(
            party.session->SetConfiguration(u"127.0.0.1", servers.LoginPort(), nullptr, 0xF)) &&
        SUCCEEDED(party.session->SignOn(Wide(name).c_str(), kPassword16)) &&
        RunUntil([&] { return party.state == ConnectionState_Online; }) &&
        SUCCEEDED(party.session->GetManager(4, nullptr, IID_ITolvManager,
                                            reinterpret_cast<void**>(&tolv))) &&
        SUCCEEDED(tolv->GetChannel(1, IID_IImChannel, reinterpret_cast<void**>(&party.channel)));
    if (listenable) listenable->Release();
    if (tolv) tolv->Release();
    // The pointer is used again for the channel, so it is set back to null after the session's
    // reference is gone.
    listenable = nullptr;
    // The listener on the channel is what counts received IMs. Once it is registered the
    // listenable is no longer needed; the comma expression releases it and still yields true.
    return online &&
           SUCCEEDED(party.channel->QueryInterface(IID_IListenable,
                                                   reinterpret_cast<void**>(&listenable))) &&
           SUCCEEDED(
               listenable->RegisterListener(GUID_NULL, &party.im)) &&
           (listenable->Release(), true);
  }

  PelanTest::TPelanTestServers servers;
  TClientParty alice;
  TClientParty bob;
  TCoreParty coreAlice;
  TCoreParty coreBob;
  IQelImSession* conversation = nullptr;
  bool ok = false;
};

// Built by whichever benchmark runs first and shared with the other, so sign-on is never part of a
// measured time. A failed start is not tried again.
TWorld& World() {
  static TWorld* world = new TWorld;  // lives to the end of the process
  return *world;
}

void BM_SendImToDelivery(benchmark::State& state) {
  TWorld& world = World();
  if (!world.ok) return state.SkipWithError("the servers or the sessions did not start");
  for (auto _ : state) {
    // The wait compares with the count at the start of the iteration, because the total runs on
    // over the whole process: with 41 received before, the iteration ends when the count reaches
    // 42.
    const int64_t before = world.bob.sink.received;
    // Null until CreateIm succeeds, so the error path can tell whether there is something to
    // release.
    IQelIm* im = nullptr;
    if (world.alice.session->CreateIm(u"A short message, as people type them.", u"text/plain",
                                      &im) != S_OK ||
        world.conversation->SendIm(im) != S_OK ||
        !RunUntil([&] { return world.bob.sink.received > before; })) {
      if (im) im->Release();
      // The library requires leaving the loop after an error is reported, hence the break.
      state.SkipWithError("the IM did not arrive");
      break;
    }
    // Making and releasing the IM both lie inside the timed loop, as they do in the baseline, so
    // they do not distort the comparison.
    im->Release();
  }
  // One IM is in flight at a time and each iteration delivers exactly one, so iterations and items
  // are the same number.
  state.SetItemsProcessed(state.iterations());
}

void BM_SendImToDelivery_Baseline_CoreChannel(benchmark::State& state) {
  TWorld& world = World();
  if (!world.ok) return state.SkipWithError("the servers or the sessions did not start");
  // Converted once before the loop to keep the string's cost out of the trip.
  const std::u16string peer = Wide(kNames[3]);
  for (auto _ : state) {
    const int64_t before = world.coreBob.im.received;
    IIm* im = nullptr;
    // Sends the same text as the client benchmark, so both trips carry an equal message.
    if (FAILED(world.coreAlice.channel->CreateMessage(u"A short message, as people type them.",
                                                      u"en", 0, &im)) ||
        FAILED(world.coreAlice.channel->SendMessageEx(peer.c_str(), im, nullptr)) ||
        !RunUntil([&] { return world.coreBob.im.received > before; })) {
      if (im) im->Release();
      state.SkipWithError("the IM did not arrive");
      break;
    }
    im->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

// At least one second of measuring evens out the variation of single trips over the loopback
// network.
BENCHMARK(BM_SendImToDelivery)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_SendImToDelivery_Baseline_CoreChannel)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
