// ZOLT::TKuvDescriptor: the relay server as a proxy hop, so that the proxied socket
// reaches it (through the proxy chain set as its next hop) and runs TKuvInitiator. Its
// host is the relay host when its socket listens and the peer's announced relay host
// when it connects, with the relay port. Made by TProxiedRendezvousSocket.
// Threads: the socket's.
#ifndef CORE_PEER_KUV_DESCRIPTOR_H
#define CORE_PEER_KUV_DESCRIPTOR_H

#include "core/component/com_object.h"
#include "core/peer/relay_hop_descriptor.h"

namespace ZOLT {

class TKuvDescriptor : public TRelayHopDescriptor,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TKuvDescriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_END_COM_MAP()

  virtual ~TKuvDescriptor() = default;
  // Made with one reference in *out.
  static HRESULT Create(TProxiedRendezvousSocket* socket, TKuvDescriptor** out);

  HRESULT GetHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT CreateSocket(ISocket** socket) override;
  HRESULT CreateInitiator(IProxyInitiator** initiator) override;
};

}  // namespace ZOLT

#endif  // CORE_PEER_KUV_DESCRIPTOR_H
