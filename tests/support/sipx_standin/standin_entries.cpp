// The entries of the SIP library for instances, events, lines, settings, local contacts
// and the external transport; calls, conferences and publishing are in standin_calls.cpp.
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/sipx_standin/standin_calls.h"
#include "tests/support/sipx_standin/standin_media.h"
#include "tests/support/sipx_standin/standin_recorder.h"
#include "tests/support/sipx_standin/standin_registry.h"

// Implements the SIP library's C entries for instances, events, lines, settings, contacts and
// external transports without a real SIP stack behind them. An entry checks its arguments, changes
// the registry or the instance where the setting has an effect here, and commonly ends by
// recording its name and arguments for a test to read back. Records go under the handle they
// concern, or under 0 for settings of the whole process. Events are posted to the instance, and
// tunnel messages are queued to its event thread. An instance has to exist before lines or
// transports can be added to it.
#define ZOLT_SIPX_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
// Declares an entry from the ZOLT_SIPX_ENTRIES list with C linkage and default visibility. The
// definitions below carry no marker and take both from this earlier declaration. A definition
// whose parameters differ from the list would become a separate C++ overload, and the C name would
// stay undefined.
#define ZOLT_SIPX_DECLARE_0(name, parameters) ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT name parameters;
// Entries whose boundOnly is 1 expand to nothing, so they get no declaration from this list.
#define ZOLT_SIPX_DECLARE_1(name, parameters)
// Pastes boundOnly onto the macro name to pick one of the two above: a 0 gives ZOLT_SIPX_DECLARE_0
// and so a prototype, a 1 gives the empty one. It must be a literal 0 or 1 in the list.
#define ZOLT_SIPX_DECLARE(name, parameters, arguments, boundOnly) \
  ZOLT_SIPX_DECLARE_##boundOnly(name, parameters)
ZOLT_SIPX_ENTRIES(ZOLT_SIPX_DECLARE)

using SipxStandin::TSecret;

// A failure the test scripted for this entry's next call.
#define ZOLT_SIPX_SCRIPTED_FAULT() \
  if (SipxStandin::TakeFault(__func__)) return SIPX_RESULT_FAILURE

namespace {

constexpr char kVersion[] = "ZoltSipStandin 1.4.2.71";
constexpr const char* kVideoCodecs[] = {"H263-QCIF", "H263-CIF", "H264-QVGA", "H264-VGA"};
// Must match the number of names above, because sipxConfigGetVideoCodec checks an index against
// this count before it reads the array.
constexpr int32_t kVideoCodecCount = 4;

// Returns success in every case, so that an entry can record and finish in one statement. Callers
// reach it only after their own checks, so a call refused there leaves no record.
SIPX_RESULT Recorded(uintptr_t handle, const char* entry,
                     const std::vector<SipxStandin::TArg>& args) {
  SipxStandin::Record(handle, entry, args);
  return SIPX_RESULT_SUCCESS;
}

// Copies as much as fits and closes it with a NUL, even when the result says the buffer was too
// small. kVersion has 23 characters, so it needs a length of 24; with 23 the last character is
// lost and the result is SIPX_RESULT_INSUFFICIENT_BUFFER.
SIPX_RESULT CopyOut(const char* text, char* buffer, size_t length) {
  if (!buffer || length == 0) return SIPX_RESULT_INVALID_ARGS;
  std::snprintf(buffer, length, "%s", text);
  return std::strlen(text) < length ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INSUFFICIENT_BUFFER;
}

// Changes the audio settings under the registry's copy.
template <class TChange>
SIPX_RESULT ChangeAudio(const char* entry, const std::vector<SipxStandin::TArg>& args,
                        TChange change) {
  // The change is made on a local copy, and other callers see it once PutAudio stores the whole
  // set. The settings belong to the process, not to an instance, which is why the record goes
  // under handle 0.
  SipxStandin::TAudio audio = SipxStandin::GetAudio();
  change(audio);
  SipxStandin::PutAudio(audio);
  return Recorded(0, entry, args);
}

}  // namespace

// Instance, events and lines

SIPX_RESULT sipxInitialize(SIPX_INST* instance, int32_t udpPort, int32_t tcpPort, int32_t tlsPort,
                           int32_t rtpPortStart, int32_t maxCalls, const char* identity,
                           const char* bindAddress, bool sequentialPorts, const char*,
                           const char*, const char*) {
  if (!instance) return SIPX_RESULT_INVALID_ARGS;
  *instance = 0;
  // Comes after the output is cleared, so a scripted failure leaves the caller with 0 like the
  // failures below.
  ZOLT_SIPX_SCRIPTED_FAULT();
  if (!identity || !bindAddress) return SIPX_RESULT_INVALID_ARGS;
  // One instance per address: each session of a test runs on its own loopback address.
  if (SipxStandin::AddressInUse(bindAddress)) return SIPX_RESULT_BAD_ADDRESS;
  // The handle is made before the instance, which needs it in its constructor, but the caller
  // receives it only after the start has succeeded.
  const SIPX_INST handle = SipxStandin::NewHandle();
  auto made = std::make_shared<SipxStandin::TInstance>(handle, identity);
  // Registered only after a successful start, so one that could not start is never found by its
  // handle or reached by AllInstances.
  if (!made->Start(bindAddress, udpPort)) return SIPX_RESULT_BAD_ADDRESS;
  SipxStandin::AddInstance(made);
  *instance = handle;
  // Of these values the UDP port, identity and address were used above. The TCP, TLS and RTP
  // ports, the call limit and the sequential flag are recorded and have no other effect here.
  return Recorded(handle, __func__,
                  {udpPort, tcpPort, tlsPort, rtpPortStart, maxCalls, identity, bindAddress,
                   sequentialPorts});
}

SIPX_RESULT sipxUnInitialize(SIPX_INST instance, bool force) {
  const auto found = SipxStandin::FindInstance(instance);
  if (!found) return SIPX_RESULT_INVALID_ARGS;
  // The event thread cannot end itself from inside a delivery.
  if (std::this_thread::get_id() == found->EventThread()) return SIPX_RESULT_FAILURE;
  // Recorded under 0 with the instance as an argument, because the handle itself is about to go.
  // The force flag changes nothing else.
  SipxStandin::Record(0, __func__, {instance, force});
  // Tested again because another thread may have taken the instance since the lookup above; the
  // one that gets it does the stopping.
  if (const auto taken = SipxStandin::TakeInstance(instance)) taken->Stop();
  // Once the instance's threads have ended, nothing of it is left to run.
  SipxStandin::ForgetCallsOf(instance);
  SipxStandin::ForgetSpeaker(instance);
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxEventListenerAdd(SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure,
                                 void* userData) {
  ZOLT_SIPX_SCRIPTED_FAULT();
  const auto found = SipxStandin::FindInstance(instance);
  // A listener is named by its procedure together with its user data, so sipxEventListenerRemove
  // has to be given the same pair.
  if (!found || !found->AddListener(procedure, userData)) return SIPX_RESULT_INVALID_ARGS;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxEventListenerRemove(SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure,
                                    void* userData) {
  const auto found = SipxStandin::FindInstance(instance);
  if (!found || !found->RemoveListener(procedure, userData)) return SIPX_RESULT_INVALID_ARGS;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxLineAdd(SIPX_INST instance, const char* lineUrl, SIPX_LINE* line,
                        SIPX_CONTACT_ID contactId) {
  if (!line) return SIPX_RESULT_INVALID_ARGS;
  *line = 0;
  ZOLT_SIPX_SCRIPTED_FAULT();
  if (!lineUrl || !*lineUrl || !SipxStandin::FindInstance(instance))
    return SIPX_RESULT_INVALID_ARGS;
  *line = SipxStandin::NewHandle();
  // A new line starts unregistered until sipxLineRegister changes it. The contact id is not
  // checked, only recorded.
  SipxStandin::PutLine(*line, {instance, lineUrl, false});
  return Recorded(*line, __func__, {instance, lineUrl, contactId});
}

SIPX_RESULT sipxLineRemove(SIPX_LINE line) {
  return SipxStandin::RemoveLine(line) ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
}

SIPX_RESULT sipxLineRegister(SIPX_LINE line, bool registerLine) {
  SipxStandin::TLine found;
  if (!SipxStandin::FindLine(line, &found)) return SIPX_RESULT_INVALID_ARGS;
  found.registered = registerLine;
  // The line found is a local copy, so the new state counts only once it is put back.
  SipxStandin::PutLine(line, found);
  // If the line's instance is gone, the state is still stored and recorded, but no event is
  // posted.
  if (const auto instance = SipxStandin::FindInstance(found.instance)) {
    // No server is asked: the state follows from registerLine alone, and the event is posted
    // before the entry returns its result. The first field is the size of the record.
    SIPX_LINESTATE_INFO state = {sizeof state, line, registerLine ? 20000 : 60000, 0};
    instance->Post(EVENT_CATEGORY_LINESTATE, &state);
  }
  return Recorded(line, __func__, {registerLine});
}

SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password,
                                  const char* realm) {
  SipxStandin::TLine found;
  if (!SipxStandin::FindLine(line, &found) || !user || !password) return SIPX_RESULT_INVALID_ARGS;
  // The password goes to the recorder as a TSecret and not as a plain text. Keep that wrapper on
  // every password passed to a record, as the TURN and relay entries below do.
  return Recorded(line, __func__, {user, TSecret{password}, realm});
}

// SIP settings

SIPX_RESULT sipxConfigSetRegisterExpiration(int32_t seconds) {
  return Recorded(0, __func__, {seconds});
}
SIPX_RESULT sipxConfigSetOutboundProxy(const char* proxy) { return Recorded(0, __func__, {proxy}); }
SIPX_RESULT sipxConfigEnableDnsSrv(bool enable) { return Recorded(0, __func__, {enable}); }
SIPX_RESULT sipxConfigEnableRport(bool enable) { return Recorded(0, __func__, {enable}); }
SIPX_RESULT sipxConfigEnableSipAllowHeader(bool enable) { return Recorded(0, __func__, {enable}); }
SIPX_RESULT sipxConfigEnableSipDateHeader(bool enable) { return Recorded(0, __func__, {enable}); }
SIPX_RESULT sipxConfigSetUserAgentName(const char* name, bool includePlatform) {
  SipxStandin::SetUserAgent(name);
  return Recorded(0, __func__, {name, includePlatform});
}
SIPX_RESULT sipxConfigSetLocationHeader(const char* location) {
  return Recorded(0, __func__, {location});
}
SIPX_RESULT sipxConfigSetVoiceQualityServer(const char* uri) { return Recorded(0, __func__, {uri}); }

SIPX_RESULT sipxConfigSetLogLevel(int32_t level) {
  SipxStandin::SetLogLevel(level);
  return Recorded(0, __func__, {level});
}

SIPX_RESULT sipxConfigSetLogFile(const char* file) {
  // The file is switched before the call is recorded, so the record comes after the change; if the
  // switch fails, nothing is recorded.
  if (!SipxStandin::SetLogFile(file)) return SIPX_RESULT_FAILURE;
  return Recorded(0, __func__, {file});
}

SIPX_RESULT sipxConfigEnableGIPSTracing(bool enable) { return Recorded(0, __func__, {enable}); }

SIPX_RESULT sipxConfigGetVersion(char* text, size_t length) { return CopyOut(kVersion, text, length); }

SIPX_RESULT sipxConfigGetLocalSipUdpPort(SIPX_INST instance, int32_t* port) {
  ZOLT_SIPX_SCRIPTED_FAULT();
  const auto found = SipxStandin::FindInstance(instance);
  if (!found || !port) return SIPX_RESULT_INVALID_ARGS;
  *port = found->Port();
  return SIPX_RESULT_SUCCESS;
}

// Transport and NAT

SIPX_RESULT sipxConfigExternalTransportAdd(SIPX_INST instance, SIPX_TRANSPORT* transport,
                                           bool reliable, const char* name,
                                           const char* localAddress, int32_t localPort,
                                           SIPX_TRANSPORT_WRITE_PROC write, const char* routingId,
                                           void* userData) {
  if (!transport) return SIPX_RESULT_INVALID_ARGS;
  *transport = 0;
  const auto found = SipxStandin::FindInstance(instance);
  // The texts are checked before they are copied into strings below, where a null pointer would be
  // undefined behaviour. The write callback is required too, since outgoing messages leave through
  // it.
  if (!found || !name || !*name || !localAddress || !write || !routingId)
    return SIPX_RESULT_INVALID_ARGS;
  *transport = SipxStandin::NewHandle();
  SipxStandin::TTransport made;
  made.instance = instance;
  made.name = name;
  made.localAddress = localAddress;
  made.routingId = routingId;
  made.write = write;
  made.userData = userData;
  SipxStandin::PutTransport(*transport, made);
  // Makes the transport show up among the instance's local contacts, marked by its name and
  // routing id. The port given is the instance's own UDP port; localPort is only recorded.
  found->AddContact(CONTACT_LOCAL, TRANSPORT_CUSTOM, localAddress, found->Port(), name, routingId);
  return Recorded(*transport, __func__, {instance, reliable, name, localAddress, localPort, routingId});
}

SIPX_RESULT sipxConfigExternalTransportHandleMessage(SIPX_TRANSPORT transport, const char* source,
                                                     int32_t sourcePort, const char* localAddress,
                                                     int32_t localPort, const void* data,
                                                     size_t length) {
  SipxStandin::TTransport found;
  if (!SipxStandin::FindTransport(transport, &found) || !source || (!data && length))
    return SIPX_RESULT_INVALID_ARGS;
  // Keeps the newest message with the transport for ZoltSipxStandinTransportInput to read; each
  // one replaces the message before it.
  found.lastSource = source;
  found.lastInput.assign(static_cast<const char*>(data), length);
  SipxStandin::PutTransport(transport, found);
  // The message is the tunnel's: it is handled on the instance's event thread, from the
  // source the service named.
  SipxStandin::TRoute route;
  // Marks the route as a tunnel, so the remote side is known by its routing id; the UDP address
  // and port stay at their defaults.
  route.tunnel = true;
  route.transport = transport;
  route.routingId = source;
  if (const auto instance = SipxStandin::FindInstance(found.instance)) {
    // Everything is captured by value, because the caller's data and this function's locals may be
    // gone when the event thread runs it. It holds the handle and not the shared pointer, so a
    // waiting message does not itself keep the instance alive.
    instance->RunOnEventThread([handle = found.instance, route, bytes = found.lastInput] {
      SipxStandin::HandleMessage(handle, route, bytes);
    });
  }
  // The message itself is not recorded in the log: only its size.
  return Recorded(transport, __func__, {source, sourcePort, localAddress, localPort, length});
}

SIPX_RESULT sipxConfigEnableStun(const char* server, int32_t port, int32_t keepAliveSeconds) {
  // Refused before the loop, so a call without a server posts no event.
  if (!server) return SIPX_RESULT_INVALID_ARGS;
  // Address discovery is the process's: every instance hears that it succeeded.
  for (const auto& instance : SipxStandin::AllInstances()) {
    // No server is contacted: success is reported at once, whatever host and port were given.
    SIPX_CONFIG_INFO info = {sizeof info, CONFIG_STUN_SUCCESS, 0};
    instance->Post(EVENT_CATEGORY_CONFIG, &info);
  }
  return Recorded(0, __func__, {server, port, keepAliveSeconds});
}

SIPX_RESULT sipxConfigEnableTurn(const char* server, int32_t port, const char* user,
                                 const char* password, int32_t keepAliveSeconds) {
  // Unlike the STUN entry this posts no event, and a null server is not refused here.
  return Recorded(0, __func__, {server, port, user, TSecret{password}, keepAliveSeconds});
}

// Both entries record under one shared name instead of __func__, with true or false as the
// argument, so a test looks in one place to see whether ICE was switched on or off.
SIPX_RESULT sipxConfigEnableIce(void) { return Recorded(0, "sipxConfigIce", {true}); }
SIPX_RESULT sipxConfigDisableIce(void) { return Recorded(0, "sipxConfigIce", {false}); }

SIPX_RESULT sipxConfigEnableKuv(SIPX_INST instance, const char* relayHost, int32_t relayPort,
                                const char* screenName, const char* proxyHost, int32_t proxyPort,
                                const char* proxyUser, const char* proxyPassword) {
  // This belongs to one instance, so it is recorded under that handle and not under 0.
  if (!SipxStandin::FindInstance(instance)) return SIPX_RESULT_INVALID_ARGS;
  return Recorded(instance, __func__,
                  {relayHost, relayPort, screenName, proxyHost, proxyPort, proxyUser,
                   TSecret{proxyPassword}});
}

SIPX_RESULT sipxConfigGetLocalContacts(SIPX_INST instance, SIPX_CONTACT_ADDRESS* contacts,
                                       size_t maxContacts, size_t* actualContacts) {
  const auto found = SipxStandin::FindInstance(instance);
  // A null array is allowed when maxContacts is 0, which lets a caller ask without offering any
  // room.
  if (!found || !actualContacts || (!contacts && maxContacts)) return SIPX_RESULT_INVALID_ARGS;
  // The caller must fill in recordSize before the call, which catches a caller built with another
  // layout of the structure. Only the first element is checked, and it is read only if there is
  // one.
  if (maxContacts && contacts[0].recordSize != static_cast<int32_t>(sizeof(SIPX_CONTACT_ADDRESS)))
    return SIPX_RESULT_INVALID_ARGS;
  *actualContacts = found->CopyContacts(contacts, maxContacts);
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxConfigGetLocalFeedbackAddress(SIPX_INST instance, const char* remoteAddress,
                                              int32_t remotePort, char* address,
                                              size_t addressLength, int32_t* port,
                                              int32_t timeoutMs) {
  const auto found = SipxStandin::FindInstance(instance);
  if (!found || !remoteAddress || !port) return SIPX_RESULT_INVALID_ARGS;
  // Nothing is sent to the remote address and the timeout is not waited for: the answer is the
  // instance's own address and port. The record and the port are done before CopyOut checks the
  // buffer, so they stand even if the address does not fit.
  SipxStandin::Record(instance, __func__, {remoteAddress, remotePort, timeoutMs});
  *port = found->Port();
  return CopyOut(found->Address().c_str(), address, addressLength);
}

SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST instance, SIPX_CONTACT_ID contactId, int32_t type,
                                   const char* remoteAddress, int32_t remotePort,
                                   int32_t periodSeconds) {
  if (!SipxStandin::FindInstance(instance) || !remoteAddress) return SIPX_RESULT_INVALID_ARGS;
  // No keep-alive is sent. The arguments are recorded under the instance, and the contact id is
  // not checked against its contacts.
  return Recorded(instance, __func__, {contactId, type, remoteAddress, remotePort, periodSeconds});
}

SIPX_RESULT sipxConfigKeepAliveRemove(SIPX_INST instance, SIPX_CONTACT_ID contactId, int32_t type,
                                      const char* remoteAddress, int32_t remotePort) {
  if (!SipxStandin::FindInstance(instance) || !remoteAddress) return SIPX_RESULT_INVALID_ARGS;
  return Recorded(instance, __func__, {contactId, type, remoteAddress, remotePort});
}

// Audio

SIPX_RESULT sipxAudioSetAGCMode(bool enable) {
  // The name is passed in because __func__ inside ChangeAudio or the lambda would name that
  // function and not the entry. The lambda may capture by reference, since ChangeAudio runs it
  // before returning.
  return ChangeAudio(__func__, {enable}, [&](SipxStandin::TAudio& audio) { audio.agc = enable; });
}

SIPX_RESULT sipxAudioGetAGCMode(bool* enabled) {
  if (!enabled) return SIPX_RESULT_INVALID_ARGS;
  *enabled = SipxStandin::GetAudio().agc;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxAudioSetNoiseReductionMode(int32_t mode) {
  // The mode is taken as given, with no range check in this entry.
  return ChangeAudio(__func__, {mode},
                     [&](SipxStandin::TAudio& audio) { audio.noiseReduction = mode; });
}

SIPX_RESULT sipxAudioSetAECMode(int32_t mode) {
  return ChangeAudio(__func__, {mode}, [&](SipxStandin::TAudio& audio) { audio.aecMode = mode; });
}

SIPX_RESULT sipxAudioSetCallInputDevice(const char* device) {
  // Checked first because the lambda assigns the device name from this pointer.
  if (!device) return SIPX_RESULT_INVALID_ARGS;
  return ChangeAudio(__func__, {device},
                     [&](SipxStandin::TAudio& audio) { audio.inputDevice = device; });
}

SIPX_RESULT sipxAudioSetCallOutputDevice(const char* device) {
  if (!device) return SIPX_RESULT_INVALID_ARGS;
  // The output device is only recorded; unlike the input device it is not kept in the audio
  // settings.
  return Recorded(0, __func__, {device});
}

SIPX_RESULT sipxAudioSetGain(int32_t level) {
  return ChangeAudio(__func__, {level}, [&](SipxStandin::TAudio& audio) { audio.gain = level; });
}

SIPX_RESULT sipxAudioGetGain(int32_t* level) {
  if (!level) return SIPX_RESULT_INVALID_ARGS;
  *level = SipxStandin::GetAudio().gain;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxAudioSetVolume(int32_t speaker, int32_t level) {
  // The speaker is used as an index into the volume array, so only 0 and 1 may pass. The level
  // itself is not checked.
  if (speaker < 0 || speaker > 1) return SIPX_RESULT_INVALID_ARGS;
  return ChangeAudio(__func__, {speaker, level},
                     [&](SipxStandin::TAudio& audio) { audio.volume[speaker] = level; });
}

SIPX_RESULT sipxAudioGetVolume(int32_t speaker, int32_t* level) {
  if (speaker < 0 || speaker > 1 || !level) return SIPX_RESULT_INVALID_ARGS;
  *level = SipxStandin::GetAudio().volume[speaker];
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxAudioIsMuted(bool* muted) {
  if (!muted) return SIPX_RESULT_INVALID_ARGS;
  *muted = SipxStandin::GetAudio().muted;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxAudioMute(bool mute) {
  // Changes only the flag that sipxAudioIsMuted reads; the gain and the volumes keep their values,
  // so unmuting has nothing to restore.
  return ChangeAudio(__func__, {mute}, [&](SipxStandin::TAudio& audio) { audio.muted = mute; });
}

SIPX_RESULT sipxConfigSetAudioCodecByName(const char* name) {
  if (!name) return SIPX_RESULT_INVALID_ARGS;
  return Recorded(0, __func__, {name});
}

SIPX_RESULT sipxConfigSetAudioCodecPreferences(int32_t level) { return Recorded(0, __func__, {level}); }

// Video

SIPX_RESULT sipxConfigSetVideoCaptureDevice(const char* device) {
  if (!device) return SIPX_RESULT_INVALID_ARGS;
  return Recorded(0, __func__, {device});
}

SIPX_RESULT sipxConfigSetVideoPreviewDisplay(SIPX_VIDEO_DISPLAY* display) {
  if (!display) return SIPX_RESULT_INVALID_ARGS;
  // Both fields are read through the pointer, hence the check above. The rest of the display
  // structure is not recorded.
  return Recorded(0, __func__, {display->size, display->type});
}

SIPX_RESULT sipxConfigSetVideoFramerate(int32_t rate) { return Recorded(0, __func__, {rate}); }
SIPX_RESULT sipxConfigSetVideoCpuUsage(int32_t percent) { return Recorded(0, __func__, {percent}); }
SIPX_RESULT sipxConfigSetVideoBandwidth(int32_t level) { return Recorded(0, __func__, {level}); }

SIPX_RESULT sipxConfigSetVideoCodecByName(const char* names) {
  if (!names) return SIPX_RESULT_INVALID_ARGS;
  // The text is recorded whole: it is neither split into names nor compared with kVideoCodecs.
  return Recorded(0, __func__, {names});
}

SIPX_RESULT sipxConfigGetVideoCodec(int32_t index, char* name, size_t length) {
  // Valid indexes run from 0 to 3: index 3 gives "H264-VGA", which needs a length of at least 9,
  // and index 4 is refused.
  if (index < 0 || index >= kVideoCodecCount) return SIPX_RESULT_INVALID_ARGS;
  return CopyOut(kVideoCodecs[index], name, length);
}

SIPX_RESULT sipxConfigGetNumVideoCodecs(int32_t* count) {
  // The count is the bound for the index of sipxConfigGetVideoCodec, so a caller can list the
  // names by going from 0 up to one less than it.
  if (!count) return SIPX_RESULT_INVALID_ARGS;
  *count = kVideoCodecCount;
  return SIPX_RESULT_SUCCESS;
}
