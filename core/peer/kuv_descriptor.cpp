/*
 * Gives proxy code a view of one proxied rendezvous socket: its address, and factories for sockets
 * and initiators that are tied back to this descriptor.
 */
#include "core/peer/kuv_descriptor.h"

#include "core/component/dwem_api.h"
#include "core/peer/kuv_initiator.h"
#include "core/peer/proxied_rendezvous_socket.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

HRESULT TKuvDescriptor::Create(TProxiedRendezvousSocket* socket, TKuvDescriptor** out) {
  KVET::CComObject<TKuvDescriptor>* made = nullptr;
  if (FAILED(KVET::CComObject<TKuvDescriptor>::CreateInstance(&made))) return E_OUTOFMEMORY;
  made->m_socket = socket;
  // The new object starts without a reference; this one belongs to the caller.
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT TKuvDescriptor::GetHostAndPort(char16_t** host, int32_t* port) {
  if (host) *host = nullptr;
  // Without a socket, missing out pointers are still reported first, as E_POINTER. With one, the
  // host depends on the side, relay host when listening and connect host otherwise, while the port
  // is the relay's in both cases.
  if (!m_socket) return host && port ? E_UNEXPECTED : E_POINTER;
  return CopyAddress(m_socket->Listening() ? m_socket->RelayHost() : m_socket->ConnectHost(),
                     m_socket->RelayPort(), host, port);
}

HRESULT TKuvDescriptor::CreateSocket(ISocket** socket) {
  if (!socket) return E_POINTER;
  *socket = nullptr;
  KVET::CComPtr<IProxiedSocket> proxied;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_ProxiedSocket, IID_IProxiedSocket,
                                        reinterpret_cast<void**>(&proxied));
  if (SUCCEEDED(hr)) hr = proxied->Init(this);
  if (FAILED(hr)) return hr;
  // The caller's reference comes from this query; the local pointer drops its own on return.
  return proxied->QueryInterface(IID_ISocket, reinterpret_cast<void**>(socket));
}

HRESULT TKuvDescriptor::CreateInitiator(IProxyInitiator** initiator) {
  if (!initiator) return E_POINTER;
  *initiator = nullptr;
  KVET::CComObject<TKuvInitiator>* made = nullptr;
  if (FAILED(KVET::CComObject<TKuvInitiator>::CreateInstance(&made))) return E_FAIL;
  made->AddRef();
  made->Bind(this);
  *initiator = made;
  return S_OK;
}

}  // namespace ZOLT
