/*
 * Runs one audio/video session for the host on top of a transport adapter, which the session may
 * swap while it lives. Host operations go down to the current adapter; the adapter reports back
 * through the On... methods, which filter by the reporting adapter, update participants and
 * invites, and fire host events. Inviting a third person into a two-party call starts a rollover:
 * the call is held, a second adapter brings up a conference, invites wait in m_invites, and
 * FinishRollover either puts the conference in the call's place or resumes the call. Methods that
 * may lead to host events hold a reference to the session, because a handler can drop the last
 * one.
 */
#include "client/media/qel_av_session.h"

#include <string.h>

#include <utility>

#include "client/conversations/qel_user.h"
#include "client/media/qel_av_manager.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_idle_monitor.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_events.h"
#include "interfaces/session_capabilities.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr char16_t kLocalVideoModeKey[] = u"qelos.av.video.localVideoMode";
// A call with this many participants invites into itself, without a rollover.
constexpr size_t kConferenceSize = 3;
// While at most this many take part, rollover may be switched.
constexpr size_t kTwoParty = 2;
// A property other secondary sessions offer and calls do not.
constexpr int32_t kNotOfferedProperty = 13;

// Names have to go through here on both sides before they are compared; FindInvite does so. Null
// becomes the empty string.
QUIB::TBstr NormalName(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return normal;
}

// VARIANT_TRUE is -1, not 1, so the value is chosen explicitly and a C++ bool is never copied
// straight in.
void SetBool(VARIANT* out, bool value) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void SetI4(VARIANT* out, int32_t value) {
  out->vt = VT_I4;
  out->lVal = value;
}

// The adapter's remote user name (empty when it cannot be read).
QUIB::TBstr RemoteNameOf(TQelAvAdapter* adapter) {
  // The name is copied into an owned string, so it stays usable after the adapter it came from is
  // replaced.
  QUIB::TBstr name;
  if (!adapter || FAILED(adapter->GetRemoteUserName(name.GetBstrPtr()))) return QUIB::TBstr();
  return name;
}

}  // namespace

// --- Invite contexts ---------------------------------------------------------------

HRESULT TQelAvSession::TInviteContext::Create(const char16_t* name, const char16_t* invitation,
                                              TInviteContext** out) {
  // The caller gets the one reference in *out. Both texts are copied because the invite may wait
  // for a whole rollover before it is sent, long after the host's strings are gone.
  if (!out) return E_POINTER;
  *out = new TInviteContext(TQelContext::GetNextTransId());
  if (!*out) return E_OUTOFMEMORY;
  if (!(*out)->m_invitee.TryAssign(name ? name : u"") ||
      !(*out)->m_invitation.TryAssign(invitation ? invitation : u"")) {
    (*out)->Release();
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// --- Creation ----------------------------------------------------------------------

HRESULT TQelAvSession::Create(TQelSession* session, TQelAvAdapter* adapter, IUser* proposer,
                              TQelAvSession** out) {
  // On any failure out stays null and the half-made session is released, which runs FinalRelease
  // and detaches the adapter again.
  if (!out) return E_POINTER;
  *out = nullptr;
  auto made = TQelPtr<TQelAvSession>::Adopt(new TQelAvSession());
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = QelGuard([&] { return made->Init(session, adapter, proposer); });
  if (FAILED(hr)) return hr;
  // Comes after Init, so the adapter already has its owner and the session is registered when the
  // state moves. Incoming sessions and server conferences keep the state their adapter has.
  if (adapter->IsOriginator() && adapter->Type() != QelAvSessionType_RtavMp)
    adapter->ChangeState(QelSecondarySessionState_SentProposal, S_OK);
  *out = made.Detach();
  return S_OK;
}

// Order matters: the adapter is stored before anything asks it questions, and registration comes
// last so that other code finds only a fully set up session. A null proposer is normal for
// outgoing sessions and leaves m_user empty.
HRESULT TQelAvSession::Init(TQelSession* session, TQelAvAdapter* adapter, IUser* proposer) {
  if (!session || !adapter) return E_POINTER;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  m_adapter.Assign(adapter);
  if (adapter->IsVideo()) ReadLocalVideoMode(Handle());
  if (proposer) {
    hr = Handle()->CreateUser(proposer, true, m_user.Out());
    if (FAILED(hr)) return hr;
  }
  adapter->SetOwner(this);
  m_participants.SetSession(session);
  hr = Handle()->Secondary().RegisterSecondarySession(this);
  // FinalRelease reads this flag, so a session whose Init failed on the way is not unregistered
  // without having been registered.
  m_registered = SUCCEEDED(hr);
  return hr;
}

// The mode stays 1 when the preference cannot be read.
void TQelAvSession::ReadLocalVideoMode(TQelSessionHandle* session) {
  // The preference may hold another type, so it is converted in place to VT_I4 first; a value that
  // does not convert leaves the default alone.
  VARIANT value;
  DwemVarInit(&value);
  if (SUCCEEDED(session->GetPref(kLocalVideoModeKey, &value)) &&
      SUCCEEDED(DwemVarChangeType(&value, &value, VT_I4)))
    m_localVideoMode = value.lVal;
  DwemVarClear(&value);
  SetLocalVideoMode(m_localVideoMode);
}

// Nothing an adapter reports after this may reach the session.
void TQelAvSession::FinalRelease() {
  if (m_adapter) m_adapter->SetOwner(nullptr);
  if (m_rolloverAdapter) m_rolloverAdapter->SetOwner(nullptr);
  if (m_registered && GetSession()) Handle()->Secondary().UnregisterSecondarySession(this);
  m_registered = false;
  m_invites.clear();
  m_rolloverAdapter.Reset();
  m_adapter.Reset();
}

// --- IUnknown and the host's operations ----------------------------------------------

HRESULT TQelAvSession::QueryInterface(const GUID& iid, void** out) {
  // All four interfaces are answered with the same IQelAvSession pointer, which keeps the COM rule
  // that asking for IUnknown gives one identity.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelSecondarySession &&
      iid != IID_IQelAvSession)
    return E_NOINTERFACE;
  *out = static_cast<IQelAvSession*>(this);
  AddRef();
  return S_OK;
}

HRESULT TQelAvSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_Av;
  return S_OK;
}

// This and the following operations hand the request to whichever adapter is current, so after a
// rollover they act on the conference and after a fallback on the talk call.
HRESULT TQelAvSession::Accept() { return m_adapter ? m_adapter->Accept() : E_UNEXPECTED; }
HRESULT TQelAvSession::Reject(int32_t reason) {
  return m_adapter ? m_adapter->Reject(reason) : E_UNEXPECTED;
}
HRESULT TQelAvSession::CancelProposal(const char16_t* name) {
  return m_adapter ? m_adapter->CancelProposal(name) : E_UNEXPECTED;
}
// Any value other than VARIANT_FALSE holds, so a host passing 1 instead of -1 is understood too.
HRESULT TQelAvSession::Hold(VARIANT_BOOL on) {
  return m_adapter ? m_adapter->Hold(on != VARIANT_FALSE) : E_UNEXPECTED;
}
HRESULT TQelAvSession::SendDtmf(const char16_t* digits) {
  return m_adapter ? m_adapter->SendDtmf(digits) : E_UNEXPECTED;
}
HRESULT TQelAvSession::SendSoundEffect(const char16_t* effect) {
  return m_adapter ? m_adapter->SendSoundEffect(effect) : E_UNEXPECTED;
}
HRESULT TQelAvSession::StartRecording(const char16_t* file) {
  return m_adapter ? m_adapter->StartRecording(file) : E_UNEXPECTED;
}
HRESULT TQelAvSession::StopRecording() {
  return m_adapter ? m_adapter->StopRecording() : E_UNEXPECTED;
}

// The reason text is not sent.
HRESULT TQelAvSession::Eject(const char16_t* name, const char16_t*, int32_t* transactionId) {
  // The context travels with the request; OnEjectResult reads the transaction id back from it so
  // the host can match the answer to its call.
  if (!m_adapter) return E_UNEXPECTED;
  TQelPtr<TQelContext> context;
  const HRESULT hr = TQelContext::Create(transactionId, context.Out());
  if (FAILED(hr)) return hr;
  return m_adapter->Eject(name, context.Get());
}

// A conference being rolled over to ends with the call: left running, it would still
// invite the call's other party.
HRESULT TQelAvSession::EndSession() {
  if (!m_adapter) return E_UNEXPECTED;
  // Reports made while the adapter ends may reach host handlers that release the session or change
  // m_adapter, so both are kept alive by local references.
  TQelPtr<TQelAvSession> alive;
  alive.Assign(this);
  TQelPtr<TQelAvAdapter> adapter;
  adapter.Assign(m_adapter.Get());
  const HRESULT hr = adapter->EndSession();
  // Cleared only after EndSession, so what the adapter reports during that call still reaches the
  // host, while anything later does not.
  adapter->SetOwner(nullptr);
  if (m_rolloverAdapter) {
    // Here the owner goes first: with the pointer moved out and the owner gone, the end of the
    // conference cannot be taken for a failed rollover, which would resume the held call.
    TQelPtr<TQelAvAdapter> rollover = std::move(m_rolloverAdapter);
    rollover->SetOwner(nullptr);
    rollover->EndSession();
  }
  return hr;
}

HRESULT TQelAvSession::GetVideoWindow(const char16_t* name, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A name asks for that user's window from the adapter. Null or empty means the local preview,
  // which belongs to the A/V agent and so does not depend on the adapter.
  if (name && *name) return m_adapter ? m_adapter->GetVideoWindow(name, out) : E_UNEXPECTED;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  TQelPtr<IRtavAgent> agent;
  HRESULT hr = session->Secondary().GetRtavAgent(agent.Out());
  if (FAILED(hr)) return hr;
  hr = agent->GetPreviewWindow(IID_IDispatch, reinterpret_cast<void**>(out));
  return FAILED(hr) ? hr : S_OK;
}

// --- Invitations -------------------------------------------------------------------

HRESULT TQelAvSession::Invite(const char16_t* name, const char16_t* invitation,
                              int32_t* transactionId) {
  // The states are compared as numbers: everything below Online counts as not yet up.
  if (!m_adapter || m_adapter->State() < QelSecondarySessionState_Online) return E_UNEXPECTED;
  if (!name || !*name) return E_INVALIDARG;
  TQelPtr<TInviteContext> context;
  HRESULT hr = TInviteContext::Create(name, invitation, context.Out());
  if (FAILED(hr)) return hr;
  // Written before anything is sent, so the host can know the id by the time the result event
  // carries it. It is also set when the invite then fails.
  if (transactionId) *transactionId = context->GetTransId();
  // Three ways lead to a direct invite: the adapter is already a conference, rollover is switched
  // off, or at least three take part. Example: with rollover on, a call with 2 participants takes
  // the else branch, and one with 3 invites directly.
  if (m_adapter->Type() == QelAvSessionType_RtavMp || !m_rolloverEnabled ||
      m_participants.Count() >= kConferenceSize) {
    hr = m_adapter->Invite(name, invitation, false, context.Get());
  } else {
    hr = CanPromote();
    // The duplicate check covers both those already in the call and those whose invite still
    // waits. Only this branch makes it.
    if (SUCCEEDED(hr) && (m_participants.Find(name) >= 0 || FindInvite(name, nullptr) == S_OK))
      hr = QEL_E_ALREADY_EXISTS;
    // A rollover already under way is joined rather than started again: two invites in a row start
    // one conference, and SendPendingInvites later sends both.
    if (SUCCEEDED(hr) && !m_rolloverAdapter) hr = StartRollover();
  }
  if (FAILED(hr)) return hr;
  m_invites.push_back(std::move(context));
  return S_OK;
}

// Returns S_OK for a match and S_FALSE for none, so callers must compare with S_OK; SUCCEEDED is
// true for both. A non-null out receives a reference the caller releases.
HRESULT TQelAvSession::FindInvite(const char16_t* name, TInviteContext** out) const {
  if (out) *out = nullptr;
  const QUIB::TBstr wanted = NormalName(name);
  for (const TQelPtr<TInviteContext>& context : m_invites) {
    if (NormalName(context->Invitee().GetString()).Compare(wanted.GetString()) != 0) continue;
    if (out) {
      context->AddRef();
      *out = context.Get();
    }
    return S_OK;
  }
  return S_FALSE;
}

// Answers 0 whenever the remote user's capabilities cannot be read.
HRESULT TQelAvSession::CanPromote() {
  TQelSessionHandle* session = Handle();
  // A remote user known not to support multiparty audio could not follow into the conference, so
  // the invite is refused before the call is put on hold.
  const QUIB::TBstr remote = RemoteNameOf(m_adapter.Get());
  if (!session || remote.IsEmpty()) return S_OK;
  TQelPtr<TQelUser> user;
  if (FAILED(session->GetUser(remote.GetString(), user.Out())) || !user || !user->Record())
    return S_OK;
  TQelPtr<IUuidSet> caps;
  if (FAILED(user->Record()->GetCapabilities(caps.Out())) || !caps) return S_OK;
  return caps->ContainsUuid(RVID_MultiAudio) == S_OK ? S_OK : QEL_E_NOT_SUPPORTED_BY_PEER;
}

void TQelAvSession::FinishInvite(IUnknown* context, const char16_t* name, HRESULT result) {
  // The list may hold the last reference to the context.
  TQelPtr<IUnknown> hold;
  hold.Assign(context);
  // The name passed in is only the fallback; for a listed context the invitee the host originally
  // gave is reported.
  QUIB::TBstr invitee(name ? name : u"");
  for (auto it = m_invites.begin(); it != m_invites.end(); ++it) {
    // Contexts are matched by identity, not by name. The cast brings the entry to the same
    // IUnknown base, since pointers to different bases of one object need not be equal.
    if (context != static_cast<IUnknown*>(it->Get())) continue;
    invitee = (*it)->Invitee();
    // Erased before the event fires, so a handler that reads the invitees no longer sees this one.
    m_invites.erase(it);
    break;
  }
  TQelSessionHandle* session = Handle();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(invitee.GetString());
  args.AddI4(TQelContext::TransIdOf(context));
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnInviteResult, args);
}

HRESULT TQelAvSession::GetInvitees(VARIANT* out) const {
  // Builds a zero-based array with one string variant per waiting invite; no invites give an empty
  // array, not an error.
  SAFEARRAYBOUND bound{static_cast<uint32_t>(m_invites.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  auto* items = static_cast<VARIANT*>(array->pvData);
  for (size_t i = 0; i < m_invites.size(); ++i) {
    items[i].vt = VT_BSTR;
    items[i].bstrVal = QuibAllocString(m_invites[i]->Invitee().GetString());
    if (!items[i].bstrVal) {
      // One failed copy drops the whole array. out is written only at the end, so it never points
      // to a destroyed array.
      DwemSafeArrayDestroy(array);
      return E_OUTOFMEMORY;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

// --- Rollover ----------------------------------------------------------------------

HRESULT TQelAvSession::StartRollover() {
  // One conference at a time: the session has a single slot for it, and FinishRollover decides the
  // fate of whatever is in that slot.
  if (m_rolloverAdapter) return E_UNEXPECTED;
  TQelSessionHandle* session = Handle();
  if (!m_adapter || !session) return E_UNEXPECTED;
  // The call is held before the conference exists, and each failure after this point has to resume
  // it or both parties stay on hold.
  HRESULT hr = m_adapter->Hold(true);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelAvManager> manager;
  TQelPtr<TQelAvAdapter> conference;
  hr = session->Secondary().GetAvManager(manager.Out());
  if (SUCCEEDED(hr)) hr = manager->CreateRtavMp(nullptr, false, conference.Out());
  if (FAILED(hr)) {
    m_adapter->Hold(false);
    return hr;
  }
  // Stored before the owner is set, because OnStateChange recognises reports of the conference by
  // comparing with this member.
  m_rolloverAdapter = std::move(conference);
  m_rolloverAdapter->SetOwner(this);
  return S_OK;
}

HRESULT TQelAvSession::ReceiveRollover(TQelAvAdapter* adapter) {
  if (m_rolloverAdapter || !m_adapter) return E_UNEXPECTED;
  if (!adapter) return E_POINTER;
  // Only a two-party call that is up moves into a conference its other party started;
  // that party holds the call first, so a paused call counts as up.
  const int32_t state = m_adapter->State();
  if ((state != QelSecondarySessionState_Online && state != QelSecondarySessionState_Paused) ||
      m_adapter->Type() == QelAvSessionType_RtavMp || m_participants.Count() > kTwoParty)
    return E_FAIL;
  // Same order as in StartRollover: hold first, then accept, and resume the call if accepting
  // fails. The adapter is kept only after success, so on failure the rollover slot stays free for
  // another try.
  HRESULT hr = m_adapter->Hold(true);
  if (FAILED(hr)) return hr;
  hr = adapter->Accept();
  if (FAILED(hr)) {
    m_adapter->Hold(false);
    return hr;
  }
  m_rolloverAdapter.Assign(adapter);
  m_rolloverAdapter->SetOwner(this);
  return S_OK;
}

// Ends a rollover either way. Success: the conference becomes m_adapter, Online is reported, then
// waiting invites go out through it. Failure: the conference is dropped, the call resumes if it
// still exists, and waiting invites are answered with the error. Without a rollover it returns
// E_UNEXPECTED and changes nothing.
HRESULT TQelAvSession::FinishRollover(HRESULT result) {
  if (!m_rolloverAdapter) return E_UNEXPECTED;
  TQelPtr<TQelAvSession> alive;
  alive.Assign(this);
  // The slot and the flag are emptied before any event fires, so a handler that invites again
  // meets a session with no rollover in progress.
  TQelPtr<TQelAvAdapter> rollover = std::move(m_rolloverAdapter);
  const bool callEnded = m_callEndedInRollover;
  m_callEndedInRollover = false;
  if (SUCCEEDED(result)) {
    ReplaceAdapter(std::move(rollover));
    // Sent through the normal path so that the conference's participants are filled in and the
    // host sees Online, just as for a call that came up by itself.
    OnStateChange(m_adapter.Get(), QelSecondarySessionState_Online, S_OK);
  } else {
    rollover->SetOwner(nullptr);
    rollover.Reset();
    // A call that ended during the rollover has nothing left to resume.
    if (m_adapter && !callEnded) m_adapter->Hold(false);
  }
  // Must follow ReplaceAdapter, since the invites go out through m_adapter.
  SendPendingInvites(result);
  // Neither the call nor the conference goes on: the end held back is told now.
  if (FAILED(result) && callEnded) FireStateChange(QelSecondarySessionState_Offline, S_OK);
  return S_OK;
}

// Works on a copy: the host may change the list from inside the events.
void TQelAvSession::SendPendingInvites(HRESULT result) {
  std::vector<TQelPtr<TInviteContext>> pending;
  pending.reserve(m_invites.size());
  for (const TQelPtr<TInviteContext>& context : m_invites) {
    pending.emplace_back();
    pending.back().Assign(context.Get());
  }
  for (const TQelPtr<TInviteContext>& context : pending) {
    HRESULT hr = result;
    // An invite that is sent stays in m_invites until OnInviteResult brings its answer; only one
    // that could not be sent is finished here.
    if (SUCCEEDED(result)) {
      hr = m_adapter ? m_adapter->Invite(context->Invitee().GetString(),
                                         context->Invitation().GetString(), false, context.Get())
                     : E_UNEXPECTED;
    }
    if (FAILED(hr)) FinishInvite(context.Get(), context->Invitee().GetString(), hr);
  }
}

void TQelAvSession::ReplaceAdapter(TQelPtr<TQelAvAdapter> adapter) {
  // The old adapter loses its owner before its reference is dropped, as others may still hold it
  // and it could go on reporting. The new one is in place before it gets an owner to report to.
  if (m_adapter) m_adapter->SetOwner(nullptr);
  m_adapter = std::move(adapter);
  if (m_adapter) m_adapter->SetOwner(this);
}

// --- State changes -------------------------------------------------------------------

void TQelAvSession::OnStateChange(TQelAvAdapter* adapter, int32_t state, HRESULT result) {
  // Routes a report by its sender: the current adapter drives what the host sees, the waiting
  // conference drives the rollover, and reports of a replaced adapter are ignored.
  TQelPtr<TQelAvSession> alive;
  alive.Assign(this);
  if (IsCurrent(adapter))
    OnCurrentStateChange(state, result);
  else if (adapter && adapter == m_rolloverAdapter.Get())
    OnRolloverStateChange(state, result);
}

void TQelAvSession::OnCurrentStateChange(int32_t state, HRESULT result) {
  if (state == QelSecondarySessionState_Online) {
    // The core may have reported the other party before the call was up: the own user
    // is listed then too.
    if (m_participants.Count() == 0 || !m_participants.ListsSelf())
      m_adapter->InitParticipants(m_participants);
  } else if (state == QelSecondarySessionState_Offline) {
    // The peer cannot take this kind of audio call, so a talk call to the same user takes its
    // place and the host is not told Offline. If no talk call can be made, the old adapter stays
    // and the event below is fired.
    if (result == QEL_E_NOT_SUPPORTED_BY_PEER && m_adapter->Type() == QelAvSessionType_Rtav &&
        !m_adapter->IsVideo() && FallBackToTalk())
      return;
    // The old call ended normally while this side joins the conference it rolled over
    // to: the conference replaces it once up (the peer may end the call first).
    if (m_rolloverAdapter && !m_rolloverAdapter->IsOriginator() && result == S_OK) {
      // Either side may finish first. Conference already up: it replaces the call now. Still
      // connecting: the flag remembers the ended call, and OnRolloverStateChange completes the
      // change when Online arrives. In both cases the host gets no Offline for the call here.
      if (m_rolloverAdapter->State() == QelSecondarySessionState_Online) {
        FinishRollover(S_OK);
      } else {
        m_callEndedInRollover = true;
      }
      return;
    }
  }
  FireStateChange(state, result);
}

// A conference that ends before it replaced the call is a failed rollover, even when
// it ended without an error.
void TQelAvSession::OnRolloverStateChange(int32_t state, HRESULT result) {
  // The two sides wait for different things. The starter needs the conference up and then the
  // other party's answer; the joiner needs the conference up and the old call ended, in either
  // order.
  const bool started = m_rolloverAdapter->IsOriginator();
  if (started) {
    if (state == QelSecondarySessionState_Online) {
      // Once the conference is up, the other party of the call is asked over first, with the third
      // argument true and no context. The answer arrives in OnInviteResult and ends the rollover;
      // a request that fails at once ends it a few lines below.
      const QUIB::TBstr remote = RemoteNameOf(m_adapter.Get());
      result = m_rolloverAdapter->Invite(remote.GetString(), nullptr, true, nullptr);
    }
    // Nothing is decided yet: a state on the way up without an error leaves the rollover running.
    if (state != QelSecondarySessionState_Offline && SUCCEEDED(result)) return;
  } else if (state == QelSecondarySessionState_Online && m_callEndedInRollover) {
    FinishRollover(S_OK);
    return;
  } else if (state != QelSecondarySessionState_Offline) {
    return;
  }
  // Without this, a normal end such as Offline with S_OK would reach FinishRollover as a success
  // and put a dead conference in the call's place.
  if (state == QelSecondarySessionState_Offline && SUCCEEDED(result)) result = E_FAIL;
  FinishRollover(result);
}

// Returns false without touching the current adapter if the remote name, the manager or the talk
// call is not available. The name must be read before ReplaceAdapter, as it comes from the call
// being replaced.
bool TQelAvSession::FallBackToTalk() {
  TQelSessionHandle* session = Handle();
  const QUIB::TBstr remote = RemoteNameOf(m_adapter.Get());
  TQelPtr<TQelAvManager> manager;
  TQelPtr<TQelAvAdapter> talk;
  if (!session || remote.IsEmpty() || FAILED(session->Secondary().GetAvManager(manager.Out())) ||
      FAILED(manager->CreateTalk(remote.GetString(), talk.Out())))
    return false;
  ReplaceAdapter(std::move(talk));
  return true;
}

// Without a session handle there is no host to tell, and the event is dropped; the other reports
// do the same.
void TQelAvSession::FireStateChange(int32_t state, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(state);
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, args);
}

// --- Other reports -------------------------------------------------------------------

void TQelAvSession::OnInviteResult(TQelAvAdapter* adapter, const char16_t* name,
                                   IUnknown* context, HRESULT result) {
  // On the current adapter this answers one host invite. On the conference it is the answer of the
  // call's other party, so it settles the whole rollover: S_OK replaces the call, an error resumes
  // it.
  TQelPtr<TQelAvSession> alive;
  alive.Assign(this);
  if (IsCurrent(adapter))
    FinishInvite(context, name, result);
  else if (adapter && adapter == m_rolloverAdapter.Get())
    FinishRollover(result);
}

void TQelAvSession::OnEjectResult(TQelAvAdapter* adapter, const char16_t* name,
                                  IUnknown* context, HRESULT result) {
  TQelSessionHandle* session = Handle();
  // Reports of a conference that has not yet replaced the call stop here, as in the other reports
  // below.
  if (!IsCurrent(adapter) || !session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  args.AddI4(TQelContext::TransIdOf(context));
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnEjectResult, args);
}

void TQelAvSession::OnStreamStateChange(TQelAvAdapter* adapter, const char16_t* name,
                                        int32_t streamType, int32_t state, HRESULT result) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  args.AddI4(streamType);
  args.AddI4(state);
  args.AddI4(result);
  session->Events().FireEvent(QelEvent_OnAvStreamStateChange, args);
}

void TQelAvSession::ResetIdleTime() {
  TQelSessionHandle* session = Handle();
  TQelIdleMonitor* monitor = session ? session->IdleMonitor() : nullptr;
  if (!monitor) return;
  VARIANT now;
  // Zero inactivity marks the user as active now, so speaking counts like other input. A VT_UI4
  // variant owns no memory and needs no clearing.
  DwemVarInit(&now);
  now.vt = VT_UI4;
  now.ulVal = 0;
  monitor->put_Property(QelIdleMonitorProp_InactivityTime, now);
}

// A level without a name is the local user's (calls give an empty one): the user is
// active, whichever adapter reports it.
void TQelAvSession::OnAudioLevelChange(TQelAvAdapter* adapter, const char16_t* name,
                                       int32_t level) {
  if (!name || !*name) ResetIdleTime();
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  args.AddI4(level);
  session->Events().FireEvent(QelEvent_OnAudioLevelChange, args);
}

void TQelAvSession::OnSoundEffectReceived(TQelAvAdapter* adapter, const char16_t* name,
                                          const char16_t* effect) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddBstr(name ? name : u"");
  args.AddBstr(effect ? effect : u"");
  session->Events().FireEvent(QelEvent_OnSoundEffectReceived, args);
}

void TQelAvSession::OnUserJoined(TQelAvAdapter* adapter, IParticipant* participant) {
  TQelSessionHandle* session = Handle();
  if (!IsCurrent(adapter) || !participant || !session) return;
  TQelPtr<TQelParticipant> listed;
  // Looked up before Add, since afterwards the new entry itself would be found. listed keeps the
  // old entry alive for the event.
  const HRESULT found = m_participants.Find(participant, listed.Out());
  if (FAILED(found)) return;
  TQelPtr<TQelParticipant> added;
  if (FAILED(m_participants.Add(participant, added.Out())) || !added) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  // S_OK means the user was already listed, so the host gets a change with the old entry followed
  // by the new one; S_FALSE also passes the check above and means a real join.
  if (found == S_OK) {
    args.AddDispatch(listed.Get());
    args.AddDispatch(added.Get());
    args.AddI4(0);
    session->Events().FireEvent(QelEvent_OnParticipantChange, args);
  } else {
    args.AddDispatch(added.Get());
    session->Events().FireEvent(QelEvent_OnParticipantJoined, args);
  }
}

void TQelAvSession::FireLeft(TQelParticipant* participant) {
  TQelSessionHandle* session = Handle();
  if (!session) return;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddDispatch(participant);
  args.AddI4(0);
  args.AddBstr(u"");
  args.AddBstr(u"");
  session->Events().FireEvent(QelEvent_OnParticipantLeft, args);
}

void TQelAvSession::OnUserLeft(TQelAvAdapter* adapter, IParticipant* participant) {
  if (!IsCurrent(adapter) || !participant) return;
  TQelPtr<TQelParticipant> removed;
  m_participants.Remove(participant, removed.Out());
  FireLeft(removed.Get());
}

// --- Properties ----------------------------------------------------------------------

HRESULT TQelAvSession::SetLocalVideoMode(QelAvLocalVideoMode) {
  if (!m_adapter) return E_UNEXPECTED;
  return m_adapter->IsVideo() ? E_NOTIMPL : E_UNEXPECTED;
}

// The getter is passed as a member pointer so the text properties share one conversion. The
// adapter's string is owned here and freed after the copy; a null string becomes an empty one.
HRESULT TQelAvSession::GetAdapterText(HRESULT (TQelAvAdapter::*get)(char16_t**), VARIANT* out) {
  char16_t* raw = nullptr;
  const HRESULT hr = (m_adapter.Get()->*get)(&raw);
  if (FAILED(hr)) return hr;
  out->bstrVal = QuibAllocString(raw ? raw : u"");
  QuibFreeString(raw);
  if (!out->bstrVal) return E_OUTOFMEMORY;
  // The type is set last, so a failed copy leaves out as an empty variant the caller can clear.
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelAvSession::GetAdapterI4(HRESULT (TQelAvAdapter::*get)(int32_t*), VARIANT* out) {
  int32_t value = 0;
  const HRESULT hr = (m_adapter.Get()->*get)(&value);
  if (FAILED(hr)) return hr;
  out->vt = VT_I4;
  out->lVal = value;
  return hr;
}

HRESULT TQelAvSession::get_Property(int32_t id, VARIANT* out) {
  if (!m_adapter) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // Overwrites without freeing, so out must not still own a string or array. It leaves the variant
  // empty for the paths that fail later.
  memset(out, 0, sizeof(*out));
  switch (id) {
    case QelSecondarySessionProp_RemoteUserName:
      return GetAdapterText(&TQelAvAdapter::GetRemoteUserName, out);
    case QelSecondarySessionProp_SessionName:
      return GetAdapterText(&TQelAvAdapter::GetSessionName, out);
    case QelSecondarySessionProp_MaxParticipants:
      return GetAdapterI4(&TQelAvAdapter::GetMaxAttendees, out);
    case QelSecondarySessionProp_TimeRemaining:
      return GetAdapterI4(&TQelAvAdapter::GetTimeRemaining, out);
    case QelAvSessionProp_NetworkQuality:
      return GetAdapterI4(&TQelAvAdapter::GetNetworkQuality, out);
    case QelAvSessionProp_InviteFlags: {
      uint32_t flags = 0;
      const HRESULT hr = m_adapter->GetInviteFlags(&flags);
      if (FAILED(hr)) return hr;
      out->vt = VT_UI4;
      out->ulVal = flags;
      return hr;
    }
    default:
      return GetOwnProperty(id, out);
  }
}

HRESULT TQelAvSession::GetOwnProperty(int32_t id, VARIANT* out) {
  switch (id) {
    case QelSecondarySessionProp_Session:
      return GetSessionDispatch(out);
    case QelSecondarySessionProp_ServiceId:
      SetI4(out, QelSecondarySessionServiceId_Av);
      return S_OK;
    case QelSecondarySessionProp_State:
      SetI4(out, m_adapter->State());
      return S_OK;
    case QelSecondarySessionProp_Invitation:
      return m_adapter->IsOriginator() ? E_UNEXPECTED : S_OK;
    case QelSecondarySessionProp_Secure:
      SetBool(out, m_adapter->IsSecure());
      return S_OK;
    case QelSecondarySessionProp_Participants:
      // The participant list and the invitee list are separate: someone invited but not yet
      // answered appears only among the invitees.
      return m_participants.Get(out);
    case QelSecondarySessionProp_Invitees:
      return GetInvitees(out);
    case QelAvSessionProp_Video:
      SetBool(out, m_adapter->IsVideo());
      return S_OK;
    case QelAvSessionProp_SessionType:
      SetI4(out, m_adapter->Type());
      return S_OK;
    case QelAvSessionProp_RolloverEnabled:
      SetBool(out, m_rolloverEnabled);
      return S_OK;
    case QelAvSessionProp_LocalVideoMode:
      SetI4(out, m_localVideoMode);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelAvSession::put_Property(int32_t id, VARIANT value) {
  if (!m_adapter) return E_UNEXPECTED;
  // This id is answered with E_NOTIMPL, unlike the other ids that cannot be set, which give
  // E_INVALIDARG.
  if (id == kNotOfferedProperty) return E_NOTIMPL;
  if (id != QelAvSessionProp_RolloverEnabled && id != QelAvSessionProp_LocalVideoMode)
    return E_INVALIDARG;
  VARIANT converted;
  DwemVarInit(&converted);
  // Converted into a separate variant so the caller's value stays unchanged; it lets the host
  // pass, say, the number 1 for a VT_BOOL setting.
  HRESULT hr = DwemVarChangeType(&converted, &value,
                                 id == QelAvSessionProp_RolloverEnabled ? VT_BOOL : VT_I4);
  if (FAILED(hr)) return hr;
  if (id == QelAvSessionProp_LocalVideoMode) {
    hr = SetLocalVideoMode(converted.lVal);
  } else if (m_participants.Count() > kTwoParty) {
    // With 3 or more participants the switch is refused and keeps its value; with 2 or fewer it
    // may be turned either way.
    hr = E_UNEXPECTED;
  } else {
    m_rolloverEnabled = converted.boolVal != VARIANT_FALSE;
  }
  DwemVarClear(&converted);
  return hr;
}

// The typed pair shares the switch of the untyped one, so both id ranges work through either
// interface.
HRESULT TQelAvSession::get_Property_(QelAvSessionProp id, VARIANT* out) {
  return get_Property(id, out);
}
HRESULT TQelAvSession::put_Property_(QelAvSessionProp id, VARIANT value) {
  return put_Property(id, value);
}

}  // namespace QELOS
