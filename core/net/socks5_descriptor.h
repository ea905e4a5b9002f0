// ZOLT::TSocks5Descriptor (CLSID_Socks5Descriptor): a SOCKS5 hop (host, port, user
// name, password). Its handshake is TSocks5Initiator.
// Threads: one thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_SOCKS5_DESCRIPTOR_H
#define CORE_NET_SOCKS5_DESCRIPTOR_H

#include "core/component/class_factory.h"
#include "core/net/proxy_descriptor.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TSocks5Descriptor : public TProxyDescriptorImpl<ISocks5Descriptor>,
                          public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                          public KVET::CComCoClass<TSocks5Descriptor, &CLSID_Socks5Descriptor> {
 public:
  KVET_BEGIN_COM_MAP(TSocks5Descriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_COM_INTERFACE_ENTRY(ISocks5Descriptor)
  KVET_END_COM_MAP()

  HRESULT CreateInitiator(IProxyInitiator** out) override;
  HRESULT Init(const char16_t* host, int32_t port, const char16_t* user,
               const char16_t* password) override;
};

}  // namespace ZOLT

#endif  // CORE_NET_SOCKS5_DESCRIPTOR_H
