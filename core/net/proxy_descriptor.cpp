/*
 * Helpers behind the descriptor template: one builds a proxied socket over a hop, the other hands
 * a stored text out as a copy.
 */
#include "core/net/proxy_descriptor.h"

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

HRESULT CreateProxiedSocket(IProxyDescriptor* hop, ISocket** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IProxiedSocket> socket;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_ProxiedSocket, IID_IProxiedSocket,
                                        reinterpret_cast<void**>(&socket));
  if (FAILED(hr)) return hr;
  hr = socket->Init(hop);
  // The smart pointer releases the uninitialised socket here, and *out stays null.
  if (FAILED(hr)) return hr;
  *out = socket.Detach();
  return S_OK;
}

HRESULT CopyText(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = text.Copy();
  return S_OK;
}

}  // namespace ZOLT
