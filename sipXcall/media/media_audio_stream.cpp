/*
 * Carries one call's G.711 audio and key tones over RTP. Listen must bind the sockets before Start
 * sets the peer. Incoming packets pass through OnRtp to Receive, which filters and decodes them
 * into the jitter buffer; Send encodes outgoing frames or puts telephone events in their place.
 * Tone requests are only recorded under the mutex, and the next Send hands them to libre's telev.
 */
#include "sipXcall/media/media_audio_stream.h"

#include <netinet/in.h>

#include "sipXcall/media/media_g711.h"
#include "sipXcall/media/media_tone.h"

namespace SipX::Media {

namespace {

constexpr size_t kRtpHeader = 12;

// Leaves 12 bytes free in front of the payload, because rtp_send writes the RTP header there.
struct mbuf* NewPacket() {
  struct mbuf* packet = mbuf_alloc(kRtpHeader + kFrameSamples);
  if (packet) packet->pos = packet->end = kRtpHeader;
  return packet;
}

}  // namespace

TAudioStream::~TAudioStream() {
  mem_deref(m_rtp);
  mem_deref(m_telev);
}

bool TAudioStream::Listen(const struct sa& address, uint16_t minPort, uint16_t maxPort) {
  if (m_rtp) return false;
  if (telev_alloc(&m_telev, kFrameMs) != 0) return false;
  return rtp_listen(&m_rtp, IPPROTO_UDP, &address, minPort, maxPort, true, OnRtp, nullptr,
                    this) == 0;
}

uint16_t TAudioStream::LocalPort() const { return m_rtp ? sa_port(rtp_local(m_rtp)) : 0; }

bool TAudioStream::Start(const struct sa& rtp, const struct sa& rtcp, uint8_t payloadType,
                         int televType) {
  if (!m_rtp || !IsG711(payloadType)) return false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Must be compared before m_remote is overwritten. A repeated Start for the same peer then
    // only updates the payload types and keeps the buffered audio and the running RTCP.
    const bool samePeer = m_started && sa_cmp(&m_remote, &rtp, SA_ALL);
    m_remote = rtp;
    m_payloadType = payloadType;
    m_televType = televType;
    if (samePeer) return true;
    m_started = true;
  }
  m_jitter.Clear();
  rtcp_set_srate(m_rtp, kSampleRate, kSampleRate);
  rtcp_start(m_rtp, "sipXcall", &rtcp);
  return true;
}

void TAudioStream::SetDirection(bool send, bool receive) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_send = send;
  m_receive = receive;
}

bool TAudioStream::StartTone(int32_t tone) {
  const int code = ToneEventCode(tone);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (code < 0 || m_televType < 0) return false;
  m_toneRequest = code;
  return true;
}

void TAudioStream::StopTone() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_toneRequest = -1;
  // A request that no Send has picked up yet is simply dropped; an end is needed only for a tone
  // already sounding.
  m_toneEnd = m_toneOn >= 0;
}

void TAudioStream::OnRtp(const struct sa* source, const struct rtp_header* header,
                         struct mbuf* body, void* self) {
  static_cast<TAudioStream*>(self)->Receive(*source, *header, body);
}

void TAudioStream::Receive(const struct sa& source, const struct rtp_header& header,
                           struct mbuf* body) {
  uint8_t payloadType;
  int televType;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started || !m_receive) return;
    if (!sa_cmp(&source, &m_remote, SA_ALL)) {
      ++m_dropped;
      return;
    }
    payloadType = m_payloadType;
    televType = m_televType;
  }
  const size_t length = mbuf_get_left(body);
  if (header.pt == televType) return;  // key tones from the peer are not played
  // G.711 has one byte per sample, so a longer body would overrun the frame. A shorter one leaves
  // the zeroed rest of the frame as silence.
  if (header.pt != payloadType || length == 0 || length > kFrameSamples) {
    ++m_dropped;
    return;
  }
  TFrame frame{};
  G711Decode(payloadType, mbuf_buf(body), frame.data(), length);
  m_jitter.Put(header.seq, frame);
  ++m_received;
}

void TAudioStream::SendToneEvents() {
  // Media thread: the tone state machine of libre's telev runs only here.
  int request;
  int ending = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    request = m_toneRequest;
    // A new tone also ends the one sounding: with 5 on and 7 requested, ending becomes 5 and
    // m_toneOn 7, and below the end of 5 is sent before the start of 7.
    if (m_toneEnd || (request >= 0 && m_toneOn >= 0)) ending = m_toneOn;
    m_toneRequest = -1;
    m_toneEnd = false;
    m_toneOn = request >= 0 ? request : ending >= 0 ? -1 : m_toneOn;
  }
  if (ending >= 0) telev_send(m_telev, ending, true);
  if (request >= 0) telev_send(m_telev, request, false);
}

void TAudioStream::Send(const TFrame& frame) {
  SendToneEvents();
  struct sa remote;
  uint8_t payloadType;
  int televType;
  bool send;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    remote = m_remote;
    payloadType = m_payloadType;
    televType = m_televType;
    send = m_started && m_send;
  }
  const uint32_t timestamp = m_timestamp;
  // Advanced before the allocation, so a packet that cannot be allocated leaves a gap in time
  // instead of shifting later audio.
  m_timestamp += kFrameSamples;
  struct mbuf* packet = NewPacket();
  if (!packet) return;
  bool marker = false;
  // Polled even when sending is off, so that a tone's state keeps moving on.
  if (televType >= 0 && telev_poll(m_telev, &marker, packet) == 0 && packet->end > kRtpHeader) {
    // Every packet of an event carries the timestamp of its start: with 160 samples per frame, an
    // event begun at 1600 still sends 1600 when m_timestamp has passed 1920.
    if (marker) m_toneTimestamp = timestamp;
    packet->pos = kRtpHeader;
    if (send)
      rtp_send(m_rtp, &remote, false, marker, static_cast<uint8_t>(televType), m_toneTimestamp,
               packet);
  } else if (send) {
    G711Encode(payloadType, frame.data(), mbuf_buf(packet), kFrameSamples);
    // G711Encode writes straight into the buffer's memory, so the end has to be moved by hand.
    packet->end += kFrameSamples;
    rtp_send(m_rtp, &remote, false, false, payloadType, timestamp, packet);
  }
  mem_deref(packet);
}

}  // namespace SipX::Media
