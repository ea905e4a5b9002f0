// ZOLT::TXorVonkAuthorizer (CLSID_XorVonkAuthorizer): a login without challenge. The
// screen name and the password, its UTF-8 bytes (at most 32) combined by exclusive or
// with the table of core/signon/xor_vonk_settings.h, go into the GIRT sign-on frame of a
// connection to the login server; the server closes it with a sign-off frame that
// carries the ticket TLVs or a refusal. Since the table hides nothing, the connection
// runs over SSL (session flag 0x400 or 0x40); without either flag the request is
// refused unless the plain-login setting allows it. The stored password is never
// handed out.
//
// The request itself (its time limit, progress and outcome) runs in the login request
// core shared with the challenge authorizer (core/signon/login_request.h).
//
// Secrets: the password is wiped when replaced and when the object goes; the sign-on
// TLVs are wiped once the stream has them.
//
// Threads: the owner's thread only (the stream's callbacks come there). Contract:
// interfaces/signon_ticket.h.
#ifndef CORE_SIGNON_XOR_VONK_AUTHORIZER_H
#define CORE_SIGNON_XOR_VONK_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/signon/login_config.h"
#include "core/signon/login_request.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_girt.h"
#include "interfaces/session_session.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TXorVonkAuthorizer
    : public IStandardAuthorizer,
      public IGirtStreamOwner,
      public ITimerOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TXorVonkAuthorizer, &CLSID_XorVonkAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TXorVonkAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IStandardAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  // Most obscured password bytes sent.
  static constexpr int32_t kMaxPasswordBytes = 32;

  TXorVonkAuthorizer() : m_request(this, this) {}
  void FinalRelease();

  // Sets screen name and password; 0.
  HRESULT Init(const char16_t* name, const char16_t* password);

  // IAuthorizer
  HRESULT RequestTicket(ITicketRequestor* requestor, IUnknown* context) override;
  HRESULT GetState(TicketProgress* out) override;
  // IStandardAuthorizer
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
  // IGirtStreamOwner
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;
  // ITimerOwner: the request's time limit.
  HRESULT OnTimer(ITimer* timer) override;

  // The password's UTF-8 bytes, cut to kMaxPasswordBytes, combined with the table into
  // out; the count. Applying it twice gives the bytes back.
  static int32_t Obscure(const char16_t* password, uint8_t out[kMaxPasswordBytes]);

 private:
  HRESULT BuildSignOn(ISessionInternal* session, IBuffer** out);

  TLoginConfig m_config;
  QUIB::TBstr m_password;
  int32_t m_portInUse = 0;
  TLoginRequest m_request;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_XOR_VONK_AUTHORIZER_H
