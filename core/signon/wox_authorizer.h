// ZOLT::TWoxAuthorizer (CLSID_WoxAuthorizer): the authorizer of a sign-on through the
// secure login host. A ticket request signs its own login-host session on; once that
// session is online the tunnel-reservation authorizer (over the session's group-0x62
// stream) obtains the connection ticket and answers the requestor itself. Contract:
// interfaces/signon_wox_authorizer.h. Used on the owner's thread.
#ifndef CORE_SIGNON_WOX_AUTHORIZER_H
#define CORE_SIGNON_WOX_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_wox_authorizer.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Plays three parts in one object: the authorizer a caller configures and asks for a ticket, the
// listener of the login-host session, and the requestor that the service ticket agent answers. One
// request is held at a time in m_requestor and m_context, while m_progress, the session, the
// reservation authorizer and the stream hold how far it has come. The setters and the private
// helpers share these fields without a lock, so calls and callbacks belong on one thread.
class TWoxAuthorizer : public IWoxAuthorizer,
                       public IWoxSessionListener,
                       public IServiceTicketAgentRequestor,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TWoxAuthorizer, &CLSID_WoxAuthorizer> {
 public:
  // The class inherits IAuthorizer and IStandardAuthorizer through IWoxAuthorizer, yet each needs
  // its own entry, because QueryInterface finds just what the map lists. The first entry also
  // answers for IUnknown, so it has to stay a plain interface entry.
  KVET_BEGIN_COM_MAP(TWoxAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IStandardAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IWoxAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IWoxSessionListener)
  KVET_COM_INTERFACE_ENTRY(IServiceTicketAgentRequestor)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  // Runs when the last reference goes, before the destructor, while the members are still intact.
  void FinalRelease();

  // IAuthorizer, IStandardAuthorizer
  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  // The strings and the proxy come back through out parameters, so by COM convention the caller
  // frees the strings and releases the proxy.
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

  // IWoxAuthorizer
  HRESULT SetZukClientInfo(IZukClientInfo* info) override;
  HRESULT GetZukClientInfo(IZukClientInfo** info) override;
  HRESULT SetTunnelConfiguration(uint32_t address, uint32_t netmask, uint32_t flags,
                                 int32_t loginPort, int32_t gatewayPort) override;
  HRESULT GetTunnelConfiguration(uint32_t* address, uint32_t* netmask, uint32_t* flags,
                                 int32_t* loginPort, int32_t* gatewayPort) override;
  HRESULT GetServiceTicketHook(IServiceTicketHook** hook) override;
  HRESULT SetServiceTicketHook(IServiceTicketHook* hook) override;
  HRESULT SetServiceName(const char16_t* name) override;

  // IWoxSessionListener
  HRESULT OnStateChange(IWoxSession* session, WoxState state, IError* error) override;
  HRESULT OnSecurIdKeyRequired(IWoxSession* session, bool nextCode) override;
  HRESULT OnPasswordRequired(IWoxSession* session) override;
  HRESULT OnPacketReceived(IWoxSession* session, unsigned short token, IBuffer* payload) override;
  HRESULT OnKemoReceived(IWoxSession* session, const KemoHeaderInfo& info, IBuffer* data,
                         uint16_t requestIdLow, IUnknown* context) override;
  HRESULT OnKemoTimeout(IWoxSession* session, uint16_t group, uint16_t type,
                        IUnknown* context) override;

  // IServiceTicketAgentRequestor
  HRESULT OnAccessGranted(IServiceTicketAgent* agent, IServiceTicket* ticket,
                          IUnknown* context) override;
  HRESULT OnAccessDenied(IServiceTicketAgent* agent, IServiceTicket* ticket, IUnknown* context,
                         IError* error) override;

 private:
  HRESULT SendTicketRequest(ITicketRequestor* requestor, IUnknown* context);
  HRESULT StartSignOn();
  uint32_t SessionFlags() const;
  // Returned as a smart pointer, so the caller holds its own reference whichever source the info
  // comes from.
  KVET::CComPtr<IZukClientInfo> ClientInfoFor(IUnknown* context);
  // Takes plain pointers and so no ownership; the caller keeps both objects alive during the call.
  void ReportResult(ITicket* ticket, IError* error);
  void Forget();

  KVET::CComPtr<ITicketRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  TicketProgress m_progress = TicketProgress_Idle;
  QUIB::TBstr m_username;
  QUIB::TBstr m_password;
  // Members are destroyed in reverse order of declaration, so any of these still set are released
  // as stream, reservation, then session. Keep that in mind when reordering them.
  KVET::CComPtr<IWoxSession> m_session;
  KVET::CComPtr<IMurnWoxAuthorizer> m_reservation;
  KVET::CComPtr<IKemoStream> m_stream;
  KVET::CComPtr<IZukClientInfo> m_clientInfo;
  bool m_tunnelMode = false;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  // Address and netmask are 32 bits wide, which leaves room for IPv4 only.
  uint32_t m_tunnelAddress = 0;
  uint32_t m_tunnelNetmask = 0;
  uint32_t m_flags = 0;
  int32_t m_loginPort = 0;
  int32_t m_gatewayPort = 0;
  QUIB::TBstr m_serviceName;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_WOX_AUTHORIZER_H
