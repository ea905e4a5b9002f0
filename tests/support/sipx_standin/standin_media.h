// The stand-in's media, file-backed (there are no sound devices): each call has an RTP
// socket on its instance's address and is served by one media thread that moves a
// frame of 160 samples (8000 Hz, 16-bit mono) per tick. A flowing (connected, unheld)
// call sends the microphone (the WAV file the input device names; silence while muted)
// or, for a file played with remote true, the file (mixed with the microphone when
// asked) to the peer's RTP port. What arrives goes to the instance's speaker file (set by
// a test control) and to the call's recording; a file played with local true goes to
// the speaker too. Energy levels (0 to 100) are those of the last frames sent and
// received.
//
// Threads: any; one lock guards the media, and the media thread never calls out of it.
#ifndef STANDINS_SIPX_STANDIN_MEDIA_H
#define STANDINS_SIPX_STANDIN_MEDIA_H

#include <string>

#include "interfaces/media_sipx.h"

namespace SipxStandin {

// Opens the call's RTP socket; peer ("a.b.c.d:port", may be empty) is where frames go.
// Returns this call's own "address:port" (empty when no socket could be opened).
std::string StartMedia(SIPX_CALL call, SIPX_INST instance, const std::string& peer);
// The peer's RTP address is known and the call is connected: frames may flow.
void SetMediaPeer(SIPX_CALL call, const std::string& peer);
void SetMediaFlowing(SIPX_CALL call, bool flowing);
void SetMediaHeld(SIPX_CALL call, bool held);
std::string MediaAddressOf(SIPX_CALL call);
void StopMedia(SIPX_CALL call);

bool PlayMediaFile(SIPX_CALL call, const char* path, bool repeat, bool local, bool remote,
                   bool mix, float volume);
void StopMediaFile(SIPX_CALL call);
bool RecordMedia(SIPX_CALL call, const char* path);
void StopRecordingMedia(SIPX_CALL call);
void MediaLevels(SIPX_CALL call, int32_t* input, int32_t* output);

// The instance's speaker file (a WAV written as frames arrive); empty: none.
bool SetSpeakerFile(SIPX_INST instance, const char* path);
void ForgetSpeaker(SIPX_INST instance);
// Ends the media thread and drops all media (the library is being unloaded).
void StopMediaThread();
// Microseconds per frame (20000 is real time); tests run faster.
void SetMediaPace(int32_t microseconds);

}  // namespace SipxStandin

#endif  // STANDINS_SIPX_STANDIN_MEDIA_H
