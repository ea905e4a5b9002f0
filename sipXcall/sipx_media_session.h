// The media side of one call: the RTP and RTCP port pair it holds (the next free pair at
// or above the instance's RTP base) and its SDP session with one G.711 audio line. The
// call's signalling asks it for offers and answers and tells it what the peer sent.
// Sending and receiving RTP plug in here.
//
// Threads: the loop thread only.
#ifndef SIPXCALL_SIPX_MEDIA_SESSION_H
#define SIPXCALL_SIPX_MEDIA_SESSION_H

#include <cstdint>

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
  // Holding sends only (the peer hears nothing back); unholding sends and receives.
  void SetHeld(bool held);
  // Whether the peer's last description holds this side (send-only or inactive).
  bool RemoteHolds() const;

 private:
  struct sdp_session* m_sdp = nullptr;
  struct sdp_media* m_audio = nullptr;
  int m_rtp = -1;
  int m_rtcp = -1;
  uint16_t m_port = 0;
};

}  // namespace SipX

#endif  // SIPXCALL_SIPX_MEDIA_SESSION_H
