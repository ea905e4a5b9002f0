// ZOLT::TYutTicket: a Kerberos 5 service ticket handed out by the YUT authentication
// service, in that service's record. It reads and writes the record (IBufferable kind
// 0), is the connection ticket of a sign-on (ITicket, from the reservation the record's
// options may carry, or a single-sign-on web address) and a service ticket
// (IServiceTicket, read-only), and makes the client authenticator that proves it holds
// the session key (through MIT Kerberos, TKrbImplMit). The session key is a secret: it
// is wiped when the ticket goes and never logged.
//
// Not creatable by class id: the YUT authorizer and the ticket authorizer make it with
// TYutTicket::Create. Threads: the owner's thread only.
#ifndef CORE_SIGNON_YUT_TICKET_H
#define CORE_SIGNON_YUT_TICKET_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/signon/ticket.h"
#include "interfaces/signon_service_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TYutTicket : public TTicketBase,
                   public IServiceTicket,
                   public IBufferable,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TYutTicket)
  KVET_COM_INTERFACE_ENTRY(ITicket)
  KVET_COM_INTERFACE_ENTRY(IServiceTicket)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  // The ticket record.
  struct STicket {
    uint32_t hostSeconds = 0;
    uint32_t hostMicroseconds = 0;
    uint32_t receiveTime = 0;
    uint64_t receiveCounter = 0;
    KVET::CComPtr<IBuffer> ticket;  // the element: head, length, bytes
    int16_t ticketHead = 0;
    QUIB::TBstr serviceRealm;
    QUIB::TBstr serviceName;
    QUIB::TBstr clientRealm;
    QUIB::TBstr clientName;
    uint8_t keyType = 0;
    KVET::CComPtr<IBuffer> sessionKey;
    uint32_t values[9] = {};  // 3 authtime, 4 start, 5 end, 6 renew-till (index + 1)
    KVET::CComPtr<ITlvBlock> options;

    // Stamps the clocks, then reads the record; E_FAIL when it does not fit the bytes.
    HRESULT Load(IBuffer* buffer);
    HRESULT Dump(IBuffer* buffer) const;
    uint32_t Value(int number) const { return values[number - 1]; }
  };

  // The Kerberos side: the client authenticator of a ticket and the protocol version.
  class TKrbImpl : public KVET::TUnknown {
   public:
    virtual HRESULT GetAuthenticator(const STicket* ticket, IBuffer** out) = 0;
    virtual HRESULT GetVersion(uint16_t* out) = 0;
  };

  // A new empty ticket; its Kerberos binding is made when the library and NSS are
  // ready (else the ticket works without authenticators).
  static HRESULT Create(KVET::CComObject<TYutTicket>** out);

  HRESULT FinalConstruct();
  void FinalRelease();

  // The server's clock at the reply.
  void SetHostTime(uint32_t seconds, uint32_t microseconds);
  // The password-change address, kept as TLV 0x54 of the ticket's block.
  HRESULT SetChangePasswordUrl(const char16_t* address);
  // Makes the connection side a single-sign-on address for the requested one.
  HRESULT SetRequestedUrl(const char16_t* address, const char16_t* country,
                          const char16_t* language);
  const STicket& Record() const { return m_record; }

  // IServiceTicket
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

  // ITicket's Init and the IBufferable pair share names with IServiceTicket's: both
  // are reached through their interfaces.
  HRESULT Init(const char16_t* host, int32_t port, int32_t cookieLength,
               const uint8_t* cookie) override {
    return TTicketBase::Init(host, port, cookieLength, cookie);
  }
  HRESULT Load(IBuffer* reply, int32_t defaultPort, IError** error) override {
    return TTicketBase::Load(reply, defaultPort, error);
  }
  HRESULT Dump(IBuffer* out) override { return TTicketBase::Dump(out); }
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT ExtractCavoxReservation();

  STicket m_record;
  KVET::CComPtr<TKrbImpl> m_krb;
};

using TYutTicketObject = KVET::CComObject<TYutTicket>;

// The web address forms of a ticket, as pure functions over its element and the
// settings (yut_settings.h).
// The site host of a requested address: "www." and its last two labels, or the mapped
// site of one of the service's own domains; empty without "://".
QUIB::TBstr YutSiteOf(const QUIB::TBstr& address);
// URL-encoded base64 of the element; empty when it cannot be made.
QUIB::TBstr YutTokenOf(IBuffer* element);
// The "client_sso" and "DravelService" login addresses.
QUIB::TBstr YutClientSsoUrl(const QUIB::TBstr& token, const QUIB::TBstr& language,
                            const QUIB::TBstr& country);
QUIB::TBstr YutDravelUrl(const QUIB::TBstr& address, const QUIB::TBstr& token);

}  // namespace ZOLT

#endif  // CORE_SIGNON_YUT_TICKET_H
