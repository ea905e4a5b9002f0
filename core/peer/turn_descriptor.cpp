/*
 * Represents the relay as one proxy hop of a TProxiedRendezvousSocket, answering with that
 * socket's relay address and making the TTurnSocket that talks through it, and refusing both once
 * m_socket is null.
 */
#include "core/peer/turn_descriptor.h"

#include "core/peer/proxied_rendezvous_socket.h"
#include "core/peer/turn_socket.h"

namespace ZOLT {

HRESULT TTurnDescriptor::Create(TProxiedRendezvousSocket* socket, TTurnDescriptor** out) {
  KVET::CComObject<TTurnDescriptor>* made = nullptr;
  if (FAILED(KVET::CComObject<TTurnDescriptor>::CreateInstance(&made))) return E_OUTOFMEMORY;
  made->m_socket = socket;
  // CreateInstance hands back an object with no references; this one belongs to the caller, who
  // must release it.
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT TTurnDescriptor::GetHostAndPort(char16_t** host, int32_t* port) {
  if (host) *host = nullptr;
  // Without a socket, a missing out pointer is still told apart as E_POINTER.
  if (!m_socket) return host && port ? E_UNEXPECTED : E_POINTER;
  return CopyAddress(m_socket->RelayHost(), m_socket->RelayPort(), host, port);
}

HRESULT TTurnDescriptor::CreateSocket(ISocket** socket) {
  if (!socket) return E_POINTER;
  *socket = nullptr;
  if (!m_socket) return E_UNEXPECTED;
  KVET::CComObject<TTurnSocket>* made = nullptr;
  HRESULT hr = KVET::CComObject<TTurnSocket>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  made->Init(m_socket);
  // This takes the new object's first reference, which passes to the caller.
  return made->QueryInterface(IID_ISocket, reinterpret_cast<void**>(socket));
}

HRESULT TTurnDescriptor::CreateInitiator(IProxyInitiator** initiator) {
  if (initiator) *initiator = nullptr;
  return E_NOTIMPL;
}

}  // namespace ZOLT
