// ZOLT::TWoxSession: connection and channel callbacks and the received packets.
#include "core/signon/wox_session.h"
#include "core/signon/wox_session_internal.h"

using KVET::CComPtr;

namespace ZOLT {

using namespace wox_detail;

// Connection and channel callbacks.

HRESULT TWoxSession::OnStateChange(IWoxConnection* connection, WoxState state, IError* error) {
  // DropConnection clears m_connection before it disconnects, so a late report from a connection
  // already let go fails this test and cannot disturb the session.
  if (connection != m_connection) return S_OK;
  // Listeners told of the change may release the session, and CompleteDisconnect may drop the
  // connection. Both are held until the callback returns.
  CComPtr<IWoxSession> keep(this);
  CComPtr<IWoxConnection> keepConnection(connection);
  switch (state) {
    case WoxState_Online:
      // The connection being online does not mean the user is signed on. During the first connect
      // it is the cue to start the login; after a pause or reconnect the session goes straight
      // back online. In other states the report is ignored.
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
      // Losing the line during a sign-off is the end being waited for, so it completes the
      // disconnect instead of starting a reconnect.
      if (m_state == WoxState_SigningOff) {
        CompleteDisconnect(error);
        return S_OK;
      }
      // Ticket requests pause while the line is down; the return to Online starts them afresh.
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
  // The box sees each packet first. S_FALSE means it did not take the packet, which is then
  // rewound and dispatched as a plain one. Packets it decodes come back through
  // OnSecurePacketReceived.
  if (m_box) {
    int32_t position = 0;
    payload->GetPosition(&position);
    HRESULT hr = m_box->ProcessPacket(token, payload);
    if (hr != S_FALSE) return hr;
    payload->SetPosition(position);
  }
  // Without the box, a packet counts as secure when the session runs over SSL. The mark reaches
  // receivers in KemoHeaderInfo.
  return DispatchPacket(token, payload, (m_flags & WoxSessionFlags_Ssl) != 0);
}

HRESULT TWoxSession::OnHandshakeComplete(IBlackBox* /*box*/) {
  CComPtr<IWoxSession> keep(this);
  // Set before listeners hear of the new state and before requests advance, so that both find the
  // channel ready.
  m_secureReady = true;
  SetState(WoxState_LoggingIn);
  // A ticket login sends no login request here; its granted ticket is presented instead.
  if (!(m_flags & WoxSessionFlags_TicketLogin)) return SendLoginRequest();
  AdvanceTunSvcReqs(kStageGranted);  // granted tickets go to the host now
  return S_OK;
}

HRESULT TWoxSession::OnHandshakeError(IBlackBox* /*box*/, IError* error) {
  CComPtr<IWoxSession> keep(this);
  // The error is kept in m_disconnectError and reaches listeners when CompleteDisconnect reports
  // Offline.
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
      // Dropped during a sign-off. Packets with the SX token still pass then, because the host
      // event that ends the sign-off can arrive in one.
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
      // Tokens the session has no use for go to the listeners unchanged.
      NotifyPacket(token, payload);
      return S_OK;
  }
}

// Sends back a copy of the unread bytes. An empty heartbeat is answered with an empty body, and
// bytes is then never used.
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
    // Each listener reads from the same starting point, whatever the one before it consumed.
    if (payload) payload->SetPosition(position);
    listener->OnPacketReceived(this, token, payload);
  });
}

HRESULT TWoxSession::OnKemoPacket(IBuffer* payload, bool secure) {
  TKemoHeader header;
  if (header.Load(payload) != S_OK) return E_FAIL;
  bool handled = false;
  HRESULT hr = HandleSessionKemo(header, payload, &handled);
  // The flag decides, not the result: a session packet whose handler failed returns that failure
  // and is not offered to streams or listeners.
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
  // Handled here only during a sign-off. Event 1 lets the disconnect go ahead at once, ahead of
  // the timer; for another value the data is rewound and the packet is routed like any other.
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
  // Runs once the challenge and identifier are both stored, and before the login request goes out.
  ComputeDigest();
  return SendLoginRequest();
}

// Results 1 and 12 give a full sign-on, 3, 4 and 9 go online without the completing steps, and 10
// asks the listeners for a password. Any other value is a refusal, with the result carried as the
// error's subcode.
HRESULT TWoxSession::OnLoginResponse(IBuffer* data) {
  uint8_t result = 0;
  uint32_t unused = 0;
  if (data->GetU08(&result) != S_OK || data->GetU32(&unused) != S_OK) return E_FAIL;
  switch (result) {
    case 1:
    case 12: {
      CComPtr<ITlvBlock> block;
      char16_t* name = nullptr;
      // The name is optional: if the block or the name is absent, the sign-on still goes ahead.
      // The host's form replaces the stored one only when QuibCompareNormal finds them different,
      // with an unset name compared as an empty string.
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
    // Sent before listeners hear Online, so packets they send in response come after it.
    SendPacket(kTokenComplete, nullptr);
    RequestReconnectTicket();
  }
  SetState(WoxState_Online);
  return S_OK;
}

// The three types share two length-prefixed fields and differ in the tail: Auth has two more
// bytes, Retry a 16-bit word, Next nothing. The tail is discarded, but a packet without it is
// rejected.
HRESULT TWoxSession::OnSecurIdRequest(uint16_t type, IBuffer* data) {
  uint8_t extra[2] = {};
  uint16_t unused = 0;
  bool ok = ReadCapped(data, sizeof m_securIdA, &m_securIdALength, m_securIdA) &&
            ReadCapped(data, sizeof m_securIdB, &m_securIdBLength, m_securIdB);
  if (ok && type == kTypeSecurIdAuth) ok = data->GetBlock(2, extra) == S_OK;
  if (ok && type == kTypeSecurIdRetry) ok = data->GetU16(&unused) == S_OK;
  if (!ok) return E_FAIL;
  // Set only after the whole packet has been read, so a short one leaves the earlier kind in
  // place. Reset returns it to 0.
  m_securIdKind = type == kTypeSecurIdAuth ? 1 : type == kTypeSecurIdNext ? 2 : 3;
  const bool nextCode = type == kTypeSecurIdNext;
  m_listeners.ForEach(
      [&](IWoxSessionListener* listener) { listener->OnSecurIdKeyRequired(this, nextCode); });
  return S_OK;
}

// The request id selects the context. 0x80000005 is a host command: a new internal context holds
// the id and low becomes 0. 0x00030007 has a nonzero upper half, so the pending request supplies
// the context and low is 7. 0x00000007 is unsolicited: no context, and low is 7.
HRESULT TWoxSession::RouteKemo(const TKemoHeader& header, IBuffer* data, bool secure) {
  KemoHeaderInfo info{header.group, header.type, header.flags, secure, header.Extension()};
  const uint32_t id = header.requestId;
  uint16_t low = static_cast<uint16_t>(id & 0xFFFF);
  CComPtr<IUnknown> context;
  // Tested first, because the top bit also makes the upper half nonzero and the id would otherwise
  // be looked up as a pending request.
  if (id & 0x80000000u) {
    context = static_cast<IWoxInternalContext*>(new TInternalContext(id));
    low = 0;
  } else if ((id >> 16) != 0 && header.group != kGroupReservation) {
    CComPtr<IUnknown> found;
    if (m_mapper->LookupRequest(id, &found) != S_OK) return S_OK;  // not pending: dropped
    // Takes its own reference, so the context outlives the removal of the request below.
    context = static_cast<TRequestRecord*>(found.Get())->context;
    // More answers will follow under the same id, so the request stays pending; the answer without
    // this flag closes it. Both happen before delivery, so the receiver finds the mapper up to
    // date.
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
  // A stream registered for the group takes its packets exclusively. If it has no owner the packet
  // goes nowhere, not to the listeners.
  auto stream = m_streams.find(info.group);
  if (stream != m_streams.end()) {
    // Holds the stream during the call, since its owner may close it in response.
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

// Reports an unanswered request along the same path as an answer: to the stream of its group if
// there is one, otherwise to the listeners. The type is the low half of the id, so 0x00030006
// gives type 6.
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

// Both forms end in BeginDisconnect with the host's text as the error message. The plain form is
// text to the end of the packet; the encoded form starts with a length that counts the encoding
// word and the text.
HRESULT TWoxSession::OnHostLogoff(IBuffer* payload, bool encoded) {
  int32_t remaining = 0;
  payload->GetRemainingBytes(&remaining);
  const char16_t* charset = nullptr;
  if (encoded) {
    uint8_t length = 0;
    uint16_t word = 0;
    // remaining was taken before the length byte and the word were read, hence the 3. With 23
    // bytes remaining and a length of 20, the 20 bytes left cover the 18 of text. A length below 2
    // could not hold the word and would make the text size negative.
    if (payload->GetU08(&length) != S_OK || length < 2 || payload->GetU16(&word) != S_OK ||
        remaining - 3 < length - 2) {
      return E_FAIL;
    }
    remaining = length - 2;
    // The top five bits of the word choose the charset: 0x4003 masks to 0x4000, which is utf-8.
    // Other values leave charset null and the text is read by GetStringData.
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
  // S_FALSE tells the caller that this connection takes no reconnect ticket; it is not a failure.
  if (m_connection->IsYIR() != S_OK) return S_FALSE;
  // Stopped first, so a run already under way is replaced and the attempts are counted afresh.
  m_ticketRetry->Stop();
  return m_ticketRetry->Start(nullptr);
}

HRESULT TWoxSession::SendTicketRequest() {
  CComPtr<IBuffer> body;
  // Type 3 asks for a ticket, and OnTicketPacket expects type 4 in reply. After the name come
  // eight fields, 14 bytes in all, each zero.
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
  // Worked out before name is freed, because the comparison reads it.
  const bool ours = ok && type == 4 && name && QuibCompareString(name, u"YIR") == 0;
  QuibFreeString(name);
  if (!ok) return E_FAIL;
  // A well-formed ticket packet meant for someone else is rewound and passed to the listeners
  // whole.
  if (m_connection->IsYIR() != S_OK || !ours) {
    payload->SetPosition(position);
    NotifyPacket(kTokenTicket, payload);
    return S_OK;
  }
  // The ticket has arrived, so no further requests are sent.
  m_ticketRetry->Stop();
  // Rewound so that the connection gets the ticket from its first byte.
  ticket->SetPosition(0);
  return m_connection->SetTicket(ticket);
}

HRESULT TWoxSession::OnRetry(IAutoRetry* retry, IUnknown* /*context*/) {
  // Both retries report to this one callback and are told apart by pointer.
  if (retry == m_ticketRetry) return SendTicketRequest();
  if (retry == m_gatewayRetry) return SendGatewayRequest();
  return S_OK;
}

HRESULT TWoxSession::OnTimeout(IAutoRetry* retry, IUnknown* /*context*/) {
  CComPtr<IWoxSession> keep(this);
  // Only gateway discovery gives up here. When the ticket retry runs out, the session simply stays
  // as it is, without a new ticket.
  if (retry == m_gatewayRetry && m_state == WoxState_TunnelDiscovery) EndDiscovery(true);
  return S_OK;
}

// Screen-name switch and sign-off.

HRESULT TWoxSession::PrepareSwitchScreenName() {
  if (m_state != WoxState_Online && m_state != WoxState_Reconnecting &&
      m_state != WoxState_Paused) {
    return E_UNEXPECTED;
  }
  // Sent before anything is changed, so a failed send leaves the session as it was.
  HRESULT hr = SendPacket(kTokenSwitch, nullptr);
  if (FAILED(hr)) return hr;
  AbortPendingOperations(nullptr);
  // AbortPendingOperations stops the sign-off timer but not this one, so it is stopped here before
  // its new start.
  m_screenNameTimer->Stop();
  m_screenNameTimer->Start(kSwitchWaitMs, false);
  // The state is shared with SignOff; OnSwitchAnswer relies on it to know that a switch may
  // complete.
  SetState(WoxState_SigningOff);
  return S_OK;
}

HRESULT TWoxSession::OnSwitchAnswer(IBuffer* payload) {
  CComPtr<IWoxSession> keep(this);
  if (m_state == WoxState_SigningOff) {
    m_screenNameTimer->Stop();
    m_signOffTimer->Stop();
    // Keeps the connection but clears the old sign-on, then steps back to ClientInfoSent.
    // Listeners get the packet after that, so they already see the new state.
    Reset(true);
    SetState(WoxState_ClientInfoSent);
  }
  NotifyPacket(kTokenSwitch, payload);
  return S_OK;
}

HRESULT TWoxSession::SignOff(uint32_t flags) {
  // During discovery there may be no connection yet, and so no disconnect whose completion could
  // report Offline; it is reported directly.
  if (m_state == WoxState_TunnelDiscovery && !m_connection) {
    EndDiscovery(false);
    SetState(WoxState_Offline);
    return S_OK;
  }
  if (!m_connection) return S_FALSE;
  CComPtr<IWoxSession> keep(this);
  // Waiting makes sense only if the host can answer: not while the line is paused or reconnecting,
  // and not if no logoff packet goes out.
  const bool wait = m_state != WoxState_Reconnecting && m_state != WoxState_Paused &&
                    !(flags & (WoxSignOffFlags_NoWait | WoxSignOffFlags_NoLogoffPacket));
  bool sent = false;
  if (!(flags & WoxSignOffFlags_NoLogoffPacket)) sent = SUCCEEDED(SendPacket(kTokenLogoff, nullptr));
  // If the packet could not be sent, the session disconnects at once instead of waiting for an
  // answer.
  if (sent && wait) {
    m_signOffTimer->Stop();
    m_signOffTimer->Start(kSignOffWaitMs, false);
    SetState(WoxState_SigningOff);
    return S_OK;
  }
  HRESULT hr = BeginDisconnect(nullptr);
  // S_FALSE means a disconnect is already running, which counts as success for the caller.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TWoxSession::OnTimer(ITimer* timer) {
  CComPtr<IWoxSession> keep(this);
  if (timer == m_signOffTimer) {
    // Running out of time in a sign-off is not an error, so null is passed, while a failed switch
    // carries one.
    BeginDisconnect(nullptr);
  } else if (timer == m_screenNameTimer) {
    BeginDisconnect(MakeError(ErrorCategory_WoxSession, WoxSessionError_SSNFailure));
  }
  return S_OK;
}

// m_disconnectError doubles as the mark that a disconnect is under way. The first cause stays and
// later calls return S_FALSE. A disconnect without an error stores one of category None, so the
// mark is set then too.
HRESULT TWoxSession::BeginDisconnect(IError* error) {
  if (!m_connection) return E_UNEXPECTED;
  if (m_disconnectError) return S_FALSE;
  m_disconnectError = error ? CComPtr<IError>(error) : MakeError(ErrorCategory_None, 0);
  if (!m_disconnectError) return E_FAIL;
  // Disconnect may report back before it returns, and CompleteDisconnect would then drop the
  // member's reference; this one keeps the connection alive.
  CComPtr<IWoxConnection> connection(m_connection);
  connection->Disconnect();  // its state 0 completes the disconnect
  return S_OK;
}

// A cause stored by BeginDisconnect wins over the connection's own error, and category None
// becomes a null error. If the session had not asked to disconnect, the connection's error is
// used, or UnexpectedClose if it gave none.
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
  // Clears m_disconnectError, but final holds its own reference. Offline is announced last, so
  // listeners find the session already cleared.
  Reset(false);
  SetState(WoxState_Offline, final);
}

// Every end of the session and every screen-name switch: nothing waits any longer.
void TWoxSession::AbortPendingOperations(IError* error) {
  m_ticketRetry->Stop();
  m_signOffTimer->Stop();
  // Requests still pending are given up, so later answers with their ids find no match in
  // RouteKemo and are dropped.
  m_mapper->PurgeRequests(true);
  DenyTunSvcReqs(error, nullptr);
}

void TWoxSession::Reset(bool keepConnection) {
  m_agent.Release();
  m_secureReady = false;
  m_serviceTicketCommandSent = false;
  m_disconnectError.Release();
  m_securIdKind = 0;
  // The ticket belongs to the sign-on that is ending, so it is withdrawn even when the connection
  // is kept for a switch.
  if (m_connection) m_connection->SetTicket(nullptr);
  if (!keepConnection) DropConnection();
}

void TWoxSession::DropConnection() {
  if (!m_connection) return;
  CComPtr<IWoxConnection> connection;
  // Takes over the member's reference, leaving m_connection null before any call goes out. A
  // callback during Disconnect then fails the test in OnStateChange, and clearing the owner first
  // cuts the link from the other side.
  connection.Attach(m_connection.Detach());
  connection->SetOwner(nullptr);
  connection->Disconnect();
}

void TWoxSession::SetState(WoxState state, IError* error) {
  CComPtr<IWoxSession> keep(this);
  // Stored before the listeners are called, so one that asks for the state or acts on the session
  // sees the new value. A state equal to the current one is announced again.
  m_state = state;
  m_listeners.ForEach(
      [&](IWoxSessionListener* listener) { listener->OnStateChange(this, state, error); });
}

}  // namespace ZOLT
