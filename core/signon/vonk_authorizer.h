// ZOLT::TVonkAuthorizer (CLSID_VonkAuthorizer): the session's default authorizer. It
// opens a GIRT connection of its own to the login server and runs the challenge login
// of KEMO group 0x0017: the server sends a key, the client answers with MD5 over the
// key, a hash of the password and the product text (core/signon/vonk_settings.h), and
// the server replies with the connection ticket or a refusal. It also answers token-key
// requests, hands upgrade notices to the session, and has cleartext variants (session
// flags 0x200, 0x1000, 0x2000) that always run over SSL.
//
// Secrets: the cleartext password is kept only for the cleartext variants; the two
// password hashes, the stored form (their base64 text) and the challenge response are
// password equivalents. None of them is logged or put into an error; all are wiped
// when replaced and when the object goes.
//
// Threads: the owner's thread only (the stream's callbacks come there). Contract:
// interfaces/signon_ticket.h and interfaces/signon_vonk.h.
#ifndef CORE_SIGNON_VONK_AUTHORIZER_H
#define CORE_SIGNON_VONK_AUTHORIZER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/signon/login_config.h"
#include "core/signon/login_request.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_girt.h"
#include "interfaces/session_session.h"
#include "interfaces/signon_vonk.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TVonkAuthorizer : public IVonkAuthorizer,
                        public IGirtStreamOwner,
                        public ITimerOwner,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<TVonkAuthorizer, &CLSID_VonkAuthorizer> {
 public:
  KVET_BEGIN_COM_MAP(TVonkAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IStandardAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IVonkAuthorizer)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  static constexpr uint16_t kGroup = 0x0017;
  static constexpr int32_t kHashSize = 16;
  static constexpr int32_t kStoredPasswordLength = 44;  // base64 of both hashes

  TVonkAuthorizer() : m_request(this, this) {}
  void FinalRelease();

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
  // IVonkAuthorizer
  HRESULT SetMachineInfo(IBuffer* info) override;
  HRESULT GetMachineInfo(IBuffer** out) override;
  HRESULT GetServiceTicketHook(IServiceTicketHook** out) override;
  HRESULT SetServiceTicketHook(IServiceTicketHook* hook) override;
  HRESULT SetWembrookRegistrationHook(IWembrookRegistrationHook* hook) override;
  HRESULT SetWembrookRegistrationInfo(IBuffer* info) override;
  // IGirtStreamOwner
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

  // ITimerOwner: the request's time limit.
  HRESULT OnTimer(ITimer* timer) override;

 private:
  bool CleartextVariant() const;
  bool SignOnFrameVariant() const;
  void WipeCleartext();
  void WipeSecrets();

  HRESULT OpenConnection();
  // The query TLVs of a login request (or of the sign-on frame) into a new buffer.
  HRESULT BuildQuery(bool challengeAnswer, IBuffer** out);
  HRESULT PutCredentials(IBuffer* query, bool challengeAnswer);
  HRESULT PutClientInfo(ISessionInternal* session, IBuffer* query);
  HRESULT SendKemo(uint16_t type, IBuffer* body);
  HRESULT SendLoginRequest(bool challengeAnswer);
  HRESULT SendChallengeRequest();

  void HandleChallenge(IBuffer* payload);
  void HandleTokenKeyRequest();

  TLoginConfig m_config;
  QUIB::TBstr m_cleartext;
  uint8_t m_hashes[2 * kHashSize] = {};  // first hash, then second hash
  KVET::CComPtr<IBuffer> m_machineInfo;
  uint8_t m_response[kHashSize] = {};

  int32_t m_tokenKeyRequests = 0;
  int32_t m_portInUse = 0;
  TLoginRequest m_request;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_VONK_AUTHORIZER_H
