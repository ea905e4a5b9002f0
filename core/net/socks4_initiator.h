// ZOLT::TSocks4Initiator (CLSID_Socks4Initiator): the SOCKS4 CONNECT handshake. The
// request is 04 01, the port, the IPv4 address and the user id ended by 0; a
// destination that is not a dotted IPv4 address goes as SOCKS4A (address 0.0.0.1, then
// the name ended by 0). The 8-byte reply grants the request with status 90.
// Threads: the proxied socket's thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_SOCKS4_INITIATOR_H
#define CORE_NET_SOCKS4_INITIATOR_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TSocks4Initiator : public ISocks4Initiator,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TSocks4Initiator, &CLSID_Socks4Initiator> {
 public:
  KVET_BEGIN_COM_MAP(TSocks4Initiator)
  KVET_COM_INTERFACE_ENTRY(ISocks4Initiator)
  KVET_COM_INTERFACE_ENTRY(IProxyInitiator)
  KVET_END_COM_MAP()

  static constexpr uint8_t kGranted = 90;

  HRESULT SetOwner(IProxyInitiatorOwner* owner) override;
  HRESULT EstablishConnection(const char16_t* host, int32_t port) override;
  HRESULT ProcessResponse(IBuffer* reply, SocketStatus* status) override;
  HRESULT Init(const char16_t* user) override;

 private:
  IProxyInitiatorOwner* m_owner = nullptr;
  QUIB::TBstr m_user;
};

}  // namespace ZOLT

#endif  // CORE_NET_SOCKS4_INITIATOR_H
