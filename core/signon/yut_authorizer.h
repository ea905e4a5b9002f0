// ZOLT::TYutAuthorizer (CLSID_YutAuthorizer): obtains Kerberos service tickets from the
// YUT authentication service in a small KEMO dialogue (group 0x50C) carried in HTTP
// POST bodies: the sign-on ticket (service "im/cavox", also the connection ticket) and
// further service tickets on demand (RequestTicket2), among them single-sign-on web
// addresses. It answers the service's digest, password and SecurID challenges, keeps
// the ticket-granting ticket it is given (renewed by a timer before it ends) and the
// service's credential-cache blob (in a file of the host's choice).
//
// Secrets: the password and its two hashes are wiped when replaced and at release;
// they never go into an error. A request that carries a password
// item always goes over https.
//
// Threads: the owner's thread; HTTP answers and the renewal timer come to its queue.
#ifndef CORE_SIGNON_YUT_AUTHORIZER_H
#define CORE_SIGNON_YUT_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/signon_authorizers.h"
#include "core/signon/yut_ticket.h"
#include "interfaces/signon_service_ticket.h"
#include "runtime/bstr.h"
#include "runtime/timer.h"

namespace ZOLT {


// Seconds until a ticket-granting ticket is renewed, from its times; 0: never.
uint32_t YutRenewalDelay(uint32_t hostTime, uint32_t endTime, uint32_t renewTill);

class TYutAuthorizer : public IYutAuthorizer,
                       public IHttpRequestor,
                       public QUIB::TTimerCallback,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TYutAuthorizer, &CLSID_YutAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TYutAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IStandardAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IYutAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestor)
  KVET_END_COM_MAP()

  class SRequest;
  static constexpr int32_t kHashSize = 16;

  TYutAuthorizer() = default;
  TYutAuthorizer(const TYutAuthorizer&) = delete;
  TYutAuthorizer& operator=(const TYutAuthorizer&) = delete;
  // Makes the HTTP client; E_FAIL when it cannot be made.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  HRESULT GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                           uint32_t* flags) override;
  HRESULT SetConfiguration(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                           uint32_t flags) override;
  HRESULT GetUsername(char16_t** out) override;
  HRESULT SetUsername(const char16_t* name) override;
  HRESULT SetPassword(const char16_t* password) override;
  HRESULT GetStoredPassword(char16_t** out) override;
  HRESULT SetStoredPassword(const char16_t* text) override;
  HRESULT SetTokenKey(const char16_t* code) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT InitCache(const char16_t* path) override;
  HRESULT SetClientInfo(IBuffer* record) override;
  HRESULT SetTgt(IBuffer* ticket) override;
  HRESULT RequestTicket2(ITicketRequestor* requestor, const char16_t* service,
                         IUnknown* context) override;
  HRESULT GetParameter(YutAuthorizerParameter id, uint32_t* out) override;
  // The kept ticket-granting ticket's element; E_FAIL when none is held.
  HRESULT GetTgt(IBuffer** out);

  HRESULT OnResponse(IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                     IUnknown* context) override;
  HRESULT OnError(IHttpClient* client, IError* error, IUnknown* context) override;
  void OnTimer(QUIB::TTimer* timer) override;

 private:
  HRESULT SendRequest(SRequest* request);
  HRESULT SendHttp(IBuffer* body, SRequest* request, bool carriesPassword);
  HRESULT PutOptions(IBuffer* body, SRequest* request, bool sendPassword);
  HRESULT SendResponse(SRequest* request, uint32_t flags, IBuffer* item);
  HRESULT SendDigestResponse(SRequest* request, IBuffer* key, bool legacy);
  HRESULT SendPasswordResponse(SRequest* request);
  HRESULT SendSecurIdResponse(SRequest* request, const char16_t* code);
  HRESULT CreatePlaintextResponseData(uint32_t kind, const char16_t* text, IBuffer** out);
  HRESULT HandleReply(SRequest* request, IBuffer* body);
  HRESULT HandleChallenge(SRequest* request, IBuffer* body);
  HRESULT HandleError(SRequest* request, IBuffer* body);
  HRESULT ReadTickets(SRequest* request, IBuffer* body, uint32_t hostA, uint32_t hostB,
                      KVET::CComPtr<TYutTicketObject>& answer);
  void KeepCacheBlob(ITlvBlock* block);
  HRESULT KeepTgt(TYutTicketObject* ticket);
  void ReportSuccess(SRequest* request, ITicket* ticket);
  void ReportError(SRequest* request, IError* error);
  void ReportError(SRequest* request, int32_t code);
  void ResetIfCurrent(SRequest* request);
  void ComputeHashes();
  void WipeSecrets();

  TicketProgress m_state = TicketProgress_Idle;
  KVET::CComPtr<IHttpClient> m_http;
  QUIB::TBstr m_cachePath;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  uint32_t m_flags = 0;
  QUIB::TBstr m_user;
  QUIB::TBstr m_password;
  QUIB::TBstr m_country;
  QUIB::TBstr m_language;
  uint8_t m_hashes[2 * kHashSize] = {};
  KVET::CComPtr<IUnknown> m_current;
  KVET::CComPtr<TYutTicketObject> m_tgt;
  KVET::CComPtr<IBuffer> m_cacheBlob;
  KVET::CComPtr<IBuffer> m_clientInfo;
  QUIB::TTimer m_timer;
  bool m_ssoService = true;
  uint32_t m_securIdTimeout = 0;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_YUT_AUTHORIZER_H
