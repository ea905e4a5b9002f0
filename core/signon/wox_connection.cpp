/*
 * Keeps one logical packet connection to a host alive across several GIRT streams. Connect opens
 * the first stream, and the host's sign-on answer decides in OnConnect whether the connection is
 * online at once or must first exchange identify and session commands. ProcessData splits incoming
 * traffic into those commands, handled here, and packets for the owner. While the state is paused
 * or reconnecting, SendPacket queues, and Resume empties the queue once the host repeats the known
 * session token. A broken stream is retried only from the online state and with a ticket set.
 * Stream callbacks compare the caller with m_stream, so late events of a replaced stream have no
 * effect.
 */
#include "core/signon/wox_connection.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TWoxConnection)

namespace {

constexpr uint16_t kTokenCommand = WOX_TOKEN('S', 'X');
constexpr uint16_t kTokenLogoff = WOX_TOKEN('X', 'S');
constexpr uint16_t kTokenLogoffAlt = WOX_TOKEN('X', 's');
constexpr uint16_t kGroup = 0x04F4;
constexpr uint16_t kCommandFlags = 0x0002;
// When this bit is set, a 16-bit length and that many bytes follow the request id; ProcessData
// skips them.
constexpr uint16_t kExtensionFlag = 0x8000;

// Command types.
constexpr uint16_t kIdentify = 2;
// Configure, session, pause and resume are accepted from the host; identify and ready are only
// sent, and ProcessYIRKemo refuses them on receipt.
constexpr uint16_t kConfigure = 3;
constexpr uint16_t kSession = 4;
constexpr uint16_t kPause = 5;
constexpr uint16_t kReady = 6;
constexpr uint16_t kResume = 7;

// TLVs of identify and session commands.
constexpr uint16_t kTlvEmpty = 1;
constexpr uint16_t kTlvName = 2;
constexpr uint16_t kTlvConfig = 3;
constexpr uint16_t kTlvRedirect = 4;
constexpr uint16_t kTlvSessionToken = 5;
constexpr uint16_t kTlvTicket = 6;
constexpr uint16_t kTlvTicketRequest = 7;
// Sent as two 16-bit sequence numbers; of the host's value only the low 16 bits are used.
constexpr uint16_t kTlvPosition = 8;

constexpr char kClientName[] = "ZOLT WoxConnection";
constexpr char kBufferSizeName[] = "TCP_BUFFER_SIZE";
constexpr char kKeepaliveName[] = "GIRT_KEEPALIVE_INTERVAL";

// GIRT connect flags: no delay and the socket flag always, kept frames for
// retransmission, the SSL socket.
constexpr uint32_t kGirtBaseFlags = GirtConnectFlags_NoDelay | GirtConnectFlags_SocketFlag;

constexpr int32_t kRetryFirstDelayMs = 4000;
constexpr int32_t kRetryLargestDelayMs = 8000;
// One doubling reaches the ceiling: 4000 * 2 = 8000.
constexpr int32_t kRetryFactor = 2;

bool Present(ITlvBlock* block, int32_t tag) { return block->IsTagPresent(tag) == ZOLT_YES; }

// The category-13 error of a failed step.
CComPtr<IError> CreateError(HRESULT hr) {
  // Results without a case of their own, such as E_FAIL or E_UNEXPECTED, keep this general code.
  int32_t code = WoxConnectionError_Error;
  if (hr == WOX_E_SESSION_LOST) code = WoxConnectionError_SessionError;
  if (hr == WOX_E_NO_TICKET) code = WoxConnectionError_NoTicket;
  if (hr == WOX_E_RESUME) code = WoxConnectionError_ResumeFailure;
  if (hr == WOX_E_RETRANSMIT) code = WoxConnectionError_RetransmitError;
  CComPtr<IError> error;
  KemoMakeError(ErrorCategory_WoxConnection, code, &error);
  return error;
}

// Compares bytes with an ASCII name, ignoring case.
bool SameName(const uint8_t* bytes, uint8_t length, const char* name) {
  size_t i = 0;
  for (; i < length && name[i]; ++i) {
    uint8_t a = bytes[i], b = static_cast<uint8_t>(name[i]);
    // Only the received byte is raised to upper case, so the name passed in must itself be upper
    // case: "tcp_buffer_size" matches TCP_BUFFER_SIZE, but a lower-case letter in the constant
    // would never match.
    if (a >= 'a' && a <= 'z') a = static_cast<uint8_t>(a - 'a' + 'A');
    if (a != b) return false;
  }
  // Both must end together; otherwise a mere prefix such as "TCP" would match.
  return i == length && !name[i];
}

// Decimal digits into a non-negative int32; false for anything else.
bool ParseDecimal(const uint8_t* bytes, uint8_t length, int32_t* out) {
  if (length == 0) return false;
  int64_t value = 0;
  for (uint8_t i = 0; i < length; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    value = value * 10 + (bytes[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
    // "2147483647" passes, "2147483648" is refused at its last digit.
    if (value > 0x7FFFFFFF) return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Writes tag, length, then name and value, each behind a one-byte length, so neither may exceed
// 255 characters. TCP_BUFFER_SIZE with "0" gives the length 2 + 15 + 1 = 18.
HRESULT PutItem(IBuffer* out, const char* name, const char* value) {
  const uint8_t nameLength = static_cast<uint8_t>(strlen(name));
  const uint8_t valueLength = static_cast<uint8_t>(strlen(value));
  if (out->PutU16(kTlvConfig) != S_OK || out->PutU16(uint16_t(2 + nameLength + valueLength)) != S_OK ||
      out->PutU08(nameLength) != S_OK ||
      out->PutBlock(nameLength, reinterpret_cast<const uint8_t*>(name)) != S_OK ||
      out->PutU08(valueLength) != S_OK ||
      out->PutBlock(valueLength, reinterpret_cast<const uint8_t*>(value)) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

// Copies the whole buffer from its start, whatever its read position, and leaves both source and
// copy at position 0. An empty source is valid and gives an empty copy.
HRESULT CopyBuffer(IBuffer* source, IBuffer** out) {
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  if (source->GetTotalBytes(&total) != S_OK || source->SetPosition(0) != S_OK ||
      (total > 0 && source->GetPointer(total, &bytes) != S_OK)) {
    return E_FAIL;
  }
  source->SetPosition(0);
  CComPtr<IBuffer> copy;
  if (CreateBuffer(total, bytes, &copy) != S_OK || copy->SetPosition(0) != S_OK) return E_FAIL;
  *out = copy.Detach();
  return S_OK;
}

}  // namespace

HRESULT TWoxConnection::FinalConstruct() {
  // One empty TLV: tag 1 with the high byte first, then length 0.
  const uint8_t signOn[] = {0x00, kTlvEmpty, 0x00, 0x00};
  if (CreateBuffer(sizeof signOn, signOn, &m_signOnData) != S_OK ||
      DwemCreateSimpleInstance(CLSID_AutoRetry, IID_IAutoRetry,
                               reinterpret_cast<void**>(&m_retry)) != S_OK ||
      m_retry->SetOwner(this) != S_OK ||
      m_retry->SetConfiguration(0, kRetryFirstDelayMs, kRetryLargestDelayMs, kRetryFactor,
                                ZOLT_RETRY_NO_LIMIT) != S_OK) {
    return E_FAIL;
  }
  m_queue.SetCount(0, 10);
  return S_OK;
}

void TWoxConnection::FinalRelease() {
  DropStream(false);
  if (m_previousStream) m_previousStream->SetOwner(nullptr);
  m_previousStream.Release();
  // Still null if FinalConstruct failed before creating it. Clearing the owner keeps a retry
  // object that others hold from calling into a destroyed connection.
  if (m_retry) {
    m_retry->Stop();
    m_retry->SetOwner(nullptr);
  }
  m_retry.Release();
  ClearQueue();
  ZoltWipeBuffer(m_sessionToken);
}

// ---------------------------------------------------------------------------------------
// IWoxConnection

HRESULT TWoxConnection::SetOwner(IWoxConnectionOwner* owner) {
  // Null detaches the owner; both places that call it test for that.
  m_owner = owner;
  return S_OK;
}

HRESULT TWoxConnection::Connect(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                                uint32_t flags) {
  // Already online counts as success, while the states between offline and online are refused, so
  // a running attempt keeps its host and flags.
  if (m_state == WoxState_Online) return S_FALSE;
  if (m_state != WoxState_Offline) return E_UNEXPECTED;
  if (!host || !*host) return E_INVALIDARG;
  m_proxy = proxy;
  if (!m_host.TryAssign(host)) return E_OUTOFMEMORY;
  // Kept apart from m_host because OnConnect overwrites that with the address reached, while the
  // SSL check of later streams still needs the name.
  if (!m_certificateName.TryAssign(host)) return E_OUTOFMEMORY;
  m_port = port;
  m_flags = flags;
  m_retransmit = !(flags & WoxConnectionFlags_NoRetransmit);
  const HRESULT hr = EstablishNewConnection();
  if (FAILED(hr)) return hr;
  // Set only after the stream accepted the attempt: a failure is returned to the caller, with the
  // state still offline and no notification.
  SetState(WoxState_Connecting);
  return S_OK;
}

HRESULT TWoxConnection::Disconnect() {
  if (!m_stream) return E_UNEXPECTED;
  // The owner may drop its last reference during the notification; this one keeps the object alive
  // until the method returns.
  CComPtr<IWoxConnection> hold(this);
  DropStream(true);
  // A null error tells the owner that the end was requested.
  if (m_state != WoxState_Offline) ResetAndNotify(nullptr);
  return S_OK;
}

HRESULT TWoxConnection::SendPacket(unsigned short token, IBuffer* payload) {
  if (m_state == WoxState_Offline) return E_FAIL;
  if (!m_stream) return E_UNEXPECTED;
  CComPtr<IBuffer> packet;
  if (CreateBuffer(&packet) != S_OK || packet->PutU16(token) != S_OK ||
      (payload && FAILED(packet->PutBuffer(payload)))) {
    return E_FAIL;
  }
  // A packet sent now would bypass the interrupted session, so it waits, token included, until
  // Resume sends it.
  if (StateIs(WoxState_Paused, WoxState_Reconnecting)) {
    if (m_queue.Add(static_cast<IBuffer*>(packet)) < 0) return E_OUTOFMEMORY;
    // The queue stores plain pointers, so the packet's reference passes to it here. If Add failed,
    // the smart pointer still releases the packet.
    packet.Detach();
    return S_OK;
  }
  return m_stream->SendData(packet);
}

HRESULT TWoxConnection::GetLocalAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetLocalAddress(host, port);
}

HRESULT TWoxConnection::GetRemoteAddress(char16_t** host, int32_t* port) {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->GetRemoteAddress(host, port);
}

// Both answers are success codes, so callers must compare with S_OK; SUCCEEDED holds for either.
HRESULT TWoxConnection::IsYIR() { return m_yir ? S_OK : S_FALSE; }

// The ticket is what permits a reconnect. Each session token from the host drops it, so the owner
// has to set a new one after every such token.
HRESULT TWoxConnection::SetTicket(IBuffer* ticket) {
  m_ticket = ticket;
  return S_OK;
}

// Reads the present settings back so that only the time limit changes.
HRESULT TWoxConnection::SetRetryTimeout(int32_t seconds) {
  int32_t attempts = 0, first = 0, largest = 0, factor = 0;
  HRESULT hr = m_retry->GetConfiguration(&attempts, &first, &largest, &factor, nullptr);
  if (FAILED(hr)) return hr;
  return m_retry->SetConfiguration(attempts, first, largest, factor, seconds);
}

// ---------------------------------------------------------------------------------------
// The stream

HRESULT TWoxConnection::EstablishNewConnection() {
  // Serves the first connect, redirects and retries alike. State, queue and session token stay
  // untouched, so an interrupted session can go on over the new stream.
  DropStream(true);
  uint32_t girtFlags = kGirtBaseFlags;
  // Without kept frames RetransmitData could not replay to a successor what the host missed.
  if (m_retransmit) girtFlags |= GirtConnectFlags_KeepSentData;
  if (m_flags & WoxConnectionFlags_Ssl) girtFlags |= GirtConnectFlags_Ssl;
  CComPtr<IGirtStream> stream;
  // The stream wipes the sign-on data it is given once framed: it gets a copy.
  CComPtr<IBuffer> signOn;
  if (DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                               reinterpret_cast<void**>(&stream)) != S_OK ||
      stream->SetOwner(this) != S_OK || CopyBuffer(m_signOnData, &signOn) != S_OK) {
    return E_FAIL;
  }
  if ((m_flags & WoxConnectionFlags_Ssl) &&
      stream->SetSslRemoteId(m_certificateName.GetString(), nullptr) != S_OK) {
    return E_FAIL;
  }
  const HRESULT hr =
      stream->Connect(m_host.GetString(), m_port, m_proxy, nullptr, girtFlags, signOn);
  if (FAILED(hr)) {
    stream->SetOwner(nullptr);
    return hr;
  }
  // Stored only now, so a failed attempt leaves no current stream.
  m_stream = stream;
  return hr;
}

void TWoxConnection::DropStream(bool disconnect) {
  if (!m_stream) return;
  CComPtr<IGirtStream> stream;
  // m_stream is emptied and the owner cleared before Disconnect, so closing the stream ourselves
  // does not come back as OnDisconnect. The stream may live on as m_previousStream.
  stream.Attach(m_stream.Detach());
  stream->SetOwner(nullptr);
  if (disconnect && stream->IsConnected() == ZOLT_YES) stream->Disconnect(nullptr);
}

HRESULT TWoxConnection::OnConnect(IGirtStream* stream, IBuffer* signOn) {
  if (stream != m_stream) return S_OK;
  CComPtr<IWoxConnection> hold(this);
  m_retry->Stop();
  QUIB::TBstr address;
  int32_t port = 0;
  if (m_stream->GetRemoteAddress(address.GetBstrPtr(), &port) == S_OK && !address.IsEmpty()) {
    // A later retry then goes to the address reached here instead of resolving the name again.
    m_host = address;
  }
  m_yir = false;
  if (!(m_flags & WoxConnectionFlags_NoYir) && signOn) {
    CComPtr<ITlvBlock> block;
    // A name TLV in the host's sign-on data marks a host that takes connection commands; a missing
    // or unreadable block means it does not.
    m_yir = signOn->GetTlvBlock(&block) == S_OK && Present(block, kTlvName);
  }
  if (!m_yir) {
    SetState(WoxState_Online);
    return S_OK;
  }
  // Paused and reconnecting must survive the connect: they make SendIdentifyKemo offer the old
  // session token and SendPacket keep queueing.
  if (!StateIs(WoxState_Paused, WoxState_Reconnecting)) SetState(WoxState_Identifying);
  // SetState calls the owner, which may have disconnected meanwhile; offline then means there is
  // nothing left to identify.
  const HRESULT hr = m_state == WoxState_Offline ? S_OK : SendIdentifyKemo();
  if (FAILED(hr)) ResetWithResult(hr);
  return S_OK;
}

HRESULT TWoxConnection::OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) {
  if (stream != m_stream) return S_OK;
  CComPtr<IWoxConnection> hold(this);
  ErrorCategory category = ErrorCategory_None;
  if (error) error->GetCategory(&category);
  // These cases are final: a protocol error of the stream, a logoff already seen, a host without
  // connection commands, or a reason given by the host. Other breaks may be retried.
  if (category == ErrorCategory_GirtStream || m_hostClosing || !m_yir || reason) {
    CComPtr<IError> reported(error);
    // A reason from the host replaces the stream's error with "host closed", but after a logoff
    // packet the original error is passed on.
    if (reason && !m_hostClosing) {
      reported.Release();
      KemoMakeError(ErrorCategory_Socket, SocketStatus_HostClosed, &reported);
    }
    ResetAndNotify(reported);
    return S_OK;
  }
  m_lastError = error;
  HandleAbnormalDisconnect();
  return S_OK;
}

void TWoxConnection::HandleAbnormalDisconnect() {
  // The stream of a running attempt broke. The retry object is told so and decides about a next
  // attempt; in a state other than reconnecting the connection ends.
  if (m_retry->InProgress() == ZOLT_YES) {
    if (m_state == WoxState_Reconnecting) {
      m_retry->RetryFailed();
    } else {
      ResetAndNotify(m_lastError);
    }
    return;
  }
  // Resuming needs an established session and an unused ticket. A break while identifying, paused
  // or still waiting to resume therefore ends the connection.
  if (m_state != WoxState_Online || !m_ticket) {
    ResetAndNotify(m_lastError);
    return;
  }
  // The broken stream stays current until the first attempt replaces it, so sends
  // queue meanwhile; with retransmission it is also kept as the previous stream.
  if (m_previousStream && m_previousStream != m_stream) m_previousStream->SetOwner(nullptr);
  m_previousStream.Release();
  if (m_retransmit) m_previousStream = m_stream;
  if (FAILED(m_retry->Start(nullptr))) {
    ResetAndNotify(m_lastError);
    return;
  }
  // Announced only once the retry has started, so the owner does not see reconnecting followed at
  // once by a failed start.
  SetState(WoxState_Reconnecting, m_lastError);
}

HRESULT TWoxConnection::ProcessData(IGirtStream* stream, IBuffer* payload) {
  if (stream != m_stream || !payload) return S_OK;
  CComPtr<IWoxConnection> hold(this);
  uint16_t token = 0;
  if (payload->GetU16(&token) != S_OK) {
    ResetWithResult(E_FAIL);
    return S_OK;
  }
  if (token == kTokenCommand) {
    int32_t start = 0;
    uint16_t group = 0;
    payload->GetPosition(&start);
    // Looks ahead at the group and then restores the position, so a packet of another group
    // reaches the owner with its payload unread after the token.
    const bool command = payload->GetU16(&group) == S_OK && group == kGroup;
    payload->SetPosition(start);
    if (command) {
      uint16_t type = 0, flags = 0, extension = 0;
      uint32_t requestId = 0;
      HRESULT hr = payload->GetU16(&group) == S_OK && payload->GetU16(&type) == S_OK &&
                           payload->GetU16(&flags) == S_OK &&
                           payload->GetU32(&requestId) == S_OK &&
                           (!(flags & kExtensionFlag) ||
                            (payload->GetU16(&extension) == S_OK &&
                             payload->SkipBytes(extension) == S_OK))
                       ? ProcessYIRKemo(type, payload)
                       : E_FAIL;
      // A failure ends the connection, unless the owner already ended it meanwhile.
      if (FAILED(hr) && m_state != WoxState_Offline) ResetWithResult(hr);
      return S_OK;
    }
  } else if (token == kTokenLogoff || token == kTokenLogoffAlt) {
    // Only remembered here; the packet still goes to the owner, and the coming disconnect is then
    // treated as final rather than retried.
    m_hostClosing = true;
  }
  if (m_owner) m_owner->ProcessPacket(token, payload);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Connection commands

HRESULT TWoxConnection::ProcessYIRKemo(uint16_t type, IBuffer* data) {
  // Commands are valid only if the host announced itself at sign-on; ProcessData turns this
  // failure into the end of the connection.
  if (!m_yir) return E_FAIL;
  switch (type) {
    case kConfigure:
      return OnConfigureKemo(data);
    case kSession:
      return OnSessionKemo(data);
    case kPause:
      return Pause();
    case kResume:
      // Only ends a pause. A reconnecting session resumes through its session token instead.
      return m_state == WoxState_Paused ? Resume() : E_FAIL;
    default:
      return E_FAIL;
  }
}

HRESULT TWoxConnection::OnConfigureKemo(IBuffer* data) {
  for (;;) {
    uint16_t tag = 0, length = 0;
    int32_t remaining = 0;
    data->GetRemainingBytes(&remaining);
    // Fewer than four bytes cannot hold a tag and a length. A cut-off tail ends the list quietly
    // with success; only an item that cannot be applied fails the command.
    if (remaining < 4 || data->GetU16(&tag) != S_OK || data->GetU16(&length) != S_OK) {
      return S_OK;
    }
    if (tag != kTlvConfig) {
      if (data->SkipBytes(length) != S_OK) return S_OK;
      continue;
    }
    CComPtr<IBuffer> item;
    if (data->GetBuffer(length, &item) != S_OK) return S_OK;
    if (FAILED(ApplyConfigurationItem(item))) return E_FAIL;
  }
}

HRESULT TWoxConnection::ApplyConfigurationItem(IBuffer* item) {
  uint8_t nameLength = 0, valueLength = 0;
  uint8_t* name = nullptr;
  uint8_t* value = nullptr;
  if (item->GetU08(&nameLength) != S_OK || item->GetPointer(nameLength, &name) != S_OK ||
      item->GetU08(&valueLength) != S_OK || item->GetPointer(valueLength, &value) != S_OK) {
    return E_FAIL;
  }
  const bool bufferSize = SameName(name, nameLength, kBufferSizeName);
  const bool keepalive = SameName(name, nameLength, kKeepaliveName);
  // Unknown names are skipped before their value is parsed, so they may carry text that is not a
  // number.
  if (!bufferSize && !keepalive) return S_OK;
  int32_t number = 0;
  if (!ParseDecimal(value, valueLength, &number)) return E_FAIL;
  const HRESULT hr = bufferSize ? m_stream->SetDataBufferCapacity(static_cast<uint32_t>(number))
                                : m_stream->SetKeepaliveInterval(number);
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT TWoxConnection::OnSessionKemo(IBuffer* data) {
  int32_t remaining = 0;
  if (data->GetRemainingBytes(&remaining) != S_OK || remaining <= 0) return E_POINTER;
  CComPtr<ITlvBlock> block;
  HRESULT hr = data->GetTlvBlock(&block);
  if (FAILED(hr)) return hr;
  // The steps run in order; the first that fails ends the command.
  if (m_state == WoxState_Reconnecting && Present(block, kTlvPosition)) {
    uint32_t position = 0;
    if (block->GetValueAsUnsignedInteger(kTlvPosition, &position) != S_OK) return E_FAIL;
    // Must precede the token step: that one calls Resume, which sends the queued packets, and the
    // older frames have to reach the host before them.
    hr = RetransmitData(static_cast<uint16_t>(position));
    if (FAILED(hr)) return hr;
  }
  if (Present(block, kTlvSessionToken)) {
    CComPtr<IBuffer> token;
    if (block->GetValueAsBuffer(kTlvSessionToken, &token) != S_OK) return E_FAIL;
    hr = OnSessionToken(token);
    if (FAILED(hr)) return hr;
  }
  // A token step that succeeded leaves the state online, so a command with both a token and a
  // redirect is refused here.
  if (Present(block, kTlvRedirect)) {
    if (m_state != WoxState_Paused && m_state != WoxState_Identifying &&
        m_state != WoxState_Reconnecting) {
      return E_UNEXPECTED;
    }
    QUIB::TBstr target;
    if (block->GetValueAsString(kTlvRedirect, target.GetBstrPtr()) != S_OK) return E_FAIL;
    hr = OnRedirectKemo(target.GetString());
    if (FAILED(hr)) return hr;
  }
  if (Present(block, kTlvTicketRequest)) {
    if (!StateIs(WoxState_Paused, WoxState_Reconnecting)) return E_UNEXPECTED;
    hr = SendTicketOnReconnect();
  }
  return hr;
}

HRESULT TWoxConnection::OnSessionToken(IBuffer* token) {
  // Dropped before the online notification, so a new ticket that the owner sets from within it is
  // kept.
  m_ticket.Release();
  const bool same = m_sessionToken && m_sessionToken->IsEqual(token) == ZOLT_YES;
  if (!same) {
    // A different token while an earlier session waits to resume means that the host no longer has
    // that session; its queued packets must not enter a new one.
    if (StateIs(WoxState_Paused, WoxState_Reconnecting)) return WOX_E_SESSION_LOST;
    CComPtr<IBuffer> copy;
    // A private copy, so wiping the stored token later leaves the command's buffer alone.
    if (CopyBuffer(token, &copy) != S_OK) return E_FAIL;
    ZoltWipeBuffer(m_sessionToken);
    m_sessionToken = copy;
    SetState(WoxState_Online);
    return S_OK;
  }
  // The same token is only meaningful as the answer to a resumption, not when already online.
  if (m_state == WoxState_Online) return E_UNEXPECTED;
  return Resume();
}

HRESULT TWoxConnection::OnRedirectKemo(const char16_t* target) {
  QUIB::TBstr host;
  const int32_t port = QuibInetParse(target, m_port, host, nullptr);
  if (host.IsEmpty()) return E_FAIL;
  m_host = host;
  // The SSL check now expects the new host's name.
  m_certificateName = host;
  m_port = port;
  // A paused session can move only with a ticket to show the new host. While identifying there is
  // no session to carry over, so none is required.
  if (m_state == WoxState_Paused && !m_ticket) return WOX_E_NO_TICKET;
  return EstablishNewConnection();
}

HRESULT TWoxConnection::RetransmitData(uint16_t hostReceived) {
  if (!m_previousStream || !m_stream) return WOX_E_RETRANSMIT;
  const HRESULT hr =
      m_previousStream->Retransmit(m_stream, static_cast<uint16_t>(hostReceived + 1));
  return FAILED(hr) ? WOX_E_RETRANSMIT : S_OK;
}

HRESULT TWoxConnection::Pause() {
  if (m_state != WoxState_Online) return E_UNEXPECTED;
  // Set before the ready command goes out, so packets sent from the owner's callback are queued
  // instead of following it on this stream.
  SetState(WoxState_Paused);
  return m_ticket ? SendCommand(kReady, nullptr) : S_OK;
}

HRESULT TWoxConnection::Resume() {
  // The queue is emptied in order while the state still holds back new sends; going online first
  // would let newer packets overtake older ones.
  while (!m_queue.IsEmpty()) {
    IBuffer* packet = static_cast<IBuffer*>(m_queue.GetAt(0));
    // Taken out before sending, so this loop alone owns the reference and ClearQueue cannot
    // release it again after a failure.
    m_queue.RemoveAt(0);
    const HRESULT hr = m_stream ? m_stream->SendData(packet) : E_UNEXPECTED;
    packet->Release();
    if (FAILED(hr)) return WOX_E_RESUME;
  }
  SetState(WoxState_Online);
  return S_OK;
}

// Writes the 12-byte header that ProcessData parses: token, group, type, flags, then a 32-bit
// request id of 0. The flags lack the extension bit, so the data follows directly.
HRESULT TWoxConnection::SendCommand(uint16_t type, IBuffer* data) {
  if (!m_stream) return E_UNEXPECTED;
  CComPtr<IBuffer> packet;
  if (CreateBuffer(&packet) != S_OK || packet->PutU16(kTokenCommand) != S_OK ||
      packet->PutU16(kGroup) != S_OK || packet->PutU16(type) != S_OK ||
      packet->PutU16(kCommandFlags) != S_OK || packet->PutU32(0) != S_OK ||
      (data && FAILED(packet->PutBuffer(data)))) {
    return E_FAIL;
  }
  const HRESULT hr = m_stream->SendData(packet);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TWoxConnection::SendIdentifyKemo() {
  CComPtr<IBuffer> data;
  if (CreateBuffer(&data) != S_OK || KemoPutEmptyTlv(data, kTlvEmpty) != S_OK ||
      KemoPutTlv(data, kTlvName, sizeof kClientName - 1, kClientName) != S_OK) {
    return E_FAIL;
  }
  // The token is offered only to continue an interrupted session; a first identify goes without
  // it.
  const bool resuming = StateIs(WoxState_Paused, WoxState_Reconnecting);
  if (m_sessionToken && resuming && KemoPutBufferTlv(data, kTlvSessionToken, m_sessionToken) != S_OK) {
    return E_FAIL;
  }
  if (m_state == WoxState_Reconnecting && m_retransmit && m_previousStream) {
    uint16_t received = 0, oldest = 0;
    if (m_previousStream->GetLastReceivedSeqNum(&received) != S_OK ||
        m_previousStream->GetFirstBufferedSeqNum(&oldest) != S_OK ||
        data->PutU16(kTlvPosition) != S_OK || data->PutU16(4) != S_OK ||
        data->PutU16(received) != S_OK || data->PutU16(static_cast<uint16_t>(oldest - 1)) != S_OK) {
      return E_FAIL;
    }
  }
  if (m_retransmit && PutItem(data, kBufferSizeName, "0") != S_OK) return E_FAIL;
  return SendCommand(kIdentify, data);
}

// Answers the host's ticket request with a second identify command that carries nothing but the
// ticket.
HRESULT TWoxConnection::SendTicketOnReconnect() {
  if (!m_ticket) return E_FAIL;
  CComPtr<IBuffer> data;
  if (CreateBuffer(&data) != S_OK || KemoPutBufferTlv(data, kTlvTicket, m_ticket) != S_OK) {
    return E_FAIL;
  }
  return SendCommand(kIdentify, data);
}

// ---------------------------------------------------------------------------------------
// Retry

HRESULT TWoxConnection::OnRetry(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  // S_FALSE rather than S_OK because a started attempt is still open: OnConnect stops the retry,
  // or HandleAbnormalDisconnect reports the failure.
  return FAILED(EstablishNewConnection()) ? E_FAIL : S_FALSE;
}

HRESULT TWoxConnection::OnTimeout(IAutoRetry* /*retry*/, IUnknown* /*context*/) {
  CComPtr<IWoxConnection> hold(this);
  // Reports the error of the latest break, which m_lastError has kept through the attempts.
  ResetAndNotify(m_lastError);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// State

void TWoxConnection::ClearQueue() {
  // Each entry holds the reference that SendPacket detached, and RemoveAll would not release it.
  for (int i = 0; i < m_queue.GetCount(); ++i) static_cast<IBuffer*>(m_queue.GetAt(i))->Release();
  m_queue.RemoveAll();
}

void TWoxConnection::Reset() {
  DropStream(true);
  m_retry->Stop();
  ClearQueue();
  m_yir = false;
  m_retransmit = true;
  m_hostClosing = false;
  // Written directly, without telling the owner; ResetAndNotify does that after the cleanup, so
  // the owner can call Connect again from its callback.
  m_state = WoxState_Offline;
  m_host.Empty();
  m_certificateName.Empty();
  m_port = 0;
  m_flags = 0;
  m_ticket.Release();
  ZoltWipeBuffer(m_sessionToken);
  m_sessionToken.Release();
}

void TWoxConnection::ResetAndNotify(IError* error) {
  // Own reference, so the error outlives whatever the cleanup releases.
  CComPtr<IError> reported(error);
  Reset();
  SetState(WoxState_Offline, reported);
}

void TWoxConnection::ResetWithResult(HRESULT hr) { ResetAndNotify(CreateError(hr)); }

// The state is stored before the owner is called, so calls made from the callback meet the new
// state. The owner may disconnect there, so code that goes on afterwards must look at m_state
// again.
void TWoxConnection::SetState(WoxState state, IError* error) {
  m_state = state;
  if (m_owner) m_owner->OnStateChange(this, state, error);
}

}  // namespace ZOLT
