// TQelSession's stored buddy list: the buddy list over the core's copy, the stored-list
// updates (one burst between 210 and 211), commit pacing (at most one commit starts in
// 5 seconds; while one runs, another waits for a 0.25-second timer), the clean-state
// and ready announcements (207), and the removed-buddy notices one dispatch later.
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

constexpr uint32_t kCommitSpacingMs = 5000;
constexpr int32_t kCommitRetryMs = 250;

// The removed-buddy notice: group, user and result, each object referenced.
class TBuddyRemoved : public IUnknown, public TQelRefCounted {
 public:
  TBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result) : m_result(result) {
    m_group.Assign(group);
    m_user.Assign(user);
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  TQelPtr<TQelGroup> m_group;
  TQelPtr<TQelUser> m_user;
  HRESULT m_result;
};

}  // namespace

HRESULT TQelSession::GetStowbinManager(IStowbinManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kStowbinManager];
  if (!manager) return E_UNEXPECTED;
  HRESULT hr = manager->QueryInterface(IID_IStowbinManager, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

HRESULT TQelSession::GetBuddyManager(IBuddyManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kBuddyManager];
  if (!manager) return E_UNEXPECTED;
  HRESULT hr = manager->QueryInterface(IID_IBuddyManager, reinterpret_cast<void**>(out));
  return FAILED(hr) || !*out ? E_UNEXPECTED : S_OK;
}

HRESULT TQelSession::get_BuddyList(IQelBuddyList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_buddyList) return E_FAIL;
  m_buddyList->AddRef();
  *out = m_buddyList.Get();
  return S_OK;
}

HRESULT TQelSession::CreateBuddyList() {
  if (m_buddyList) return E_UNEXPECTED;
  TQelPtr<IStowbinManager> manager;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbinManager(manager.Out());
  if (SUCCEEDED(hr)) hr = manager->GetStowbin(stowbin.Out());
  if (SUCCEEDED(hr)) hr = TQelBuddyList::Create(this, stowbin.Get(), m_buddyList.Out());
  return hr;
}

void TQelSession::ReleaseBuddyList() {
  StopCommitTimer();
  m_commitInProgress = false;
  m_dirtyReported = false;
  m_buddyList.Reset();
}

HRESULT TQelSession::IsLocalStowbinDirty() {
  TQelPtr<IStowbinManager> manager;
  TQelPtr<IStowbin> stowbin;
  if (m_stowbinMode != EStowbinMode::InUse || FAILED(GetStowbinManager(manager.Out())) ||
      FAILED(manager->GetStowbin(stowbin.Out())))
    return E_UNEXPECTED;
  return stowbin->IsDirty();
}

HRESULT TQelSession::IsStowbinDirty() {
  if (!m_commitInProgress && IsLocalStowbinDirty() != S_OK) return S_FALSE;
  m_dirtyReported = true;
  return S_OK;
}

HRESULT TQelSession::Commit() {
  if (!m_coreManagers[kStowbinManager]) return E_UNEXPECTED;
  if (m_commitTimer || IsLocalStowbinDirty() != S_OK) return S_OK;
  // Milliseconds since the last commit started, on the wrapping monotonic clock.
  const uint32_t since = m_hasCommitted ? QuibGetMilliseconds() - m_lastCommitMs : kCommitSpacingMs;
  const int32_t delay = since < kCommitSpacingMs ? static_cast<int32_t>(kCommitSpacingMs - since) : 0;
  if (delay > 0 || m_commitInProgress) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, m_commitTimer.OutVoid());
    if (SUCCEEDED(hr) && !m_commitTimer) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    m_commitTimer->SetOwner(this);
    hr = m_commitTimer->Start(delay > 0 ? delay : kCommitRetryMs, false);
    if (FAILED(hr)) StopCommitTimer();
    return hr;
  }
  return PostTo(m_commitQueue, nullptr);
}

void TQelSession::StopCommitTimer() {
  if (!m_commitTimer) return;
  m_commitTimer->Stop();
  m_commitTimer->SetOwner(nullptr);
  m_commitTimer.Reset();
}

HRESULT TQelSession::CommitInternal() {
  if (m_commitInProgress) return S_FALSE;
  TQelPtr<IStowbinManager> manager;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbinManager(manager.Out());
  if (SUCCEEDED(hr)) hr = manager->GetStowbin(stowbin.Out());
  if (SUCCEEDED(hr)) hr = stowbin->Commit();
  if (hr == S_OK) {
    m_commitInProgress = true;
    m_hasCommitted = true;
    m_lastCommitMs = QuibGetMilliseconds();
  } else if (hr == S_FALSE) {
    HandleStowbinDirtyUpdate();
  }
  return hr;
}

void TQelSession::HandleStowbinDirtyUpdate() {
  if (!m_dirtyReported || !m_buddyList || IsStowbinDirty() != S_FALSE) return;
  m_dirtyReported = false;
  TQelEventArgs args;
  if (args.AddDispatch(m_buddyList.Get()) && args.AddI4(QelBuddyListProp_Dirty))
    m_events.FireEvent(QelEvent_OnBuddyListChange, args);
}

HRESULT TQelSession::PostTo(TQelPtr<IMessageQueue>& queue, IUnknown* item) {
  if (!queue) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue, queue.OutVoid());
    if (SUCCEEDED(hr) && !queue) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
  }
  queue->SetOwner(this);
  return queue->Post(item);
}

HRESULT TQelSession::PostOnBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result) {
  auto notice = TQelPtr<TBuddyRemoved>::Adopt(new TBuddyRemoved(group, user, result));
  if (!notice) return E_OUTOFMEMORY;
  return PostTo(m_removedQueue, notice.Get());
}

HRESULT TQelSession::OnMessage(IMessageQueue* queue, IUnknown* item) {
  TKeepAlive alive(this);
  if (queue && queue == m_commitQueue.Get()) return CommitInternal();
  if (queue && queue == m_tempQueue.Get()) return FlushTempBuddies();
  if (IsLocateQueue(queue)) return OnLocateMessage(queue, item);
  if (!queue || queue != m_removedQueue.Get()) return S_OK;
  TBuddyRemoved* notice = static_cast<TBuddyRemoved*>(item);
  if (!notice || !notice->m_user) return E_UNEXPECTED;
  TQelEventArgs args;
  if (args.AddDispatch(notice->m_group.Get()) && args.AddDispatch(notice->m_user.Get()) &&
      args.AddI4(notice->m_result))
    m_events.FireEvent(QelEvent_OnBuddyRemoved, args);
  return notice->m_user->HandleBuddyRemoved();
}

HRESULT TQelSession::HandleStowbinChanges(IStowbinChanges* changes) {
  TKeepAlive alive(this);
  TQelEventArgs none;
  m_events.FireEvent(QelEvent_OnChangeBatchBegin, none);
  if (m_buddyList) m_buddyList->HandleStowbinChanges(changes);
  if (m_prefs) m_prefs->HandleStowbinChanges(changes);
  return m_events.FireEventDeferred(QelEvent_OnChangeBatchEnd, none);
}

HRESULT TQelSession::OnStowbinChange(IStowbin*, IStowbinChanges* changes) {
  return HandleStowbinChanges(changes);
}

HRESULT TQelSession::OnStowbinCommitComplete(IStowbin*) {
  TKeepAlive alive(this);
  m_commitInProgress = false;
  HandleStowbinDirtyUpdate();
  return S_OK;
}

HRESULT TQelSession::OnStowbinCommitError(IStowbin*, IStowbinChanges* changes) {
  TKeepAlive alive(this);
  m_commitInProgress = false;
  HandleStowbinChanges(changes);
  HandleStowbinDirtyUpdate();
  return S_OK;
}

HRESULT TQelSession::OnBuddyListReady(IBuddyManager*) {
  if (!m_buddyList) return E_UNEXPECTED;
  if (m_stowbinMode != EStowbinMode::InUse) return S_OK;
  TKeepAlive alive(this);
  TQelEventArgs args;
  if (args.AddDispatch(m_buddyList.Get()) && args.AddI4(QelBuddyListProp_Ready))
    m_events.FireEvent(QelEvent_OnBuddyListChange, args);
  return S_OK;
}

}  // namespace QELOS
