// ZOLT::TRendezvousCookie: the 8-byte rendezvous cookie a peer socket was given and
// whether the peer has proven it. Until then DumpCookie writes zeros (sockets whose
// peer never has to prove it mark it proven at once).
// Threads: its socket's thread.
#ifndef CORE_PEER_RENDEZVOUS_COOKIE_H
#define CORE_PEER_RENDEZVOUS_COOKIE_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_kemo.h"

namespace ZOLT {

class TRendezvousCookie {
 public:
  TRendezvousCookie();
  void Set(const tagKemoCookie& cookie) { m_cookie = cookie; }
  void SetVerified(bool verified) { m_verified = verified; }
  bool Verified() const { return m_verified; }
  // Writes the cookie (zeros while not proven, unless always) at the cursor.
  HRESULT Dump(IBuffer* buffer, bool always = false) const;
  // 0 when proven before or equal (which proves it); E_FAIL otherwise.
  HRESULT Verify(const tagKemoCookie& cookie);

 private:
  tagKemoCookie m_cookie;
  bool m_verified = false;
};

}  // namespace ZOLT

#endif  // CORE_PEER_RENDEZVOUS_COOKIE_H
