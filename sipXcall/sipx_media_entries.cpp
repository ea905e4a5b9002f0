// The media entries: audio settings go to the library's media clock (and are kept for
// their getters); tones, file play, recording and energy levels act on a call's stream;
// a local conference is a set of calls that the clock mixes, each hearing the others.
// Entries whose work is not built yet (NAT traversal of media, echo and noise control,
// video, subscriptions, publishers) check their arguments and succeed or, for
// subscriptions and publishers, refuse; address discovery reports that it found nothing.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sipXcall/media/media_library_engine.h"
#include "sipXcall/sipx_call.h"
#include "sipXcall/sipx_contacts.h"
#include "sipXcall/sipx_instance.h"
#include "sipXcall/sipx_loop.h"

#define SIPXCALL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace SipX;

namespace {

// The values last set, kept for the getters under g_mutex. The engine is not asked for them, so a
// getter returns the number its setter was given, or the default here before the first set.
struct TAudio {
  bool agc = false;
  int32_t gain = 50;
  int32_t volume[2] = {50, 50};
  bool muted = false;
};

std::mutex g_mutex;
TAudio g_audio;

constexpr const char* kVideoCodecs[] = {"H263-QCIF", "H263-CIF", "H264-QVGA", "H264-VGA"};
// Must equal the number of names above: it is both the count reported to callers and the bound for
// the index.
constexpr int32_t kVideoCodecCount = 4;

// Getters use this too: their change only copies a field out, and the lock keeps that copy apart
// from a setter on another thread.
template <class TChange>
SIPX_RESULT Change(TChange change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  change(g_audio);
  return SIPX_RESULT_SUCCESS;
}

// Rejects null only; an empty string passes.
SIPX_RESULT NeedText(const char* text) { return text ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS; }

Media::TMediaEngine& Engine() { return Media::LibraryEngine(); }

// Runs work with the call's running stream on the loop thread; INVALID_ARGS for an
// unknown call, FAILURE for one whose media does not run yet, else work's result.
SIPX_RESULT WithStream(SIPX_CALL handle,
                       const std::function<SIPX_RESULT(Media::TAudioStream&)>& work) {
  // Stands when the loop is not running as well, since LoopRun then returns without calling the
  // lambda. Capturing by reference is sound because LoopRun waits for the work to end.
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    TCall* call = FindCall(handle);
    if (!call) return;
    Media::TAudioStream* stream = call->media.Stream();
    result = stream ? work(*stream) : SIPX_RESULT_FAILURE;
  });
  return result;
}

SIPX_RESULT Succeeded(bool done) { return done ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE; }

// Local conferences (loop thread): their calls, and the id the media clock knows them by.
struct TConference {
  SIPX_INST instance = 0;
  // 0 means no conference to a call's media, so real ids start at 1.
  uint32_t clockId = 0;
  std::vector<SIPX_CALL> calls;
};
std::map<SIPX_CONF, TConference>& Conferences() {
  static std::map<SIPX_CONF, TConference> conferences;
  return conferences;
}

// Runs work with the conference on the loop thread; INVALID_ARGS for an unknown one.
SIPX_RESULT WithConference(SIPX_CONF handle, const std::function<SIPX_RESULT(TConference&)>& work) {
  // Also the answer when the loop is not running. The reference given to work is valid only until
  // the conference is erased, which work itself may do.
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    auto found = Conferences().find(handle);
    if (found != Conferences().end()) result = work(found->second);
  });
  return result;
}

// The conference's calls that still exist.
void Prune(TConference& conference) {
  // The list holds handles, not calls, so a call destroyed elsewhere can leave its handle behind
  // until this runs.
  std::erase_if(conference.calls, [](SIPX_CALL call) { return !FindCall(call); });
}

// Moves a call into the conference; it must belong to the same instance. Nothing is changed when
// the call is refused.
SIPX_RESULT JoinCall(TConference& conference, SIPX_CALL handle) {
  TCall* call = FindCall(handle);
  if (!call || call->instance != conference.instance) return SIPX_RESULT_INVALID_ARGS;
  // Covers every conference, this one included. A call moving from one to another is listed only
  // in the new one, and joining the same one twice does not list it twice.
  for (auto& [other, known] : Conferences()) std::erase(known.calls, handle);
  call->media.SetConference(conference.clockId);
  conference.calls.push_back(handle);
  return SIPX_RESULT_SUCCESS;
}

// The handle is taken by value because sipxConferenceDestroy passes an element of the very vector
// that is erased from here. A call that no longer exists is just taken off the list.
void LeaveCall(TConference& conference, SIPX_CALL handle) {
  std::erase(conference.calls, handle);
  if (TCall* call = FindCall(handle)) call->media.SetConference(0);
}

SIPX_RESULT HoldAll(TConference& conference, bool hold) {
  // Needed before the loop, which dereferences FindCall's result without testing it.
  Prune(conference);
  SIPX_RESULT result = SIPX_RESULT_SUCCESS;
  // One failure does not stop the rest: with three calls of which the second fails, the third is
  // still tried and the result is FAILURE. A conference without calls succeeds.
  for (SIPX_CALL handle : conference.calls)
    if (HoldCall(*FindCall(handle), hold) != SIPX_RESULT_SUCCESS) result = SIPX_RESULT_FAILURE;
  return result;
}

}  // namespace

// No address discovery runs yet: every instance hears at once that none was found
// (41000), so that the calls awaiting the result go on with their local contacts.
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableStun(const char* server, int32_t, int32_t) {
  if (!server) return SIPX_RESULT_INVALID_ARGS;
  // The result of LoopRun is ignored, so the entry succeeds even when no loop runs and there is
  // nobody to tell. Listeners are called on the loop thread before this returns.
  LoopRun([] {
    for (auto& [handle, instance] : Instances()) {
      // A fresh record for each instance, on the stack: a listener must copy what it wants to
      // keep.
      SIPX_CONFIG_INFO info = {sizeof info, CONFIG_STUN_FAILURE, 0};
      Deliver(*instance, EVENT_CATEGORY_CONFIG, &info);
    }
  });
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableTurn(const char*, int32_t, const char*, const char*,
                                                 int32_t) {
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableIce(void) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigDisableIce(void) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigEnableKuv(SIPX_INST, const char*, int32_t, const char*,
                                                const char*, int32_t, const char*, const char*) {
  return SIPX_RESULT_NOT_IMPLEMENTED;
}

SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetLocalContacts(SIPX_INST instance,
                                                       SIPX_CONTACT_ADDRESS* contacts,
                                                       size_t maxContacts, size_t* actual) {
  // Null contacts are accepted together with a maximum of 0.
  if (!actual || (!contacts && maxContacts)) return SIPX_RESULT_INVALID_ARGS;
  // Only the first record's size is compared; it stands for the whole array.
  if (maxContacts && contacts[0].recordSize != static_cast<int32_t>(sizeof *contacts))
    return SIPX_RESULT_INVALID_ARGS;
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
  // The remote address must be given but does not influence the answer, which is the local address
  // of the UDP stack, not the tunnel's.
  if (!remote || !port || !address || !addressLength) return SIPX_RESULT_INVALID_ARGS;
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    TInstance* found = FindInstance(instance);
    if (!found) return;
    *port = sa_port(&found->udp.local);
    // %j prints the address without its port, which is returned separately. The text is cut to
    // addressLength.
    re_snprintf(address, addressLength, "%j", &found->udp.local);
    result = SIPX_RESULT_SUCCESS;
  });
  return result;
}

SIPXCALL_EXPORT SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST, SIPX_CONTACT_ID, int32_t,
                                                   const char* remote, int32_t, int32_t) {
  return NeedText(remote);
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigKeepAliveRemove(SIPX_INST, SIPX_CONTACT_ID, int32_t,
                                                      const char* remote, int32_t) {
  return NeedText(remote);
}

// The mode is only remembered for sipxAudioGetAGCMode; the engine is not told.
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetAGCMode(bool enable) {
  return Change([&](TAudio& audio) { audio.agc = enable; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioGetAGCMode(bool* enabled) {
  if (!enabled) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *enabled = audio.agc; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetNoiseReductionMode(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetAECMode(int32_t) { return SIPX_RESULT_SUCCESS; }
// The name goes straight to the engine and is not kept here, so there is no getter for it in this
// group.
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetCallInputDevice(const char* device) {
  if (!device) return SIPX_RESULT_INVALID_ARGS;
  Engine().SetInputDevice(device);
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetCallOutputDevice(const char* device) {
  if (!device) return SIPX_RESULT_INVALID_ARGS;
  Engine().SetOutputDevice(device);
  return SIPX_RESULT_SUCCESS;
}
// The engine is called before g_mutex is taken, so the lock is not held during its work. The level
// is stored as given, without a range check here.
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetGain(int32_t level) {
  Engine().SetGain(level);
  return Change([&](TAudio& audio) { audio.gain = level; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioGetGain(int32_t* level) {
  if (!level) return SIPX_RESULT_INVALID_ARGS;
  return Change([&](TAudio& audio) { *level = audio.gain; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxAudioSetVolume(int32_t speaker, int32_t level) {
  if (speaker < 0 || speaker > 1) return SIPX_RESULT_INVALID_ARGS;
  // Only speaker 0 reaches the engine. Setting speaker 1 to 80 changes no sound, yet
  // sipxAudioGetVolume returns 80 for it.
  if (speaker == 0) Engine().SetVolume(level);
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
// The engine's mute is one switch for the whole library, not for a single call or instance.
SIPXCALL_EXPORT SIPX_RESULT sipxAudioMute(bool mute) {
  Engine().SetMute(mute);
  return Change([&](TAudio& audio) { audio.muted = mute; });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetAudioCodecByName(const char* name) { return NeedText(name); }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetAudioCodecPreferences(int32_t) { return SIPX_RESULT_SUCCESS; }

SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCaptureDevice(const char* device) { return NeedText(device); }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoPreviewDisplay(SIPX_VIDEO_DISPLAY* display) {
  return display ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoFramerate(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCpuUsage(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoBandwidth(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigSetVideoCodecByName(const char* names) { return NeedText(names); }
SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetVideoCodec(int32_t index, char* name, size_t length) {
  if (index < 0 || index >= kVideoCodecCount || !name || !length) return SIPX_RESULT_INVALID_ARGS;
  // Cuts the name to fit and ends it with a zero: index 2 with a length of 5 gives "H264" from
  // "H264-QVGA".
  std::snprintf(name, length, "%s", kVideoCodecs[index]);
  return SIPX_RESULT_SUCCESS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxConfigGetNumVideoCodecs(int32_t* count) {
  if (!count) return SIPX_RESULT_INVALID_ARGS;
  *count = kVideoCodecCount;
  return SIPX_RESULT_SUCCESS;
}

// Conferences, subscriptions and publishing
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceCreate(SIPX_INST instance, SIPX_CONF* conference) {
  if (!conference) return SIPX_RESULT_INVALID_ARGS;
  *conference = 0;
  SIPX_RESULT result = SIPX_RESULT_INVALID_ARGS;
  LoopRun([&] {
    if (!FindInstance(instance)) return;
    // Touched only on the loop thread, so it needs no lock. Incremented before use, the first id
    // is 1, which keeps 0 for "no conference".
    static uint32_t lastClockId = 0;
    const SIPX_CONF handle = NewHandle();
    Conferences()[handle] = {instance, ++lastClockId, {}};
    *conference = handle;
    result = SIPX_RESULT_SUCCESS;
  });
  return result;
}
// Takes the calls out of the conference but does not end them; they go on as single calls.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceDestroy(SIPX_CONF conference) {
  uint32_t clockId = 0;
  const SIPX_RESULT result = WithConference(conference, [&](TConference& found) {
    // Copied out because the conference is gone after the erase below, while the id is still
    // needed to stop its file.
    clockId = found.clockId;
    while (!found.calls.empty()) LeaveCall(found, found.calls.back());
    // Ends the life of found, so nothing may use it after this line.
    Conferences().erase(conference);
    return SIPX_RESULT_SUCCESS;
  });
  // Still 0 when the handle was unknown, and then there is no file to stop.
  if (clockId) Engine().StopConferenceFile(clockId);
  return result;
}
// Makes a new call on the conference's own instance, connects it and joins it, all in one loop
// task, so no other task sees a half-made member.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceAdd(SIPX_CONF conference, SIPX_LINE line, const char* address,
                                              SIPX_CALL* call, SIPX_CONTACT_ID,
                                              SIPX_VIDEO_DISPLAY*, SIPX_SECURITY_ATTRIBUTES*, bool,
                                              SIPX_CALL_OPTIONS* options) {
  if (!call) return SIPX_RESULT_INVALID_ARGS;
  *call = 0;
  // Checked after the caller's handle was set to 0, so a refusal here leaves 0 too. Of the options
  // just the size is looked at.
  if (!address || (options && options->size != sizeof *options)) return SIPX_RESULT_INVALID_ARGS;
  return WithConference(conference, [&](TConference& found) {
    SIPX_CALL made = 0;
    SIPX_RESULT result = CreateCall(found.instance, line, &made);
    if (result == SIPX_RESULT_SUCCESS) result = ConnectCall(*FindCall(made), address);
    if (result == SIPX_RESULT_SUCCESS) result = JoinCall(found, made);
    // A failure at any step discards the call, so the caller gets either a joined call or 0 with
    // the first error.
    if (result != SIPX_RESULT_SUCCESS) {
      DestroyCall(made);
      return result;
    }
    *call = made;
    return SIPX_RESULT_SUCCESS;
  });
}
// For a call that exists already; it leaves its former conference, if it had one.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceJoin(SIPX_CONF conference, SIPX_CALL call) {
  return WithConference(conference, [&](TConference& found) { return JoinCall(found, call); });
}
// A call removed from its conference is ended, as the engine ends its conference calls.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceRemove(SIPX_CONF conference, SIPX_CALL call) {
  return WithConference(conference, [&](TConference& found) {
    // Being a valid call is not enough: one in another conference, or in none, is refused and left
    // running.
    if (std::find(found.calls.begin(), found.calls.end(), call) == found.calls.end())
      return SIPX_RESULT_INVALID_ARGS;
    // Leaves first, while the call still exists to have its media detached, and is destroyed after
    // that.
    LeaveCall(found, call);
    if (FindCall(call)) DestroyCall(call);
    return SIPX_RESULT_SUCCESS;
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceGetCalls(SIPX_CONF conference, SIPX_CALL* calls,
                                                   size_t maxCalls, size_t* actual) {
  if (!actual || (!calls && maxCalls)) return SIPX_RESULT_INVALID_ARGS;
  *actual = 0;
  return WithConference(conference, [&](TConference& found) {
    Prune(found);
    for (SIPX_CALL handle : found.calls) {
      // The count doubles as the write index. With three calls and room for two, the first two are
      // copied and the count is 2, so a full array may mean there are more. A maximum of 0 stops
      // before calls is touched, which may then be null.
      if (*actual == maxCalls) break;
      calls[(*actual)++] = handle;
    }
    return SIPX_RESULT_SUCCESS;
  });
}
// The flag has no effect; every call is put on hold in the same way.
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceHold(SIPX_CONF conference, bool) {
  return WithConference(conference, [](TConference& found) { return HoldAll(found, true); });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferenceUnhold(SIPX_CONF conference) {
  return WithConference(conference, [](TConference& found) { return HoldAll(found, false); });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStart(SIPX_CONF conference, const char* file,
                                                             bool repeat, bool local, bool remote,
                                                             bool mixWithMicrophone, float volume) {
  // A negative volume is refused, while 0 is accepted.
  if (!file || volume < 0) return SIPX_RESULT_INVALID_ARGS;
  const Media::SPlayOptions options{repeat, local, remote, mixWithMicrophone, volume};
  return WithConference(conference, [&](TConference& found) {
    // The file is played by clock id, not by call, so a conference without calls is not refused
    // here.
    return Succeeded(Engine().PlayFileToConference(found.clockId, file, options));
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStop(SIPX_CONF conference) {
  return WithConference(conference, [](TConference& found) {
    Engine().StopConferenceFile(found.clockId);
    return SIPX_RESULT_SUCCESS;
  });
}
// Clears the handle even though it refuses, so the caller is not left with an old one.
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherCreate(SIPX_INST, SIPX_PUB* publisher, const char*,
                                                const char*, const char*, const char*, size_t) {
  if (publisher) *publisher = 0;
  return SIPX_RESULT_NOT_IMPLEMENTED;
}
// No publisher handle is ever given out, so whatever is passed is unknown; the same holds for
// destroying one.
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherUpdate(SIPX_PUB, const char*, const char*, size_t) {
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxPublisherDestroy(SIPX_PUB, const char*, const char*, size_t) {
  return SIPX_RESULT_INVALID_ARGS;
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallSubscribe(SIPX_CALL, const char*, const char*, SIPX_SUB* sub,
                                              bool) {
  if (sub) *sub = 0;
  return SIPX_RESULT_NOT_IMPLEMENTED;
}
// Subscribing yields no handle but 0, so there is no valid one to end.
SIPXCALL_EXPORT SIPX_RESULT sipxCallUnsubscribe(SIPX_SUB) { return SIPX_RESULT_INVALID_ARGS; }

// Tones, files and levels of a call
SIPXCALL_EXPORT SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int32_t tone, bool local, bool remote) {
  return WithStream(call, [&](Media::TAudioStream& stream) {
    return Succeeded(Engine().StartTone(&stream, tone, local, remote));
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallStopTone(SIPX_CALL call) {
  return WithStream(call, [](Media::TAudioStream& stream) {
    Engine().StopTone(&stream);
    return SIPX_RESULT_SUCCESS;
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioPlayFileStart(SIPX_CALL call, const char* file, bool repeat,
                                                       bool local, bool remote,
                                                       bool mixWithMicrophone, float volume) {
  if (!file || volume < 0) return SIPX_RESULT_INVALID_ARGS;
  const Media::SPlayOptions options{repeat, local, remote, mixWithMicrophone, volume};
  // file and options are used through references into this frame, which stays in place until the
  // loop has finished the work.
  return WithStream(call, [&](Media::TAudioStream& stream) {
    return Succeeded(Engine().PlayFile(&stream, file, options));
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioPlayFileStop(SIPX_CALL call) {
  return WithStream(call, [](Media::TAudioStream& stream) {
    Engine().StopFile(&stream);
    return SIPX_RESULT_SUCCESS;
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL call, const char* file) {
  if (!file) return SIPX_RESULT_INVALID_ARGS;
  // FAILURE can mean two things here: the call has no stream yet, or the engine could not start
  // recording.
  return WithStream(call, [&](Media::TAudioStream& stream) {
    return Succeeded(Engine().StartRecording(&stream, file));
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL call) {
  return WithStream(call, [](Media::TAudioStream& stream) {
    Engine().StopRecording(&stream);
    return SIPX_RESULT_SUCCESS;
  });
}
SIPXCALL_EXPORT SIPX_RESULT sipxCallGetEnergyLevels(SIPX_CALL call, int32_t* input, int32_t* output,
                                                    size_t, uint32_t*, int32_t*, size_t* actual) {
  if (!input || !output) return SIPX_RESULT_INVALID_ARGS;
  // Filled on the loop thread and copied out afterwards, so the caller's values stay untouched
  // unless the whole request succeeds.
  Media::SLevels levels;
  const SIPX_RESULT result = WithStream(call, [&](Media::TAudioStream& stream) {
    return Succeeded(Engine().Levels(&stream, &levels));
  });
  if (result != SIPX_RESULT_SUCCESS) return result;
  *input = levels.input;
  *output = levels.output;
  // No contributing sources are reported: the count is 0 and their arrays are not written.
  if (actual) *actual = 0;
  return SIPX_RESULT_SUCCESS;
}
