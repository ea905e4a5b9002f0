// ZOLT::TEnterpriseConfigAgent (CLSID_EnterpriseConfigAgent): signs a session on with
// the connection routes a configuration service hands out. SignOn first requires the
// two platform libraries by name (looked up, never called; on this platform only the
// test stand-ins exist), then POSTs the client's identity to the service over HTTPS.
// From the XML reply it takes the routes named "conn.settings" in document order,
// configures a challenge (VONK) or YUT authorizer for the first one, gives it to the
// session and relays its ticket events to the session's ITicketRequestor. A socket
// error or a route that does not get connected in its time-out plus 5 s moves on to the
// next route; when none is left the sign-on fails with Socket code 2.
//
// Secrets: the password is kept only while the sign-on runs and wiped when it ends.
//
// Threads: the session's thread only; HTTP answers, the timer and ticket events arrive
// there. Contract: interfaces/signon_enterprise.h.
#ifndef CORE_SIGNON_ENTERPRISE_CONFIG_AGENT_H
#define CORE_SIGNON_ENTERPRISE_CONFIG_AGENT_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_timer.h"
#include "interfaces/signon_enterprise.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"
#include "runtime/xml_serializable.h"

namespace ZOLT {

class TEnterpriseConfigAgent
    : public IEnterpriseConfigAgentInternal,
      public IHttpRequestor,
      public ITimerOwner,
      public ITicketRequestor,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TEnterpriseConfigAgent, &CLSID_EnterpriseConfigAgent> {
 public:
  KVET_BEGIN_COM_MAP(TEnterpriseConfigAgent)
  KVET_COM_INTERFACE_ENTRY(IEnterpriseConfigAgent)
  KVET_COM_INTERFACE_ENTRY(IEnterpriseConfigAgentInternal)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestor)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_END_COM_MAP()

  // The configuration service's reply: a status and the routes.
  class SZeqResponse : public QUIB::TXmlSerializable {
   public:
    class SZeqData : public QUIB::TXmlSerializable {
     public:
      const char* GetXmlName() const override { return "data"; }
      const SXmlMapEntry* GetXmlEntries() const override;
      // The route's proxy, or none (1) when it asks for none; negative on failure.
      HRESULT GetProxyDescriptor(IProxyDescriptor** out) const;

      QUIB::TBstr name;
      int32_t priority = 0;
      QUIB::TBstr hostType;
      QUIB::TBstr host;
      int32_t port = 0;
      QUIB::TBstr connType;
      int32_t connTimeout = 0;
      QUIB::TBstr useProxy;
      QUIB::TBstr proxyHost;
      int32_t proxyPort = 0;
      QUIB::TBstr proxyProtocol;
      QUIB::TBstr proxyUsername;
      QUIB::TBstr proxyPassword;
    };
    ~SZeqResponse() override;
    const char* GetXmlName() const override { return "response"; }
    const SXmlMapEntry* GetXmlEntries() const override;

    int32_t statusCode = -1;
    QUIB::TBstr statusText;
    QUIB::TXmlMultiple<SZeqData> data;
    int32_t current = -1;  // the route in use
  };

  HRESULT FinalConstruct();
  void FinalRelease();

  // IEnterpriseConfigAgent
  HRESULT GetDomainConfiguration(char16_t** out) override;
  // IEnterpriseConfigAgentInternal
  HRESULT SetConfiguration(const char16_t* host, int32_t port, const char16_t* url,
                           IProxyDescriptor* proxy, uint32_t flags) override;
  HRESULT GetConfiguration(char16_t** host, int32_t* port, char16_t** url,
                           IProxyDescriptor** proxy, uint32_t* flags) override;
  HRESULT SignOn(ISession* session, const char16_t* screenName, const char16_t* password,
                 uint32_t agentFlags, uint32_t sessionFlags, IUnknown* context) override;
  // IHttpRequestor: the configuration reply.
  HRESULT OnResponse(IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                     IUnknown* context) override;
  HRESULT OnError(IHttpClient* client, IError* error, IUnknown* context) override;
  // ITimerOwner: the route's time-out.
  HRESULT OnTimer(ITimer* timer) override;
  // ITicketRequestor: the route authorizer's events.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override;
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t* prompt, uint32_t retry) override;
  HRESULT OnPasswordRequired(IUnknown* context) override;

  // The request URL for the identity: the service URL + "/?" + query, or
  // "https://host:port/zeq?" + query.
  HRESULT BuildUrl(const QUIB::TBstr& clientName, const QUIB::TBstr& version, QUIB::TBstr& url) const;

 private:
  static bool PlatformLibrariesPresent();
  void TrySignon();
  HRESULT ConfigAuthorizer(const SZeqResponse::SZeqData& route);
  HRESULT RouteProxy(IProxyDescriptor** out);
  void StopTimer();
  // Ends the sign-on: timer stopped; session, authorizer and credentials dropped.
  void EndSignOn();
  void Fail(ErrorCategory category, int32_t code);
  void Fail(IError* error);

  KVET::CComPtr<IHttpClient> m_http;
  KVET::CComPtr<ITimer> m_timer;
  bool m_timerStarted = false;
  KVET::CComPtr<IUnknown> m_context;
  QUIB::TBstr m_serviceHost;
  int32_t m_servicePort = 0;
  QUIB::TBstr m_serviceUrl;
  // The proxy, kept through IUnknown (its first base).
  KVET::CComPtr<IUnknown> m_proxy;
  uint32_t m_sessionFlags = 0;
  KVET::CComPtr<ISession> m_session;
  bool m_outstanding = false;
  KVET::CComPtr<IStandardAuthorizer> m_authorizer;
  SZeqResponse* m_routes = nullptr;  // owned
  QUIB::TTypedComPtrArray<IProxyDescriptor*> m_routeProxies;  // by route, made once
  uint32_t m_agentFlags = 0;
  QUIB::TBstr m_screenName;
  QUIB::TBstr m_password;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_ENTERPRISE_CONFIG_AGENT_H
