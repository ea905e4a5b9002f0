// ZOLT::TSocks4Descriptor (CLSID_Socks4Descriptor): a SOCKS4 hop (host, port, user id).
// Its Init sets the flag that makes the proxied socket resolve a destination name
// before the handshake; it has no password. Its handshake is TSocks4Initiator.
// Threads: one thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_SOCKS4_DESCRIPTOR_H
#define CORE_NET_SOCKS4_DESCRIPTOR_H

#include "core/component/class_factory.h"
#include "core/net/proxy_descriptor.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TSocks4Descriptor : public TProxyDescriptorImpl<ISocks4Descriptor>,
                          public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                          public KVET::CComCoClass<TSocks4Descriptor, &CLSID_Socks4Descriptor> {
 public:
  KVET_BEGIN_COM_MAP(TSocks4Descriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_COM_INTERFACE_ENTRY(ISocks4Descriptor)
  KVET_END_COM_MAP()

  HRESULT SetPassword(const char16_t* password) override;
  HRESULT GetPassword(char16_t** password) override;
  HRESULT CreateInitiator(IProxyInitiator** out) override;
  HRESULT Init(const char16_t* host, int32_t port, const char16_t* user) override;
};

}  // namespace ZOLT

#endif  // CORE_NET_SOCKS4_DESCRIPTOR_H
