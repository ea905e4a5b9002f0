// ZOLT::TKuvDescriptor: the relay server as a proxy hop, so that the proxied socket
// reaches it (through the proxy chain set as its next hop) and runs TKuvInitiator. Its
// host is the relay host when its socket listens and the peer's announced relay host
// when it connects, with the relay port; it has no credentials or flags. Made by
// TProxiedRendezvousSocket, which it holds raw until the socket forgets it.
// Threads: the socket's.
#ifndef CORE_PEER_KUV_DESCRIPTOR_H
#define CORE_PEER_KUV_DESCRIPTOR_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "interfaces/net_proxy.h"

namespace ZOLT {

class TProxiedRendezvousSocket;

class TKuvDescriptor : public IProxyDescriptor,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TKuvDescriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_END_COM_MAP()

  virtual ~TKuvDescriptor() = default;
  // Made with one reference in *out.
  static HRESULT Create(TProxiedRendezvousSocket* socket, TKuvDescriptor** out);
  void Forget() { m_socket = nullptr; }
  TProxiedRendezvousSocket* Socket() const { return m_socket; }

  HRESULT SetHostAndPort(const char16_t* host, int32_t port) override;
  HRESULT GetHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT SetFlags(uint32_t flags) override;
  HRESULT GetFlags(uint32_t* flags) override;
  HRESULT SetUsername(const char16_t* user) override;
  HRESULT GetUsername(char16_t** user) override;
  HRESULT SetPassword(const char16_t* password) override;
  HRESULT GetPassword(char16_t** password) override;
  HRESULT SetProxy(IProxyDescriptor* next) override;
  HRESULT GetProxy(IProxyDescriptor** next) override;
  HRESULT CreateSocket(ISocket** socket) override;
  HRESULT CreateInitiator(IProxyInitiator** initiator) override;

 private:
  TProxiedRendezvousSocket* m_socket = nullptr;
  KVET::CComPtr<IProxyDescriptor> m_next;
};

}  // namespace ZOLT

#endif  // CORE_PEER_KUV_DESCRIPTOR_H
