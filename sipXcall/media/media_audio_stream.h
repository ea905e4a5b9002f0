// The RTP audio of one call: an RTP and RTCP port pair (libre's rtp), sending G.711 frames
// to the address and with the payload type the SDP negotiated, and taking frames only
// from that address and of that payload type into a jitter buffer. Key tones go out as
// telephone events (RFC 4733) while they sound, in place of audio.
//
// Threads: Listen, Start, the receive path and destruction run on the loop thread; Send
// and Take on the media thread; SetDirection and the tone requests on any thread.
#ifndef SIPXCALL_MEDIA_MEDIA_AUDIO_STREAM_H
#define SIPXCALL_MEDIA_MEDIA_AUDIO_STREAM_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sipXcall/media/media_jitter_buffer.h"
#include "sipXcall/media/media_rem.h"

namespace SipX::Media {

class TAudioStream {
 public:
  TAudioStream() = default;
  ~TAudioStream();
  TAudioStream(const TAudioStream&) = delete;
  TAudioStream& operator=(const TAudioStream&) = delete;

  // Binds the port pair on address within [minPort, maxPort]; false when none is free.
  bool Listen(const struct sa& address, uint16_t minPort, uint16_t maxPort);
  uint16_t LocalPort() const;
  // The negotiated peer: its RTP and RTCP addresses, the G.711 payload type, and the
  // telephone-event payload type (-1 when the peer takes none). False for a payload type
  // that is not G.711.
  bool Start(const struct sa& rtp, const struct sa& rtcp, uint8_t payloadType, int televType);
  void SetDirection(bool send, bool receive);

  // Sends frame as the next packet (or a telephone-event packet while a tone sounds);
  // nothing while the stream does not send. Advances the timestamp either way.
  void Send(const TFrame& frame);
  // The next received frame; false for silence.
  bool Take(TFrame* frame) { return m_jitter.Take(frame); }

  // Key tone to the peer as telephone events; false when the peer takes none or the id is
  // not a key.
  bool StartTone(int32_t tone);
  void StopTone();

  // Frames taken into the jitter buffer, and packets refused: from another address, of
  // another payload type, or malformed.
  uint32_t Received() const { return m_received.load(); }
  uint32_t Dropped() const { return m_dropped.load(); }

 private:
  static void OnRtp(const struct sa* source, const struct rtp_header* header, struct mbuf* body,
                    void* self);
  void Receive(const struct sa& source, const struct rtp_header& header, struct mbuf* body);
  void SendToneEvents();

  struct rtp_sock* m_rtp = nullptr;
  struct telev* m_telev = nullptr;
  TJitterBuffer m_jitter;
  std::atomic<uint32_t> m_received{0};
  std::atomic<uint32_t> m_dropped{0};

  std::mutex m_mutex;  // guards the fields below
  bool m_started = false;
  struct sa m_remote{};
  uint8_t m_payloadType = 0;
  int m_televType = -1;
  bool m_send = true;
  bool m_receive = true;
  int m_toneRequest = -1;  // event code to start, or -1
  bool m_toneEnd = false;  // end the sounding event
  int m_toneOn = -1;  // event code sounding, or -1

  // Media thread only.
  uint32_t m_timestamp = 0;
  uint32_t m_toneTimestamp = 0;
};

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_AUDIO_STREAM_H
