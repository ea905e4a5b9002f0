// TSession: the state machine over time - sign-on through an authorizer and the primary
// connection, following that connection to online, automatic reconnect, sign-off,
// clean-up, and the resumed and accelerated sign-ons.
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/session/session.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {

constexpr int32_t kSocketHostClosed = 6;
// This code is missing from kRetriedAuthorizerCodes because it is decided by subcode:
// IsRetriedError retries it with subcode 6 and refuses it with any other.
constexpr int32_t kAuthorizerError = 3;
constexpr int32_t kClientInfoYutForm = 1;

// Errors after which an automatic reconnect is tried, by category.
constexpr int32_t kRetriedAuthorizerCodes[] = {2, 12, 13, 18, 19, 20, 21, 26};
// kSocketHostClosed is in this list, which OnPrimaryLost relies on when it makes up an error for a
// loss without one.
constexpr int32_t kRetriedSocketCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 16, 17, 21, 30};

template <size_t N>
bool Contains(const int32_t (&codes)[N], int32_t code) {
  for (int32_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

// Decides whether a reconnect may follow an error, which must not be null. An error whose category
// or code cannot be read counts as final, as does any category other than authorizer and socket.
// For example, socket code 8 is retried and socket code 9 is not.
bool TSession::IsRetriedError(IError* error) {
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  if (FAILED(error->GetCategory(&category)) || FAILED(error->GetCode(&code))) return false;
  if (category == ErrorCategory_Authorizer && code == kAuthorizerError) {
    // The login server closed its link before any answer: no refusal, so it is
    // retried like a lost link.
    int32_t subcode = 0;
    return SUCCEEDED(error->GetSubcode(&subcode)) && subcode == kSocketHostClosed;
  }
  if (category == ErrorCategory_Authorizer) return Contains(kRetriedAuthorizerCodes, code);
  if (category == ErrorCategory_Socket) return Contains(kRetriedSocketCodes, code);
  return false;
}

namespace {

bool IsSocketError(IError* error) {
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  return SUCCEEDED(error->GetCategory(&category)) && SUCCEEDED(error->GetCode(&code)) &&
         category == ErrorCategory_Socket && code != 0;
}

// The states from which a sign-on may start: nothing running, a retry waiting, or a session paused
// for resume. In any other state a sign-on is already under way, online or ending.
bool IsSignOnState(ConnectionState state) {
  return state == ConnectionState_Offline || state == ConnectionState_ReconnectPending ||
         state == ConnectionState_Paused;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Sign-on

HRESULT TSession::SignOn(const char16_t* name, const char16_t* password) {
  return SignOnWithPassword(name, password, false);
}

HRESULT TSession::SignOnWithStoredPassword(const char16_t* name, const char16_t* storedPassword) {
  return SignOnWithPassword(name, storedPassword, true);
}

HRESULT TSession::SignOnWithPassword(const char16_t* name, const char16_t* password, bool stored) {
  // Resume (state 700) or accelerated reconnect (state 50) with the kept authorizer.
  if (!name && !password &&
      (m_state == ConnectionState_Paused || m_state == ConnectionState_ReconnectPending)) {
    if (m_state == ConnectionState_ReconnectPending) m_transaction.accelerated = true;
    return SignOnEx(nullptr);
  }
  if (m_flags & SessionFlags_EnterpriseConfiguration) {
    return SignonWithZeqConfiguration(name, password, nullptr, stored);
  }
  if (!IsSignOnState(m_state)) return S_FALSE;  // busy: leave the running authorizer alone
  // A kept authorizer is used again if it is a standard one; otherwise a new one is made. The new
  // one does not replace m_authorizer until SignOnEx has passed its state checks.
  KVET::CComQIPtr<IStandardAuthorizer, &IID_IStandardAuthorizer> standard(
      static_cast<IUnknown*>(m_authorizer.Get()));
  if (!standard) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IStandardAuthorizer,
                                          reinterpret_cast<void**>(&standard));
    if (FAILED(hr) || !standard) return E_FAIL;
  }
  standard->SetConfiguration(m_serviceHost.GetString(), m_servicePort,
                             reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()), m_flags);
  if (FAILED(standard->SetUsername(name))) return E_FAIL;
  // Stored and plain passwords take different setters, because the authorizer has to know which
  // form it was given.
  HRESULT hr = stored ? standard->SetStoredPassword(password) : standard->SetPassword(password);
  if (FAILED(hr)) return E_FAIL;
  return SignOnEx(standard);
}

// Gate for both ways of signing on. S_OK alone means that the transaction has begun; S_FALSE means
// busy and would pass a SUCCEEDED test, so callers compare with S_OK.
HRESULT TSession::StartSignon() {
  if (m_clientName.IsEmpty()) return ZOLT_E_NO_CLIENT_NAME;
  // A sign-on while one is under way (or while online) is refused: it would clear the
  // records and ask for a new ticket under live connections.
  if (!IsSignOnState(m_state)) return S_FALSE;
  // Failover leads to the enterprise configuration, so it is pointless when the sign-on already
  // uses that. The permission is renewed at each start and used up by the first ticket error or
  // ticket.
  m_failoverAllowed = (m_flags & SessionFlags_EnterpriseFailover) &&
                      !(m_flags & SessionFlags_EnterpriseConfiguration);
  m_transaction.StartTransaction(kTransactionSignOn);
  return S_OK;
}

// Starts the sign-on proper. A null authorizer means the kept one, which is how a resumed or
// accelerated sign-on comes in. After this the answers arrive through OnTicketProgress,
// OnTicketReply and OnTicketError.
HRESULT TSession::SignOnEx(IAuthorizer* authorizer) {
  if (!authorizer && !m_authorizer) return E_INVALIDARG;
  HRESULT hr = StartSignon();
  // Also leaves on S_FALSE, before the records and time bases of a running session are cleared
  // below.
  if (hr != S_OK) return hr;
  m_ownInstanceRecord->Clear();
  m_aggregateRecord->Clear();
  m_assertedInstanceRecord->Clear();
  m_hostTimeBase = 0;
  m_localTimeBase = 0;
  m_upgradeInfo2.Release();
  m_upgradeInfo3.Release();
  // A sign-on started by hand during a waiting reconnect takes over from it: the timer must not
  // ask for a second ticket, and the old first error no longer applies.
  m_autoRetry->Stop();
  m_firstError.Release();
  hr = ChangeState(ConnectionState_Authorizing, 0);
  if (FAILED(hr)) {
    m_transaction.FinishTransaction(kTransactionSignOn);  // refused before it began
    return hr;
  }
  ISession* self = Self();
  m_listeners.ForEach([&](ISessionListener* listener) { listener->OnSessionConnecting(self); });
  if (authorizer) m_authorizer = authorizer;
  // The YUT and web login authorizers take the client identification before the ticket
  // request (the others take it from the sign-on frame).
  KVET::CComPtr<IAuthorizer> asked(m_authorizer);
  KVET::CComQIPtr<IYutAuthorizer, &IID_IYutAuthorizer> yut(asked.Get());
  KVET::CComQIPtr<IOpenAuthorizer, &IID_IOpenAuthorizer> open(asked.Get());
  if (yut) {
    hr = GiveYutClientInfo(yut);
  } else if (open) {
    hr = open->SetClientIdentity(m_clientId, m_major, m_minor, m_point, m_build,
                                 static_cast<int32_t>(m_distribution), m_clientName.GetString(),
                                 m_language.GetString(), m_country.GetString());
  }
  // The local reference in asked keeps the authorizer alive through this call, even if an answer
  // that arrives within it leads to CleanUp, which releases m_authorizer.
  if (SUCCEEDED(hr)) hr = asked->RequestTicket(this, nullptr);
  // Listeners heard the sign-on start: they hear its end too.
  if (FAILED(hr)) CleanUp(MakeError(ErrorCategory_Session, kSessionReasonError));
  return hr;
}

HRESULT TSession::GiveYutClientInfo(IYutAuthorizer* authorizer) {
  KVET::CComPtr<IBuffer> record;
  HRESULT hr = CreateBuffer(&record);
  if (SUCCEEDED(hr)) hr = DumpClientInfo(record, kClientInfoYutForm);
  if (SUCCEEDED(hr)) hr = authorizer->SetClientInfo(record);
  return hr;
}

// Works with a YUT authorizer kept from sign-on. The client information is given again before each
// request, and the answer goes to the caller's requestor instead of this session's ticket
// handlers. The data argument is not used.
HRESULT TSession::RequestYutService(const char16_t* name, IBuffer* /*data*/,
                                    ITicketRequestor* requestor, IUnknown* context) {
  KVET::CComQIPtr<IYutAuthorizer, &IID_IYutAuthorizer> yut(
      static_cast<IUnknown*>(m_authorizer.Get()));
  if (!yut) return E_NOINTERFACE;
  HRESULT hr = GiveYutClientInfo(yut);
  return SUCCEEDED(hr) ? yut->RequestTicket2(requestor, name, context) : hr;
}

// Lets the configuration agent carry out the sign-on; a host or a URL has to be set. A non-null
// cause marks a call from Failover, whose caller deals with the error itself.
HRESULT TSession::SignonWithZeqConfiguration(const char16_t* name, const char16_t* password,
                                             IError* cause, bool stored) {
  if (m_configHost.IsEmpty() && m_configUrl.IsEmpty()) return E_UNEXPECTED;
  // The agent is made on first use and kept. It is stored only once it has shown the internal
  // interface, so a failed attempt leaves m_agent null and the next call tries again.
  if (!m_agent) {
    KVET::CComPtr<IEnterpriseConfigAgent> made;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_EnterpriseConfigAgent, IID_IEnterpriseConfigAgent,
                                          reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    KVET::CComQIPtr<IEnterpriseConfigAgentInternal, &IID_IEnterpriseConfigAgentInternal> agent(
        made.Get());
    if (!agent) return E_UNEXPECTED;
    m_agent = agent;
  }
  // Empty strings are passed as null, which tells the agent that a host or URL is absent. This
  // runs before StartSignon, so a refused configuration leaves no transaction open.
  HRESULT hr = m_agent->SetConfiguration(
      m_configHost.IsEmpty() ? nullptr : m_configHost.GetString(), m_configPort,
      m_configUrl.IsEmpty() ? nullptr : m_configUrl.GetString(),
      reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()), 0);
  if (FAILED(hr)) return hr;
  hr = StartSignon();
  if (hr != S_OK) return hr;
  hr = ChangeState2(ConnectionState_FetchingConfiguration, cause);
  if (SUCCEEDED(hr)) {
    hr = m_agent->SignOn(Self(), name, password, stored ? EnterpriseSignOnFlags_StoredPassword : 0,
                         m_flags, nullptr);
  }
  // The agent reports nothing after a failed start: the sign-on ends here (a failover
  // is ended by the error that caused it).
  if (FAILED(hr) && !cause) CleanUp(MakeError(ErrorCategory_Session, kSessionReasonError));
  return hr;
}

// ---------------------------------------------------------------------------------
// The authorizer's answers

HRESULT TSession::OnTicketProgress(IUnknown*, TicketProgress progress) {
  // Authorizer answers count only during a sign-on transaction. SignOff switches the type, so an
  // answer that was still on its way cannot move a session that is being ended.
  if (m_transaction.type != kTransactionSignOn) return S_OK;
  if (progress == TicketProgress_Started) ChangeState(ConnectionState_Authorizing, 0);
  if (progress == TicketProgress_Exchanging) ChangeState(ConnectionState_Connected, 0);
  return S_OK;
}

HRESULT TSession::OnTokenKeyRequired(IUnknown*, const char16_t* prompt, uint32_t retry) {
  if (m_transaction.type != kTransactionSignOn) return S_OK;
  ChangeState(ConnectionState_TokenKeyRequired, 0);
  return PostTokenKeyRequired(prompt, retry);
}

HRESULT TSession::OnPasswordRequired(IUnknown*) { return E_NOTIMPL; }

// Copies the optional values of the ticket into the session. A value missing from the ticket
// leaves its member as it was; CleanUp resets these members when the session goes offline.
void TSession::ReadTicketData(ITicket* ticket) {
  KVET::CComPtr<ITlvBlock> tlvs;
  if (FAILED(ticket->GetTlvBlock(&tlvs)) || !tlvs) return;
  char16_t* text = nullptr;
  // The comparison with S_OK is deliberate: S_FALSE would pass SUCCEEDED. The returned string
  // belongs to this method and is freed after the assignment.
  if (tlvs->IsTagPresent(TICKET_TLV_PASSWORD_URL) == S_OK &&
      SUCCEEDED(tlvs->GetValueAsString(TICKET_TLV_PASSWORD_URL, &text))) {
    m_passwordChangeUrl = text;
    QuibFreeString(text);
  }
  uint32_t value = 0;
  if (SUCCEEDED(tlvs->GetValueAsUnsignedInteger(TICKET_TLV_ACCOUNT_FLAGS, &value))) {
    m_accountFlags = value;
  }
  if (SUCCEEDED(tlvs->GetValueAsUnsignedInteger(TICKET_TLV_ACCOUNT_TYPES, &value))) {
    m_accountTypes = value;
  }
  // The pointer still holds the address of the freed URL string, so it is reset before it is used
  // again.
  text = nullptr;
  if (tlvs->IsTagPresent(TICKET_TLV_EMAIL) == S_OK &&
      SUCCEEDED(tlvs->GetValueAsString(TICKET_TLV_EMAIL, &text))) {
    m_emailAddress = text;
    QuibFreeString(text);
  }
}

HRESULT TSession::OnTicketReply(IUnknown*, ITicket* ticket) {
  if (m_transaction.type != kTransactionSignOn) return S_OK;
  if (!ticket) return E_INVALIDARG;
  return HandleTicket(ticket);
}

// Turns a ticket into a running primary connection. Failures end the sign-on through CleanUp, so
// listeners learn of them whatever the authorizer does with the result. The reference in hold
// keeps the session alive if a listener lets go of it meanwhile.
HRESULT TSession::HandleTicket(ITicket* ticket) {
  KVET::CComPtr<ISessionInternal> hold(this);
  // The authorizer has succeeded, so later trouble is no longer a reason to fall back to the
  // enterprise configuration.
  m_failoverAllowed = false;
  if (FAILED(ChangeState(ConnectionState_TicketReceived, 0))) {
    // Uses the error kept in m_spareError, so reporting this failure does not depend on making
    // another object.
    CleanUp(m_spareError);
    return E_OUTOFMEMORY;
  }
  // A reconnect arrives here with the old primary still in place, since AttemptReconnect does not
  // drop it; that connection is then connected again. A first sign-on has none and makes one.
  if (!m_primaryConnection) {
    KVET::CComPtr<IConnectionInternal> made;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                          reinterpret_cast<void**>(&made));
    if (FAILED(hr) || !made ||
        FAILED(made->Init(this, false, (m_flags & SessionFlags_ConnectionExtra) != 0))) {
      // Nothing would move the sign-on on from 300: it ends here, with an error.
      CleanUpWithReason(kSessionReasonError);
      return E_FAIL;
    }
    m_primaryConnection = made;
  }
  ReadTicketData(ticket);
  KVET::CComPtr<ITlvBlock> extra;
  HRESULT hr = CreateAdditionalSignonData(&extra);
  if (FAILED(hr)) {
    CleanUpWithReason(kSessionReasonError);
    return hr;
  }
  // CleanUp detaches m_primaryConnection, which can happen while Connect is still running if the
  // connection reports a failure from inside it. The local reference keeps the object alive until
  // the call returns.
  KVET::CComPtr<IConnectionInternal> connection(m_primaryConnection);
  if (FAILED(
          connection->Connect(ticket, reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()), extra))) {
    CleanUpWithReason(kSessionReasonError);
  }
  return S_OK;
}

HRESULT TSession::OnTicketError(IUnknown*, IError* error) {
  if (m_transaction.type != kTransactionSignOn) return S_OK;
  KVET::CComPtr<ISessionInternal> hold(this);
  KVET::CComPtr<IError> previous;
  if (Failover(error, &previous)) return S_OK;
  // An error remembered by an earlier Failover call is reported in preference to the present one,
  // as it is the original cause. With neither, the spare error stands in, so IsRetriedError and
  // the listeners get an error object.
  IError* reported = previous ? previous.Get() : error ? error : m_spareError.Get();
  KVET::CComPtr<IError> keep(reported);
  if (!AttemptReconnect(reported)) CleanUp(reported);
  return S_OK;
}

bool TSession::Failover(IError* error, IError** previous) {
  // Read before the member is overwritten below, so previous receives the error of an earlier call
  // and not the one passed in now.
  if (m_failoverError) m_failoverError.CopyTo(previous);
  if (!error || !m_failoverAllowed) return false;
  // Cleared before the error is examined, so one sign-on gets at most one chance, even if this
  // error turns out not to be a socket error.
  m_failoverAllowed = false;
  m_failoverError = error;
  if (!IsSocketError(error)) return false;
  KVET::CComQIPtr<IStandardAuthorizer, &IID_IStandardAuthorizer> standard(
      static_cast<IUnknown*>(m_authorizer.Get()));
  if (!standard) return false;
  char16_t* name = nullptr;
  char16_t* stored = nullptr;
  standard->GetUsername(&name);
  standard->GetStoredPassword(&stored);
  const HRESULT hr = SignonWithZeqConfiguration(name, stored, error, true);
  QuibFreeString(name);
  // The password copy is overwritten before its memory is given back. The size is in bytes: 8
  // characters make 16. The null check is needed because the authorizer may have no stored
  // password.
  if (stored) ZoltWipe(stored, QuibStringLen(stored) * sizeof(char16_t));
  QuibFreeString(stored);
  return SUCCEEDED(hr);
}

// ---------------------------------------------------------------------------------
// Following the connections

HRESULT TSession::OnStateChange(IConnectionInternal* connection, ConnectionState state,
                                IError* error) {
  if (!connection) return E_INVALIDARG;
  KVET::CComPtr<ISessionInternal> hold(this);
  KVET::CComPtr<IConnectionInternal> holdConnection(connection);
  // Determined once at the start, because the calls below can lead to CleanUp or a new primary and
  // change the member. Both hold references serve the same purpose for the objects themselves.
  const bool primary = connection == m_primaryConnection.Get();
  if (state == ConnectionState_Offline) {
    if (primary) {
      OnPrimaryLost(error);
    } else {
      QUIB::POSITION pos = m_secondaryConnections.Find(connection);
      // An offline secondary is just forgotten; the session's own state does not change. The
      // lookup may find nothing, since EndConnections unlists a connection before disconnecting
      // it.
      if (pos) m_secondaryConnections.RemoveAt(pos);
    }
    return S_OK;
  }
  // The session follows its primary forward only. If 300 was the last state posted, a report of
  // 300 or less posts nothing. Secondary connections do not alter the session state.
  if (primary && state > m_lastPostedState && FAILED(ChangeState2(state, error))) {
    // Listeners would never hear this step: the sign-on ends instead.
    CleanUp(m_spareError);
    return S_OK;
  }
  if (state != ConnectionState_Online) return S_OK;
  // Tested before Stop below ends the retry, so a primary that returns through an automatic
  // reconnect does not make listeners hear OnSessionOnline again.
  if (m_autoRetry->InProgress() != S_OK) {
    ISession* self = Self();
    m_listeners.ForEach([&](ISessionListener* listener) { listener->OnSessionOnline(self); });
  }
  if (primary) {
    m_autoRetry->Stop();
    m_firstError.Release();
    m_transaction.FinishTransaction(kTransactionSignOn);
    // Online: a later sign-on is a fresh one, not a reconnect.
    m_transaction.accelerated = false;
  }
  return S_OK;
}

// During a sign-off the loss of the primary is the expected end and completes the clean-up.
// Otherwise a reconnect is tried, and the session is cleaned up if none is possible.
void TSession::OnPrimaryLost(IError* error) {
  if (m_transaction.type == kTransactionSignOff) {
    CleanUp(error);
    return;
  }
  KVET::CComPtr<IError> reason(error);
  // A loss without an error is treated as socket code 6, which is in the retried list. With
  // automatic reconnect on, an unexplained loss while online therefore leads to a retry.
  if (!reason) reason = MakeError(ErrorCategory_Socket, kSocketHostClosed);
  if (!AttemptReconnect(reason)) CleanUp(reason);
}

// Returns true if a retry is now pending; on false the caller has to end the sign-on. A null error
// means that the attempt failed without one, which skips the error check and the state change.
bool TSession::AttemptReconnect(IError* error) {
  const bool running = m_autoRetry->InProgress() == S_OK;
  // Automatic reconnect covers a link lost while online and the failed attempts that follow it. A
  // first sign-on that fails is not repeated on its own.
  const bool wanted = (m_flags & SessionFlags_AutoReconnect) &&
                      m_state != ConnectionState_SigningOff &&
                      (running || m_state == ConnectionState_Online);
  // An accelerated sign-on gets one more chance: S_OK from DisableReconnectAcceleration lets it go
  // on to the error check even though no automatic reconnect is wanted.
  if (!wanted && m_transaction.DisableReconnectAcceleration() != S_OK) {
    m_autoRetry->Stop();
    return false;
  }
  if (error && !IsRetriedError(error)) {
    m_autoRetry->Stop();
    return false;
  }
  HRESULT hr = S_OK;
  if (!running) {
    m_transaction.StartTransaction(kTransactionSignOn);
    // Start opens a new series of retries, with a sign-on transaction so that the authorizer's
    // answers are accepted again. RetryFailed continues a series already running.
    hr = m_autoRetry->Start(nullptr);
  } else {
    hr = m_autoRetry->RetryFailed();
  }
  if (FAILED(hr)) return false;
  if (error) {
    if (FAILED(ChangeState2(ConnectionState_ReconnectPending, error))) {
      m_autoRetry->Stop();  // a retry waits at 50 only
      return false;
    }
    // Keeps the error that began the series; those of later attempts do not replace it. OnTimeout
    // reports this one, so listeners learn why the link was first lost.
    if (!m_firstError) m_firstError = error;
  }
  return true;
}

HRESULT TSession::OnRetry(IAutoRetry*, IUnknown*) {
  // Ignores a timer call that comes after the session has left state 50, for instance because the
  // user signed on by hand or signed off.
  if (m_state != ConnectionState_ReconnectPending || !m_authorizer) return S_FALSE;
  KVET::CComPtr<ISessionInternal> hold(this);
  KVET::CComPtr<IAuthorizer> asked(m_authorizer);
  // Passes no error, because the session is already at 50 and m_firstError still holds the cause;
  // the series just has to note one more failed attempt.
  if (FAILED(asked->RequestTicket(this, nullptr))) AttemptReconnect(nullptr);
  return S_FALSE;
}

// The retries have run out: the session ends with the error that started them, not with the last
// one.
HRESULT TSession::OnTimeout(IAutoRetry*, IUnknown*) {
  KVET::CComPtr<ISessionInternal> hold(this);
  KVET::CComPtr<IError> first(m_firstError);
  CleanUp(first);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Sign-off and clean-up

HRESULT TSession::SignOff(SignOffFlags flags) {
  // S_FALSE tells the caller that there is nothing to do: the session is offline, or a resumable
  // sign-off was asked for twice.
  if (m_state == ConnectionState_Offline) return S_FALSE;
  if (flags & SignOffFlags_KeepForResume) {
    if (m_transaction.keepForResume || m_state == ConnectionState_Paused) return S_FALSE;
    m_transaction.keepForResume = true;
  }
  // The method closes nothing itself; DoSignOff holds the work for each state. The transaction
  // changes already here, so ticket answers are ignored from now on and a lost primary is cleaned
  // up, not reconnected.
  m_transaction.StartTransaction(kTransactionSignOff);
  HRESULT hr = PostSignOff();
  return FAILED(hr) ? hr : S_OK;
}

void TSession::DoSignOff() {
  KVET::CComPtr<ISessionInternal> hold(this);
  switch (m_state) {
    case ConnectionState_Offline:
      return;
    // In these states no connection is being brought up by a ticket, so there is no closing
    // exchange to wait for. The session is cleaned up at once, reporting the error that began a
    // reconnect, if there was one.
    case ConnectionState_ReconnectPending:
    case ConnectionState_FetchingConfiguration:
    case ConnectionState_Authorizing:
    case ConnectionState_TokenKeyRequired:
    case ConnectionState_Connected:
    case ConnectionState_Paused: {
      KVET::CComPtr<IError> first(m_firstError);
      CleanUp(first);
      m_firstError.Release();
      return;
    }
    // A connection is being set up but is not online yet. If it is active it is disconnected, and
    // its offline report finishes the work through OnPrimaryLost; otherwise no report would come
    // and CleanUp is called directly.
    case ConnectionState_TicketReceived:
    case ConnectionState_RatesReceived: {
      ConnectionState state = ConnectionState_Offline;
      KVET::CComPtr<IConnectionInternal> primary(m_primaryConnection);
      if (primary && SUCCEEDED(primary->GetState(&state)) && state != ConnectionState_Offline) {
        primary->Disconnect();
      } else {
        CleanUp(nullptr);
      }
      m_firstError.Release();
      return;
    }
    default:
      break;
  }
  ChangeState(ConnectionState_SigningOff, 0);
  // GetNext moves pos on before Shutdown is called, so the loop survives if the connection reports
  // offline at once and OnStateChange removes its entry.
  for (QUIB::POSITION pos = m_secondaryConnections.GetHeadPosition(); pos;) {
    KVET::CComPtr<IConnectionInternal> secondary(m_secondaryConnections.GetNext(pos));
    if (secondary) secondary->Shutdown(false);
  }
  // Shut down after the secondary connections, because its offline report triggers CleanUp, which
  // disconnects whatever is left.
  KVET::CComPtr<IConnectionInternal> primary(m_primaryConnection);
  if (primary) primary->Shutdown(false);
}

// Reason 0 gives a null error, which stands for an end without a fault.
void TSession::CleanUpWithReason(int32_t reason) {
  KVET::CComPtr<IError> error;
  if (reason != 0) error = MakeError(ErrorCategory_Session, reason);
  CleanUp(error);
}

// Common end of a sign-on, a session or a failed reconnect. It leaves the session paused, with
// authorizer and records kept, if a resume was asked for; otherwise it resets the session's data
// and goes offline.
void TSession::CleanUp(IError* error) {
  // Takes its own reference first, because the caller may pass an error whose other holder, such
  // as m_failoverError, is released below.
  KVET::CComPtr<IError> reported(error);
  // Read before the transaction is finished, so the choice between paused and offline does not
  // depend on what finishing does to the flag.
  const bool keep = m_transaction.keepForResume;
  m_transaction.FinishTransaction(kTransactionSignOff);
  m_failoverError.Release();  // it stood for this sign-on only
  // No attempt of a reconnect may outlive the sign-on it belonged to.
  m_autoRetry->Stop();
  // Every connection holds this session: ended and dropped here, none keeps a session
  // that its host releases alive, nor runs on without it.
  EndConnections();
  if (keep) {
    // The authorizer stays in m_authorizer, so a later SignOn with null name and password can
    // resume without asking for them again.
    ChangeState2(ConnectionState_Paused, reported);
    return;
  }
  m_authorizer.Release();
  m_transaction.accelerated = false;
  KVET::CComPtr<IUser> oldInfo;
  KVET::CComPtr<IUser> newInfo;
  // The record is cloned before and after clearing, so the posted change carries two separate
  // snapshots. If a clone fails the change is not posted, but the clean-up continues.
  if (SUCCEEDED(m_ownInstanceRecord->Clone(&oldInfo))) {
    m_ownInstanceRecord->Clear();
    if (SUCCEEDED(m_ownInstanceRecord->Clone(&newInfo))) {
      PostUserInfoChange(oldInfo, newInfo, true);
    }
  }
  m_aggregateRecord->Clear();
  m_otherInstances.RemoveAll();
  m_accountFlags = 0;
  m_accountTypes = 0;
  m_passwordChangeUrl.Empty();
  m_emailAddress.Empty();
  // Comes after the reset, so a listener that queries the session on this change finds the account
  // data already cleared.
  ChangeState2(ConnectionState_Offline, reported);
  ISession* self = Self();
  m_listeners.ForEach(
      [&](ISessionListener* listener) { listener->OnSessionOffline(self, reported); });
}

// The primary connection first leaves the session's hands, so that its state 0 does not
// come back here as the loss of the primary link.
void TSession::EndConnections() {
  KVET::CComPtr<IConnectionInternal> primary;
  // Moves the reference out of the member without releasing it. OnStateChange then sees no
  // primary, and the local pointer keeps the connection alive until its Disconnect below.
  primary.Attach(m_primaryConnection.Detach());
  // Each entry leaves the list before its Disconnect, so an offline report finds nothing to
  // remove. Testing for emptiness on each round, instead of holding a position, tolerates changes
  // to the list during the calls.
  while (!m_secondaryConnections.IsEmpty()) {
    KVET::CComPtr<IConnectionInternal> secondary;
    secondary.Attach(m_secondaryConnections.RemoveHead());
    if (secondary) secondary->Disconnect();
  }
  if (primary) primary->Disconnect();
}

}  // namespace ZOLT
