// ZOLT::THttpsInitiator (CLSID_HttpsInitiator): the HTTP CONNECT handshake. The request
// is "CONNECT host:port HTTP/1.0" with an optional user agent and, for a user name,
// Basic credentials in both an Authorization and a Proxy-authorization line. The reply
// header ends at the first CR LF CR LF (matched across reads); its status decides:
// 200 connected, 401 and 407 refused credentials, anything else a refusal. Bytes
// behind the header stay in the reply for the destination.
// Threads: the proxied socket's thread. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_HTTPS_INITIATOR_H
#define CORE_NET_HTTPS_INITIATOR_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

class THttpsInitiator : public IHttpsInitiator,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<THttpsInitiator, &CLSID_HttpsInitiator> {
 public:
  KVET_BEGIN_COM_MAP(THttpsInitiator)
  KVET_COM_INTERFACE_ENTRY(IHttpsInitiator)
  KVET_COM_INTERFACE_ENTRY(IProxyInitiator)
  KVET_END_COM_MAP()

  HRESULT SetOwner(IProxyInitiatorOwner* owner) override;
  HRESULT EstablishConnection(const char16_t* host, int32_t port) override;
  HRESULT ProcessResponse(IBuffer* reply, SocketStatus* status) override;
  HRESULT Init(const char16_t* user, const char16_t* password, const char16_t* userAgent) override;

 private:
  HRESULT PutCredentials(IBuffer* request);
  HRESULT ReadStatus(IBuffer* reply, int32_t headerEnd);

  IProxyInitiatorOwner* m_owner = nullptr;
  QUIB::TBstr m_user;
  QUIB::TBstr m_password;
  QUIB::TBstr m_userAgent;
  uint16_t m_matched = 0;  // characters of CR LF CR LF matched so far
};

}  // namespace ZOLT

#endif  // CORE_NET_HTTPS_INITIATOR_H
