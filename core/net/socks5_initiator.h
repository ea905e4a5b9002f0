// ZOLT::TSocks5Initiator (CLSID_Socks5Initiator): the SOCKS5 CONNECT handshake. It
// offers "no authentication" and "user name/password", answers the latter with the
// user name and password sub-negotiation, sends CONNECT with an IPv4 address or a name,
// and reads the reply with its bound address of type 1 (IPv4), 3 (name) or 4 (IPv6).
// A reply may arrive in pieces: each state waits until its bytes are in.
// Threads: the proxied socket's thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_SOCKS5_INITIATOR_H
#define CORE_NET_SOCKS5_INITIATOR_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TSocks5Initiator : public ISocks5Initiator,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TSocks5Initiator, &CLSID_Socks5Initiator> {
 public:
  KVET_BEGIN_COM_MAP(TSocks5Initiator)
  KVET_COM_INTERFACE_ENTRY(ISocks5Initiator)
  KVET_COM_INTERFACE_ENTRY(IProxyInitiator)
  KVET_END_COM_MAP()

  // States: what was sent last, or which part of the CONNECT reply comes next.
  enum {
    kMethodQuerySent = 0,
    kAuthenticationSent = 1,
    kConnectSent = 2,
    kBoundIpv4 = 3,
    kBoundIpv6 = 4,
    kBoundNameLength = 5,
    kBoundName = 6,
    kBoundPort = 7,
  };

  HRESULT SetOwner(IProxyInitiatorOwner* owner) override;
  HRESULT EstablishConnection(const char16_t* host, int32_t port) override;
  HRESULT ProcessResponse(IBuffer* reply, SocketStatus* status) override;
  HRESULT Init(const char16_t* user, const char16_t* password) override;

 private:
  int32_t BytesNeeded() const;
  HRESULT Step(IBuffer* reply, bool* sent);
  HRESULT Send(IBuffer* request);
  HRESULT SendQuery();
  HRESULT SendAuthentication();
  HRESULT SendConnect();

  IProxyInitiatorOwner* m_owner = nullptr;
  int m_state = kMethodQuerySent;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  QUIB::TBstr m_user;
  QUIB::TBstr m_password;
  uint8_t m_replyCode = 0;
  uint8_t m_boundNameLength = 0;
};

}  // namespace ZOLT

#endif  // CORE_NET_SOCKS5_INITIATOR_H
