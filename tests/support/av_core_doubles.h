// Doubles of the core audio/video objects the client's A/V manager drives: the A/V
// agent (IRtavAgent), its calls (IRtavSession) and conferences (IRtavMpSession), the
// talk agent (ITalkAgent) and its calls (ITalkSession). Each records the operations
// called on it as text ("Hold(1)", "Invite(Carol,hi,1)") and answers S_OK unless the
// test names a result for the operation in `results`. The sessions keep their one
// listener raw, as the core does, and let the test play the core's reports through it.
//
// Threads: the test's thread. The agents live in the test's fixture and own the
// sessions they make; counts never delete.
#ifndef TESTS_SUPPORT_AV_CORE_DOUBLES_H
#define TESTS_SUPPORT_AV_CORE_DOUBLES_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/media_rtav.h"
#include "interfaces/media_rtav_mp.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_talk.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/support/fake_object.h"
#include "tests/support/quiet_agent.h"

namespace AvTest {

// Text of ASCII UTF-16 (other units become '?'); "null" for a null text.
inline std::string AvText(const char16_t* text) {
  if (!text) return "null";
  std::string out;
  for (; *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

inline HRESULT AvCopyOut(const std::u16string& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The record of calls and the results the test sets per operation name.
class TAvCallLog {
 public:
  HRESULT Record(const std::string& op, const std::string& args = std::string()) {
    calls.push_back(args.empty() ? op : op + "(" + args + ")");
    const auto found = results.find(op);
    return found == results.end() ? S_OK : found->second;
  }
  bool Called(const std::string& call) const {
    for (const std::string& made : calls)
      if (made == call) return true;
    return false;
  }
  std::vector<std::string> calls;
  std::map<std::string, HRESULT> results;
};

// The last request context the core was given, held as the core holds it (with a
// reference, until the test lets it go).
class TAvContextHolder {
 public:
  void HoldContext(IUnknown* context) {
    if (context) context->AddRef();
    if (lastContext) lastContext->Release();
    lastContext = context;
  }
  void ReleaseContext() { HoldContext(nullptr); }
  IUnknown* lastContext = nullptr;
};

// One raw listener registered under GUID_NULL, as the core keeps it.
template <class Listener>
class TAvListenable : public IListenable {
 public:
  explicit TAvListenable(const GUID& listenerIid) : m_iid(listenerIid) {}
  HRESULT RegisterListener(const GUID& iid, IUnknown* candidate) override {
    if (!IsEqualGUID(iid, GUID_NULL)) return E_INVALIDARG;
    if (!candidate) return E_POINTER;
    if (FAILED(registerResult)) return registerResult;
    Listener* found = nullptr;
    HRESULT hr = candidate->QueryInterface(m_iid, reinterpret_cast<void**>(&found));
    if (FAILED(hr) || !found) return FAILED(hr) ? hr : E_NOINTERFACE;
    found->Release();
    listener = found;
    return S_OK;
  }
  HRESULT UnregisterListener(const GUID& iid, IUnknown*) override {
    if (!IsEqualGUID(iid, GUID_NULL)) return E_INVALIDARG;
    if (!listener) return S_FALSE;
    listener = nullptr;
    ++unregistered;
    return S_OK;
  }
  Listener* listener = nullptr;
  HRESULT registerResult = S_OK;
  int unregistered = 0;

 private:
  GUID m_iid;
};

// A SIP call of the A/V agent (answers IRtavSessionInternal for its invite flags).
class TFakeRtavCall : public IRtavSessionInternal,
                      public TAvListenable<IRtavSessionListener>,
                      public TAvCallLog,
                      public TAvContextHolder {
 public:
  TFakeRtavCall() : TAvListenable(IID_IRtavSessionListener) {}
  virtual ~TFakeRtavCall() = default;
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRtavSession, static_cast<IRtavSessionInternal*>(this)},
                         {&IID_IRtavSessionInternal, static_cast<IRtavSessionInternal*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

  HRESULT GetRemoteName(char16_t** out) override { return AvCopyOut(remote, out); }
  HRESULT Accept() override { return Record("Accept"); }
  HRESULT Reject(RejectReason reason) override { return Record("Reject", std::to_string(reason)); }
  HRESULT GetId(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetNetworkQuality(int32_t* out) override {
    *out = quality;
    return Record("GetNetworkQuality");
  }
  HRESULT GetMaxOccupants(int32_t* out) override {
    *out = 10;
    return S_OK;
  }
  HRESULT GetNumOccupants(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetOccupantList(IObjectList**) override { return E_NOTIMPL; }
  HRESULT GetVideoWindow(const IID&, void** out) override {
    *out = nullptr;
    return Record("GetVideoWindow");
  }
  HRESULT Hold(bool on) override { return Record("Hold", on ? "1" : "0"); }
  HRESULT SendDtmfTone(char16_t tone) override {
    return Record("SendDtmfTone", std::string(1, static_cast<char>(tone)));
  }
  HRESULT SendSoundEffect(const char16_t* url) override {
    return Record("SendSoundEffect", AvText(url));
  }
  HRESULT Invite(const char16_t* name, const char16_t* invitation, const char16_t* language,
                 IUnknown* context, int32_t timeout) override {
    HoldContext(context);
    return Record("Invite", AvText(name) + "," + AvText(invitation) + "," + AvText(language) +
                                "," + std::to_string(timeout));
  }
  HRESULT SecureInvite(const char16_t*, const char16_t*, const char16_t*, IX509Certificate*,
                       IX509Certificate*, IUnknown*, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT Eject(const char16_t* name, const char16_t* reason, IUnknown* context) override {
    HoldContext(context);
    return Record("Eject", AvText(name) + "," + AvText(reason));
  }
  HRESULT Close() override { return Record("Close"); }
  HRESULT CancelProposal(const char16_t* name) override {
    return Record("CancelProposal", AvText(name));
  }
  HRESULT StartRecording(const char16_t* path) override {
    return Record("StartRecording", AvText(path));
  }
  HRESULT StopRecording() override { return Record("StopRecording"); }
  HRESULT InitSend(IRtavAgentInternal*, IProposal*, const char16_t*, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT InitRecv(IRtavAgentInternal*, IProposal*) override { return E_NOTIMPL; }
  HRESULT GetInviteFlags(uint32_t* out) override {
    *out = inviteFlags;
    return S_OK;
  }

  std::u16string remote;
  int32_t quality = 77;
  uint32_t inviteFlags = 0;
};

// A server conference of the A/V agent.
class TFakeRtavConference : public IRtavMpSession,
                            public TAvListenable<IRtavMpSessionListener>,
                            public TAvCallLog,
                            public TAvContextHolder {
 public:
  TFakeRtavConference() : TAvListenable(IID_IRtavMpSessionListener) {}
  virtual ~TFakeRtavConference() = default;
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRtavMpSession, static_cast<IRtavMpSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

  HRESULT Accept() override { return Record("Accept"); }
  HRESULT Reject(RejectReason reason) override { return Record("Reject", std::to_string(reason)); }
  HRESULT GetName(char16_t** out) override { return AvCopyOut(name, out); }
  HRESULT GetId(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetInviteFlags(uint32_t* out) override {
    *out = inviteFlags;
    return Record("GetInviteFlags");
  }
  HRESULT GetNetworkQuality(int32_t* out) override {
    *out = quality;
    return S_OK;
  }
  HRESULT GetMaxOccupants(int32_t* out) override {
    *out = maxOccupants;
    return S_OK;
  }
  HRESULT GetNumOccupants(int32_t*) override { return E_NOTIMPL; }
  // A new list of the occupants (IParticipant objects the test made).
  HRESULT GetOccupantList(IObjectList** out) override {
    *out = nullptr;
    HRESULT hr = Record("GetOccupantList");
    if (FAILED(hr)) return hr;
    hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList, reinterpret_cast<void**>(out));
    for (IUnknown* occupant : occupants)
      if (SUCCEEDED(hr)) hr = (*out)->AddObject(occupant);
    return hr;
  }
  HRESULT GetCreationTime(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetTimeRemaining(int32_t* out) override {
    *out = timeRemaining;
    return S_OK;
  }
  HRESULT GetSoundEffectsEnabled(bool*) override { return E_NOTIMPL; }
  HRESULT SetSoundEffectsEnabled(bool, IUnknown*) override { return E_NOTIMPL; }
  HRESULT Hold(bool on) override { return Record("Hold", on ? "1" : "0"); }
  HRESULT SendDtmfTone(char16_t tone) override {
    return Record("SendDtmfTone", std::string(1, static_cast<char>(tone)));
  }
  HRESULT SendSoundEffect(const char16_t* url) override {
    return Record("SendSoundEffect", AvText(url));
  }
  HRESULT Invite(const char16_t* invitee, const char16_t* invitation, const char16_t* language,
                 uint32_t flags, IUnknown* context, int32_t timeout) override {
    HoldContext(context);
    return Record("Invite", AvText(invitee) + "," + AvText(invitation) + "," +
                                AvText(language) + "," + std::to_string(flags) + "," +
                                std::to_string(timeout));
  }
  HRESULT SecureInvite(const char16_t*, const char16_t*, const char16_t*, uint32_t,
                       IX509Certificate*, IX509Certificate*, IUnknown*, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT Eject(const char16_t* invitee, IUnknown* context) override {
    HoldContext(context);
    return Record("Eject", AvText(invitee));
  }
  HRESULT Close() override { return Record("Close"); }
  HRESULT CancelProposal(const char16_t* invitee) override {
    return Record("CancelProposal", AvText(invitee));
  }
  HRESULT StartRecording(const char16_t* path) override {
    return Record("StartRecording", AvText(path));
  }
  HRESULT StopRecording() override { return Record("StopRecording"); }

  std::u16string name = u"conf-1";
  std::vector<IUnknown*> occupants;  // raw: the test's participants
  uint32_t inviteFlags = 0;
  int32_t quality = 66;
  int32_t maxOccupants = 10;
  int32_t timeRemaining = 3600;
};

// A call of the talk agent.
class TFakeTalkCall : public ITalkSession,
                      public TAvListenable<ITalkSessionListener>,
                      public TAvCallLog {
 public:
  TFakeTalkCall() : TAvListenable(IID_ITalkSessionListener) {}
  virtual ~TFakeTalkCall() = default;
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITalkSession, static_cast<ITalkSession*>(this)},
                         {&IID_IListenable, static_cast<IListenable*>(this)})

  HRESULT Accept() override { return Record("Accept"); }
  HRESULT Reject(RejectReason reason) override { return Record("Reject", std::to_string(reason)); }
  HRESULT SetActive(bool active) override { return Record("SetActive", active ? "1" : "0"); }
  HRESULT Close() override { return Record("Close"); }
};

// The A/V agent: supports what `capabilities` holds; owns the calls and conferences it
// makes. Volumes answer `volumeResult` (a failure: the engine is not started).
class TFakeRtavAgent : public ZoltTest::TQuietAgent<IRtavAgent>,
                       public TAvCallLog,
                       public TAvContextHolder {
 public:
  virtual ~TFakeRtavAgent() = default;
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRtavAgent, static_cast<IRtavAgent*>(this)},
                         {&IID_IAgent, static_cast<IRtavAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

  HRESULT GetLibraryVersion(char16_t** name, int32_t* major, int32_t* minor) override {
    *major = versionMajor;
    *minor = versionMinor;
    HRESULT hr = Record("GetLibraryVersion");
    return FAILED(hr) ? hr : AvCopyOut(u"stand-in media", name);
  }
  HRESULT IsCapabilitySupported(const GUID& capability) override {
    for (const GUID& held : capabilities)
      if (IsEqualGUID(held, capability)) return S_OK;
    return S_FALSE;
  }
  HRESULT Preload() override { return Record("Preload"); }
  HRESULT SetIntConfigParam(RtavIntConfigParam id, int32_t value) override {
    return Record("SetIntConfigParam", std::to_string(id) + "," + std::to_string(value));
  }
  HRESULT SetStringConfigParam(RtavStringConfigParam, const char16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT NormalizePhoneNumber(const char16_t* number, char16_t** out) override {
    HRESULT hr = Record("NormalizePhoneNumber", AvText(number));
    return FAILED(hr) ? hr : AvCopyOut(u"+15550100", out);
  }
  HRESULT ReceiveProposal(IProposal*, IRtavSession** out) override {
    HRESULT hr = Record("ReceiveProposal");
    if (FAILED(hr)) return hr;
    *out = NewCall(u"");
    return S_OK;
  }
  HRESULT ReceiveMultipartyProposal(IProposal*, IRtavMpSession** out) override {
    HRESULT hr = Record("ReceiveMultipartyProposal");
    if (FAILED(hr)) return hr;
    *out = NewConference(nextInviteFlags);
    return S_OK;
  }
  HRESULT PlaceCall(const char16_t* name, bool video, IUnknown* context, IRtavSession** out,
                    int32_t timeout) override {
    HoldContext(context);
    HRESULT hr = Record("PlaceCall", AvText(name) + "," + (video ? "1" : "0") + "," +
                                         std::to_string(timeout));
    if (FAILED(hr)) return hr;
    *out = NewCall(name ? name : u"");
    return S_OK;
  }
  HRESULT SecurePlaceCall(const char16_t*, bool, IX509Certificate*, IX509Certificate*, IUnknown*,
                          IRtavSession**, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT StartMultipartySession(const char16_t* name, bool video, IRtavMpSession** out) override {
    HRESULT hr = Record("StartMultipartySession", AvText(name) + "," + (video ? "1" : "0"));
    if (FAILED(hr)) return hr;
    *out = NewConference(0);
    return S_OK;
  }
  HRESULT StartVmailSession(const char16_t*, bool, IRtavVmSession**) override { return E_NOTIMPL; }
  HRESULT GetPreviewWindow(const IID&, void** out) override {
    *out = nullptr;
    return Record("GetPreviewWindow");
  }
  HRESULT Mute(bool on) override { return Record("Mute", on ? "1" : "0"); }
  HRESULT IsMuted() override { return E_NOTIMPL; }
  HRESULT GetVolume(RtavAudioDevice device, int32_t* out) override {
    *out = 40 + device;
    return volumeResult;
  }
  HRESULT SetVolume(RtavAudioDevice device, int32_t level) override {
    return Record("SetVolume", std::to_string(device) + "," + std::to_string(level));
  }
  HRESULT GetPreferredVolume(RtavAudioDevice, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetPreferredVolume(RtavAudioDevice, int32_t) override { return E_NOTIMPL; }
  HRESULT GetPreferredAudioDevice(RtavAudioDevice device, char16_t** out) override {
    HRESULT hr = Record("GetPreferredAudioDevice", std::to_string(device));
    return FAILED(hr) ? hr : AvCopyOut(device == RtavAudioDevice_Input ? u"mic" : u"speaker", out);
  }
  HRESULT SetPreferredAudioDevice(RtavAudioDevice device, const char16_t* name) override {
    return Record("SetPreferredAudioDevice", std::to_string(device) + "," + AvText(name));
  }
  HRESULT GetVideoCaptureDevice(char16_t** out) override {
    HRESULT hr = Record("GetVideoCaptureDevice");
    return FAILED(hr) ? hr : AvCopyOut(u"camera", out);
  }
  HRESULT SetVideoCaptureDevice(const char16_t* name) override {
    return Record("SetVideoCaptureDevice", AvText(name));
  }
  HRESULT GetTemporalSpatialTradeOff(int32_t* out) override {
    *out = 12;
    return Record("GetTemporalSpatialTradeOff");
  }
  HRESULT SetTemporalSpatialTradeOff(int32_t value) override {
    return Record("SetTemporalSpatialTradeOff", std::to_string(value));
  }
  HRESULT GetMaxBitrate(int32_t* out) override {
    *out = 96000;
    return Record("GetMaxBitrate");
  }
  HRESULT SetMaxBitrate(int32_t value) override {
    return Record("SetMaxBitrate", std::to_string(value));
  }
  HRESULT GetEchoCancellation(bool* out) override {
    *out = echo;
    return Record("GetEchoCancellation");
  }
  HRESULT SetEchoCancellation(bool on) override {
    return Record("SetEchoCancellation", on ? "1" : "0");
  }
  HRESULT InvokeTuningWizard() override { return E_NOTIMPL; }
  HRESULT SetSipIdentity(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                         const char16_t*, int32_t) override {
    return E_NOTIMPL;
  }

  // Lets go of every request context held (before the library stops).
  void ReleaseContexts() {
    ReleaseContext();
    for (auto& call : calls_) call->ReleaseContext();
    for (auto& conference : conferences_) conference->ReleaseContext();
  }
  TFakeRtavCall* LastCall() const { return calls_.empty() ? nullptr : calls_.back().get(); }
  TFakeRtavConference* LastConference() const {
    return conferences_.empty() ? nullptr : conferences_.back().get();
  }

  std::vector<GUID> capabilities;
  HRESULT volumeResult = S_OK;
  int32_t versionMajor = 5;
  int32_t versionMinor = 2;
  bool echo = true;
  uint32_t nextInviteFlags = 0;
  // The results the next conferences answer with.
  std::map<std::string, HRESULT> nextConferenceResults;

 private:
  TFakeRtavCall* NewCall(const char16_t* remote) {
    calls_.push_back(std::make_unique<TFakeRtavCall>());
    calls_.back()->remote = remote;
    calls_.back()->AddRef();
    return calls_.back().get();
  }
  TFakeRtavConference* NewConference(uint32_t flags) {
    conferences_.push_back(std::make_unique<TFakeRtavConference>());
    conferences_.back()->inviteFlags = flags;
    conferences_.back()->results = nextConferenceResults;
    conferences_.back()->AddRef();
    return conferences_.back().get();
  }
  std::vector<std::unique_ptr<TFakeRtavCall>> calls_;
  std::vector<std::unique_ptr<TFakeRtavConference>> conferences_;
};

// The talk agent; owns the calls it makes.
class TFakeTalkAgent : public ZoltTest::TQuietAgent<ITalkAgent>, public TAvCallLog {
 public:
  virtual ~TFakeTalkAgent() = default;
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITalkAgent, static_cast<ITalkAgent*>(this)},
                         {&IID_IAgent, static_cast<ITalkAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

  HRESULT ReceiveProposal(IProposal*, ITalkSession** out) override {
    HRESULT hr = Record("ReceiveProposal");
    if (FAILED(hr)) return hr;
    *out = NewCall();
    return S_OK;
  }
  HRESULT PlaceCall(const char16_t* name, ITalkSession** out, int32_t zero) override {
    HRESULT hr = Record("PlaceCall", AvText(name) + "," + std::to_string(zero));
    if (FAILED(hr)) return hr;
    *out = NewCall();
    return S_OK;
  }
  HRESULT GetOutputVolume(int32_t* out) override {
    *out = 7;
    return Record("GetOutputVolume");
  }
  HRESULT SetOutputVolume(int32_t level) override {
    return Record("SetOutputVolume", std::to_string(level));
  }
  HRESULT GetInputVolume(int32_t* out) override {
    *out = 8;
    return Record("GetInputVolume");
  }
  HRESULT SetInputVolume(int32_t level) override {
    return Record("SetInputVolume", std::to_string(level));
  }
  HRESULT Mute(bool on) override { return Record("Mute", on ? "1" : "0"); }
  HRESULT SetAudioDevice(const char16_t* name) override {
    return Record("SetAudioDevice", AvText(name));
  }
  HRESULT SetIntConfigParam(int32_t id, int32_t value) override {
    return Record("SetIntConfigParam", std::to_string(id) + "," + std::to_string(value));
  }

  TFakeTalkCall* LastCall() const { return calls_.empty() ? nullptr : calls_.back().get(); }

 private:
  TFakeTalkCall* NewCall() {
    calls_.push_back(std::make_unique<TFakeTalkCall>());
    calls_.back()->AddRef();
    return calls_.back().get();
  }
  std::vector<std::unique_ptr<TFakeTalkCall>> calls_;
};

}  // namespace AvTest

#endif  // TESTS_SUPPORT_AV_CORE_DOUBLES_H
