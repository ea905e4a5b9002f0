// Entries whose media work (RTP, devices, tones, files, mixing, NAT traversal of media)
// is not built yet: they check their arguments, keep what a getter reads back and
// succeed; conferences, subscriptions and publishers are refused.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sipXcall/sipx_contacts.h"
#include "sipXcall/sipx_instance.h"
#include "sipXcall/sipx_loop.h"

// C linkage keeps the names unmangled for callers that look them up, and default visibility
// exports them even when the library is built with hidden symbols.
#define SIPXCALL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace SipX;

namespace {

// One set of values for the whole process, not one per instance or call. Only the entries of this
// file reach it, and until a setter runs the getters report these defaults, such as 50 for gain
// and for both volumes.
struct TAudio {
  bool agc = false;
  int32_t gain = 50;
  int32_t volume[2] = {50, 50};
  bool muted = false;
};

// Guards g_audio. The audio entries do not go through LoopRun, so this lock is what orders callers
// on different threads.
std::mutex g_mutex;
TAudio g_audio;

constexpr const char* kVideoCodecs[] = {"H263-QCIF", "H263-CIF", "H264-QVGA", "H264-VGA"};
// Must equal the number of names above: it is both the bound for the index and the count reported
// to callers.
constexpr int32_t kVideoCodecCount = 4;

// Runs the given function on g_audio under the lock, for getters as well as setters, so that a
// read never meets a half-done write. The function must not call Change again, because std::mutex
// is not recursive.
template <class TChange>
SIPX_RESULT Change(TChange change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  change(g_audio);
  return SIPX_RESULT_SUCCESS;
}

// Only null is refused; an empty string passes.
SIPX_RESULT NeedText(const char* text) { return text ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS; }

}  // namespace

SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableStun(const char* server, int32_t, int32_t) {
  return NeedText(server);
}
// Unlike the STUN entry above, this one accepts a null server too.
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableTurn(const char*, int32_t, const char*, const char*,
                                                 int32_t) {
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableIce(void) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigDisableIce(void) { return SIPX_RESULT_SUCCESS; }
// Refuses whatever the arguments, so a caller cannot take the feature as switched on.
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableKuv(SIPX_INST, const char*, int32_t, const char*,
                                                const char*, int32_t, const char*, const char*) {
  return SIPX_RESULT_NOT_IMPLEMENTED;
}

SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetLocalContacts(SIPX_INST instance,
                                                       SIPX_CONTACT_ADDRESS* contacts,
                                                       size_t maxContacts, size_t* actual) {
  // A null array is allowed only together with maxContacts 0.
  if (!actual || (!contacts && maxContacts)) return SIPX_RESULT_INVALID_ARGS;
  // The caller fills in recordSize, which shows whether it was built with the same record layout.
  // Only the first record is looked at, so the caller must set it before the call.
  if (maxContacts && contacts[0].recordSize != static_cast<int32_t>(sizeof *contacts))
    return SIPX_RESULT_INVALID_ARGS;
  // Stays in place when the instance is unknown, and *actual is then not written. The lambda works
  // on locals by reference, so it has to finish before LoopRun returns.
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    if (!FindInstance(instance)) return;
    *actual = CopyLocalContacts(instance, contacts, maxContacts);
    result = SIPX_RESULT_SUCCESS;
  });
  return result;
}

SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetLocalFeedbackAddress(SIPX_INST instance, const char* remote,
                                                              int32_t, char* address,
                                                              size_t addressLength, int32_t* port,
                                                              int32_t) {
  // The remote address must be given but does not affect the answer, which is the instance's own
  // local UDP address.
  if (!remote || !port || !address || !addressLength) return SIPX_RESULT_INVALID_ARGS;
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    TInstance* found = FindInstance(instance);
    if (!found) return;
    *port = sa_port(&found->udp.local);
    // In libre's formatter %j prints the address without its port, which is why the port is
    // returned separately. The text is cut to addressLength.
    re_snprintf(address, addressLength, "%j", &found->udp.local);
    result = SIPX_RESULT_SUCCESS;
  });
  return result;
}

// The instance and contact are not looked up, so an unknown one succeeds as well; the same goes
// for the removal below.
SIPXCALL_EXPORT SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST, SIPX_CONTACT_ID, int32_t,
                                                   const char* remote, int32_t, int32_t) {
  return NeedText(remote);
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigKeepAliveRemove(SIPX_INST, SIPX_CONTACT_ID, int32_t,
                                                      const char* remote, int32_t) {
  return NeedText(remote);
}

SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetAGCMode(bool enable) {
  return Change([&](TAudio& audio) { audio.agc = enable; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioGetAGCMode(bool* enabled) {
  // Checked before Change, since the lambda writes through the pointer while holding the lock.
  if (!enabled) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *enabled = audio.agc; });
}
// The mode is not kept, and there is no getter here that could read it back.
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetNoiseReductionMode(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetAECMode(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetCallInputDevice(const char* device) { return NeedText(device); }
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetCallOutputDevice(const char* device) { return NeedText(device); }
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetGain(int32_t level) {
  // The level is stored as given: after 80, sipxAudioGetGain returns 80.
  return Change([&](TAudio& audio) { audio.gain = level; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioGetGain(int32_t* level) {
  if (!level) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *level = audio.gain; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetVolume(int32_t speaker, int32_t level) {
  // The speaker number indexes volume directly, so only 0 and 1 may pass. The two levels are
  // separate: setting speaker 1 to 70 leaves speaker 0 at 50.
  if (speaker < 0 || speaker > 1) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { audio.volume[speaker] = level; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioGetVolume(int32_t speaker, int32_t* level) {
  if (speaker < 0 || speaker > 1 || !level) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *level = audio.volume[speaker]; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioIsMuted(bool* muted) {
  if (!muted) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *muted = audio.muted; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioMute(bool mute) {
  // Muting leaves gain and volume alone, so nothing has to be restored on unmuting.
  return Change([&](TAudio& audio) { audio.muted = mute; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetAudioCodecByName(const char* name) { return NeedText(name); }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetAudioCodecPreferences(int32_t) { return SIPX_RESULT_SUCCESS; }

SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCaptureDevice(const char* device) { return NeedText(device); }
// The display is only tested for null; the pointer is not kept, so the caller may release it after
// the call.
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoPreviewDisplay(SIPX_VIDEO_DISPLAY* display) {
  return display ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoFramerate(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCpuUsage(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoBandwidth(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCodecByName(const char* names) { return NeedText(names); }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetVideoCodec(int32_t index, char* name, size_t length) {
  // Valid indexes run from 0 to 3, so a caller can loop up to the count from
  // sipxConfigGetNumVideoCodecs.
  if (index < 0 || index >= kVideoCodecCount || !name || !length) return SIPX_RESULT_INVALID_ARGS;
  // Truncates and always terminates: index 3 with a length of 5 gives "H264".
  std::snprintf(name, length, "%s", kVideoCodecs[index]);
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetNumVideoCodecs(int32_t* count) {
  if (!count) return SIPX_RESULT_INVALID_ARGS;
  *count = kVideoCodecCount;
  return SIPX_RESULT_SUCCESS;
}

// Conferences, subscriptions and publishing
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceCreate(SIPX_INST, SIPX_CONF* conference) {
  // Clears the handle, so a caller that ignores the result holds 0 and not an uninitialised value.
  if (conference) *conference = 0;
  return SIPX_RESULT_NOT_IMPLEMENTED;
}
// As sipxConferenceCreate hands out no handle, whatever arrives here cannot name a conference;
// hence invalid arguments and not "not implemented", here and in the conference entries below.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceDestroy(SIPX_CONF) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceAdd(SIPX_CONF, SIPX_LINE, const char*, SIPX_CALL* call,
                                              SIPX_CONTACT_ID, SIPX_VIDEO_DISPLAY*,
                                              SIPX_SECURITY_ATTRIBUTES*, bool, SIPX_CALL_OPTIONS*) {
  // No call is placed, and the zero handle says so even if the result is ignored.
  if (call) *call = 0;
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceJoin(SIPX_CONF, SIPX_CALL) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceRemove(SIPX_CONF, SIPX_CALL) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceGetCalls(SIPX_CONF, SIPX_CALL*, size_t, size_t* actual) {
  // A caller that loops over the returned calls then does nothing, as the array is left unwritten.
  if (actual) *actual = 0;
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceHold(SIPX_CONF, bool) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceUnhold(SIPX_CONF) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStart(SIPX_CONF, const char*, bool, bool,
                                                             bool, bool, float) {
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStop(SIPX_CONF) { return SIPX_RESULT_INVALID_ARGS; }
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherCreate(SIPX_INST, SIPX_PUB* publisher, const char*,
                                                const char*, const char*, const char*, size_t) {
  // Same pattern as for conferences: creating is not implemented and yields 0, so updating and
  // destroying have no valid handle to work on.
  if (publisher) *publisher = 0;
  return SIPX_RESULT_NOT_IMPLEMENTED;
}
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherUpdate(SIPX_PUB, const char*, const char*, size_t) {
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherDestroy(SIPX_PUB, const char*, const char*, size_t) {
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallSubscribe(SIPX_CALL, const char*, const char*, SIPX_SUB* sub,
                                              bool) {
  // The subscription handle is cleared for the same reason, and sipxCallUnsubscribe refuses any
  // handle.
  if (sub) *sub = 0;
  return SIPX_RESULT_NOT_IMPLEMENTED;
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallUnsubscribe(SIPX_SUB) { return SIPX_RESULT_INVALID_ARGS; }

// Tones, files and levels of a call
SIPXCALL_EXPORT SIPX_RESULT sipxCallStartTone(SIPX_CALL, int32_t, bool, bool) { return SIPX_RESULT_SUCCESS; }
// Succeeds whether or not a tone was started, so callers may stop unconditionally.
SIPXCALL_EXPORT SIPX_RESULT sipxCallStopTone(SIPX_CALL) { return SIPX_RESULT_SUCCESS; }
// Only the file name's presence is checked: the file is not opened and the call not looked up, so
// success says nothing about either.
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioPlayFileStart(SIPX_CALL, const char* file, bool, bool, bool,
                                                       bool, float) {
  return NeedText(file);
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioPlayFileStop(SIPX_CALL) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL, const char* file) {
  return NeedText(file);
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxCallGetEnergyLevels(SIPX_CALL, int32_t* input, int32_t* output,
                                                    size_t, uint32_t*, int32_t*, size_t* actual) {
  // Both level pointers are required, while actual may be null.
  if (!input || !output) return SIPX_RESULT_INVALID_ARGS;
  *input = *output = 0;
  // The two arrays for contributing sources are not written, and a count of 0 tells the caller not
  // to read them.
  if (actual) *actual = 0;
  return SIPX_RESULT_SUCCESS;
}
