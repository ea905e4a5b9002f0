// ZOLT::TWoxSession (CLSID_WoxSession): the client's session with the login host. It
// connects through TWoxConnection, runs the secure channel (TBlackBox) when asked,
// sends the client information, logs in by challenge digest or by password inside an
// encrypted channel (with SecurID exchanges), answers heartbeats, keeps a reconnect
// ticket for the connection, carries KEMO commands for other components through
// per-group command streams with request ids and time-outs, switches the screen name
// and signs off. It also obtains connection tickets for external services ("yO") and
// access to tunnelled services: service tickets from the service-ticket hook, presented
// to the host by the service-ticket agent; the ticket login is such a request.
// Contract: interfaces/signon_wox_session.h. Everything runs on the owner's thread.
#ifndef CORE_SIGNON_WOX_SESSION_H
#define CORE_SIGNON_WOX_SESSION_H

#include <map>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/net/kemo_header.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_timer.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_black_box.h"
#include "interfaces/signon_wox_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TKemoStream;
class TTunSvcRequest;

// Runs one sign-on or session at a time, with m_state deciding which calls are accepted:
// configuration and client information can be set only while Offline, and SignOn is also allowed
// in ClientInfoSent. The helpers report back through the owner interfaces implemented here.
class TWoxSession : public IWoxSession,
                    public IListenableImpl<IWoxSessionListener, &IID_IWoxSessionListener>,
                    public IWoxConnectionOwner,
                    public IBlackBoxOwner,
                    public ITimerOwner,
                    public IRequestMapperOwner,
                    public IAutoRetryOwner,
                    public IDatagramSocketOwner,
                    public IServiceTicketRequestor,
                    public IServiceTicketAgentRequestor,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TWoxSession, &CLSID_WoxSession> {
 public:
  // The timer, mapper, retry and datagram owner interfaces are not in this map. Those helpers
  // receive the session pointer directly when they are created or through SetOwner, so they do not
  // need to query for it.
  KVET_BEGIN_COM_MAP(TWoxSession)
  KVET_COM_INTERFACE_ENTRY(IWoxSession)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_COM_INTERFACE_ENTRY(IWoxConnectionOwner)
  KVET_COM_INTERFACE_ENTRY(IBlackBoxOwner)
  KVET_COM_INTERFACE_ENTRY(IServiceTicketRequestor)
  KVET_COM_INTERFACE_ENTRY(IServiceTicketAgentRequestor)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IWoxSession
  HRESULT GetState(WoxState* state) override;
  HRESULT GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                           uint32_t* flags) override;
  HRESULT SetConfiguration(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                           uint32_t flags) override;
  HRESULT GetTunnelConfiguration(uint32_t* address, uint32_t* netmask, uint32_t* flags,
                                 int32_t* loginPort, int32_t* gatewayPort) override;
  HRESULT SetTunnelConfiguration(uint32_t address, uint32_t netmask, uint32_t flags,
                                 int32_t loginPort, int32_t gatewayPort) override;
  HRESULT GetClientInfo(IZukClientInfo** info) override;
  HRESULT SetClientInfo(IZukClientInfo* info) override;
  HRESULT GetServiceTicketHook(IServiceTicketHook** hook) override;
  HRESULT SetServiceTicketHook(IServiceTicketHook* hook) override;
  // Success means only that the attempt has begun, whether with a ticket request, gateway
  // discovery or a connection. Later progress shows in the session state.
  HRESULT SignOn(const char16_t* screenName, const char16_t* password, bool flag,
                 IBuffer* loginExtra) override;
  HRESULT SignOff(uint32_t flags) override;
  HRESULT SetScreenName(const char16_t* name) override;
  HRESULT SetSecurIdKey(const char16_t* code) override;
  HRESULT SetPassword(const char16_t* password) override;
  HRESULT SendPacket(unsigned short token, IBuffer* payload) override;
  HRESULT SendSecurePacket(unsigned short firstToken, unsigned short nextToken,
                           unsigned short token, IBuffer* payload) override;
  HRESULT SendKemo(uint16_t group, uint16_t type, uint16_t version, IBuffer* data,
                   IUnknown* context) override;
  HRESULT SendSecureKemo(unsigned short firstToken, unsigned short nextToken, uint16_t group,
                         uint16_t type, uint16_t version, IBuffer* data,
                         IUnknown* context) override;
  HRESULT SendKemoEx(unsigned short token, const KemoHeaderInfo& info, IBuffer* data,
                     IUnknown* context) override;
  HRESULT SendSecureKemoEx(unsigned short firstToken, unsigned short nextToken,
                           unsigned short token, const KemoHeaderInfo& info, IBuffer* data,
                           IUnknown* context) override;
  // The caller owns the reference returned; the session keeps only an uncounted pointer.
  HRESULT GetKemoStream(uint16_t group, IKemoStream** stream) override;
  HRESULT RequestExternalService(const GUID& service, IBuffer* data, ITicketRequestor* requestor,
                                 IUnknown* context) override;
  HRESULT RequestTunneledService(const char16_t* service, IServiceTicketAgentRequestor* requestor,
                                 IUnknown* context) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT PrepareSwitchScreenName() override;

  // IWoxConnectionOwner
  HRESULT OnStateChange(IWoxConnection* connection, WoxState state, IError* error) override;
  HRESULT ProcessPacket(unsigned short token, IBuffer* payload) override;

  // IBlackBoxOwner
  HRESULT OnHandshakeComplete(IBlackBox* box) override;
  HRESULT OnHandshakeError(IBlackBox* box, IError* error) override;
  HRESULT OnSecurePacketReceived(IBlackBox* box, unsigned short token, IBuffer* data) override;
  HRESULT SendPacket(IBlackBox* box, unsigned short token, IBuffer* payload) override;

  // ITimerOwner
  HRESULT OnTimer(ITimer* timer) override;
  // IRequestMapperOwner
  HRESULT OnTimeout(IRequestMapper* mapper, uint32_t id, IUnknown* context) override;
  // IAutoRetryOwner
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  // Two retries, m_ticketRetry and m_gatewayRetry, have this session as owner, so the retry
  // argument is what tells them apart.
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;

  // IDatagramSocketOwner
  HRESULT OnDataAvailable(IDatagramSocket* socket) override;
  HRESULT OnReadyForData(IDatagramSocket* socket) override;

  // IServiceTicketRequestor (the hook's answers)
  HRESULT OnTicketGranted(IServiceTicket* ticket, IUnknown* context) override;
  HRESULT OnTicketDenied(IServiceTicket* ticket, IUnknown* context) override;
  // IServiceTicketAgentRequestor (the host's answers through the agent)
  HRESULT OnAccessGranted(IServiceTicketAgent* agent, IServiceTicket* ticket,
                          IUnknown* context) override;
  HRESULT OnAccessDenied(IServiceTicketAgent* agent, IServiceTicket* ticket, IUnknown* context,
                         IError* error) override;

  // Called by a stream whose last reference goes.
  void RemoveStream(uint16_t group, TKemoStream* stream);

 private:
  HRESULT StartConnection();
  HRESULT StartTunneledSignOn();
  void AdvanceTunSvcReqs(int minimum);
  HRESULT AdvanceTunSvcReq(TTunSvcRequest* request);
  HRESULT EnsureAgent();
  void FailTunSvcReq(TTunSvcRequest* request, int32_t code);
  void TunSvcDenied(TTunSvcRequest* request, IError* error);
  void DenyTunSvcReqs(IError* error, TTunSvcRequest* only);
  KVET::CComPtr<TTunSvcRequest> FindTunSvcReq(IUnknown* context) const;
  bool RemoveTunSvcReq(TTunSvcRequest* request);
  void EndSignOn(IError* error);
  bool SignedOn() const;
  HRESULT DoSignOn();
  HRESULT StartDiscovery();
  HRESULT SendGatewayRequest();
  HRESULT TakeGatewayReply(const uint8_t* bytes, int32_t size);
  // With failed set, the sign-on is also reset and the session goes Offline with an error;
  // otherwise only the socket and the retry are cleaned up.
  void EndDiscovery(bool failed);
  HRESULT StartLogin();
  HRESULT SendInitPackets();
  HRESULT StartLoginWithNoInitPackets();
  HRESULT SendLoginRequest();
  HRESULT SendPasswordKemo(uint16_t type, uint16_t version, unsigned short firstToken,
                           unsigned short nextToken, IBuffer* body);
  HRESULT PutPasswordForm(IBuffer* body);
  void ComputeDigest();
  HRESULT DispatchPacket(unsigned short token, IBuffer* payload, bool secure);
  HRESULT OnKemoPacket(IBuffer* payload, bool secure);
  HRESULT HandleSessionKemo(const TKemoHeader& header, IBuffer* data, bool* handled);
  HRESULT OnAuthenticateResponse(IBuffer* data);
  HRESULT OnLoginResponse(IBuffer* data);
  HRESULT OnSecurIdRequest(uint16_t type, IBuffer* data);
  HRESULT RouteKemo(const TKemoHeader& header, IBuffer* data, bool secure);
  void DeliverKemo(const KemoHeaderInfo& info, IBuffer* data, uint16_t low, IUnknown* context);
  HRESULT OnHostLogoff(IBuffer* payload, bool encoded);
  HRESULT OnTicketPacket(IBuffer* payload);
  HRESULT OnSwitchAnswer(IBuffer* payload);
  HRESULT OnExternalServiceReply(IBuffer* payload);
  void EndExternalRequest(ITicket* ticket);
  HRESULT RequestReconnectTicket();
  HRESULT SendTicketRequest();
  HRESULT GoOnline(bool full);
  HRESULT BeginDisconnect(IError* error);
  void CompleteDisconnect(IError* connectionError);
  void AbortPendingOperations(IError* error);
  void Reset(bool keepConnection);
  void DropConnection();
  void SetState(WoxState state, IError* error = nullptr);
  void NotifyPacket(unsigned short token, IBuffer* payload);
  HRESULT EchoHeartbeat(IBuffer* payload);
  bool SecureLogin() const;

  WoxState m_state = WoxState_Offline;
  // Host and port come from SetConfiguration, or in tunnel mode from the gateway's reply just
  // before DoSignOn uses them.
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  // Shared by both configurations, so the setter called last determines the flags.
  uint32_t m_flags = 0;
  // Set by the tunnel setter and cleared by the direct one. It decides which configuration getter
  // answers and whether the host must be discovered before connecting.
  bool m_tunnelMode = false;
  uint32_t m_tunnelAddress = 0;
  // Never zero once a tunnel configuration is set, because a zero netmask is replaced by the
  // default.
  uint32_t m_tunnelNetmask = 0;
  // Zero means that the port in the gateway's reply is used; any other value overrides it.
  int32_t m_loginPort = 0;
  // Used both as the destination of the request and as the source port a reply must come from.
  int32_t m_gatewayPort = 0;
  KVET::CComPtr<IZukClientInfo> m_clientInfo;
  KVET::CComPtr<IServiceTicketHook> m_hook;
  QUIB::TBstr m_screenName;
  // Kept after SignOn returns, because the login request or digest is built only once the
  // connection is up. It is wiped before being replaced and when the session ends.
  QUIB::TBstr m_password;
  QUIB::TBstr m_securIdCode;
  // Goes into the login request as 2 or 1, and into an external-service request as 1 or 0.
  bool m_signOnFlag = false;
  // Optional data appended to the login request after the regular fields.
  KVET::CComPtr<IBuffer> m_loginExtra;
  // Created by the first DoSignOn and reused while it is held. While it is null, SendPacket fails
  // with E_UNEXPECTED.
  KVET::CComPtr<IWoxConnection> m_connection;
  // Made only when the secure channel is asked for without SSL, so it can be null during an
  // encrypted session.
  KVET::CComPtr<IBlackBox> m_box;
  // At most one stream per group. An entry must be removed through RemoveStream before its stream
  // is destroyed, or the pointer would dangle.
  std::map<uint16_t, TKemoStream*> m_streams;  // not counted
  // The number of bytes of m_challenge in use. ComputeDigest hashes that many, so it must not
  // exceed 32.
  uint8_t m_challengeLength = 0;
  uint8_t m_challenge[32] = {};
  // The first byte hashed into the digest, ahead of the encoded password and the challenge.
  uint8_t m_identifier = 0;
  uint8_t m_digest[16] = {};
  // The two SecurID values go back with the user's code, each preceded by its length, which must
  // stay within the 8 bytes of its array.
  uint8_t m_securIdALength = 0;
  uint8_t m_securIdA[8] = {};
  uint8_t m_securIdBLength = 0;
  uint8_t m_securIdB[8] = {};
  // The open SecurID question: 0 for none, or 1 to 3 to choose the answer type. SetSecurIdKey uses
  // it less one as a table index, so no other value may be stored.
  int m_securIdKind = 0;
  // Until this is set, SendSecurePacket refuses to use the channel; over SSL it is not consulted.
  bool m_secureReady = false;
  // Tells whether a service-ticket command has gone out successfully, and so whether the next one
  // uses the login tokens or kTokenOther.
  bool m_serviceTicketCommandSent = false;
  // Both timers report to the same OnTimer, where only the timer argument distinguishes them.
  KVET::CComPtr<ITimer> m_signOffTimer;
  KVET::CComPtr<ITimer> m_screenNameTimer;
  // Links request ids to their records, so an answer or time-out can be matched to the context
  // given by the sender. A record is removed again if its command could not be sent.
  KVET::CComPtr<IRequestMapper> m_mapper;
  KVET::CComPtr<IAutoRetry> m_ticketRetry;
  KVET::CComPtr<IAutoRetry> m_gatewayRetry;
  // Made by StartDiscovery and released by EndDiscovery; SendGatewayRequest fails without it.
  KVET::CComPtr<IDatagramSocket> m_datagram;
  QUIB::TBstr m_gatewayHost;  // the queried gateway: replies count only from it
  KVET::CComPtr<IError> m_disconnectError;
  // Tunnelled-service requests in the order made; the agent presents their tickets.
  std::vector<KVET::CComPtr<TTunSvcRequest>> m_tunRequests;
  KVET::CComPtr<IServiceTicketAgent> m_agent;
  // The pending external-service request (at most one).
  KVET::CComPtr<ITicketRequestor> m_externalRequestor;
  // Handed back to the requestor with the outcome. It is stored and cleared together with
  // m_externalRequestor and may be null, so only the requestor shows whether a request is pending.
  KVET::CComPtr<IUnknown> m_externalContext;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_WOX_SESSION_H
