// ZOLT::TRelayHopDescriptor: what the two relay hops of TProxiedRendezvousSocket share
// (kuv_descriptor.h, turn_descriptor.h): no host to set, no credentials or flags, a next
// hop that is kept, and a raw link to the socket that made them until it forgets them.
// Threads: the socket's.
#ifndef CORE_PEER_RELAY_HOP_DESCRIPTOR_H
#define CORE_PEER_RELAY_HOP_DESCRIPTOR_H

#include "core/component/com_ptr.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TProxiedRendezvousSocket;

class TRelayHopDescriptor : public IProxyDescriptor {
 public:
  void Forget() { m_socket = nullptr; }
  TProxiedRendezvousSocket* Socket() const { return m_socket; }

  HRESULT SetHostAndPort(const char16_t* host, int32_t port) override;
  HRESULT SetFlags(uint32_t flags) override;
  HRESULT GetFlags(uint32_t* flags) override;
  HRESULT SetUsername(const char16_t* user) override;
  HRESULT GetUsername(char16_t** user) override;
  HRESULT SetPassword(const char16_t* password) override;
  HRESULT GetPassword(char16_t** password) override;
  HRESULT SetProxy(IProxyDescriptor* next) override;
  HRESULT GetProxy(IProxyDescriptor** next) override;

 protected:
  virtual ~TRelayHopDescriptor() = default;
  // The relay host and port of the socket (E_UNEXPECTED once forgotten).
  HRESULT CopyAddress(const QUIB::TBstr& host, int32_t port, char16_t** hostOut,
                      int32_t* portOut) const;

  TProxiedRendezvousSocket* m_socket = nullptr;

 private:
  KVET::CComPtr<IProxyDescriptor> m_next;
};

}  // namespace ZOLT

#endif  // CORE_PEER_RELAY_HOP_DESCRIPTOR_H
