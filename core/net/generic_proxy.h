// ZOLT::TGenericProxy (CLSID_GenericProxy): a hop without a handshake. A socket through
// it connects to the hop's own host and port and is connected as soon as that TCP
// connection stands; it carries the address and credentials of a plain HTTP proxy
// (the HTTP tunnel's client sends its requests to it).
// Threads: one thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_GENERIC_PROXY_H
#define CORE_NET_GENERIC_PROXY_H

#include "core/component/class_factory.h"
#include "core/net/proxy_descriptor.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TGenericProxy : public TProxyDescriptorImpl<IGenericProxy>,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TGenericProxy, &CLSID_GenericProxy> {
 public:
  KVET_BEGIN_COM_MAP(TGenericProxy)
  KVET_COM_INTERFACE_ENTRY(IGenericProxy)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_END_COM_MAP()

  HRESULT CreateInitiator(IProxyInitiator** out) override;
  HRESULT Init(const char16_t* host, int32_t port) override;
};

}  // namespace ZOLT

#endif  // CORE_NET_GENERIC_PROXY_H
