/*
 * Holds the cookie a peer has to present and lets one flag, set by a matching Verify or by
 * SetVerified, decide whether Dump writes it or zeros.
 */
#include "core/peer/rendezvous_cookie.h"

#include <string.h>

#include "core/net/kemo.h"

namespace ZOLT {

TRendezvousCookie::TRendezvousCookie() { KemoNullCookie(m_cookie); }

HRESULT TRendezvousCookie::Dump(IBuffer* buffer, bool always) const {
  if (!buffer) return E_POINTER;
  tagKemoCookie written;
  if (m_verified || always) {
    written = m_cookie;
  } else {
    KemoNullCookie(written);
  }
  return buffer->PutBlock(sizeof written, reinterpret_cast<const uint8_t*>(&written));
}

HRESULT TRendezvousCookie::Verify(const tagKemoCookie& cookie) {
  // Once proven, a later cookie is not compared.
  if (m_verified) return S_OK;
  if (memcmp(&cookie, &m_cookie, sizeof cookie) != 0) return E_FAIL;
  m_verified = true;
  return S_OK;
}

}  // namespace ZOLT
