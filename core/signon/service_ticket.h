// ZOLT::TServiceTicket (CLSID_ServiceTicket): a credential for one named service and
// what the login host answered when it was presented; its Dump is the body of the
// access request the service-ticket agent sends. The contract is in
// interfaces/signon_service_ticket.h. Used on the owner's thread.
#ifndef CORE_SIGNON_SERVICE_TICKET_H
#define CORE_SIGNON_SERVICE_TICKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_service_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The agent works on this object through two interfaces: it dumps the ticket as IServiceTicket and
// writes the host's answers back through IServiceTicketInternal. In a request with a nonce,
// SetNonce comes before the Dump that makes the access request body, then SetServerData,
// SetServerAuthenticator if mutual authentication was asked for, and SetServerData again.
class TServiceTicket : public IServiceTicketInternal,
                       public IBufferable,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TServiceTicket, &CLSID_ServiceTicket> {
 public:
  // The agent finds IServiceTicketInternal by QueryInterface. Without that entry a nonce reply
  // would end in ServiceTicketError_TicketPresentmentFailed and an accepted access reply in
  // ServiceTicketError_ServerDataMalformed.
  KVET_BEGIN_COM_MAP(TServiceTicket)
  KVET_COM_INTERFACE_ENTRY(IServiceTicket)
  KVET_COM_INTERFACE_ENTRY(IServiceTicketInternal)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  HRESULT Init(const char16_t* serviceName, const char16_t* screenName) override;
  HRESULT SetTicket(IBuffer* ticket) override;
  HRESULT GetTicket(IBuffer** out) override;
  HRESULT SetClientAuthenticator(IBuffer* authenticator) override;
  HRESULT GetClientAuthenticator(IBuffer** out) override;
  HRESULT GetServiceName(char16_t** out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT SetRealm(const char16_t* realm) override;
  HRESULT GetRealm(char16_t** out) override;
  HRESULT SetEmbeddedData(IBuffer* data, IBuffer* extra) override;
  HRESULT GetEmbeddedData(IBuffer** data, IBuffer** extra) override;
  HRESULT GetServerAuthenticator(IBuffer** out, int32_t* kind) override;
  HRESULT SetServerAddress(const char16_t* host, int32_t port) override;
  HRESULT GetServerAddress(char16_t** host, int32_t* port) override;
  HRESULT SetSessionKey(uint8_t kind, IBuffer* key) override;
  HRESULT GetSessionKey(uint8_t* kind, IBuffer** key) override;
  HRESULT SetTimes(const ServiceTicketTimes* times) override;
  HRESULT GetTimes(ServiceTicketTimes* times) override;
  HRESULT SetOptions(ITlvBlock* options) override;
  HRESULT GetOptions(ITlvBlock** out) override;

  HRESULT SetNonce(IBuffer* nonce) override;
  HRESULT GetNonce(IBuffer** out) override;
  // The agent passes kind 2 with the proof from TLV 2 of the access reply, or kind 1 with the one
  // from TLV 1 when TLV 2 is absent.
  HRESULT SetServerAuthenticator(IBuffer* authenticator, int32_t kind) override;
  // Called twice for a granted request: first with the values of TLVs 3 and 4, either of which may
  // be null, then with null and the buffer the hook produced.
  HRESULT SetServerData(IBuffer* first, IBuffer* second) override;
  HRESULT GetServerData(IBuffer** first, IBuffer** second) override;

  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT DumpInto(IBuffer* body);
  HRESULT PutServerTlvs(IBuffer* body);

  KVET::CComPtr<IBuffer> m_ticket;
  KVET::CComPtr<IBuffer> m_clientAuthenticator;
  KVET::CComPtr<IBuffer> m_serverAuthenticator;
  // Starts at 0, which differs from both kinds the agent stores, 1 and 2.
  int32_t m_serverAuthenticatorKind = 0;
  KVET::CComPtr<IBuffer> m_serverData1;
  KVET::CComPtr<IBuffer> m_serverData2;
  KVET::CComPtr<IBuffer> m_nonce;
  QUIB::TBstr m_serviceName;
  QUIB::TBstr m_screenName;
  QUIB::TBstr m_realm;
  QUIB::TBstr m_serverHost;
  int32_t m_serverPort = 0;
  uint32_t m_flags = 0;  // ServiceTicketAgentFlags; nothing sets it, Dump writes its bit 0x1
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_SERVICE_TICKET_H
