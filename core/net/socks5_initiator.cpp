/*
 * Runs the SOCKS5 handshake as a state machine fed by the owner. EstablishConnection stores the
 * destination and sends the method query; after that ProcessResponse drives everything, taking
 * reply bytes through Step and sending the next request when a state calls for one. m_state ties
 * the parts together: BytesNeeded derives from it how much input Step may consume, and the Send
 * methods set it to the reply they expect. S_FALSE means the handshake goes on, S_OK that the
 * tunnel is open. The owner must be set before the start.
 */
#include "core/net/socks5_initiator.h"

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocks5Initiator)

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIpv6 = 4;

HRESULT NewRequest(IBuffer** request) {
  return DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(request));
}

// A length byte and the text's characters, one byte each (checked to fit before).
HRESULT PutField(IBuffer* request, const QUIB::TBstr& text) {
  // The cast keeps only the low 8 bits, so the length must be at most 255; EstablishConnection
  // checks all three texts with FitsSocksField before any of them gets here.
  HRESULT hr = request->PutU08(static_cast<uint8_t>(text.GetLength()));
  if (SUCCEEDED(hr)) hr = request->PutStringData(text.GetString(), nullptr);
  return hr;
}

}  // namespace

HRESULT TSocks5Initiator::SetOwner(IProxyInitiatorOwner* owner) {
  // Held raw, without a reference: the owner must stay alive as long as requests may be sent.
  m_owner = owner;
  return S_OK;
}

HRESULT TSocks5Initiator::Init(const char16_t* user, const char16_t* password) {
  m_user = user;
  m_password = password;
  return S_OK;
}

HRESULT TSocks5Initiator::EstablishConnection(const char16_t* host, int32_t port) {
  if (!m_owner) return E_UNEXPECTED;
  if (!host || !*host || !IsWirePort(port) || !FitsSocksField(host) ||
      !FitsSocksField(m_user.GetString()) || !FitsSocksField(m_password.GetString()))
    return E_INVALIDARG;
  // The destination is kept because CONNECT goes out only after the proxy has answered the method
  // query, and perhaps the password too.
  m_host = host;
  m_port = port;
  m_state = kMethodQuerySent;
  return SendQuery();
}

// Runs the states while their bytes are in; a new request ends the round, since its
// reply starts in a fresh buffer.
HRESULT TSocks5Initiator::ProcessResponse(IBuffer* reply, SocketStatus* /*status*/) {
  if (!reply) return E_UNEXPECTED;
  for (;;) {
    const int32_t needed = BytesNeeded();
    int32_t remaining = 0;
    if (needed < 0 || FAILED(reply->GetRemainingBytes(&remaining))) return E_UNEXPECTED;
    // Step does not check its reads, so it may run only when all bytes of the state are there. For
    // an IPv4 reply of 10 bytes of which 7 are in, the 4-byte header is consumed, 3 bytes are too
    // few for the address, and the next call resumes in kBoundIpv4.
    if (remaining < needed) return S_FALSE;
    bool sent = false;
    HRESULT hr = Step(reply, &sent);
    // S_FALSE without a request sent means that only the state moved on, so the loop tries the
    // next part of the same reply.
    if (hr != S_FALSE || sent) return hr;
  }
}

int32_t TSocks5Initiator::BytesNeeded() const {
  switch (m_state) {
    case kMethodQuerySent:
    case kAuthenticationSent:
      return 2;
    case kConnectSent:
      return 4;
    case kBoundIpv4:
      return 4;
    case kBoundIpv6:
      return 16;
    case kBoundNameLength:
      return 1;
    case kBoundName:
      // May be 0 for an empty name; the state then passes without waiting for more input.
      return m_boundNameLength;
    case kBoundPort:
      return 2;
    default:
      return -1;
  }
}

// One state over bytes known to be there.
HRESULT TSocks5Initiator::Step(IBuffer* reply, bool* sent) {
  uint8_t first = 0, second = 0;
  switch (m_state) {
    case kMethodQuerySent:
      reply->GetU08(&first);
      reply->GetU08(&second);
      *sent = true;
      // The proxy picks one of the offered methods; without a password round, CONNECT follows at
      // once. Any other value, such as 255 for no acceptable method, ends the handshake.
      if (second == kMethodNone) return SendConnect();
      if (second == kMethodPassword) return SendAuthentication();
      return E_FAIL;
    case kAuthenticationSent:
      reply->GetU08(&first);
      reply->GetU08(&second);
      *sent = true;
      return second == 0 ? SendConnect() : E_FAIL;
    case kConnectSent: {
      uint8_t type = 0;
      reply->GetU08(&first);
      // The status is stored, not judged yet: the bound address and port are consumed first, and
      // the kBoundPort state decides.
      reply->GetU08(&m_replyCode);
      reply->GetU08(&second);
      reply->GetU08(&type);
      if (type == kAddressIpv4)
        m_state = kBoundIpv4;
      else if (type == kAddressName)
        m_state = kBoundNameLength;
      else if (type == kAddressIpv6)
        m_state = kBoundIpv6;
      else
        return E_UNEXPECTED;
      return S_FALSE;
    }
    case kBoundIpv4:
    case kBoundIpv6:
      // The skip must come before the state change, since BytesNeeded answers for the current
      // state (4 or 16).
      reply->SkipBytes(BytesNeeded());
      m_state = kBoundPort;
      return S_FALSE;
    case kBoundNameLength:
      reply->GetU08(&m_boundNameLength);
      m_state = kBoundName;
      return S_FALSE;
    case kBoundName:
      if (m_boundNameLength > 0) reply->SkipBytes(m_boundNameLength);
      m_state = kBoundPort;
      return S_FALSE;
    default:  // kBoundPort
      reply->SkipBytes(2);
      return m_replyCode == 0 ? S_OK : E_FAIL;
  }
}

HRESULT TSocks5Initiator::Send(IBuffer* request) {
  // A request that went out gives S_FALSE, because its reply is still to come.
  return SUCCEEDED(m_owner->SendRequest(request)) ? S_FALSE : E_FAIL;
}

HRESULT TSocks5Initiator::SendQuery() {
  static const uint8_t kQuery[] = {kVersion, 2, kMethodNone, kMethodPassword};
  KVET::CComPtr<IBuffer> request;
  HRESULT hr = NewRequest(&request);
  if (SUCCEEDED(hr)) hr = request->PutBlock(sizeof kQuery, kQuery);
  // Send's S_FALSE becomes S_OK here, as EstablishConnection reports only whether the query went
  // out.
  if (FAILED(hr) || Send(request) != S_FALSE) return E_FAIL;
  return S_OK;
}

HRESULT TSocks5Initiator::SendAuthentication() {
  m_state = kAuthenticationSent;
  KVET::CComPtr<IBuffer> request;
  HRESULT hr = NewRequest(&request);
  if (SUCCEEDED(hr)) hr = request->PutU08(1);  // sub-negotiation version
  if (SUCCEEDED(hr)) hr = PutField(request, m_user);
  if (SUCCEEDED(hr)) hr = PutField(request, m_password);
  return FAILED(hr) ? E_FAIL : Send(request);
}

HRESULT TSocks5Initiator::SendConnect() {
  // The state is set before the request leaves, so that the reply is read as a CONNECT reply.
  m_state = kConnectSent;
  KVET::CComPtr<IBuffer> request;
  HRESULT hr = NewRequest(&request);
  static const uint8_t kHeader[] = {kVersion, 1, 0};  // CONNECT, reserved
  if (SUCCEEDED(hr)) hr = request->PutBlock(sizeof kHeader, kHeader);
  uint32_t address = 0;
  // A dotted IPv4 host goes as 4 address bytes; anything else goes as a length byte and the name,
  // which leaves the lookup to the proxy.
  if (ParseDottedAddress(m_host.GetString(), &address)) {
    if (SUCCEEDED(hr)) hr = request->PutU08(kAddressIpv4);
    if (SUCCEEDED(hr)) hr = request->PutU32(address);
  } else {
    if (SUCCEEDED(hr)) hr = request->PutU08(kAddressName);
    if (SUCCEEDED(hr)) hr = PutField(request, m_host);
  }
  if (SUCCEEDED(hr)) hr = request->PutU16(static_cast<uint16_t>(m_port));
  return FAILED(hr) ? E_FAIL : Send(request);
}

}  // namespace ZOLT
