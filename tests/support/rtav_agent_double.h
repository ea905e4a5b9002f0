// A double of the audio/video agent as the media engine sees it (IRtavAgentInternal):
// screen name, local and public address, TURN and relay servers, location and proxy
// come from fields the test sets (a field's result makes that call fail); SIP messages
// the engine sends are kept, or handed to a route the test sets (such as another
// engine's HandleSipMessage). Every other operation answers E_NOTIMPL.
//
// Threads: the test's thread. It lives on the test's stack; its count never deletes.
#ifndef TESTS_SUPPORT_RTAV_AGENT_DOUBLE_H
#define TESTS_SUPPORT_RTAV_AGENT_DOUBLE_H

#include <functional>
#include <string>
#include <vector>

#include "interfaces/media_rtav.h"
#include "runtime/alloc_string.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

// Every operation of the agent's interfaces answering E_NOTIMPL.
class TRtavAgentInternalStub : public IRtavAgentInternal {
 public:
  // IAgent
  HRESULT SetRendezvousMode(RendezvousMode) override { return E_NOTIMPL; }
  HRESULT SetNetworkInterface(const char16_t*) override { return E_NOTIMPL; }
  HRESULT SetPort(int32_t) override { return E_NOTIMPL; }
  HRESULT SetKuvHostAndPort(const char16_t*, int32_t) override { return E_NOTIMPL; }
  // The setters are not linked to the getters: even on TRtavAgentDouble this call fails and leaves
  // turnHost and turnPort as they were, so a test assigns those fields directly.
  HRESULT SetTurnHostAndPort(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT SetSecurity(RendezvousSecurity, IX509Certificate*, IX509Certificate*) override { return E_NOTIMPL; }
  HRESULT SetConnectTimeout(int32_t) override { return E_NOTIMPL; }
  // The stubs with out parameters leave them unwritten, so a caller that ignores the result reads
  // whatever it had put there itself.
  HRESULT GetLibraryVersion(char16_t**, int32_t*, int32_t*) override { return E_NOTIMPL; }
  // There is no out parameter, so the answer can only travel in the HRESULT; E_NOTIMPL is a
  // failure code, distinct from both S_OK and S_FALSE.
  HRESULT IsCapabilitySupported(const GUID&) override { return E_NOTIMPL; }
  HRESULT Preload() override { return E_NOTIMPL; }
  HRESULT SetIntConfigParam(RtavIntConfigParam, int32_t) override { return E_NOTIMPL; }
  HRESULT SetStringConfigParam(RtavStringConfigParam, const char16_t*) override { return E_NOTIMPL; }
  HRESULT NormalizePhoneNumber(const char16_t*, char16_t**) override { return E_NOTIMPL; }
  HRESULT ReceiveProposal(IProposal*, IRtavSession**) override { return E_NOTIMPL; }
  HRESULT ReceiveMultipartyProposal(IProposal*, IRtavMpSession**) override { return E_NOTIMPL; }
  HRESULT PlaceCall(const char16_t*, bool, IUnknown*, IRtavSession**, int32_t) override { return E_NOTIMPL; }
  HRESULT SecurePlaceCall(const char16_t*, bool, IX509Certificate*, IX509Certificate*, IUnknown*, IRtavSession**, int32_t) override { return E_NOTIMPL; }
  HRESULT StartMultipartySession(const char16_t*, bool, IRtavMpSession**) override { return E_NOTIMPL; }
  HRESULT StartVmailSession(const char16_t*, bool, IRtavVmSession**) override { return E_NOTIMPL; }
  HRESULT GetPreviewWindow(const IID&, void**) override { return E_NOTIMPL; }
  HRESULT Mute(bool) override { return E_NOTIMPL; }
  HRESULT IsMuted() override { return E_NOTIMPL; }
  HRESULT GetVolume(RtavAudioDevice, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetVolume(RtavAudioDevice, int32_t) override { return E_NOTIMPL; }
  HRESULT GetPreferredVolume(RtavAudioDevice, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetPreferredVolume(RtavAudioDevice, int32_t) override { return E_NOTIMPL; }
  HRESULT GetPreferredAudioDevice(RtavAudioDevice, char16_t**) override { return E_NOTIMPL; }
  HRESULT SetPreferredAudioDevice(RtavAudioDevice, const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetVideoCaptureDevice(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetVideoCaptureDevice(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetTemporalSpatialTradeOff(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetTemporalSpatialTradeOff(int32_t) override { return E_NOTIMPL; }
  HRESULT GetMaxBitrate(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetMaxBitrate(int32_t) override { return E_NOTIMPL; }
  HRESULT GetEchoCancellation(bool*) override { return E_NOTIMPL; }
  HRESULT SetEchoCancellation(bool) override { return E_NOTIMPL; }
  HRESULT InvokeTuningWizard() override { return E_NOTIMPL; }
  HRESULT SetSipIdentity(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*, int32_t) override { return E_NOTIMPL; }
  // TRtavAgentDouble overrides this getter, the two host and port getters, GetScreenName,
  // GetLocation, GetProxyDescriptor and SendSipMessage; a class derived straight from the stub
  // gets E_NOTIMPL from these too.
  HRESULT GetNetworkInterface(bool, char16_t**) override { return E_NOTIMPL; }
  HRESULT GetKuvHostAndPort(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetTurnHostAndPort(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetScreenName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetHostTime(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetLocation(char16_t**) override { return E_NOTIMPL; }
  HRESULT CreateConfImpl(bool, const IID&, void**) override { return E_NOTIMPL; }
  HRESULT CreateSessionImpl(IUnknown*, bool, const IID&, void**) override { return E_NOTIMPL; }
  HRESULT CreateProposal(const GUID&, const char16_t*, const char16_t*, IProposal**) override { return E_NOTIMPL; }
  HRESULT RequestNamedService(const char16_t*, ITlvBlock*, ITicketRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT SendSipMessage(const char16_t*, IBuffer*) override { return E_NOTIMPL; }
  HRESULT SendStats(IBuffer*, bool) override { return E_NOTIMPL; }
  HRESULT GetProxyDescriptor(IProxyDescriptor**) override { return E_NOTIMPL; }
  HRESULT OnSessionDestroyed(IRtavSessionInternal*) override { return E_NOTIMPL; }
};

// The getters read the public fields at the moment of the call, so a test can change an answer
// between two calls of the engine. What is not overridden here falls through to the stub.
class TRtavAgentDouble : public TRtavAgentInternalStub {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRtavAgentInternal, static_cast<IRtavAgentInternal*>(this)},
                         {&IID_IRtavAgent, static_cast<IRtavAgent*>(this)})

 public:
  // One kept message. Both members are copies, so an entry stays readable after the engine has let
  // go of its name and buffer.
  struct SSent {
    std::u16string name;
    std::string bytes;
  };

  std::u16string screenName = u"Alice@Example.com";
  // The result fields are tested with "< 0", so only failure codes take effect: with S_FALSE (1)
  // here, GetScreenName still fills its out parameter and returns S_OK.
  HRESULT screenNameResult = S_OK;
  std::u16string localAddress = u"127.0.0.1";
  // Governs both forms of GetNetworkInterface, the public address as well as the local one.
  HRESULT localAddressResult = S_OK;
  // Equal to localAddress by default; a test that must tell which of the two was asked for has to
  // give them different values.
  std::u16string publicAddress = u"127.0.0.1";
  std::u16string turnHost = u"127.0.0.1";
  int32_t turnPort = 3479;
  HRESULT turnResult = S_OK;
  std::u16string kuvHost = u"127.0.0.1";
  int32_t kuvPort = 5190;
  HRESULT kuvResult = S_OK;
  std::u16string location = u"";
  IProxyDescriptor* proxy = nullptr;  // borrowed; handed out with a reference
  // Counts calls, not successes: with a failing turnResult, one call still takes it from 0 to 1.
  int turnAsked = 0;
  int kuvAsked = 0;
  // In sending order. It grows only while route is empty; a routed message leaves no entry.
  std::vector<SSent> sent;
  // When set, each message is handed on instead of kept.
  std::function<HRESULT(const char16_t* name, IBuffer* message)> route;

  HRESULT GetNetworkInterface(bool publicAddr, char16_t** out) override {
    // Checked before localAddressResult, so a null out parameter gives E_POINTER even when the
    // test has set another failure.
    if (!out) return E_POINTER;
    if (localAddressResult < 0) return localAddressResult;
    *out = QuibAllocString((publicAddr ? publicAddress : localAddress).c_str());
    return S_OK;
  }
  HRESULT GetKuvHostAndPort(char16_t** host, int32_t* port) override {
    ++kuvAsked;
    // On failure neither host nor port is written.
    if (kuvResult < 0) return kuvResult;
    *host = QuibAllocString(kuvHost.c_str());
    *port = kuvPort;
    return S_OK;
  }
  HRESULT GetTurnHostAndPort(char16_t** host, int32_t* port) override {
    ++turnAsked;
    if (turnResult < 0) return turnResult;
    *host = QuibAllocString(turnHost.c_str());
    *port = turnPort;
    return S_OK;
  }
  // Each call allocates a new string and the double keeps no pointer to it, so freeing it falls to
  // the caller.
  HRESULT GetScreenName(char16_t** out) override {
    if (screenNameResult < 0) return screenNameResult;
    *out = QuibAllocString(screenName.c_str());
    return S_OK;
  }
  // No result field exists for the location: this getter returns S_OK whatever the test has set.
  HRESULT GetLocation(char16_t** out) override {
    *out = QuibAllocString(location.c_str());
    return S_OK;
  }
  HRESULT GetProxyDescriptor(IProxyDescriptor** out) override {
    if (!out) return E_POINTER;
    *out = proxy;
    // This reference belongs to the caller; without it, the caller's Release would use up the one
    // the test holds.
    if (proxy) proxy->AddRef();
    // S_FALSE is a success code that comes with a null pointer, so a check for failure alone does
    // not tell the caller that there is no proxy.
    return proxy ? S_OK : S_FALSE;
  }
  HRESULT SendSipMessage(const char16_t* name, IBuffer* message) override {
    // The route's result goes straight back to the engine, so a route can also play a failed send.
    // The message is passed on unread, its position untouched.
    if (route) return route(name, message);
    int32_t total = 0;
    uint8_t* bytes = nullptr;
    // Rewound first, so that the total bytes asked for below start at the beginning of the
    // message, wherever the sender left the position.
    message->SetPosition(0);
    message->GetTotalBytes(&total);
    message->GetPointer(total, &bytes);
    // Built with an explicit length, so zero bytes survive: a 5-byte message whose third byte is 0
    // is kept as 5 bytes, not cut to 2.
    sent.push_back({name, std::string(reinterpret_cast<const char*>(bytes), total)});
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_RTAV_AGENT_DOUBLE_H
