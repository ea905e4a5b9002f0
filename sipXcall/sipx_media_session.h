// The media side of one call: its RTP audio stream (an RTP and RTCP port pair from the
// instance's RTP base up) and its SDP session with one G.711 audio line and telephone
// events. The call's signalling asks it for offers and answers and tells it what the peer
// sent; once both are known the stream runs on the library's media clock, to the address
// and with the codec negotiated, in the directions the descriptions and the hold allow.
//
// Threads: the loop thread only.
#ifndef SIPXCALL_SIPX_MEDIA_SESSION_H
#define SIPXCALL_SIPX_MEDIA_SESSION_H

#include <cstdint>

#include "sipXcall/media/media_audio_stream.h"
#include "sipXcall/sipx_re.h"

namespace SipX {

class TMediaSession {
 public:
  TMediaSession() = default;
  ~TMediaSession();
  TMediaSession(const TMediaSession&) = delete;
  TMediaSession& operator=(const TMediaSession&) = delete;

  // Takes a port pair from rtpBase up and makes the SDP session on address; false when
  // no pair is free or libre refuses.
  bool Open(const struct sa& address, int32_t rtpBase);
  uint16_t RtpPort() const { return m_port; }
  // A new local description (offer or answer) in *description (the caller's mbuf).
  bool Describe(struct mbuf** description, bool offer);
  // The peer's description; false when it has no audio line with a codec of ours.
  bool TakeRemote(struct mbuf* description, bool offer);
  // Holding offers send-only and silences the call both ways; unholding sends and
  // receives again.
  void SetHeld(bool held);
  // Whether the peer's last description holds this side (send-only or inactive).
  bool RemoteHolds() const;
  // The local conference whose calls this call hears (0: none), now or once it runs.
  void SetConference(uint32_t conference);
  // The stream on the media clock; null until both descriptions are known.
  Media::TAudioStream* Stream() { return m_running ? &m_stream : nullptr; }

 private:
  void Run();
  void ApplyDirection();

  struct sdp_session* m_sdp = nullptr;
  struct sdp_media* m_audio = nullptr;
  Media::TAudioStream m_stream;
  uint16_t m_port = 0;
  uint32_t m_conference = 0;
  bool m_held = false;
  bool m_running = false;
};

}  // namespace SipX

#endif  // SIPXCALL_SIPX_MEDIA_SESSION_H
