// ZOLT::TLoginRequest: the running request of an authorizer that signs on over a GIRT
// connection of its own to the login server (the challenge login and the XOR-obscured
// login): its requestor, context and session, the progress told to the requestor, the
// login stream, the limit on the wait for the server and the report of the outcome. The
// authorizer keeps one as a member and hands it the stream's and the timer's callbacks;
// it only builds its sign-on frame and reads the server's replies itself.
//
// Outcomes: each request ends once, with OnTicketReply or OnTicketError. The progress
// goes back to 0 and the request is forgotten before the requestor is told, so that a
// new request may start from inside the callback; the stream is taken out first and
// disconnected afterwards. A server that is silent for kTimeoutMs (while it has the
// turn) ends the request with the Socket error HostTimeout. A close before any reply
// is the Authorizer error 3 with the subcode HostClosed, which tells it from a refusal.
//
// Threads: the authorizer's thread only (the stream's and timer's notices come there).
#ifndef CORE_SIGNON_LOGIN_REQUEST_H
#define CORE_SIGNON_LOGIN_REQUEST_H

#include <stdint.h>

#include "core/component/com_ptr.h"
#include "core/signon/login_config.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_girt.h"
#include "interfaces/session_session.h"
#include "interfaces/signon_ticket.h"

namespace ZOLT {

class TLoginRequest {
 public:
  // How long a request waits for the login server's next step.
  static constexpr int32_t kTimeoutMs = 60000;

  // The authorizer's stream and timer sides (raw: the authorizer owns this object).
  TLoginRequest(IGirtStreamOwner* streamOwner, ITimerOwner* timerOwner)
      : m_streamOwner(streamOwner), m_timerOwner(timerOwner) {}
  TLoginRequest(const TLoginRequest&) = delete;
  TLoginRequest& operator=(const TLoginRequest&) = delete;

  // The session of a request: the requestor's ISessionInternal, else (when given) the
  // context's. E_NOINTERFACE when neither answers.
  static HRESULT FindSession(ITicketRequestor* requestor, IUnknown* context,
                             ISessionInternal** out);

  // Takes a new request: E_INVALIDARG without a requestor or session, E_UNEXPECTED while
  // one runs. Nothing is reported until Open has succeeded.
  HRESULT Begin(ITicketRequestor* requestor, IUnknown* context, ISessionInternal* session);
  // Starts the limit and connects the login stream (GIRT flags as given; with the SSL
  // flag the login host is the expected peer name) with the sign-on data, which is
  // wiped when the connect fails (the stream wipes its own copy once sent). On success
  // progress 100; on failure the request is dropped without a report.
  HRESULT Open(const TLoginConfig& config, uint32_t girtFlags, IBuffer* signOnData);
  // Ends the authorizer's use: no report, the stream disconnected.
  void Close();

  bool Running() const { return m_requestor != nullptr; }
  bool IsStream(IGirtStream* stream) const { return stream && stream == m_stream.Get(); }
  IGirtStream* Stream() const { return m_stream; }
  ISessionInternal* Session() const { return m_session; }
  TicketProgress Progress() const { return m_progress; }

  // Progress is told only when it changes.
  void SetProgress(TicketProgress progress);
  // The user has the turn (a token key is asked for): no limit until RestartLimit.
  void PauseLimit();
  void RestartLimit();
  // Asks the requestor for a token key (count above 1: a retry).
  void AskTokenKey(int32_t count);

  // The server's reply (a ticket record): upgrade notices to the session, the ticket or
  // the refusal it carries to the requestor, an Authorizer error 3 when it cannot be read.
  void Finish(IBuffer* reply, int32_t defaultPort);
  // The stream has ended with this error, or without one (a close before any reply).
  void StreamEnded(IError* error);
  // A step of the client failed (a send, an allocation): Authorizer error 3.
  void Fail();
  // ITimerOwner::OnTimer of the authorizer.
  HRESULT OnTimer(ITimer* timer);

 private:
  void Report(ITicket* ticket, IError* error);
  void ReportAndDisconnect(IError* error);
  KVET::CComPtr<IGirtStream> DetachStream();
  void StopTimer();

  IGirtStreamOwner* m_streamOwner;
  ITimerOwner* m_timerOwner;
  KVET::CComPtr<ITicketRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  KVET::CComPtr<ISessionInternal> m_session;
  TicketProgress m_progress = TicketProgress_Idle;
  KVET::CComPtr<IGirtStream> m_stream;
  KVET::CComPtr<ITimer> m_timer;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_LOGIN_REQUEST_H
