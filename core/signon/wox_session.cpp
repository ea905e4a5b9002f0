/*
 * Takes the client from configuration to login on the host and sends its requests afterwards.
 * SignOn stores the credentials, then StartConnection requests a service ticket, asks the local
 * gateway for the host, or connects at once through DoSignOn. On a new connection the client
 * information goes out first; the flags then choose between a challenge request, a secure
 * handshake and the login request itself. Commands funnel through SendSecureKemoEx, which settles
 * the request id and the plain or secure route. These steps share m_state, so configuration and
 * client information must be in place before SignOn.
 */
#include "core/signon/wox_session.h"
#include "core/signon/wox_session_internal.h"

#include "core/component/object_map.h"

using KVET::CComPtr;

namespace ZOLT {

using namespace wox_detail;

ZOLT_OBJECT_MAP_ENTRY(TWoxSession)

HRESULT TWoxSession::FinalConstruct() {
  // These helpers live as long as the session, while the connection, secure channel and datagram
  // socket are made only when a sign-on needs them. The chain stops at the first failure and
  // leaves the later pointers null, so FinalRelease tests them before use.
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

// Takes the session apart so that helpers cannot call back into a dying object: they are stopped
// or closed and lose their owner pointer before the members go.
void TWoxSession::FinalRelease() {
  DropConnection();
  m_tunRequests.clear();
  m_agent.Release();  // lets go of its stream while the map still knows it
  if (m_box) m_box->SetOwner(nullptr);
  m_box.Release();
  // The map holds uncounted pointers, so a stream can outlive the session in a caller's hands; it
  // is detached before its entry goes.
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
    // The owner is cleared before Close, so closing the socket cannot notify the session.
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

// Answers only in direct mode. In tunnel mode m_host and m_port may hold what the gateway replied,
// not a configured value, so the call returns E_UNEXPECTED.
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
  // A running sign-on reads host, port and flags again at later steps, so they may change only
  // while Offline.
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

// The address is required because the gateway's address is derived from it. A zero netmask or
// gateway port is replaced here, so GetTunnelConfiguration returns the default instead of zero. A
// zero login port is kept and lets the gateway's reply decide.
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

// SendInitPackets reads the record only once the connection is up, so it must not be swapped after
// a sign-on has begun.
HRESULT TWoxSession::SetClientInfo(IZukClientInfo* info) {
  if (m_state != WoxState_Offline) return E_UNEXPECTED;
  m_clientInfo = info;
  return S_OK;
}

// A missing hook is an error here, whereas GetClientInfo hands out null with S_OK.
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

// Only stores the name. SendLoginRequest reads it while building its packet, so a later change
// does not affect a login already sent.
HRESULT TWoxSession::SetScreenName(const char16_t* name) {
  m_screenName = name;
  return S_OK;
}

// Sign-on.

HRESULT TWoxSession::SignOn(const char16_t* screenName, const char16_t* password, bool flag,
                            IBuffer* loginExtra) {
  // After a screen-name switch the kept connection waits in 250 for the next login.
  if (m_state != WoxState_Offline && m_state != WoxState_ClientInfoSent) return E_UNEXPECTED;
  // Both refusals come before anything is stored, so a rejected call leaves the earlier
  // credentials as they were.
  if ((m_flags & WoxSessionFlags_NoYir) && (m_flags & kNotWithNoYir)) return E_UNEXPECTED;
  if (!m_clientInfo) return kNoClientInfo;
  m_screenName = screenName;
  // Wiped before the assignment, because replacing the text alone would not clear the old password
  // from memory.
  ZoltWipeText(m_password);
  m_password = password;
  m_signOnFlag = flag;
  m_loginExtra = loginExtra;
  return StartConnection();
}

// The ticket login is tested before tunnel mode: the session makes itself the requestor of the
// login service and goes on when that request is answered. Otherwise tunnel mode has to find the
// host first, and direct mode already knows it.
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
  // The gateway is taken to be the network part of the tunnel address with the lowest bit set:
  // 0x0A000517 with netmask 0xFFFFFF00 gives 0x0A000501. The text form is kept because
  // OnDataAvailable compares it with the sender of each datagram.
  QuibInetNtoA((m_tunnelAddress & m_tunnelNetmask) | 1, m_gatewayHost);
  // A socket left from an earlier discovery is dropped without an owner, so its closing cannot be
  // mistaken for an event of the new one.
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
  // The retry paces the requests, so discovery cannot run without it; if the socket or the retry
  // fails to start, the socket is released again and the state stays unchanged.
  if (SUCCEEDED(hr)) hr = m_gatewayRetry->Start(nullptr);
  if (FAILED(hr)) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
    m_datagram.Release();
    return hr;
  }
  // OnDataAvailable accepts replies only in this state.
  SetState(WoxState_TunnelDiscovery);
  return S_OK;
}

// Builds one command with the tunnel address as a four-byte value, followed by empty host and port
// entries. Those are the same two tags TakeGatewayReply reads from the answer.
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
  // Writing leaves the position at the end, so the buffer is rewound before a pointer to all its
  // bytes is taken.
  if (request->GetTotalBytes(&total) != S_OK || request->SetPosition(0) != S_OK ||
      request->GetPointer(total, &bytes) != S_OK) {
    return E_FAIL;
  }
  return m_datagram->SendTo(total, bytes, m_gatewayHost.GetString(), m_gatewayPort, &sent);
}

HRESULT TWoxSession::OnDataAvailable(IDatagramSocket* socket) {
  // Drops events from a socket that has been replaced and events that arrive after discovery has
  // ended.
  if (socket != m_datagram || m_state != WoxState_TunnelDiscovery) return S_OK;
  // A good reply leads on to DoSignOn and a bad one to Offline; a listener told of either may
  // release the session, so this reference holds it until the method returns.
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
  // The first answer from the gateway is final: an unreadable one ends the sign-on instead of
  // waiting for another attempt. The socket argument is not used from here on, since EndDiscovery
  // may release it.
  m_gatewayRetry->Stop();
  if (FAILED(TakeGatewayReply(bytes, received))) EndDiscovery(true);
  return S_OK;
}

// Requests are sent directly and never queued, so there is nothing to resume when the socket has
// room again.
HRESULT TWoxSession::OnReadyForData(IDatagramSocket* /*socket*/) { return S_OK; }

// A reply counts only if its group and type match, the byte after the header is zero, both host
// entries are present and the address is not zero. Discovery is closed before DoSignOn, so no
// further datagram can interfere with the connection.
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
  // A configured login port wins over the reply. With m_loginPort 0 and a reply of 443, m_port
  // becomes 443; with m_loginPort 8080 it becomes 8080.
  m_port = m_loginPort ? m_loginPort : static_cast<int32_t>(port);
  EndDiscovery(false);
  return DoSignOn();
}

// The socket goes once the gateway answered; a failed discovery ends the sign-on.
void TWoxSession::EndDiscovery(bool failed) {
  m_gatewayRetry->Stop();
  // The socket may already be gone: when the reply was good but DoSignOn failed, this method runs
  // a second time, now with failed set.
  if (m_datagram) {
    m_datagram->SetOwner(nullptr);
    m_datagram->Close();
    m_datagram.Release();
  }
  if (!failed) return;
  Reset(false);  // a connection made for the sign-on never connected
  SetState(WoxState_Offline, MakeError(ErrorCategory_Session, WoxSession_E_Logoff));
}

// Prepares the secure channel and the connection, then lets the result of Connect choose the next
// step. S_OK means the login waits until the connection reports its progress; S_FALSE means it can
// start at once.
HRESULT TWoxSession::DoSignOn() {
  // Clears any SecurID question left from an earlier login, so SetSecurIdKey sends nothing until
  // the host asks again.
  m_securIdKind = 0;
  // SSL already encrypts the transport, so the separate channel is made only without it. A channel
  // from an earlier login is restarted instead of being created anew.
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
  // The kept connection has already carried the client information, so the login skips the init
  // packets that StartLogin would send.
  if (hr == S_FALSE) return StartLoginWithNoInitPackets();
  return hr;
}

HRESULT TWoxSession::StartLogin() {
  SetState(WoxState_SendingClientInfo);
  HRESULT hr = SendInitPackets();
  if (FAILED(hr)) return hr;
  SetState(WoxState_ClientInfoSent);
  // SetState tells listeners, and one of them may have ended the sign-on, so the state is checked
  // again. In NoYir mode the login is not started from here, and the method stops with the client
  // information sent.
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
  // Both packets are built before the first one leaves, so a failure while building them sends
  // nothing.
  HRESULT hr = SendPacket(kTokenInit0, first);
  if (FAILED(hr) || !hasBlock) return hr;
  return SendPacket(kTokenInit1, second);
}

// Picks the login form. Over SSL the login request goes out at once; with a secure channel the
// handshake comes first; otherwise the host is asked for a challenge, because the digest cannot be
// computed without one.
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

// Login requests and manual passwords belong to the login group, and other types to the SecurID
// group. The two tokens matter only on the secure route; the plain one ignores them.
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
    // The password form may already be in the buffer when a later field fails, so it is wiped on
    // this path too.
    ZoltWipeBuffer(body);
    return E_FAIL;
  }
  // The extra data is appended from its start, whatever its current position. The position is then
  // put back, so the buffer looks untouched to its owner and can be sent again.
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

// Hashes the identifier, the encoded password and the challenge, in that order, into m_digest. The
// identifier and challenge must have been stored first, and a change to the password calls for a
// new digest.
void TWoxSession::ComputeDigest() {
  char secret[256] = {};  // the encoder's largest result
  int32_t length = KemoEncodePassword(m_password, secret, sizeof secret, true);
  // At most 8 encoded bytes enter the hash: a length of 12 is cut to 8, a length of 5 stays 5, and
  // a negative result counts as 0.
  if (length < 0) length = 0;
  if (length > 8) length = 8;
  QUIB::TMd5Digest md5;
  md5.Update(&m_identifier, 1);
  md5.Update(reinterpret_cast<const unsigned char*>(secret), length);
  md5.Update(m_challenge, m_challengeLength);
  md5.Finish(m_digest, sizeof m_digest);
  ZoltWipe(secret, sizeof secret);
}

// In a ticket login the password is only kept. Otherwise it is sent at once, and the digest is
// computed first because PutPasswordForm uses it when the login is not encrypted.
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
  // The code is stored even when no question is open, but then nothing is sent.
  if (m_securIdKind == 0) return E_UNEXPECTED;
  static const uint16_t kAnswers[] = {kTypeSecurIdAuthAnswer, kTypeSecurIdNextAnswer,
                                      kTypeSecurIdRetryAnswer};
  // Kinds 1 to 3 map to table entries 0 to 2, so kind 2 selects kTypeSecurIdNextAnswer.
  const uint16_t type = kAnswers[m_securIdKind - 1];
  CComPtr<IBuffer> body;
  bool ok = NewBuffer(&body) == S_OK && PutLengthAndBytes(body, m_securIdALength, m_securIdA) &&
            PutLengthAndBytes(body, m_securIdBLength, m_securIdB) &&
            body->PutName(m_securIdCode.GetString() ? m_securIdCode.GetString() : u"") == S_OK;
  // The tail depends on the type: the next-code answer has none, the first answer ends with a
  // two-byte zero, and the retry answer adds a one-byte zero after that.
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

// Over SSL the payload goes out as an ordinary packet and the first two tokens are unused. Without
// SSL the call fails until the channel is ready, so a payload meant to be secure is never sent in
// the clear.
HRESULT TWoxSession::SendSecurePacket(unsigned short firstToken, unsigned short nextToken,
                                      unsigned short token, IBuffer* payload) {
  if (m_flags & WoxSessionFlags_Ssl) return SendPacket(token, payload);
  if (!m_box || !m_secureReady) return E_UNEXPECTED;
  return m_box->SendSecurePacket(firstToken, nextToken, token, payload);
}

// Passing zero for both secure tokens selects the plain route in SendSecureKemoEx.
HRESULT TWoxSession::SendKemo(uint16_t group, uint16_t type, uint16_t version, IBuffer* data,
                              IUnknown* context) {
  return SendSecureKemo(0, 0, group, type, version, data, context);
}

HRESULT TWoxSession::SendSecureKemo(unsigned short firstToken, unsigned short nextToken,
                                    uint16_t group, uint16_t type, uint16_t version,
                                    IBuffer* data, IUnknown* context) {
  KemoHeaderInfo info{group, type, 0, false, nullptr};
  CComPtr<ITlvBlock> block;
  // Version 1 or lower is sent without an extension. A higher version travels as a two-byte value
  // in a header block, announced by the extension flag.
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
  // The id has three sources. Without a context it is simply the command type; an internal context
  // supplies its own; any other context gets a generated id, recorded in the mapper so that the
  // answer can be matched to it.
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
    // The caller's buffer is copied from its start and its position restored afterwards, so
    // sending does not disturb a reader.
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
      // The first command of this group uses the login tokens and later ones kTokenOther. The flag
      // is set only after a successful send, so a failed first command is tried again with the
      // login tokens.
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

// A group has at most one stream; a second request gets kStreamExists and a null pointer.
HRESULT TWoxSession::GetKemoStream(uint16_t group, IKemoStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  if (m_streams.count(group)) return kStreamExists;
  KVET::CComObject<TKemoStream>* created = nullptr;
  if (KVET::CComObject<TKemoStream>::CreateInstance(&created) != S_OK) return E_OUTOFMEMORY;
  // This reference belongs to the caller; the map entry below adds none, so the stream lives only
  // as long as its users hold it.
  created->AddRef();
  created->Init(this, group);
  m_streams[group] = created;
  *stream = created;
  return S_OK;
}

void TWoxSession::RemoveStream(uint16_t group, TKemoStream* stream) {
  auto found = m_streams.find(group);
  // The pointer is compared too, so a stream can remove only its own entry and not that of another
  // stream in the same group.
  if (found != m_streams.end() && found->second == stream) m_streams.erase(found);
}

HRESULT TWoxSession::RequestExternalService(const GUID& service, IBuffer* /*data*/,
                                            ITicketRequestor* requestor, IUnknown* context) {
  if (m_externalRequestor) return E_UNEXPECTED;
  if (!requestor) return E_INVALIDARG;
  // Zero marks an unknown service, which is refused before anything is stored or sent.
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
  // A stored requestor is what marks a request as pending, so it is undone below if the packet
  // cannot be sent.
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

// Turns the host's reply into a ticket for the waiting requestor. An unreadable or refused reply
// still returns S_OK, because the failure is reported through the requestor. With no request
// pending, the packet is passed to the listeners.
HRESULT TWoxSession::OnExternalServiceReply(IBuffer* payload) {
  if (m_state != WoxState_Online) return E_UNEXPECTED;
  if (!m_externalRequestor) {
    NotifyPacket(kTokenExternal, payload);
    return S_FALSE;
  }
  // The requestor's callback may release the session, so it is held until the method ends.
  CComPtr<IWoxSession> keep(this);
  CComPtr<ITlvBlock> block;
  // Starts at -1, so only a status of 0 actually read from the reply counts as success.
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
    // The encoded bytes are wiped only after Init has read the cookie from them.
    ZoltWipeEncoded(cookieText, bytes);
  }
  QuibFreeString(address);
  QuibFreeString(cookie);
  EndExternalRequest(ticket);
  return S_OK;
}

// One outcome per request: the ticket, or an error without an error object.
void TWoxSession::EndExternalRequest(ITicket* ticket) {
  // Both references move into locals before the callback, so the session no longer counts the
  // request as pending and the requestor may place a new one from inside it. A request must be
  // pending when this is called.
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

}  // namespace ZOLT
