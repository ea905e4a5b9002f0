// ZOLT::TOpenAuthorizer (CLSID_OpenAuthorizer): the web login authorizer. Turns a screen
// name and password into a connection ticket in two HTTP steps through its own HTTP
// client: an HTTPS form POST of the credentials to the login host (answered with a
// session secret, a login token and the host's clock, or a SecurID challenge), then a
// signed GET to the reservation host, whose reply names the server and the cookie (over
// https when session flag 0x400 asks for SSL, plain http otherwise).
// Token and secret are kept, so a reconnect only reserves a session; RequestTicket2
// signs a single-sign-on address with them. Password, token and secret are wiped when
// replaced or released.
//
// Threads: the thread of the owner's message queue; every answer comes later than the
// call, on that thread.
#ifndef CORE_SIGNON_OPEN_AUTHORIZER_H
#define CORE_SIGNON_OPEN_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_timer.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/bstr.h"

namespace ZOLT {

struct SPostData;

constexpr int32_t kOpenDefaultLoginPort = 443;
constexpr int32_t kOpenDefaultReservationPort = 80;

class TOpenAuthorizer : public IOpenAuthorizer,
                        public IHttpRequestor,
                        public IMessageQueueOwner,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<TOpenAuthorizer, &CLSID_OpenAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TOpenAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IStandardAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IOpenAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestor)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  enum ERequestKind { kLogin = 0, kReservation = 1 };
  class TRequest;

  TOpenAuthorizer() = default;
  TOpenAuthorizer(const TOpenAuthorizer&) = delete;
  TOpenAuthorizer& operator=(const TOpenAuthorizer&) = delete;
  // Makes the HTTP client and the message queue; E_FAIL when either fails.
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
  HRESULT SetTokenKey(const char16_t* key) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetConfiguration2(const char16_t* host, int32_t port) override;
  HRESULT SetClientIdentity(int32_t clientId, int32_t major, int32_t minor, int32_t point,
                            int32_t build, int32_t distribution, const char16_t* name,
                            const char16_t* language, const char16_t* country) override;
  HRESULT RequestTicket2(ITicketRequestor* requestor, const char16_t* destination,
                         IUnknown* context) override;

  HRESULT OnResponse(IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                     IUnknown* context) override;
  HRESULT OnError(IHttpClient* client, IError* error, IUnknown* context) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // The single-sign-on reply, when its posted message is dispatched.
  void ReplyRequestTicket2(ITicketRequestor* requestor, const QUIB::TBstr& destination,
                           IUnknown* context);

 private:
  HRESULT SendLogin(ITicketRequestor* requestor, IUnknown* context);
  HRESULT SendSecurIdResponse(const QUIB::TBstr& code);
  HRESULT SendReservation(ITicketRequestor* requestor, IUnknown* context);
  HRESULT Post(SPostData& data, TRequest* request);
  void AddIdentity(SPostData& data);
  QUIB::TBstr LoginUrl() const;
  uint32_t GetHostTime() const;
  void HandleLoginReply(TRequest* request, IBuffer* body);
  void HandleReservationReply(TRequest* request, IBuffer* body);
  void ReportStatusCodeError(TRequest* request, int32_t status, int32_t detail);
  void ReportError(TRequest* request, int32_t code);
  void ReportError(TRequest* request, IError* error);
  void ReportTicket(TRequest* request, ITicket* ticket);
  void ForgetSession();

  TicketProgress m_state = TicketProgress_Idle;
  KVET::CComPtr<IHttpClient> m_http;
  KVET::CComPtr<IMessageQueue> m_messages;
  uint32_t m_flags = 0;
  QUIB::TBstr m_loginHost;
  int32_t m_loginPort = kOpenDefaultLoginPort;
  QUIB::TBstr m_reservationHost;
  int32_t m_reservationPort = kOpenDefaultReservationPort;
  QUIB::TBstr m_user;
  QUIB::TBstr m_password;
  QUIB::TBstr m_developerKey;
  QUIB::TBstr m_clientName;
  QUIB::TBstr m_clientVersion;
  uint32_t m_hostTime = 0;
  uint32_t m_hostTimeStamp = 0;
  QUIB::TBstr m_token;
  QUIB::TBstr m_sessionSecret;
  QUIB::TBstr m_challengeContext;
  KVET::CComPtr<IUnknown> m_pendingLogin;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_OPEN_AUTHORIZER_H
