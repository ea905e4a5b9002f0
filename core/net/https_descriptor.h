// ZOLT::THttpsDescriptor (CLSID_HttpsDescriptor): an HTTP proxy reached with the CONNECT
// method (host, port, user name, password, user agent). Its handshake is
// THttpsInitiator.
// Threads: one thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_HTTPS_DESCRIPTOR_H
#define CORE_NET_HTTPS_DESCRIPTOR_H

#include "core/component/class_factory.h"
#include "core/net/proxy_descriptor.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class THttpsDescriptor : public TProxyDescriptorImpl<IHttpsDescriptor>,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<THttpsDescriptor, &CLSID_HttpsDescriptor> {
 public:
  KVET_BEGIN_COM_MAP(THttpsDescriptor)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_COM_INTERFACE_ENTRY(IHttpsDescriptor)
  KVET_END_COM_MAP()

  HRESULT CreateInitiator(IProxyInitiator** out) override;
  HRESULT Init(const char16_t* host, int32_t port, const char16_t* user, const char16_t* password,
               const char16_t* userAgent) override;

 private:
  QUIB::TBstr m_userAgent;
};

}  // namespace ZOLT

#endif  // CORE_NET_HTTPS_DESCRIPTOR_H
