// TQelSession's stored buddy list: the core managers by interface, and the session's
// side of its link to the stored list (TQelStowbinLink): the host's operations, the
// core's notices and the link's timer and queues, forwarded.
#include "client/conversations/qel_buddy_list.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

// The caller owns the reference it gets. Whatever the query answers, failure comes back as the
// single code E_UNEXPECTED.
HRESULT TQelSession::GetStowbinManager(IStowbinManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kStowbinManager];
  if (!manager) return E_UNEXPECTED;
  HRESULT hr = manager->QueryInterface(IID_IStowbinManager, reinterpret_cast<void**>(out));
  // A query that succeeds but yields null also counts as a failure, so S_OK guarantees a usable
  // pointer.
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
  TQelBuddyList* list = m_stowbin.BuddyList();
  if (!list) return E_FAIL;
  // BuddyList() lends the link's own pointer, so the caller's reference is added here.
  list->AddRef();
  *out = list;
  return S_OK;
}

HRESULT TQelSession::CreateBuddyList() { return m_stowbin.CreateBuddyList(); }

HRESULT TQelSession::IsLocalStowbinDirty() { return m_stowbin.IsLocalDirty(); }

HRESULT TQelSession::IsStowbinDirty() { return m_stowbin.IsDirty(); }

HRESULT TQelSession::Commit() {
  // The link answers S_OK when it cannot reach the stored list, so a missing manager has to be
  // caught here to show up as an error.
  if (!m_coreManagers[kStowbinManager]) return E_UNEXPECTED;
  return m_stowbin.Commit();
}

HRESULT TQelSession::CommitInternal() { return m_stowbin.CommitNow(); }

// The first post creates the queue in the caller's slot and later posts reuse it. A slot emptied
// by the link gets a new queue at the next post.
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
  return m_stowbin.PostOnBuddyRemoved(group, user, result);
}

HRESULT TQelSession::OnMessage(IMessageQueue* queue, IUnknown* item) {
  // The handlers fire host events and go on using session members afterwards, so the guard must
  // come before any of them.
  TKeepAlive alive(this);
  // Messages are routed by which queue delivered them, not by their content. One from a queue that
  // nobody claims is dropped with S_OK.
  if (m_stowbin.IsLinkQueue(queue)) return m_stowbin.OnMessage(queue, item);
  if (m_users.IsTempQueue(queue)) return m_users.FlushTempBuddies();
  if (IsLocateQueue(queue)) return OnLocateMessage(queue, item);
  return S_OK;
}

HRESULT TQelSession::HandleStowbinChanges(IStowbinChanges* changes) {
  TKeepAlive alive(this);
  return m_stowbin.HandleChanges(changes);
}

HRESULT TQelSession::OnStowbinChange(IStowbin*, IStowbinChanges* changes) {
  return HandleStowbinChanges(changes);
}

HRESULT TQelSession::OnStowbinCommitComplete(IStowbin*) {
  TKeepAlive alive(this);
  m_stowbin.OnCommitComplete();
  return S_OK;
}

// The core hands back the changes with the error, and the link replays them to the buddy list and
// the preferences like any other change.
HRESULT TQelSession::OnStowbinCommitError(IStowbin*, IStowbinChanges* changes) {
  TKeepAlive alive(this);
  m_stowbin.OnCommitError(changes);
  return S_OK;
}

HRESULT TQelSession::OnBuddyListReady(IBuddyManager*) {
  TKeepAlive alive(this);
  return m_stowbin.OnBuddyListReady();
}

}  // namespace QELOS
