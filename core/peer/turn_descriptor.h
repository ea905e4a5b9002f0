// ZOLT::TTurnDescriptor: the TURN-mode hop of a TProxiedRendezvousSocket: its host and
// port are the relay socket's; CreateSocket makes the TTurnSocket that becomes the
// socket's leg; it has no handshake (CreateInitiator E_NOTIMPL).
// Threads: the socket's.
#ifndef CORE_PEER_TURN_DESCRIPTOR_H
#define CORE_PEER_TURN_DESCRIPTOR_H

#include "core/component/com_object.h"
#include "core/peer/relay_hop_descriptor.h"

namespace ZOLT {

class TTurnDescriptor : public TRelayHopDescriptor,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TTurnDescriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_END_COM_MAP()

  virtual ~TTurnDescriptor() = default;
  static HRESULT Create(TProxiedRendezvousSocket* socket, TTurnDescriptor** out);

  HRESULT GetHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT CreateSocket(ISocket** socket) override;
  HRESULT CreateInitiator(IProxyInitiator** initiator) override;
};

}  // namespace ZOLT

#endif  // CORE_PEER_TURN_DESCRIPTOR_H
