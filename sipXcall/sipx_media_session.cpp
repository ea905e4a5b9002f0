/*
 * Binds a port pair, negotiates one audio line through libre's SDP session and runs the resulting
 * stream on the shared media engine. Open must succeed first; after it Describe and TakeRemote
 * carry the two descriptions, and whichever of them handles the answer calls Run, which starts the
 * stream and adds it to the engine once. Hold and conference settings are kept in members, so they
 * may change before or after that point. Later negotiations pass through Run again.
 */
#include "sipXcall/sipx_media_session.h"

#include <cstdlib>
#include <cstring>

#include "sipXcall/media/media_g711.h"
#include "sipXcall/media/media_library_engine.h"
#include "sipXcall/sipx_call.h"
#include "sipXcall/sipx_loop.h"

namespace SipX {

namespace {

constexpr int32_t kPortSearch = 2000;
constexpr char kTelephoneEvent[] = "telephone-event";

// A capture device lost on the media clock: the call of that stream hears of it.
void OnLostDevice(Media::TAudioStream* stream) {
  // The lambda holds only the pointer and compares it with the calls present when it runs, so a
  // stream whose call has gone matches nothing.
  LoopRun([stream] {
    for (auto& [handle, call] : Calls()) {
      if (call->media.Stream() != stream) continue;
      TInstance* instance = FindInstance(call->instance);
      if (!instance) return;
      SIPX_MEDIA_INFO info = {};
      info.size = sizeof info;
      info.event = MEDIA_DEVICE_FAILURE;
      info.mediaType = MEDIA_TYPE_AUDIO;
      info.call = handle;
      Deliver(*instance, EVENT_CATEGORY_MEDIA, &info);
      return;
    }
  });
}

Media::TMediaEngine& Engine() {
  // A function-local static is initialised once, even with several threads, so the hook is set
  // before the first caller gets the engine.
  static const bool hooked = [] {
    Media::LibraryEngine().SetLostDevice(OnLostDevice);
    return true;
  }();
  (void)hooked;
  return Media::LibraryEngine();
}

int PayloadOf(const struct sdp_format* format) {
  // -1 stands for no format at all; "101" gives 101.
  return format && format->id ? std::atoi(format->id) : -1;
}

}  // namespace

TMediaSession::~TMediaSession() {
  // The engine holds a pointer to m_stream, so it must let go before the member is destroyed after
  // this body.
  if (m_running) Engine().Remove(&m_stream);
  mem_deref(m_sdp);
}

bool TMediaSession::Open(const struct sa& address, int32_t rtpBase) {
  // Clears the low bit, so RTP starts on an even port: 5001 becomes 5000, while 0 or 70000 falls
  // back to 16384.
  const int32_t first = (rtpBase > 0 && rtpBase < 65534 ? rtpBase : 16384) & ~1;
  const int32_t last = first + kPortSearch < 65534 ? first + kPortSearch : 65534;
  if (!m_stream.Listen(address, static_cast<uint16_t>(first), static_cast<uint16_t>(last)))
    return false;
  m_port = m_stream.LocalPort();
  if (sdp_session_alloc(&m_sdp, &address) != 0) return false;
  if (sdp_media_add(&m_audio, m_sdp, "audio", m_port, "RTP/AVP") != 0) return false;
  return sdp_format_add(nullptr, m_audio, false, "0", "PCMU", 8000, 1, nullptr, nullptr,
                        nullptr, false, nullptr) == 0 &&
         sdp_format_add(nullptr, m_audio, false, "8", "PCMA", 8000, 1, nullptr, nullptr,
                        nullptr, false, nullptr) == 0 &&
         sdp_format_add(nullptr, m_audio, false, "101", kTelephoneEvent, 8000, 1, nullptr,
                        nullptr, nullptr, false, "0-15") == 0;
}

bool TMediaSession::Describe(struct mbuf** description, bool offer) {
  if (!m_sdp || sdp_encode(description, m_sdp, offer) != 0) return false;
  if (!offer) Run();  // the peer's offer and this answer: both known
  return true;
}

bool TMediaSession::TakeRemote(struct mbuf* description, bool offer) {
  if (!m_sdp || !description) return false;
  if (sdp_decode(m_sdp, description, offer) != 0) return false;
  // A remote port of 0 is how SDP refuses a media line.
  const bool usable = sdp_media_rport(m_audio) != 0 && sdp_media_rformat(m_audio, nullptr) != nullptr;
  if (usable && !offer) Run();  // the answer to this side's offer
  return usable;
}

void TMediaSession::Run() {
  // The first codec of the peer's that is ours, and its telephone events if any.
  int payloadType = -1;
  const struct list* formats = sdp_media_format_lst(m_audio, false);
  // The peer's order decides: with 9, 8, 0 listed, 9 is passed over as never added in Open, and 8
  // is taken.
  for (const struct le* le = list_head(formats); le && payloadType < 0; le = le->next) {
    const auto* format = static_cast<const struct sdp_format*>(le->data);
    if (format->sup && Media::IsG711(PayloadOf(format))) payloadType = PayloadOf(format);
  }
  if (payloadType < 0) return;
  const int televType = PayloadOf(sdp_media_rformat(m_audio, kTelephoneEvent));
  struct sa rtcp;
  sdp_media_raddr_rtcp(m_audio, &rtcp);
  if (!m_stream.Start(*sdp_media_raddr(m_audio), rtcp, static_cast<uint8_t>(payloadType),
                      televType))
    return;
  // Set before Add, so the media clock never meets a newly added stream without its direction. On
  // a renegotiation m_running keeps the stream from being added twice.
  ApplyDirection();
  if (!m_running) Engine().Add(&m_stream, m_conference);
  m_running = true;
}

void TMediaSession::SetConference(uint32_t conference) {
  m_conference = conference;
  if (m_running) Engine().SetConference(&m_stream, conference);
}

void TMediaSession::ApplyDirection() {
  // A held call is silent both ways; otherwise the descriptions say.
  const enum sdp_dir dir = m_audio ? sdp_media_dir(m_audio) : SDP_INACTIVE;
  // The direction values are bit flags: SDP_SENDRECV contains both bits and SDP_INACTIVE neither.
  m_stream.SetDirection(!m_held && (dir & SDP_SENDONLY), !m_held && (dir & SDP_RECVONLY));
}

void TMediaSession::SetHeld(bool held) {
  if (!m_audio) return;
  m_held = held;
  // The stream falls silent at once, but the peer learns of the change only from the next
  // description made by Describe.
  sdp_media_set_ldir(m_audio, held ? SDP_SENDONLY : SDP_SENDRECV);
  ApplyDirection();
}

bool TMediaSession::RemoteHolds() const {
  if (!m_audio) return false;
  // libre keeps the peer's direction as seen from this side: the peer sending only is
  // this side receiving only.
  const enum sdp_dir dir = sdp_media_rdir(m_audio);
  return dir == SDP_RECVONLY || dir == SDP_INACTIVE;
}

}  // namespace SipX
