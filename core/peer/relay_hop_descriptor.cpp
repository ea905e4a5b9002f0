/*
 * Answers the proxy descriptor calls for a hop that takes no settings of its own: the setters for
 * address, flags and credentials refuse, while the next hop is stored by SetProxy and given back
 * by GetProxy.
 */
#include "core/peer/relay_hop_descriptor.h"

#include "runtime/alloc_string.h"

namespace ZOLT {

HRESULT TRelayHopDescriptor::SetHostAndPort(const char16_t*, int32_t) { return E_NOTIMPL; }
HRESULT TRelayHopDescriptor::SetFlags(uint32_t) { return E_NOTIMPL; }

HRESULT TRelayHopDescriptor::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = 0;
  return S_OK;
}

HRESULT TRelayHopDescriptor::SetUsername(const char16_t*) { return E_NOTIMPL; }
HRESULT TRelayHopDescriptor::GetUsername(char16_t** user) {
  // Cleared even though the call fails, so the caller is not left with a stray pointer to free.
  if (user) *user = nullptr;
  return E_NOTIMPL;
}
HRESULT TRelayHopDescriptor::SetPassword(const char16_t*) { return E_NOTIMPL; }
HRESULT TRelayHopDescriptor::GetPassword(char16_t** password) {
  if (password) *password = nullptr;
  return E_NOTIMPL;
}

HRESULT TRelayHopDescriptor::SetProxy(IProxyDescriptor* next) {
  m_next = next;
  return S_OK;
}

HRESULT TRelayHopDescriptor::GetProxy(IProxyDescriptor** next) {
  if (!next) return E_POINTER;
  return m_next.CopyTo(next);
}

HRESULT TRelayHopDescriptor::CopyAddress(const QUIB::TBstr& host, int32_t port, char16_t** hostOut,
                                         int32_t* portOut) const {
  if (!hostOut || !portOut) return E_POINTER;
  // The port is written only after the host copy succeeds; on failure the host is null and the
  // port untouched.
  if (!(*hostOut = QuibAllocString(host.GetString()))) return E_OUTOFMEMORY;
  *portOut = port;
  return S_OK;
}

}  // namespace ZOLT
