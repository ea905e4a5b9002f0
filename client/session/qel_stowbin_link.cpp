/*
 * Runs the commit cycle of the stored buddy list and turns the core's notices into host events.
 * Commit only schedules: it arms a timer or posts to a queue, and both lead back through the
 * session to CommitNow. From there m_commitInProgress stays set until the core reports completion
 * or an error. When a host has been told that the list is dirty, the link remembers it and fires a
 * change event once the list is clean again. The session owns the timer and the queues' messages,
 * so they must be detached before it goes.
 */
#include "client/session/qel_stowbin_link.h"

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/thread.h"

namespace QELOS {

namespace {

// The least time between the starts of two commits, then the wait used when only a running commit
// stands in the way.
constexpr uint32_t kCommitSpacingMs = 5000;
constexpr int32_t kCommitRetryMs = 250;

// The removed-buddy notice: group, user and result, each object referenced.
class TBuddyRemoved : public TQelPlainUnknown {
 public:
  TBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result) : m_result(result) {
    m_group.Assign(group);
    m_user.Assign(user);
  }

  TQelPtr<TQelGroup> m_group;
  TQelPtr<TQelUser> m_user;
  HRESULT m_result;
};

void LeaveOwner(TQelPtr<IMessageQueue>& queue) {
  // The owner is cleared before the reference is dropped, so a queue that is still held elsewhere
  // no longer names the session.
  if (queue) queue->SetOwner(nullptr);
  queue.Reset();
}

}  // namespace

TQelStowbinLink::TQelStowbinLink(TQelSession* session) : m_session(session) {}

// The session frees the link (ReleaseBuddyList, Free) before it goes.
TQelStowbinLink::~TQelStowbinLink() = default;

HRESULT TQelStowbinLink::GetStowbin(TQelPtr<IStowbin>& out) {
  TQelPtr<IStowbinManager> manager;
  HRESULT hr = m_session->GetStowbinManager(manager.Out());
  if (SUCCEEDED(hr)) hr = manager->GetStowbin(out.Out());
  return hr;
}

HRESULT TQelStowbinLink::CreateBuddyList() {
  if (m_buddyList) return E_UNEXPECTED;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin);
  if (SUCCEEDED(hr)) hr = TQelBuddyList::Create(m_session, stowbin.Get(), m_buddyList.Out());
  return hr;
}

// The time of the last commit is kept, so the spacing still applies to a buddy list created
// afterwards.
void TQelStowbinLink::ReleaseBuddyList() {
  StopCommitTimer();
  m_commitInProgress = false;
  m_dirtyReported = false;
  m_buddyList.Reset();
}

void TQelStowbinLink::Free() {
  LeaveOwner(m_commitQueue);
  LeaveOwner(m_removedQueue);
}

HRESULT TQelStowbinLink::IsLocalDirty() {
  TQelPtr<IStowbin> stowbin;
  if (m_session->StowbinMode() != EStowbinMode::InUse || FAILED(GetStowbin(stowbin)))
    return E_UNEXPECTED;
  return stowbin->IsDirty();
}

HRESULT TQelStowbinLink::IsDirty() {
  // A running commit counts as dirty even if the stored list no longer says so. A failed check
  // counts as clean.
  if (!m_commitInProgress && IsLocalDirty() != S_OK) return S_FALSE;
  m_dirtyReported = true;
  return S_OK;
}

HRESULT TQelStowbinLink::Commit() {
  if (m_commitTimer || IsLocalDirty() != S_OK) return S_OK;
  // Milliseconds since the last commit started, on the wrapping monotonic clock.
  const uint32_t since = m_hasCommitted ? QuibGetMilliseconds() - m_lastCommitMs : kCommitSpacingMs;
  // With the last commit 1200 ms ago the delay is 3800; a first commit gets 0. The unsigned
  // subtraction survives a clock wrap: from 0xFFFFFF00 to 0x100 is 512 ms, which leaves 4488.
  const int32_t delay = since < kCommitSpacingMs ? static_cast<int32_t>(kCommitSpacingMs - since) : 0;
  if (delay > 0 || m_commitInProgress) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, m_commitTimer.OutVoid());
    if (SUCCEEDED(hr) && !m_commitTimer) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    m_commitTimer->SetOwner(m_session);
    hr = m_commitTimer->Start(delay > 0 ? delay : kCommitRetryMs, false);
    // A timer that never started must not stay in m_commitTimer, or every later Commit would
    // return early and wait for it.
    if (FAILED(hr)) StopCommitTimer();
    return hr;
  }
  return m_session->PostTo(m_commitQueue, nullptr);
}

void TQelStowbinLink::StopCommitTimer() {
  if (!m_commitTimer) return;
  m_commitTimer->Stop();
  m_commitTimer->SetOwner(nullptr);
  m_commitTimer.Reset();
}

HRESULT TQelStowbinLink::CommitNow() {
  if (m_commitInProgress) return S_FALSE;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin);
  if (SUCCEEDED(hr)) hr = stowbin->Commit();
  // Only S_OK starts a commit whose end the core will report. On S_FALSE nothing is marked as
  // running, so the dirty state is checked at once.
  if (hr == S_OK) {
    m_commitInProgress = true;
    m_hasCommitted = true;
    m_lastCommitMs = QuibGetMilliseconds();
  } else if (hr == S_FALSE) {
    HandleDirtyUpdate();
  }
  return hr;
}

bool TQelStowbinLink::HasPendingCommit() {
  return m_commitTimer || m_commitQueue || IsLocalDirty() == S_OK;
}

// Cancels only what has not started; m_commitInProgress is left for the core's notice to clear.
void TQelStowbinLink::DropPendingCommit() {
  StopCommitTimer();
  LeaveOwner(m_commitQueue);
}

void TQelStowbinLink::HandleDirtyUpdate() {
  if (!m_dirtyReported || !m_buddyList || IsDirty() != S_FALSE) return;
  // Cleared before the event, so a host that calls IsDirty from its handler can set it again for
  // the next round.
  m_dirtyReported = false;
  TQelEventArgs args;
  if (args.AddDispatch(m_buddyList.Get()) && args.AddI4(QelBuddyListProp_Dirty))
    m_session->Events().FireEvent(QelEvent_OnBuddyListChange, args);
}

void TQelStowbinLink::OnCommitTimer() {
  // The timer must go first, because Commit does nothing while one is set. If a commit is still
  // running, Commit arms a new timer.
  StopCommitTimer();
  m_session->Commit();
  HandleDirtyUpdate();
}

HRESULT TQelStowbinLink::PostOnBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result) {
  auto notice = TQelPtr<TBuddyRemoved>::Adopt(new TBuddyRemoved(group, user, result));
  if (!notice) return E_OUTOFMEMORY;
  return m_session->PostTo(m_removedQueue, notice.Get());
}

bool TQelStowbinLink::IsLinkQueue(IMessageQueue* queue) const {
  return queue && (queue == m_commitQueue.Get() || queue == m_removedQueue.Get());
}

HRESULT TQelStowbinLink::OnMessage(IMessageQueue* queue, IUnknown* item) {
  if (queue == m_commitQueue.Get()) return CommitNow();
  // The cast holds because PostOnBuddyRemoved is what fills the other queue, with TBuddyRemoved
  // items.
  TBuddyRemoved* notice = static_cast<TBuddyRemoved*>(item);
  if (!notice || !notice->m_user) return E_UNEXPECTED;
  TQelEventArgs args;
  if (args.AddDispatch(notice->m_group.Get()) && args.AddDispatch(notice->m_user.Get()) &&
      args.AddI4(notice->m_result))
    m_session->Events().FireEvent(QelEvent_OnBuddyRemoved, args);
  // The host hears of the removal before the user object handles it; the notice's references keep
  // both objects alive throughout.
  return notice->m_user->HandleBuddyRemoved();
}

HRESULT TQelStowbinLink::HandleChanges(IStowbinChanges* changes) {
  TQelEventArgs none;
  TQelEventsProxy& events = m_session->Events();
  // The buddy list and the preferences each see the same change set between the begin and end
  // events, so a host can treat their events as one batch.
  events.FireEvent(QelEvent_OnChangeBatchBegin, none);
  if (m_buddyList) m_buddyList->HandleStowbinChanges(changes);
  if (TQelPreferences* prefs = m_session->Prefs()) prefs->HandleStowbinChanges(changes);
  return events.FireEventDeferred(QelEvent_OnChangeBatchEnd, none);
}

void TQelStowbinLink::OnCommitComplete() {
  m_commitInProgress = false;
  HandleDirtyUpdate();
}

void TQelStowbinLink::OnCommitError(IStowbinChanges* changes) {
  // Cleared before the changes are replayed, since IsDirty would otherwise still report a running
  // commit and the clean event would not fire.
  m_commitInProgress = false;
  HandleChanges(changes);
  HandleDirtyUpdate();
}

HRESULT TQelStowbinLink::OnBuddyListReady() {
  if (!m_buddyList) return E_UNEXPECTED;
  // In any other mode the notice is accepted but not passed on to the host.
  if (m_session->StowbinMode() != EStowbinMode::InUse) return S_OK;
  TQelEventArgs args;
  if (args.AddDispatch(m_buddyList.Get()) && args.AddI4(QelBuddyListProp_Ready))
    m_session->Events().FireEvent(QelEvent_OnBuddyListChange, args);
  return S_OK;
}

}  // namespace QELOS
