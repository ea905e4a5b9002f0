#include "core/signon/wox_session.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/auto_retry.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/timer.h"
#include "core/net/wipe.h"
#include "core/signon/kemo_stream.h"
#include "interfaces/signon_service_ticket.h"
#include "interfaces/signon_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/digest.h"
#include "runtime/inet.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TWoxSession)

namespace {

constexpr unsigned short kTokenInit0 = WOX_TOKEN('0', '0');
constexpr unsigned short kTokenInit1 = WOX_TOKEN('0', '1');
constexpr unsigned short kTokenKemo = WOX_TOKEN('S', 'X');
constexpr unsigned short kTokenTicketKemo = WOX_TOKEN('D', 'V');
constexpr unsigned short kTokenComplete = WOX_TOKEN('S', 'C');
constexpr unsigned short kTokenLogoff = WOX_TOKEN('L', 'O');
constexpr unsigned short kTokenHostLogoff = WOX_TOKEN('X', 'S');
constexpr unsigned short kTokenHostLogoffEncoded = WOX_TOKEN('X', 's');
constexpr unsigned short kTokenSwitch = WOX_TOKEN('U', 'S');
constexpr unsigned short kTokenHeartbeat = WOX_TOKEN('f', 'P');
constexpr unsigned short kTokenTicket = WOX_TOKEN('t', 'm');
constexpr unsigned short kTokenExternal = WOX_TOKEN('y', 'O');
constexpr unsigned short kTokenLoginFirst = WOX_TOKEN('W', 'd');
constexpr unsigned short kTokenLoginNext = WOX_TOKEN('W', 'e');
constexpr unsigned short kTokenOther = WOX_TOKEN('W', 'u');

constexpr uint16_t kGroupLogin = 0x0403;
constexpr uint16_t kTypeAuthRequest = 4;
constexpr uint16_t kTypeAuthResponse = 5;
constexpr uint16_t kTypeLoginRequest = 6;
constexpr uint16_t kTypeManualPassword = 7;
constexpr uint16_t kTypeLoginResponse = 8;
constexpr uint16_t kGroupSecurId = 0x0421;
constexpr uint16_t kTypeSecurIdAuth = 0xD3;
constexpr uint16_t kTypeSecurIdAuthAnswer = 0xD4;
constexpr uint16_t kTypeSecurIdNext = 0x11;
constexpr uint16_t kTypeSecurIdNextAnswer = 0x12;
constexpr uint16_t kTypeSecurIdRetry = 0x13;
constexpr uint16_t kTypeSecurIdRetryAnswer = 0x14;
constexpr uint16_t kGroupHostEvent = 0x0484;
constexpr uint16_t kTypeHostEvent = 9;
constexpr uint16_t kGroupServiceTicket = 0x23;
constexpr uint16_t kGroupReservation = 0x62;
constexpr uint16_t kTlvVersion = 1;
constexpr uint16_t kTlvScreenName = 4;

constexpr uint32_t kSecureFlags = WoxSessionFlags_SecureChannel | WoxSessionFlags_Ssl;
constexpr uint32_t kNotWithNoYir =
    WoxSessionFlags_SecureChannel | WoxSessionFlags_TicketLogin | WoxSessionFlags_Ssl;
constexpr int32_t kSignOffWaitMs = 5000;
constexpr int32_t kSwitchWaitMs = 10000;
// Three sends, 15 s apart: the retry counts its start as an attempt of its own, so it
// makes one send fewer than its attempts.
constexpr int32_t kTicketAttempts = 4;
constexpr int32_t kTicketDelayMs = 15000;
constexpr uint32_t kDefaultNetmask = 0xFFFFFF00u;
constexpr int32_t kDefaultGatewayPort = 7425;
constexpr uint16_t kGroupGateway = 0x040B;
constexpr uint16_t kTypeGatewayRequest = 0x000E;
constexpr uint16_t kTypeGatewayReply = 0x000F;
constexpr uint16_t kTlvLocalAddress = 5;
constexpr uint16_t kTlvHostAddress = 15;
constexpr uint16_t kTlvHostPort = 18;
constexpr int32_t kDatagramRoom = 2048;
constexpr HRESULT kNoClientInfo = QUIB_HR(0x80040212u);
constexpr HRESULT kStreamExists = QUIB_HR(0x80040202u);
constexpr const char16_t* kLoginService = u"login/wox";
// Stages of a tunnelled-service request.
constexpr int kStageNew = 0;
constexpr int kStageReady = 10;
constexpr int kStageAsked = 20;
constexpr int kStageGranted = 30;
constexpr int kStagePresented = 40;

// A pending request: the group it was sent for and the caller's context.
class TRequestRecord final : public IUnknown {
 public:
  TRequestRecord(uint16_t group, IUnknown* context) : group(group), context(context) {}
  virtual ~TRequestRecord() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  const uint16_t group;
  const CComPtr<IUnknown> context;

 private:
  uint32_t m_refs = 0;
};

// The context of a command the host started: answers carry its request id.
class TInternalContext final : public IWoxInternalContext {
 public:
  explicit TInternalContext(uint32_t id) : m_id(id) {}
  virtual ~TInternalContext() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IWoxInternalContext)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IWoxInternalContext*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetRequestId(uint32_t* id) override {
    if (!id) return E_POINTER;
    *id = m_id;
    return S_OK;
  }

 private:
  uint32_t m_id;
  uint32_t m_refs = 0;
};

CComPtr<IError> MakeError(ErrorCategory category, int32_t code, int32_t subcode = 0) {
  CComPtr<IError> error;
  KemoMakeError(category, code, subcode, nullptr, &error);
  return error;
}

HRESULT NewBuffer(IBuffer** out) { return CreateBuffer(out) == S_OK ? S_OK : E_FAIL; }

// A U8 length capped at cap, then that many bytes.
bool ReadCapped(IBuffer* data, uint8_t cap, uint8_t* length, uint8_t* bytes) {
  uint8_t n = 0;
  if (data->GetU08(&n) != S_OK) return false;
  if (n > cap) n = cap;
  *length = n;
  return n == 0 || data->GetBlock(n, bytes) == S_OK;
}

bool PutLengthAndBytes(IBuffer* body, uint8_t length, const uint8_t* bytes) {
  return body->PutU08(length) == S_OK && (length == 0 || body->PutBlock(length, bytes) == S_OK);
}

}  // namespace

// One tunnelled-service request: its service ticket, who hears the outcome, and the
// context the hook is given. The session's own request (the ticket login) has no
// requestor, so the request holds no reference to the session.
class TTunSvcRequest final : public IServiceTicketHookCtx {
 public:
  TTunSvcRequest(IServiceTicketAgentRequestor* requestor, IUnknown* context,
                 IServiceTicket* ticket)
      : requestor(requestor), context(context), ticket(ticket) {}
  virtual ~TTunSvcRequest() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IServiceTicketHookCtx)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IServiceTicketHookCtx*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetOriginatingContext(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = context;
    if (!context) return E_UNEXPECTED;
    context->AddRef();
    return S_OK;
  }
  IUnknown* Identity() { return static_cast<IServiceTicketHookCtx*>(this); }

  const CComPtr<IServiceTicketAgentRequestor> requestor;  // null: the session itself
  const CComPtr<IUnknown> context;
  const CComPtr<IServiceTicket> ticket;
  int stage = kStageNew;

 private:
  uint32_t m_refs = 0;
};

HRESULT TWoxSession::FinalConstruct() {
  if (DwemCreateSimpleInstance(CLSID_RequestMapper, IID_IRequestMapper,
                               reinterpret_cast<void**>(&m_mapper)) != S_OK ||
      m_mapper->SetOwner(this) != S_OK ||
      ZoltCreateAutoRetry(this, kTicketAttempts, kTicketDelayMs, kTicketDelayMs, 1,
                          &m_ticketRetry) != S_OK ||
      ZoltCreateAutoRetry(this, kTicketAttempts, kTicketDelayMs, kTicketDelayMs, 1,
                          &m_gatewayRetry) != S_OK ||
      ZoltCreateTimer(this, &m_signOffTimer) != S_OK ||
      ZoltCreateTimer(this, &m_screenNameTimer) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

void TWoxSession::FinalRelease() {
  DropConnection();
  m_tunRequests.clear();
  m_agent.Release();  // lets go of its stream while the map still knows it
  if (m_box) m_box->SetOwner(nullptr);
  m_box.Release();
  for (auto& entry : m_streams) entry.second->Detach();
  m_streams.clear();
  if (m_mapper) {
    m_mapper->PurgeRequests(false);
    m_mapper->SetOwner(nullptr);
  }
  for (IAutoRetry* retry : {m_ticketRetry.Get(), m_gatewayRetry.Get()}) {
    if (!retry) continue;
    retry->Stop();
    retry->SetOwner(nullptr);
  }
  if (m_datagram) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
  }
  for (ITimer* timer : {m_signOffTimer.Get(), m_screenNameTimer.Get()}) {
    if (!timer) continue;
    timer->Stop();
    timer->SetOwner(nullptr);
  }
  ZoltWipeText(m_password);
  ZoltWipeText(m_securIdCode);
  ZoltWipe(m_digest, sizeof m_digest);
}

// Configuration.

HRESULT TWoxSession::GetState(WoxState* state) {
  if (!state) return E_POINTER;
  *state = m_state;
  return S_OK;
}

HRESULT TWoxSession::GetConfiguration(char16_t** host, int32_t* port, IProxyDescriptor** proxy,
                                      uint32_t* flags) {
  if (!host || !port || !proxy || !flags) return E_POINTER;
  if (m_tunnelMode) return E_UNEXPECTED;
  *host = m_host.Copy();
  *port = m_port;
  *proxy = m_proxy;
  if (*proxy) (*proxy)->AddRef();
  *flags = m_flags;
  return S_OK;
}

HRESULT TWoxSession::SetConfiguration(const char16_t* host, int32_t port,
                                      IProxyDescriptor* proxy, uint32_t flags) {
  if (!host || port == 0) return E_INVALIDARG;
  if (m_state != WoxState_Offline) return E_UNEXPECTED;
  m_host = host;
  m_port = port;
  m_proxy = proxy;
  m_flags = flags;
  m_tunnelMode = false;
  return S_OK;
}

HRESULT TWoxSession::GetTunnelConfiguration(uint32_t* address, uint32_t* netmask,
                                            uint32_t* flags, int32_t* loginPort,
                                            int32_t* gatewayPort) {
  if (!address || !netmask || !flags || !loginPort || !gatewayPort) return E_POINTER;
  if (!m_tunnelMode) return E_UNEXPECTED;
  *address = m_tunnelAddress;
  *netmask = m_tunnelNetmask;
  *flags = m_flags;
  *loginPort = m_loginPort;
  *gatewayPort = m_gatewayPort;
  return S_OK;
}

HRESULT TWoxSession::SetTunnelConfiguration(uint32_t address, uint32_t netmask, uint32_t flags,
                                            int32_t loginPort, int32_t gatewayPort) {
  if (address == 0) return E_INVALIDARG;
  if (m_state != WoxState_Offline) return E_UNEXPECTED;
  m_tunnelAddress = address;
  m_tunnelNetmask = netmask ? netmask : kDefaultNetmask;
  m_flags = flags;
  m_loginPort = loginPort;
  m_gatewayPort = gatewayPort ? gatewayPort : kDefaultGatewayPort;
  m_tunnelMode = true;
  return S_OK;
}

HRESULT TWoxSession::GetClientInfo(IZukClientInfo** info) {
  if (!info) return E_POINTER;
  *info = m_clientInfo;
  if (*info) (*info)->AddRef();
  return S_OK;
}

HRESULT TWoxSession::SetClientInfo(IZukClientInfo* info) {
  if (m_state != WoxState_Offline) return E_UNEXPECTED;
  m_clientInfo = info;
  return S_OK;
}

HRESULT TWoxSession::GetServiceTicketHook(IServiceTicketHook** hook) {
  if (!m_hook) return E_UNEXPECTED;
  if (!hook) return E_POINTER;
  *hook = m_hook;
  (*hook)->AddRef();
  return S_OK;
}

HRESULT TWoxSession::SetServiceTicketHook(IServiceTicketHook* hook) {
  m_hook = hook;
  return S_OK;
}

HRESULT TWoxSession::SetScreenName(const char16_t* name) {
  m_screenName = name;
  return S_OK;
}

// Sign-on.

HRESULT TWoxSession::SignOn(const char16_t* screenName, const char16_t* password, bool flag,
                            IBuffer* loginExtra) {
  // After a screen-name switch the kept connection waits in 250 for the next login.
  if (m_state != WoxState_Offline && m_state != WoxState_ClientInfoSent) return E_UNEXPECTED;
  if ((m_flags & WoxSessionFlags_NoYir) && (m_flags & kNotWithNoYir)) return E_UNEXPECTED;
  if (!m_clientInfo) return kNoClientInfo;
  m_screenName = screenName;
  ZoltWipeText(m_password);
  m_password = password;
  m_signOnFlag = flag;
  m_loginExtra = loginExtra;
  return StartConnection();
}

HRESULT TWoxSession::StartConnection() {
  if (m_flags & WoxSessionFlags_TicketLogin) {
    return RequestTunneledService(kLoginService, this, nullptr);
  }
  return m_tunnelMode ? StartDiscovery() : DoSignOn();
}

// Asks the local gateway for the login host: a datagram per retry attempt.
HRESULT TWoxSession::StartDiscovery() {
  QUIB::TBstr local;
  QuibInetNtoA(m_tunnelAddress, local);
  QuibInetNtoA((m_tunnelAddress & m_tunnelNetmask) | 1, m_gatewayHost);
  if (m_datagram) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
    m_datagram.Release();
  }
  if (DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                               reinterpret_cast<void**>(&m_datagram)) != S_OK) {
    return E_FAIL;
  }
  m_datagram->SetOwner(this);
  HRESULT hr = m_datagram->Create(0, local.GetString(), false);
  if (SUCCEEDED(hr)) hr = m_gatewayRetry->Start(nullptr);
  if (FAILED(hr)) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
    m_datagram.Release();
    return hr;
  }
  SetState(WoxState_TunnelDiscovery);
  return S_OK;
}

HRESULT TWoxSession::SendGatewayRequest() {
  if (!m_datagram) return E_UNEXPECTED;
  CComPtr<IBuffer> request;
  TKemoHeader header(kGroupGateway, kTypeGatewayRequest, 0, 0, nullptr);
  if (NewBuffer(&request) != S_OK || header.Dump(request) != S_OK ||
      request->PutU16(kTlvLocalAddress) != S_OK || request->PutU16(4) != S_OK ||
      request->PutU32(m_tunnelAddress) != S_OK || KemoPutEmptyTlv(request, kTlvHostAddress) != S_OK ||
      KemoPutEmptyTlv(request, kTlvHostPort) != S_OK) {
    return E_FAIL;
  }
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  int32_t sent = 0;
  if (request->GetTotalBytes(&total) != S_OK || request->SetPosition(0) != S_OK ||
      request->GetPointer(total, &bytes) != S_OK) {
    return E_FAIL;
  }
  return m_datagram->SendTo(total, bytes, m_gatewayHost.GetString(), m_gatewayPort, &sent);
}

HRESULT TWoxSession::OnDataAvailable(IDatagramSocket* socket) {
  if (socket != m_datagram || m_state != WoxState_TunnelDiscovery) return S_OK;
  CComPtr<IWoxSession> keep(this);
  uint8_t bytes[kDatagramRoom];
  char16_t* host = nullptr;
  int32_t port = 0;
  int32_t received = 0;
  HRESULT hr = socket->RecvFrom(sizeof bytes, bytes, &host, &port, &received);
  // Only the queried gateway answers: anything from elsewhere is ignored.
  const bool fromGateway = host && QuibCompareString(host, m_gatewayHost.GetString()) == 0 &&
                           port == m_gatewayPort;
  QuibFreeString(host);
  if (FAILED(hr) || received <= 0 || !fromGateway) return S_OK;
  m_gatewayRetry->Stop();
  if (FAILED(TakeGatewayReply(bytes, received))) EndDiscovery(true);
  return S_OK;
}

HRESULT TWoxSession::OnReadyForData(IDatagramSocket* /*socket*/) { return S_OK; }

HRESULT TWoxSession::TakeGatewayReply(const uint8_t* bytes, int32_t size) {
  CComPtr<IBuffer> reply;
  CComPtr<ITlvBlock> block;
  TKemoHeader header;
  uint8_t zero = 1;
  uint32_t address = 0;
  uint32_t port = 0;
  if (CreateBuffer(size, bytes, &reply) != S_OK || reply->SetPosition(0) != S_OK ||
      header.Load(reply) != S_OK || header.group != kGroupGateway ||
      header.type != kTypeGatewayReply || reply->GetU08(&zero) != S_OK || zero != 0 ||
      reply->GetTlvBlock(&block) != S_OK ||
      block->GetValueAsUnsignedInteger(kTlvHostAddress, &address) != S_OK ||
      block->GetValueAsUnsignedInteger(kTlvHostPort, &port) != S_OK || address == 0) {
    return E_FAIL;
  }
  QuibInetNtoA(address, m_host);
  m_port = m_loginPort ? m_loginPort : static_cast<int32_t>(port);
  EndDiscovery(false);
  return DoSignOn();
}

// The socket goes once the gateway answered; a failed discovery ends the sign-on.
void TWoxSession::EndDiscovery(bool failed) {
  m_gatewayRetry->Stop();
  if (m_datagram) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
    m_datagram.Release();
  }
  if (!failed) return;
  Reset(false);  // a connection made for the sign-on never connected
  SetState(WoxState_Offline, MakeError(ErrorCategory_Session, WoxSession_E_Logoff));
}

HRESULT TWoxSession::DoSignOn() {
  m_securIdKind = 0;
  if ((m_flags & WoxSessionFlags_SecureChannel) && !(m_flags & WoxSessionFlags_Ssl)) {
    CComPtr<IBlackBoxInternal> internal;
    if (m_box && m_box->QueryInterface(IID_IBlackBoxInternal,
                                       reinterpret_cast<void**>(&internal)) == S_OK) {
      internal->Restart(this);
    } else if (!m_box) {
      if (DwemCreateSimpleInstance(CLSID_BlackBox, IID_IBlackBox,
                                   reinterpret_cast<void**>(&m_box)) != S_OK) {
        return E_FAIL;
      }
      m_box->SetOwner(this);
    }
  }
  if (!m_connection) {
    if (DwemCreateSimpleInstance(CLSID_WoxConnection, IID_IWoxConnection,
                                 reinterpret_cast<void**>(&m_connection)) != S_OK) {
      return E_FAIL;
    }
    m_connection->SetOwner(this);
  }
  uint32_t connectionFlags = 0;
  if (m_flags & WoxSessionFlags_NoRetransmit) connectionFlags |= WoxConnectionFlags_NoRetransmit;
  if (m_flags & WoxSessionFlags_NoYir) connectionFlags |= WoxConnectionFlags_NoYir;
  if (m_flags & WoxSessionFlags_Ssl) connectionFlags |= WoxConnectionFlags_Ssl;
  HRESULT hr = m_connection->Connect(m_host.GetString(), m_port, m_proxy, connectionFlags);
  if (hr == S_OK) {
    if (m_state != WoxState_Connecting) SetState(WoxState_Connecting);  // once, when the connection told none
    return S_OK;
  }
  if (hr == S_FALSE) return StartLoginWithNoInitPackets();
  return hr;
}

HRESULT TWoxSession::StartLogin() {
  SetState(WoxState_SendingClientInfo);
  HRESULT hr = SendInitPackets();
  if (FAILED(hr)) return hr;
  SetState(WoxState_ClientInfoSent);
  if (m_flags & WoxSessionFlags_NoYir || m_state != WoxState_ClientInfoSent) return hr;
  return StartLoginWithNoInitPackets();
}

HRESULT TWoxSession::SendInitPackets() {
  CComPtr<IBufferable> record;
  if (!m_clientInfo ||
      m_clientInfo->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&record)) != S_OK) {
    return E_FAIL;
  }
  CComPtr<IBuffer> first;
  CComPtr<IBuffer> second;
  if (NewBuffer(&first) != S_OK || FAILED(record->Dump(first, 0)) ||
      NewBuffer(&second) != S_OK || second->PutU16(1) != S_OK) {
    return E_FAIL;
  }
  // A record without an "01" block says so in its first packet, and has no second one.
  const bool hasBlock = SUCCEEDED(record->Dump(second, 1));
  HRESULT hr = SendPacket(kTokenInit0, first);
  if (FAILED(hr) || !hasBlock) return hr;
  return SendPacket(kTokenInit1, second);
}

HRESULT TWoxSession::StartLoginWithNoInitPackets() {
  if (m_flags & WoxSessionFlags_NoYir) return E_UNEXPECTED;
  if (m_flags & WoxSessionFlags_Ssl) {
    SetState(WoxState_LoggingIn);
    return SendLoginRequest();
  }
  if (m_flags & WoxSessionFlags_SecureChannel) {
    if (!m_box) return E_UNEXPECTED;
    SetState(WoxState_SecureHandshake);
    return m_box->StartHandshake();
  }
  SetState(WoxState_LoggingIn);
  CComPtr<IBuffer> body;
  if (NewBuffer(&body) != S_OK || body->PutU08(1) != S_OK || body->PutU08(1) != S_OK) {
    return E_FAIL;
  }
  return SendKemo(kGroupLogin, kTypeAuthRequest, 1, body, nullptr);
}

bool TWoxSession::SecureLogin() const { return (m_flags & kSecureFlags) != 0; }

// The password itself inside an encrypted channel, else the challenge digest.
HRESULT TWoxSession::PutPasswordForm(IBuffer* body) {
  if (SecureLogin()) return body->PutName(m_password.GetString() ? m_password.GetString() : u"");
  return body->PutU08(sizeof m_digest) == S_OK && body->PutBlock(sizeof m_digest, m_digest) == S_OK
             ? S_OK
             : E_FAIL;
}

HRESULT TWoxSession::SendPasswordKemo(uint16_t type, uint16_t version, unsigned short firstToken,
                                      unsigned short nextToken, IBuffer* body) {
  HRESULT hr = SecureLogin()
                   ? SendSecureKemo(firstToken, nextToken, type == kTypeLoginRequest ||
                                                                   type == kTypeManualPassword
                                                               ? kGroupLogin
                                                               : kGroupSecurId,
                                    type, version, body, nullptr)
                   : SendKemo(type == kTypeLoginRequest || type == kTypeManualPassword
                                  ? kGroupLogin
                                  : kGroupSecurId,
                              type, version, body, nullptr);
  ZoltWipeBuffer(body);  // it held the password, digest or code
  return hr;
}

HRESULT TWoxSession::SendLoginRequest() {
  CComPtr<IBuffer> body;
  if (NewBuffer(&body) != S_OK ||
      body->PutName(m_screenName.GetString() ? m_screenName.GetString() : u"") != S_OK ||
      PutPasswordForm(body) != S_OK || body->PutU08(m_signOnFlag ? 2 : 1) != S_OK) {
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  if (m_loginExtra) {
    int32_t position = 0;
    m_loginExtra->GetPosition(&position);
    m_loginExtra->SetPosition(0);
    HRESULT hr = KemoConcatBuffers(body, m_loginExtra);
    m_loginExtra->SetPosition(position);
    if (FAILED(hr)) {
      ZoltWipeBuffer(body);
      return E_FAIL;
    }
  }
  return SendPasswordKemo(kTypeLoginRequest, 1, kTokenLoginFirst, kTokenLoginNext, body);
}

void TWoxSession::ComputeDigest() {
  char secret[256] = {};  // the encoder's largest result
  int32_t length = KemoEncodePassword(m_password, secret, sizeof secret, true);
  if (length < 0) length = 0;
  if (length > 8) length = 8;
  QUIB::TMd5Digest md5;
  md5.Update(&m_identifier, 1);
  md5.Update(reinterpret_cast<const unsigned char*>(secret), length);
  md5.Update(m_challenge, m_challengeLength);
  md5.Finish(m_digest, sizeof m_digest);
  ZoltWipe(secret, sizeof secret);
}

HRESULT TWoxSession::SetPassword(const char16_t* password) {
  ZoltWipeText(m_password);
  m_password = password;
  if (m_flags & WoxSessionFlags_TicketLogin) return S_OK;
  ComputeDigest();
  CComPtr<IBuffer> body;
  if (NewBuffer(&body) != S_OK || PutPasswordForm(body) != S_OK) {
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  return SendPasswordKemo(kTypeManualPassword, 1, kTokenOther, kTokenOther, body);
}

HRESULT TWoxSession::SetSecurIdKey(const char16_t* code) {
  ZoltWipeText(m_securIdCode);
  m_securIdCode = code;
  if (m_securIdKind == 0) return E_UNEXPECTED;
  static const uint16_t kAnswers[] = {kTypeSecurIdAuthAnswer, kTypeSecurIdNextAnswer,
                                      kTypeSecurIdRetryAnswer};
  const uint16_t type = kAnswers[m_securIdKind - 1];
  CComPtr<IBuffer> body;
  bool ok = NewBuffer(&body) == S_OK && PutLengthAndBytes(body, m_securIdALength, m_securIdA) &&
            PutLengthAndBytes(body, m_securIdBLength, m_securIdB) &&
            body->PutName(m_securIdCode.GetString() ? m_securIdCode.GetString() : u"") == S_OK;
  if (ok && type != kTypeSecurIdNextAnswer) ok = body->PutU16(0) == S_OK;
  if (ok && type == kTypeSecurIdRetryAnswer) ok = body->PutU08(0) == S_OK;
  if (!ok) {
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  const uint16_t version = type == kTypeSecurIdNextAnswer ? 1 : 2;
  return SendPasswordKemo(type, version, kTokenOther, kTokenOther, body);
}

// Sending.

HRESULT TWoxSession::SendPacket(unsigned short token, IBuffer* payload) {
  if (!m_connection) return E_UNEXPECTED;
  return m_connection->SendPacket(token, payload);
}

HRESULT TWoxSession::SendSecurePacket(unsigned short firstToken, unsigned short nextToken,
                                      unsigned short token, IBuffer* payload) {
  if (m_flags & WoxSessionFlags_Ssl) return SendPacket(token, payload);
  if (!m_box || !m_secureReady) return E_UNEXPECTED;
  return m_box->SendSecurePacket(firstToken, nextToken, token, payload);
}

HRESULT TWoxSession::SendKemo(uint16_t group, uint16_t type, uint16_t version, IBuffer* data,
                              IUnknown* context) {
  return SendSecureKemo(0, 0, group, type, version, data, context);
}

HRESULT TWoxSession::SendSecureKemo(unsigned short firstToken, unsigned short nextToken,
                                    uint16_t group, uint16_t type, uint16_t version,
                                    IBuffer* data, IUnknown* context) {
  KemoHeaderInfo info{group, type, 0, false, nullptr};
  CComPtr<ITlvBlock> block;
  if (version > 1) {
    if (DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                 reinterpret_cast<void**>(&block)) != S_OK ||
        block->SetValueAsUnsignedInteger(kTlvVersion, version, 2) != S_OK) {
      return E_FAIL;
    }
    info.flags = kKemoFlagExtension;
    info.headerBlock = block;
  }
  return SendSecureKemoEx(firstToken, nextToken, kTokenKemo, info, data, context);
}

HRESULT TWoxSession::SendKemoEx(unsigned short token, const KemoHeaderInfo& info, IBuffer* data,
                                IUnknown* context) {
  return SendSecureKemoEx(0, 0, token, info, data, context);
}

HRESULT TWoxSession::SendSecureKemoEx(unsigned short firstToken, unsigned short nextToken,
                                      unsigned short token, const KemoHeaderInfo& info,
                                      IBuffer* data, IUnknown* context) {
  uint32_t id = info.type;
  bool recorded = false;
  CComPtr<IWoxInternalContext> internal;
  if (context && context->QueryInterface(IID_IWoxInternalContext,
                                         reinterpret_cast<void**>(&internal)) == S_OK) {
    internal->GetRequestId(&id);
  } else if (context) {
    if (m_mapper->GenerateIdWithData(info.type, &id) != S_OK) return E_FAIL;
    CComPtr<IUnknown> record(new TRequestRecord(info.group, context));
    if (m_mapper->AddRequest(id, record) != S_OK) return E_FAIL;
    recorded = true;
  }
  CComPtr<IBuffer> buffer;
  TKemoHeader header(info.group, info.type, id, info.flags, info.headerBlock);
  HRESULT hr = NewBuffer(&buffer) == S_OK && header.Dump(buffer) == S_OK ? S_OK : E_FAIL;
  if (SUCCEEDED(hr) && data) {
    int32_t position = 0;
    data->GetPosition(&position);
    data->SetPosition(0);
    hr = KemoConcatBuffers(buffer, data) == S_OK ? S_OK : E_FAIL;
    data->SetPosition(position);
  }
  if (SUCCEEDED(hr)) {
    if (info.group == kGroupServiceTicket) {
      // Service tickets are credentials: they always go through the secure channel.
      token = kTokenTicketKemo;
      firstToken = m_serviceTicketCommandSent ? kTokenOther : kTokenLoginFirst;
      nextToken = m_serviceTicketCommandSent ? kTokenOther : kTokenLoginNext;
    }
    hr = firstToken ? SendSecurePacket(firstToken, nextToken, token, buffer)
                    : SendPacket(token, buffer);
    if (SUCCEEDED(hr) && info.group == kGroupServiceTicket) m_serviceTicketCommandSent = true;
  }
  // A request that never left has no answer to wait for.
  if (FAILED(hr) && recorded) m_mapper->RemoveRequest(id);
  return hr;
}

HRESULT TWoxSession::GetKemoStream(uint16_t group, IKemoStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  if (m_streams.count(group)) return kStreamExists;
  KVET::CComObject<TKemoStream>* created = nullptr;
  if (KVET::CComObject<TKemoStream>::CreateInstance(&created) != S_OK) return E_OUTOFMEMORY;
  created->AddRef();
  created->Init(this, group);
  m_streams[group] = created;
  *stream = created;
  return S_OK;
}

void TWoxSession::RemoveStream(uint16_t group, TKemoStream* stream) {
  auto found = m_streams.find(group);
  if (found != m_streams.end() && found->second == stream) m_streams.erase(found);
}

HRESULT TWoxSession::RequestExternalService(const GUID& service, IBuffer* /*data*/,
                                            ITicketRequestor* requestor, IUnknown* context) {
  if (m_externalRequestor) return E_UNEXPECTED;
  if (!requestor) return E_INVALIDARG;
  uint16_t code = 0;
  if (IsEqualGUID(service, ESID_AddressBook)) code = 1;
  if (IsEqualGUID(service, ESID_Imap)) code = 3;
  if (IsEqualGUID(service, ESID_Smtp)) code = 4;
  if (code == 0) return E_INVALIDARG;
  CComPtr<IBuffer> payload;
  if (NewBuffer(&payload) != S_OK || KemoPutU16Tlv(payload, 1, code) != S_OK ||
      KemoPutU32Tlv(payload, 2, 0) != S_OK || KemoPutU16Tlv(payload, 3, 32) != S_OK ||
      KemoPutU08Tlv(payload, 4, m_signOnFlag ? 1 : 0) != S_OK) {
    return E_FAIL;
  }
  m_externalRequestor = requestor;
  m_externalContext = context;
  HRESULT hr = SendPacket(kTokenExternal, payload);
  // A request that never left is not pending: later requests are not blocked by it.
  if (FAILED(hr)) {
    m_externalRequestor.Release();
    m_externalContext.Release();
  }
  return hr;
}

HRESULT TWoxSession::OnExternalServiceReply(IBuffer* payload) {
  if (m_state != WoxState_Online) return E_UNEXPECTED;
  if (!m_externalRequestor) {
    NotifyPacket(kTokenExternal, payload);
    return S_FALSE;
  }
  CComPtr<IWoxSession> keep(this);
  CComPtr<ITlvBlock> block;
  int32_t status = -1;
  char16_t* address = nullptr;
  char16_t* cookie = nullptr;
  const bool readable = payload->GetTlvBlock(&block) == S_OK &&
                        block->GetValueAsInteger(7, &status) == S_OK && status == 0 &&
                        block->GetValueAsString(5, &address) == S_OK && address &&
                        block->GetValueAsString(6, &cookie) == S_OK && cookie;
  CComPtr<ITicket> ticket;
  if (readable && DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                           reinterpret_cast<void**>(&ticket)) == S_OK) {
    QUIB::TBstr host(address);
    const int scheme = host.Find(u"://");
    if (scheme >= 0) host = QUIB::TBstr(host.GetString() + scheme + 3);
    int32_t port = 0;
    const int colon = host.Find(u':');
    if (colon >= 0) {
      port = QUIB::TBstr(host.GetString() + colon + 1).ToInt(10);
      host = QUIB::TBstr(host.GetString(), colon);
    }
    QUIB::TBstr cookieText(cookie);
    const char* bytes = cookieText.GetEncodedString(u"utf-8");
    const int32_t length = bytes ? static_cast<int32_t>(strlen(bytes)) : 0;
    if (ticket->Init(host.GetString(), port, length, reinterpret_cast<const uint8_t*>(bytes)) != S_OK) {
      ticket.Release();
    }
    ZoltWipeEncoded(cookieText, bytes);
  }
  QuibFreeString(address);
  QuibFreeString(cookie);
  EndExternalRequest(ticket);
  return S_OK;
}

// One outcome per request: the ticket, or an error without an error object.
void TWoxSession::EndExternalRequest(ITicket* ticket) {
  CComPtr<ITicketRequestor> requestor;
  requestor.Attach(m_externalRequestor.Detach());
  CComPtr<IUnknown> context;
  context.Attach(m_externalContext.Detach());
  if (ticket) {
    requestor->OnTicketReply(context, ticket);
  } else {
    requestor->OnTicketError(context, nullptr);
  }
}

// Tunnelled services.

HRESULT TWoxSession::RequestTunneledService(const char16_t* service,
                                            IServiceTicketAgentRequestor* requestor,
                                            IUnknown* context) {
  if ((m_flags & WoxSessionFlags_NoYir) || !(m_flags & WoxSessionFlags_TicketLogin)) {
    return E_UNEXPECTED;
  }
  if (!service || !*service) return E_INVALIDARG;
  if (!requestor) return E_POINTER;
  if (!m_hook) return E_UNEXPECTED;
  CComPtr<IWoxSession> keep(this);
  CComPtr<IServiceTicket> ticket;
  if (DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicket,
                               reinterpret_cast<void**>(&ticket)) != S_OK ||
      ticket->Init(service, m_screenName.GetString() ? m_screenName.GetString() : u"") != S_OK) {
    return E_FAIL;
  }
  const bool own = requestor == static_cast<IServiceTicketAgentRequestor*>(this);
  CComPtr<TTunSvcRequest> request(new TTunSvcRequest(own ? nullptr : requestor, context, ticket));
  if (!own && (m_flags & WoxSessionFlags_Ssl)) {
    // Tickets are presented inside the secure channel, which the connection's TLS
    // replaces: this request could only wait for a handshake that never comes.
    m_tunRequests.push_back(request);
    DenyTunSvcReqs(nullptr, request);
    return S_OK;
  }
  if (m_state == WoxState_Offline || m_state == WoxState_ClientInfoSent) {
    HRESULT hr = StartTunneledSignOn();
    if (FAILED(hr)) return hr;
  }
  m_tunRequests.push_back(request);
  if (m_state == WoxState_Online || m_tunRequests.size() == 1) request->stage = kStageReady;
  // A step that fails from here on is this request's outcome, reported once.
  AdvanceTunSvcReqs(kStageReady);
  return S_OK;
}

// Offline the host is found first in tunnel mode; a kept connection logs in again.
HRESULT TWoxSession::StartTunneledSignOn() {
  if (m_state == WoxState_Offline && m_tunnelMode) return StartDiscovery();
  return DoSignOn();
}

// Advances, in order, every listed request at the given stage or above. The hook and
// the agent may answer from inside their calls, changing or ending any request, so
// the walk goes over a copy and looks each request up again.
void TWoxSession::AdvanceTunSvcReqs(int minimum) {
  CComPtr<IWoxSession> keep(this);
  const std::vector<CComPtr<TTunSvcRequest>> requests = m_tunRequests;
  for (const CComPtr<TTunSvcRequest>& request : requests) {
    if (!FindTunSvcReq(request->Identity()) || request->stage < minimum) continue;
    const int before = request->stage;
    const HRESULT hr = AdvanceTunSvcReq(request);
    // A failure counts only while the request still waits in the step that failed.
    if (FAILED(hr) && FindTunSvcReq(request->Identity()) &&
        (request->stage == before ||
         request->stage == (before >= kStageGranted ? kStagePresented : kStageAsked))) {
      FailTunSvcReq(request, before >= kStageGranted ? ServiceTicketError_TicketPresentmentFailed
                                                     : ServiceTicketError_TicketRequestFailed);
    }
  }
}

HRESULT TWoxSession::AdvanceTunSvcReq(TTunSvcRequest* request) {
  switch (request->stage) {
    case kStageNew:
    case kStageReady: {
      HRESULT hr = EnsureAgent();
      if (FAILED(hr)) return hr;
      request->stage = kStageAsked;
      CComPtr<IServiceTicketHook> hook(m_hook);
      if (!hook) return E_UNEXPECTED;
      return hook->RequestTicket(this, request->ticket, m_password.GetString(), request);
    }
    case kStageGranted: {
      if (!m_secureReady) return S_OK;  // tickets wait for the secure channel
      HRESULT hr = EnsureAgent();
      if (FAILED(hr)) return hr;
      request->stage = kStagePresented;
      CComPtr<IServiceTicketAgent> agent(m_agent);
      return agent->RequestAccess(request->ticket, this, 0, request->Identity());
    }
    default:
      return S_OK;  // waiting for the hook or the host
  }
}

HRESULT TWoxSession::EnsureAgent() {
  if (m_agent) return S_OK;
  if (!m_hook) return E_UNEXPECTED;
  CComPtr<IServiceTicketAgent> agent;
  CComPtr<IKemoStream> stream;
  if (DwemCreateSimpleInstance(CLSID_ServiceTicketAgent, IID_IServiceTicketAgent,
                               reinterpret_cast<void**>(&agent)) != S_OK) {
    return E_FAIL;
  }
  HRESULT hr = GetKemoStream(kGroupServiceTicket, &stream);
  if (FAILED(hr)) return hr;
  hr = agent->Init(stream, m_hook);
  if (FAILED(hr)) return hr;
  m_agent = agent;
  return S_OK;
}

void TWoxSession::FailTunSvcReq(TTunSvcRequest* request, int32_t code) {
  TunSvcDenied(request, MakeError(ErrorCategory_ServiceTicket, code));
}

// Once signed on a denial ends that request alone; before, it ends the sign-on, which
// denies every request with the same error.
void TWoxSession::TunSvcDenied(TTunSvcRequest* request, IError* error) {
  CComPtr<IWoxSession> keep(this);
  if (SignedOn()) {
    DenyTunSvcReqs(error, request);
  } else {
    EndSignOn(error);
  }
}

// Ends the given request (null: all of them) with the error, or 14/9 without one. The
// session's own request is not reported: its end is the end of the sign-on.
void TWoxSession::DenyTunSvcReqs(IError* error, TTunSvcRequest* only) {
  if (m_tunRequests.empty()) return;
  CComPtr<IError> reason(error);
  if (!reason) reason = MakeError(ErrorCategory_ServiceTicket, ServiceTicketError_RequestTimeout);
  std::vector<CComPtr<TTunSvcRequest>> denied;
  if (only) {
    CComPtr<TTunSvcRequest> hold(only);
    if (!RemoveTunSvcReq(only)) return;
    denied.push_back(hold);
  } else {
    denied.swap(m_tunRequests);
  }
  CComPtr<IWoxSession> keep(this);
  CComPtr<IServiceTicketAgent> agent(m_agent);
  for (const CComPtr<TTunSvcRequest>& request : denied) {
    if (request->requestor) {
      request->requestor->OnAccessDenied(agent, request->ticket, request->context, reason);
    }
  }
}

CComPtr<TTunSvcRequest> TWoxSession::FindTunSvcReq(IUnknown* context) const {
  for (const CComPtr<TTunSvcRequest>& request : m_tunRequests) {
    if (context && request->Identity() == context) return request;
  }
  return CComPtr<TTunSvcRequest>();
}

bool TWoxSession::RemoveTunSvcReq(TTunSvcRequest* request) {
  for (auto it = m_tunRequests.begin(); it != m_tunRequests.end(); ++it) {
    if (it->Get() != request) continue;
    m_tunRequests.erase(it);
    return true;
  }
  return false;
}

void TWoxSession::EndSignOn(IError* error) {
  if (m_connection) {
    BeginDisconnect(error);  // its completion denies every request
    return;
  }
  if (m_state == WoxState_TunnelDiscovery) EndDiscovery(false);
  DenyTunSvcReqs(error, nullptr);
  if (m_state != WoxState_Offline) SetState(WoxState_Offline, error);
}

bool TWoxSession::SignedOn() const {
  return m_state == WoxState_Online || m_state == WoxState_Reconnecting ||
         m_state == WoxState_Paused;
}

// The hook's answers; the context must be one of the listed requests that waits for
// the hook, anything else is ignored.
HRESULT TWoxSession::OnTicketGranted(IServiceTicket* /*ticket*/, IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStageAsked) return S_OK;
  request->stage = kStageGranted;
  AdvanceTunSvcReqs(kStageGranted);
  return S_OK;
}

HRESULT TWoxSession::OnTicketDenied(IServiceTicket* /*ticket*/, IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStageAsked) return S_OK;
  FailTunSvcReq(request, ServiceTicketError_TicketRequestFailed);
  return S_OK;
}

// The host's answers through the agent: a grant before the session is signed on is
// the ticket login's success.
HRESULT TWoxSession::OnAccessGranted(IServiceTicketAgent* agent, IServiceTicket* ticket,
                                     IUnknown* context) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request || request->stage != kStagePresented) return S_OK;
  CComPtr<IWoxSession> keep(this);
  if (!SignedOn()) GoOnline(true);
  RemoveTunSvcReq(request);
  if (request->requestor) request->requestor->OnAccessGranted(agent, ticket, request->context);
  AdvanceTunSvcReqs(kStageNew);
  return S_OK;
}

HRESULT TWoxSession::OnAccessDenied(IServiceTicketAgent* /*agent*/, IServiceTicket* /*ticket*/,
                                    IUnknown* context, IError* error) {
  CComPtr<TTunSvcRequest> request = FindTunSvcReq(context);
  if (!request) return S_OK;
  TunSvcDenied(request, error);
  return S_OK;
}

HRESULT TWoxSession::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_connection) return E_UNEXPECTED;
  return m_connection->GetLocalAddress(host, port);
}

HRESULT TWoxSession::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (!m_connection) return E_UNEXPECTED;
  return m_connection->GetRemoteAddress(host, port);
}

// Connection and channel callbacks.

HRESULT TWoxSession::OnStateChange(IWoxConnection* connection, WoxState state, IError* error) {
  if (connection != m_connection) return S_OK;
  CComPtr<IWoxSession> keep(this);
  CComPtr<IWoxConnection> keepConnection(connection);
  switch (state) {
    case WoxState_Online:
      if (m_state == WoxState_Connecting || m_state == WoxState_Identifying) {
        // A login that cannot start ends the sign-on instead of leaving it waiting.
        HRESULT hr = StartLogin();
        if (FAILED(hr)) BeginDisconnect(MakeError(ErrorCategory_WoxConnection, WoxConnectionError_Error));
        return hr;
      }
      if (m_state == WoxState_Paused || m_state == WoxState_Reconnecting) {
        RequestReconnectTicket();
        SetState(WoxState_Online);
      }
      return S_OK;
    case WoxState_Reconnecting:
      if (m_state == WoxState_SigningOff) {
        CompleteDisconnect(error);
        return S_OK;
      }
      m_ticketRetry->Stop();
      SetState(WoxState_Reconnecting, error);
      return S_OK;
    case WoxState_Offline:
      CompleteDisconnect(error);
      return S_OK;
    case WoxState_Connecting:
    case WoxState_Identifying:
    case WoxState_Paused:
      SetState(state);
      return S_OK;
    default:
      return S_OK;
  }
}

HRESULT TWoxSession::ProcessPacket(unsigned short token, IBuffer* payload) {
  CComPtr<IWoxSession> keep(this);
  if (m_box) {
    int32_t position = 0;
    payload->GetPosition(&position);
    HRESULT hr = m_box->ProcessPacket(token, payload);
    if (hr != S_FALSE) return hr;
    payload->SetPosition(position);
  }
  return DispatchPacket(token, payload, (m_flags & WoxSessionFlags_Ssl) != 0);
}

HRESULT TWoxSession::OnHandshakeComplete(IBlackBox* /*box*/) {
  CComPtr<IWoxSession> keep(this);
  m_secureReady = true;
  SetState(WoxState_LoggingIn);
  if (!(m_flags & WoxSessionFlags_TicketLogin)) return SendLoginRequest();
  AdvanceTunSvcReqs(kStageGranted);  // granted tickets go to the host now
  return S_OK;
}

HRESULT TWoxSession::OnHandshakeError(IBlackBox* /*box*/, IError* error) {
  CComPtr<IWoxSession> keep(this);
  BeginDisconnect(error);
  return S_OK;
}

HRESULT TWoxSession::OnSecurePacketReceived(IBlackBox* /*box*/, unsigned short token,
                                            IBuffer* data) {
  CComPtr<IWoxSession> keep(this);
  return DispatchPacket(token, data, true);
}

HRESULT TWoxSession::SendPacket(IBlackBox* /*box*/, unsigned short token, IBuffer* payload) {
  return SendPacket(token, payload);
}

// Received packets.

HRESULT TWoxSession::DispatchPacket(unsigned short token, IBuffer* payload, bool secure) {
  switch (token) {
    case kTokenInit1:
      return S_OK;
    case kTokenKemo:
      return OnKemoPacket(payload, secure);
    case kTokenTicketKemo:
      return m_state == WoxState_SigningOff ? S_OK : OnKemoPacket(payload, secure);
    case kTokenHostLogoff:
      return OnHostLogoff(payload, false);
    case kTokenHostLogoffEncoded:
      return OnHostLogoff(payload, true);
    case kTokenSwitch:
      return OnSwitchAnswer(payload);
    case kTokenHeartbeat:
      return EchoHeartbeat(payload);
    case kTokenTicket:
      return OnTicketPacket(payload);
    case kTokenExternal:
      return OnExternalServiceReply(payload);
    default:
      NotifyPacket(token, payload);
      return S_OK;
  }
}

HRESULT TWoxSession::EchoHeartbeat(IBuffer* payload) {
  int32_t remaining = 0;
  uint8_t* bytes = nullptr;
  CComPtr<IBuffer> echo;
  if (payload->GetRemainingBytes(&remaining) != S_OK || NewBuffer(&echo) != S_OK ||
      (remaining > 0 && (payload->GetPointer(remaining, &bytes) != S_OK ||
                         echo->PutBlock(remaining, bytes) != S_OK))) {
    return E_FAIL;
  }
  return SendPacket(kTokenHeartbeat, echo);
}

void TWoxSession::NotifyPacket(unsigned short token, IBuffer* payload) {
  int32_t position = 0;
  if (payload) payload->GetPosition(&position);
  m_listeners.ForEach([&](IWoxSessionListener* listener) {
    if (payload) payload->SetPosition(position);
    listener->OnPacketReceived(this, token, payload);
  });
}

HRESULT TWoxSession::OnKemoPacket(IBuffer* payload, bool secure) {
  TKemoHeader header;
  if (header.Load(payload) != S_OK) return E_FAIL;
  bool handled = false;
  HRESULT hr = HandleSessionKemo(header, payload, &handled);
  if (handled) return hr;
  return RouteKemo(header, payload, secure);
}

HRESULT TWoxSession::HandleSessionKemo(const TKemoHeader& header, IBuffer* data, bool* handled) {
  *handled = true;
  if (header.group == kGroupLogin && header.type == kTypeAuthResponse) {
    return OnAuthenticateResponse(data);
  }
  if (header.group == kGroupLogin && header.type == kTypeLoginResponse) {
    return OnLoginResponse(data);
  }
  if (header.group == kGroupSecurId &&
      (header.type == kTypeSecurIdAuth || header.type == kTypeSecurIdNext ||
       header.type == kTypeSecurIdRetry)) {
    return OnSecurIdRequest(header.type, data);
  }
  if (header.group == kGroupHostEvent && header.type == kTypeHostEvent &&
      m_state == WoxState_SigningOff) {
    int32_t position = 0;
    data->GetPosition(&position);
    uint16_t event = 0;
    if (data->GetU16(&event) == S_OK && event == 1) return BeginDisconnect(nullptr);
    data->SetPosition(position);
  }
  *handled = false;
  return S_OK;
}

HRESULT TWoxSession::OnAuthenticateResponse(IBuffer* data) {
  if (!ReadCapped(data, sizeof m_challenge, &m_challengeLength, m_challenge) ||
      data->GetU08(&m_identifier) != S_OK) {
    return E_FAIL;
  }
  ComputeDigest();
  return SendLoginRequest();
}

HRESULT TWoxSession::OnLoginResponse(IBuffer* data) {
  uint8_t result = 0;
  uint32_t unused = 0;
  if (data->GetU08(&result) != S_OK || data->GetU32(&unused) != S_OK) return E_FAIL;
  switch (result) {
    case 1:
    case 12: {
      CComPtr<ITlvBlock> block;
      char16_t* name = nullptr;
      if (data->GetTlvBlock(&block) == S_OK && block->GetValueAsString(kTlvScreenName, &name) == S_OK &&
          name && QuibCompareNormal(name, m_screenName.GetString() ? m_screenName.GetString()
                                                                   : u"") != 0) {
        m_screenName = name;
      }
      QuibFreeString(name);
      return GoOnline(true);
    }
    case 3:
    case 4:
    case 9:
      return GoOnline(false);
    case 10:
      m_listeners.ForEach([&](IWoxSessionListener* listener) { listener->OnPasswordRequired(this); });
      return S_OK;
    default:
      SetState(WoxState_Offline, MakeError(ErrorCategory_Session, WoxSession_E_LoginRefused, result));
      return S_OK;
  }
}

HRESULT TWoxSession::GoOnline(bool full) {
  if (full && !m_screenName.IsEmpty()) {
    SendPacket(kTokenComplete, nullptr);
    RequestReconnectTicket();
  }
  SetState(WoxState_Online);
  return S_OK;
}

HRESULT TWoxSession::OnSecurIdRequest(uint16_t type, IBuffer* data) {
  uint8_t extra[2] = {};
  uint16_t unused = 0;
  bool ok = ReadCapped(data, sizeof m_securIdA, &m_securIdALength, m_securIdA) &&
            ReadCapped(data, sizeof m_securIdB, &m_securIdBLength, m_securIdB);
  if (ok && type == kTypeSecurIdAuth) ok = data->GetBlock(2, extra) == S_OK;
  if (ok && type == kTypeSecurIdRetry) ok = data->GetU16(&unused) == S_OK;
  if (!ok) return E_FAIL;
  m_securIdKind = type == kTypeSecurIdAuth ? 1 : type == kTypeSecurIdNext ? 2 : 3;
  const bool nextCode = type == kTypeSecurIdNext;
  m_listeners.ForEach(
      [&](IWoxSessionListener* listener) { listener->OnSecurIdKeyRequired(this, nextCode); });
  return S_OK;
}

HRESULT TWoxSession::RouteKemo(const TKemoHeader& header, IBuffer* data, bool secure) {
  KemoHeaderInfo info{header.group, header.type, header.flags, secure, header.Extension()};
  const uint32_t id = header.requestId;
  uint16_t low = static_cast<uint16_t>(id & 0xFFFF);
  CComPtr<IUnknown> context;
  if (id & 0x80000000u) {
    context = static_cast<IWoxInternalContext*>(new TInternalContext(id));
    low = 0;
  } else if ((id >> 16) != 0 && header.group != kGroupReservation) {
    CComPtr<IUnknown> found;
    if (m_mapper->LookupRequest(id, &found) != S_OK) return S_OK;  // not pending: dropped
    context = static_cast<TRequestRecord*>(found.Get())->context;
    if (header.flags & kKemoFlagMore) {
      m_mapper->KeepRequestPending(id);
    } else {
      m_mapper->RemoveRequest(id);
    }
  }
  DeliverKemo(info, data, low, context);
  return S_OK;
}

void TWoxSession::DeliverKemo(const KemoHeaderInfo& info, IBuffer* data, uint16_t low,
                              IUnknown* context) {
  auto stream = m_streams.find(info.group);
  if (stream != m_streams.end()) {
    CComPtr<IKemoStream> keep(stream->second);
    if (IKemoStreamOwner* owner = stream->second->Owner()) {
      owner->OnKemoReceived(stream->second, info, data, low, context);
    }
    return;
  }
  int32_t position = 0;
  if (data) data->GetPosition(&position);
  m_listeners.ForEach([&](IWoxSessionListener* listener) {
    if (data) data->SetPosition(position);
    listener->OnKemoReceived(this, info, data, low, context);
  });
}

HRESULT TWoxSession::OnTimeout(IRequestMapper* /*mapper*/, uint32_t id, IUnknown* context) {
  if (!context) return S_OK;
  CComPtr<IWoxSession> keep(this);
  auto* record = static_cast<TRequestRecord*>(context);
  const uint16_t group = record->group;
  const uint16_t type = static_cast<uint16_t>(id & 0xFFFF);
  auto stream = m_streams.find(group);
  if (stream != m_streams.end()) {
    CComPtr<IKemoStream> hold(stream->second);
    if (IKemoStreamOwner* owner = stream->second->Owner()) {
      owner->OnKemoTimeout(stream->second, group, type, record->context);
    }
    return S_OK;
  }
  m_listeners.ForEach([&](IWoxSessionListener* listener) {
    listener->OnKemoTimeout(this, group, type, record->context);
  });
  return S_OK;
}

HRESULT TWoxSession::OnHostLogoff(IBuffer* payload, bool encoded) {
  int32_t remaining = 0;
  payload->GetRemainingBytes(&remaining);
  const char16_t* charset = nullptr;
  if (encoded) {
    uint8_t length = 0;
    uint16_t word = 0;
    if (payload->GetU08(&length) != S_OK || length < 2 || payload->GetU16(&word) != S_OK ||
        remaining - 3 < length - 2) {
      return E_FAIL;
    }
    remaining = length - 2;
    if ((word & 0xF800) == 0x1000) charset = u"unicode-2-0";
    if ((word & 0xF800) == 0x4000) charset = u"utf-8";
  }
  char16_t* text = nullptr;
  HRESULT hr = charset ? payload->GetEncodedStringData(remaining, charset, &text)
                       : payload->GetStringData(remaining, &text);
  if (FAILED(hr)) return E_FAIL;
  CComPtr<IError> error = MakeError(ErrorCategory_Session, WoxSession_E_Logoff);
  if (error && text) error->SetMessage(text);
  QuibFreeString(text);
  CComPtr<IWoxSession> keep(this);
  BeginDisconnect(error);
  return S_OK;
}

// Reconnect ticket.

HRESULT TWoxSession::RequestReconnectTicket() {
  if (!m_connection) return E_UNEXPECTED;
  if (m_connection->IsYIR() != S_OK) return S_FALSE;
  m_ticketRetry->Stop();
  return m_ticketRetry->Start(nullptr);
}

HRESULT TWoxSession::SendTicketRequest() {
  CComPtr<IBuffer> body;
  if (NewBuffer(&body) != S_OK || body->PutU08(3) != S_OK || body->PutName(u"YIR") != S_OK ||
      body->PutU08(0) != S_OK || body->PutU16(0) != S_OK || body->PutU08(0) != S_OK ||
      body->PutU08(0) != S_OK || body->PutU32(0) != S_OK || body->PutU08(0) != S_OK ||
      body->PutU16(0) != S_OK || body->PutU16(0) != S_OK) {
    return E_FAIL;
  }
  return SendPacket(kTokenTicket, body);
}

HRESULT TWoxSession::OnTicketPacket(IBuffer* payload) {
  if (m_state != WoxState_Online || !m_connection) return E_UNEXPECTED;
  int32_t position = 0;
  int32_t remaining = 0;
  payload->GetPosition(&position);
  payload->GetRemainingBytes(&remaining);
  if (remaining <= 0) return E_POINTER;
  uint8_t type = 0;
  uint8_t length = 0;
  char16_t* name = nullptr;
  CComPtr<IBuffer> ticket;
  bool ok = payload->GetU08(&type) == S_OK && payload->GetName(&name) == S_OK &&
            payload->GetU08(&length) == S_OK && CreateBuffer(&ticket) == S_OK;
  uint8_t* bytes = nullptr;
  if (ok && length > 0) ok = payload->GetPointer(length, &bytes) == S_OK;
  if (ok && length > 0) ok = ticket->PutBlock(length, bytes) == S_OK;
  const bool ours = ok && type == 4 && name && QuibCompareString(name, u"YIR") == 0;
  QuibFreeString(name);
  if (!ok) return E_FAIL;
  if (m_connection->IsYIR() != S_OK || !ours) {
    payload->SetPosition(position);
    NotifyPacket(kTokenTicket, payload);
    return S_OK;
  }
  m_ticketRetry->Stop();
  ticket->SetPosition(0);
  return m_connection->SetTicket(ticket);
}

HRESULT TWoxSession::OnRetry(IAutoRetry* retry, IUnknown* /*context*/) {
  if (retry == m_ticketRetry) return SendTicketRequest();
  if (retry == m_gatewayRetry) return SendGatewayRequest();
  return S_OK;
}

HRESULT TWoxSession::OnTimeout(IAutoRetry* retry, IUnknown* /*context*/) {
  CComPtr<IWoxSession> keep(this);
  if (retry == m_gatewayRetry && m_state == WoxState_TunnelDiscovery) EndDiscovery(true);
  return S_OK;
}

// Screen-name switch and sign-off.

HRESULT TWoxSession::PrepareSwitchScreenName() {
  if (m_state != WoxState_Online && m_state != WoxState_Reconnecting &&
      m_state != WoxState_Paused) {
    return E_UNEXPECTED;
  }
  HRESULT hr = SendPacket(kTokenSwitch, nullptr);
  if (FAILED(hr)) return hr;
  AbortPendingOperations(nullptr);
  m_screenNameTimer->Stop();
  m_screenNameTimer->Start(kSwitchWaitMs, false);
  SetState(WoxState_SigningOff);
  return S_OK;
}

HRESULT TWoxSession::OnSwitchAnswer(IBuffer* payload) {
  CComPtr<IWoxSession> keep(this);
  if (m_state == WoxState_SigningOff) {
    m_screenNameTimer->Stop();
    m_signOffTimer->Stop();
    Reset(true);
    SetState(WoxState_ClientInfoSent);
  }
  NotifyPacket(kTokenSwitch, payload);
  return S_OK;
}

HRESULT TWoxSession::SignOff(uint32_t flags) {
  if (m_state == WoxState_TunnelDiscovery && !m_connection) {
    EndDiscovery(false);
    SetState(WoxState_Offline);
    return S_OK;
  }
  if (!m_connection) return S_FALSE;
  CComPtr<IWoxSession> keep(this);
  const bool wait = m_state != WoxState_Reconnecting && m_state != WoxState_Paused &&
                    !(flags & (WoxSignOffFlags_NoWait | WoxSignOffFlags_NoLogoffPacket));
  bool sent = false;
  if (!(flags & WoxSignOffFlags_NoLogoffPacket)) sent = SUCCEEDED(SendPacket(kTokenLogoff, nullptr));
  if (sent && wait) {
    m_signOffTimer->Stop();
    m_signOffTimer->Start(kSignOffWaitMs, false);
    SetState(WoxState_SigningOff);
    return S_OK;
  }
  HRESULT hr = BeginDisconnect(nullptr);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TWoxSession::OnTimer(ITimer* timer) {
  CComPtr<IWoxSession> keep(this);
  if (timer == m_signOffTimer) {
    BeginDisconnect(nullptr);
  } else if (timer == m_screenNameTimer) {
    BeginDisconnect(MakeError(ErrorCategory_WoxSession, WoxSessionError_SSNFailure));
  }
  return S_OK;
}

HRESULT TWoxSession::BeginDisconnect(IError* error) {
  if (!m_connection) return E_UNEXPECTED;
  if (m_disconnectError) return S_FALSE;
  m_disconnectError = error ? CComPtr<IError>(error) : MakeError(ErrorCategory_None, 0);
  if (!m_disconnectError) return E_FAIL;
  CComPtr<IWoxConnection> connection(m_connection);
  connection->Disconnect();  // its state 0 completes the disconnect
  return S_OK;
}

void TWoxSession::CompleteDisconnect(IError* connectionError) {
  CComPtr<IError> final;
  if (m_disconnectError) {
    ErrorCategory category = ErrorCategory_None;
    m_disconnectError->GetCategory(&category);
    if (category != ErrorCategory_None) final = m_disconnectError;
  } else {
    final = connectionError ? CComPtr<IError>(connectionError)
                            : MakeError(ErrorCategory_WoxConnection,
                                        WoxConnectionError_UnexpectedClose);
  }
  AbortPendingOperations(final);
  m_signOffTimer->Stop();
  m_screenNameTimer->Stop();
  Reset(false);
  SetState(WoxState_Offline, final);
}

// Every end of the session and every screen-name switch: nothing waits any longer.
void TWoxSession::AbortPendingOperations(IError* error) {
  m_ticketRetry->Stop();
  m_signOffTimer->Stop();
  m_mapper->PurgeRequests(true);
  DenyTunSvcReqs(error, nullptr);
}

void TWoxSession::Reset(bool keepConnection) {
  m_agent.Release();
  m_secureReady = false;
  m_serviceTicketCommandSent = false;
  m_disconnectError.Release();
  m_securIdKind = 0;
  if (m_connection) m_connection->SetTicket(nullptr);
  if (!keepConnection) DropConnection();
}

void TWoxSession::DropConnection() {
  if (!m_connection) return;
  CComPtr<IWoxConnection> connection;
  connection.Attach(m_connection.Detach());
  connection->SetOwner(nullptr);
  connection->Disconnect();
}

void TWoxSession::SetState(WoxState state, IError* error) {
  CComPtr<IWoxSession> keep(this);
  m_state = state;
  m_listeners.ForEach(
      [&](IWoxSessionListener* listener) { listener->OnStateChange(this, state, error); });
}

}  // namespace ZOLT
