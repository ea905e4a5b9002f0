#include "core/peer/kuv_descriptor.h"

#include "core/component/dwem_api.h"
#include "core/peer/kuv_initiator.h"
#include "core/peer/proxied_rendezvous_socket.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

HRESULT TKuvDescriptor::Create(TProxiedRendezvousSocket* socket, TKuvDescriptor** out) {
  KVET::CComObject<TKuvDescriptor>* made = nullptr;
  if (FAILED(KVET::CComObject<TKuvDescriptor>::CreateInstance(&made))) return E_OUTOFMEMORY;
  made->m_socket = socket;
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT TKuvDescriptor::SetHostAndPort(const char16_t*, int32_t) { return E_NOTIMPL; }

HRESULT TKuvDescriptor::GetHostAndPort(char16_t** host, int32_t* port) {
  if (!host || !port) return E_POINTER;
  *host = nullptr;
  if (!m_socket) return E_UNEXPECTED;
  const QUIB::TBstr& text = m_socket->Listening() ? m_socket->RelayHost() : m_socket->ConnectHost();
  if (!(*host = QuibAllocString(text.GetString()))) return E_OUTOFMEMORY;
  *port = m_socket->RelayPort();
  return S_OK;
}

HRESULT TKuvDescriptor::SetFlags(uint32_t) { return E_NOTIMPL; }

HRESULT TKuvDescriptor::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = 0;
  return S_OK;
}

HRESULT TKuvDescriptor::SetUsername(const char16_t*) { return E_NOTIMPL; }
HRESULT TKuvDescriptor::GetUsername(char16_t** user) {
  if (user) *user = nullptr;
  return E_NOTIMPL;
}
HRESULT TKuvDescriptor::SetPassword(const char16_t*) { return E_NOTIMPL; }
HRESULT TKuvDescriptor::GetPassword(char16_t** password) {
  if (password) *password = nullptr;
  return E_NOTIMPL;
}

HRESULT TKuvDescriptor::SetProxy(IProxyDescriptor* next) {
  m_next = next;
  return S_OK;
}

HRESULT TKuvDescriptor::GetProxy(IProxyDescriptor** next) {
  if (!next) return E_POINTER;
  return m_next.CopyTo(next);
}

HRESULT TKuvDescriptor::CreateSocket(ISocket** socket) {
  if (!socket) return E_POINTER;
  *socket = nullptr;
  KVET::CComPtr<IProxiedSocket> proxied;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_ProxiedSocket, IID_IProxiedSocket,
                                        reinterpret_cast<void**>(&proxied));
  if (SUCCEEDED(hr)) hr = proxied->Init(this);
  if (FAILED(hr)) return hr;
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
