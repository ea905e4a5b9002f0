// TQelStowbinLink: the session's link to the stored buddy list. It holds the buddy list
// over the core's copy, paces commits (at most one starts in 5 seconds; while one runs,
// another waits for a 0.25-second timer), hands each stored-list update to the buddy
// list and the preferences between 210 and a posted 211, announces the clean state and
// readiness (207), and posts the removed-buddy notices one dispatch later.
//
// It is a member of the session (not a component): the session stays the core's
// listener and the owner of the link's timer and queues, and forwards their calls here.
//
// Ownership: the link holds the buddy list, the timer, the queues and each posted
// notice's group and user with one reference. Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_STOWBIN_LINK_H
#define CLIENT_SESSION_QEL_STOWBIN_LINK_H

#include <cstdint>

#include "client/session/qel_object.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/net_timer.h"

namespace QELOS {

class TQelSession;
class TQelBuddyList;
class TQelGroup;
class TQelUser;

class TQelStowbinLink {
 public:
  explicit TQelStowbinLink(TQelSession* session);
  ~TQelStowbinLink();
  TQelStowbinLink(const TQelStowbinLink&) = delete;
  TQelStowbinLink& operator=(const TQelStowbinLink&) = delete;

  // The buddy list over the core's copy: E_UNEXPECTED when there is one already, else
  // the first failure to reach the copy or make the list.
  HRESULT CreateBuddyList();
  // The buddy list (borrowed; null while there is none).
  TQelBuddyList* BuddyList() const { return m_buddyList.Get(); }
  // Stops pacing and lets the buddy list go.
  void ReleaseBuddyList();
  // The session is going: the queues leave their owner.
  void Free();

  // 0 dirty, 1 clean; E_UNEXPECTED outside stored-list mode.
  HRESULT IsLocalDirty();
  // 0 when a commit runs or the list is dirty (marks the dirtiness reported), else 1.
  HRESULT IsDirty();
  // Schedules a commit: at once when none started in the last 5 seconds, else by timer.
  HRESULT Commit();
  // Starts a commit now: 1 when one is running.
  HRESULT CommitNow();
  // Whether a commit waits (paced or queued) or the list is dirty.
  bool HasPendingCommit();
  // Stops a paced commit's timer.
  void StopCommitTimer();
  // Drops a paced or queued commit (going offline).
  void DropPendingCommit();
  // Announces a removed buddy one dispatch later.
  HRESULT PostOnBuddyRemoved(TQelGroup* group, TQelUser* user, HRESULT result);

  // The link's timer and queues, and their calls.
  bool IsCommitTimer(ITimer* timer) const { return timer && timer == m_commitTimer.Get(); }
  void OnCommitTimer();
  bool IsLinkQueue(IMessageQueue* queue) const;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item);

  // The core's notices: one stored-list update, a commit's end, the list ready.
  HRESULT HandleChanges(IStowbinChanges* changes);
  void OnCommitComplete();
  void OnCommitError(IStowbinChanges* changes);
  HRESULT OnBuddyListReady();

 private:
  HRESULT GetStowbin(TQelPtr<IStowbin>& out);
  void HandleDirtyUpdate();

  TQelSession* m_session;  // the owner
  TQelPtr<TQelBuddyList> m_buddyList;
  TQelPtr<ITimer> m_commitTimer;
  TQelPtr<IMessageQueue> m_commitQueue;
  TQelPtr<IMessageQueue> m_removedQueue;
  bool m_commitInProgress = false;
  bool m_dirtyReported = false;
  bool m_hasCommitted = false;
  uint32_t m_lastCommitMs = 0;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_STOWBIN_LINK_H
