/*
 * Stores a proxy hop's address and answers requests for a handshake object with S_FALSE and a null
 * pointer.
 */
#include "core/net/generic_proxy.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TGenericProxy)

HRESULT TGenericProxy::Init(const char16_t* host, int32_t port) {
  Store(host, port, 0);
  return S_OK;
}

HRESULT TGenericProxy::CreateInitiator(IProxyInitiator** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return S_FALSE;
}

}  // namespace ZOLT
