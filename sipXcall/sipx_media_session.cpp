#include "sipXcall/sipx_media_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SipX {

namespace {

constexpr int32_t kPortSearch = 2000;

int BindUdp(const struct sa& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sa local = address;
  sa_set_port(&local, port);
  if (bind(fd, &local.u.sa, local.len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TMediaSession::~TMediaSession() {
  mem_deref(m_sdp);
  if (m_rtp >= 0) close(m_rtp);
  if (m_rtcp >= 0) close(m_rtcp);
}

bool TMediaSession::Open(const struct sa& address, int32_t rtpBase) {
  const int32_t first = (rtpBase > 0 && rtpBase < 65534 ? rtpBase : 16384) & ~1;
  for (int32_t port = first; port < first + kPortSearch && port < 65534; port += 2) {
    m_rtp = BindUdp(address, static_cast<uint16_t>(port));
    if (m_rtp < 0) continue;
    m_rtcp = BindUdp(address, static_cast<uint16_t>(port + 1));
    if (m_rtcp >= 0) {
      m_port = static_cast<uint16_t>(port);
      break;
    }
    close(m_rtp);
    m_rtp = -1;
  }
  if (!m_port) return false;
  if (sdp_session_alloc(&m_sdp, &address) != 0) return false;
  if (sdp_media_add(&m_audio, m_sdp, "audio", m_port, "RTP/AVP") != 0) return false;
  return sdp_format_add(nullptr, m_audio, false, "0", "PCMU", 8000, 1, nullptr, nullptr,
                        nullptr, false, nullptr) == 0 &&
         sdp_format_add(nullptr, m_audio, false, "8", "PCMA", 8000, 1, nullptr, nullptr,
                        nullptr, false, nullptr) == 0;
}

bool TMediaSession::Describe(struct mbuf** description, bool offer) {
  return m_sdp && sdp_encode(description, m_sdp, offer) == 0;
}

bool TMediaSession::TakeRemote(struct mbuf* description, bool offer) {
  if (!m_sdp || !description) return false;
  if (sdp_decode(m_sdp, description, offer) != 0) return false;
  return sdp_media_rport(m_audio) != 0 && sdp_media_rformat(m_audio, nullptr) != nullptr;
}

void TMediaSession::SetHeld(bool held) {
  if (m_audio) sdp_media_set_ldir(m_audio, held ? SDP_SENDONLY : SDP_SENDRECV);
}

bool TMediaSession::RemoteHolds() const {
  if (!m_audio) return false;
  // libre keeps the peer's direction as seen from this side: the peer sending only is
  // this side receiving only.
  const enum sdp_dir dir = sdp_media_rdir(m_audio);
  return dir == SDP_RECVONLY || dir == SDP_INACTIVE;
}

}  // namespace SipX
